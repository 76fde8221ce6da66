/*
** The calls' fan-out: every call into the module goes through callStarts
** and callEnds, which keep the run's record of them and hand the time
** limit, the trace, the page and the status line each what it takes; the
** run ends through endRun, which hands the summary, the trace and the page
** what the run came to.
*/
#ifndef CALLS_H
#define CALLS_H

#include <cstdint>
#include <string>
#include <vector>

#include "run.h"

/* The run starts: its clock, --hz's budget of a call and --timeout's
** limit (0: none). */
void startRun(int64_t startNs, uint64_t budgetNs, uint64_t limitNs);

enum CallKind {
  USER_MAIN,  /* a userMain call, from the loop or a host script */
  START_UP,   /* Init, which loads the package and runs Load */
  LOAD        /* Load again, after a reload by --watch */
};

struct CallStart {
  CallKind kind;
  int64_t startNs;
  int64_t pausedNs;  /* at a debugger's prompt before it */
};

/* Right before the call, nested ones included, and as soon as it returns. */
CallStart callStarts(CallKind kind);
void callEnds(const CallStart &start);

/* A reload by --watch between two calls: whether it took, and the line
** that said so on standard error. */
void reloaded(bool ok, const std::string &line);

/* The host script returned its result, these named numbers. */
void resultIs(std::vector<ResultField> fields);

/* The JSON, the trace's end, the page and the summary; status is -1 when
** the program ended the process itself. Returns the status that the run
** ends with: 1 in place of 0 when a file could not be written. Nothing in
** a process that a program forked from the runner's. */
int endRun(int status, bool interrupted);

#endif
