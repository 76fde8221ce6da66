/*
** The command line: parseOptions reads and records it, nothing more; the
** runner acts on it afterwards.
*/
#ifndef OPTIONS_H
#define OPTIONS_H

#include <cstdint>
#include <string>

struct Options {
  const char *dir = nullptr;     /* -C: the directory to start in */
  const char *json = nullptr;    /* --json: the file that gets the summary too */
  const char *trace = nullptr;   /* --trace: the file that gets the trace events */
  bool tracePython = false;      /* --trace-python: Python and Lua functions in the trace */
  const char *report = nullptr;  /* --report: the HTML page of the run */
  const char *script = nullptr;  /* --script: the host script run instead of the loop */
  int scriptArgs = 0;            /* the arguments after it, which go to the script */
  char **scriptArgv = nullptr;
  bool help = false;             /* -h, --help */
  bool init = true;              /* false with --no-init: the first call starts Python */
  bool strict = false;           /* --strict: a Python error fails the run */
  long ticks = -1;               /* --ticks: the calls to make; -1, no limit */
  int64_t secondsNs = -1;        /* --seconds: how long to make calls; -1, no limit */
  int64_t budgetNs = 0;          /* --hz: the period of the calls; 0, unpaced */
  int64_t limitNs = 0;           /* --timeout: the longest a call may run; 0, no limit */
  bool watch = false;            /* --watch: reload the package when a file of it changes */
  long debugpyPort = 0;          /* --debugpy: where debugpy listens, on 127.0.0.1; 0, not */
  bool debugpyWait = false;      /* --debugpy-wait: start-up waits for its client */
};

/* Returns 0, or the exit status for bad arguments after saying why. */
int parseOptions(int argc, char **argv, Options *options);

/* Says what is wrong in one line; returns the exit status for it. */
int badArgument(const std::string &message);

void printHelp();

#endif
