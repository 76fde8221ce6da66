/*
** The run's data: what one call was, the error a call left, and what the
** whole run came to. Types alone; the calls' fan-out keeps the run's one
** record of them and hands each sink what it shows.
*/
#ifndef RUN_H
#define RUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "histogram.h"

/* One userMain call, as the run loop or a host script made it. */
struct Call {
  int64_t startNs;  /* on the clock of clockNs */
  uint64_t ns;      /* how long it took */
  bool overrun;     /* longer than the budget of a paced run */
  bool error;       /* left a Python error for the next call to print */
  bool timedOut;    /* ended by --timeout: its error is the CallTimeout */
};

/* The error that a call left pending: its first line ("ValueError: the
** message") and where it was raised ("Core.py:12 in Main"), as the
** traceback that prints it next will show them. */
struct ErrorText {
  std::string headline, where;

  /* both in one line, as the trace shows it */
  std::string line() const { return where.empty() ? headline : headline + " (" + where + ")"; }
};

/* One of the named numbers that a host script returned as the run's
** result: its name, and the number as the shortest text that reads back
** as the same double. */
struct ResultField {
  std::string name, number;
};

/* The first Python error that the run reported: its type's name, the file
** and line where it was raised (a SyntaxError's own), its message's first
** line. */
struct FirstError {
  std::string type, file, message;
  long line;
};

/* What the run came to, as its summary and its page show it. */
struct Totals {
  const Histogram *times;  /* the calls' durations */
  uint64_t budgetNs;       /* --hz's budget of a call; 0: unpaced */
  uint64_t overruns;
  uint64_t limitNs;        /* --timeout; 0: none */
  uint64_t errors;         /* Python errors reported */
  uint64_t timeouts;       /* of them, CallTimeouts */
  int64_t elapsedNs;       /* since the run started */
  const std::vector<ResultField> *result;  /* the host script's, by name; null: none */
  int status;              /* -1: the program ended the process itself */
  bool interrupted;        /* by Ctrl-C (status 130), SIGTERM (143), SIGHUP (129) or a
                              closed standard output (SIGPIPE, 141) */
  bool coreImported;       /* the program's Core, once the interpreter was up */
  bool mainFound;          /* and a callable Main in it */
  const FirstError *firstError;  /* null: none */
};

#endif
