/*
** The run's record of its calls, and each call's start and end handed on.
*/

#include "calls.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "clock.h"
#include "debugger.h"
#include "errors.h"
#include "histogram.h"
#include "output.h"
#include "report.h"
#include "run.h"
#include "status.h"
#include "summary.h"
#include "time_limit.h"
#include "trace.h"

static const int64_t STATUS_EVERY_NS = 100000000;

/* Held while a call's end is counted in and handed on, and for good once
** the run ends: the end, from whichever thread, sees the record between
** two calls' updates, and nothing changes it after. */
static std::mutex state;

static struct {
  Histogram times;
  uint64_t budgetNs = 0;  /* 0: unpaced */
  uint64_t overruns = 0;
  uint64_t limitNs = 0;   /* 0: no --timeout */
  int64_t startNs = 0;
  std::vector<ResultField> result;
  std::atomic<bool> hasResult{false};  /* set once result is whole */
} run;


void startRun(int64_t startNs, uint64_t budgetNs, uint64_t limitNs)
{
  run.startNs = startNs;
  run.budgetNs = budgetNs;
  run.limitNs = limitNs;
}


CallStart callStarts(CallKind kind)
{
  CallStart start{kind, 0, 0};
  if (!runnerProcess())
    return start;  /* a forked child's calls are not the run's */
  if (kind == USER_MAIN) {
    pendingPrinted();  /* this call prints it */
    start.pausedNs = pausedNs();
  }
  start.startNs = clockNs();
  if (kind == USER_MAIN && tracing())
    traceEnters(start.startNs);
  limitStarts();
  return start;
}


/* The trace and the page take the first line of the error a call left,
** looked up only for them. */
static ErrorText describe(bool error)
{
  return error ? describePending() : ErrorText();
}


static void userMainEnds(const CallStart &start)
{
  if (tracing())
    traceReturns();
  bool timedOut = limitEnds();
  int64_t end = clockNs();
  Call call;
  call.startNs = start.startNs;
  call.ns = static_cast<uint64_t>(end - start.startNs - (pausedNs() - start.pausedNs));
  call.overrun = run.budgetNs != 0 && call.ns > run.budgetNs;
  call.error = checkPending();
  notePackage();
  call.timedOut = timedOut;
  ErrorText error = tracing() || reporting() ? describe(call.error) : ErrorText();
  bool hidden = debuggerHidStatus();
  std::lock_guard<std::mutex> hold(state);
  run.times.record(call.ns);
  if (call.overrun)
    run.overruns++;
  if (tracing()) {
    std::string line = error.line();
    traceCall(call, run.times.calls, call.error ? &line : nullptr);
  }
  if (reporting())
    reportCall(call, run.times.calls, call.error ? &error : nullptr);
  if (hidden)
    showStatus();
  if (end - statusDrawnNs() >= STATUS_EVERY_NS)
    drawStatus(end, {run.times.calls, run.times.percentile(99), run.budgetNs != 0, run.overruns});
}


static void startupEnds(const CallStart &start)
{
  limitEnds();
  int64_t end = clockNs();
  bool error = checkPending();
  notePackage();
  ErrorText text = tracing() || reporting() ? describe(error) : ErrorText();
  bool hidden = debuggerHidStatus();
  std::lock_guard<std::mutex> hold(state);
  if (tracing()) {
    std::string line = text.line();
    traceStartup(start.startNs, end, error ? &line : nullptr);
  }
  if (reporting())
    reportStartup(static_cast<uint64_t>(end - start.startNs), error ? &text : nullptr);
  if (hidden)
    showStatus();
}


void callEnds(const CallStart &start)
{
  if (!runnerProcess())
    return;
  switch (start.kind) {
    case USER_MAIN: userMainEnds(start); break;
    case START_UP: startupEnds(start); break;
    case LOAD: limitEnds(); break;
  }
  tracePython();
}


void reloaded(bool ok, const std::string &line)
{
  std::lock_guard<std::mutex> hold(state);
  if (tracing())
    traceReload(clockNs(), ok, line);
  if (reporting())
    reportReload(run.times.calls, ok, line);
}


void resultIs(std::vector<ResultField> fields)
{
  run.result = std::move(fields);
  run.hasResult.store(true);
}


/* A status of 0 becomes 1 once a write of an output failed. */
static int statusNow(int status)
{
  return status == 0 && outputFailed() ? 1 : status;
}


int endRun(int status, bool interrupted)
{
  if (!runnerProcess())
    return status;
  state.lock();  /* for good */
  bool onTerminal = statusShown();
  hideStatus();
  Totals totals;
  totals.times = &run.times;
  totals.budgetNs = run.budgetNs;
  totals.overruns = run.overruns;
  totals.limitNs = run.limitNs;
  totals.errors = pythonErrors();
  totals.timeouts = timeouts();
  totals.elapsedNs = clockNs() - run.startNs;
  totals.result = run.hasResult.load() ? &run.result : nullptr;
  totals.interrupted = interrupted;
  totals.coreImported = coreImported();
  totals.mainFound = mainFound();
  totals.firstError = firstError();
  /* the files first, so that a failure to write one is said before the
  ** summary's line, the last */
  totals.status = statusNow(status);
  writeJson(totals);
  closeTrace(statusNow(status), interrupted, run.times.calls, totals.errors);
  totals.status = statusNow(status);
  writeReport(totals);
  totals.status = statusNow(status);
  writeSummary(totals, onTerminal && status == 130);
  return totals.status;
}
