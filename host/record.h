/*
** The record of a run: every userMain call goes through recordCall, and
** the run ends with its summary on standard error (and in the JSON file).
*/
#ifndef RECORD_H
#define RECORD_H

#include <chrono>
#include <cstdint>
#include <string>

#include "histogram.h"

/* One userMain call, as the run loop or a host script made it. */
struct Call {
  int64_t startNs;  /* on the clock of clockNs */
  uint64_t ns;      /* how long it took */
  bool overrun;     /* longer than the budget of a paced run */
  bool error;       /* left a Python error for the next call to print */
  bool timedOut;    /* ended by --timeout: its error is the CallTimeout */
};

struct Record {
  Histogram times;
  uint64_t budgetNs = 0;  /* 0: unpaced */
  uint64_t overruns = 0;
  uint64_t limitNs = 0;   /* --timeout; 0: none */
  int64_t startNs = 0;    /* when the run started */
  int jsonFile = -1;      /* where the summary also goes, if anywhere */
};

extern Record record;

inline int64_t clockNs()
{
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Before every call, nested ones included, and as soon as it returns. */
void callBegins(int64_t startNs);
void callReturns();

/* Counts the call in: every call goes through here, and every figure of
** the summary and the status line comes from what it keeps. */
void recordCall(const Call &call);

/* The start-up that Init makes before the first call; error when it left
** one (Load's) for the first call to print. */
void recordStartup(int64_t startNs, int64_t endNs, bool error);

/* A reload by --watch between two calls: whether it took, and the line
** that said so on standard error. */
void recordReload(bool ok, const std::string &line);

/* One line, the last of the run on standard error, and the JSON; status
** is -1 when the program ended the process itself. Safe in a signal
** handler. The trace and the report end here too. */
void summarize(int status, bool interrupted);

#endif
