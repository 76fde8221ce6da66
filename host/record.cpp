/*
** The run's figures and its summary, written without stdio so that the
** Ctrl-C handler can write it too.
*/

#include "record.h"

#include "errors.h"
#include "platform.h"
#include "report.h"
#include "status.h"
#include "text.h"
#include "trace.h"

// The one record of the process: the figures build up here call by call, and summarize reads them
// at the end.
Record record;


void callBegins(int64_t startNs)
{
  if (tracing())
    traceCallBegins(startNs);
}


void callReturns()
{
  if (tracing())
    traceCallEnds();
}


/* The trace and the report take the first line of the error a call left,
** looked up only for them. */
static void describe(bool error, ErrorText *text, std::string *line)
{
  // Without an error both outputs stay empty, and the callers pass null in their place.
  if (!error)
    return;
  *text = describePending();
  *line = text->where.empty() ? text->headline : text->headline + " (" + text->where + ")";
}


void recordCall(const Call &call)
{
  // This comes first because the count it keeps is handed on below as the number of this call,
  // starting at 1.
  record.times.record(call.ns);
  if (call.overrun)
    record.overruns++;
  // A run with neither trace nor report stops here and is spared the look at the pending error.
  if (!tracing() && !reporting())
    return;
  ErrorText text;
  std::string line;
  describe(call.error, &text, &line);
  if (tracing()) {
    traceCall(call, record.times.calls, call.error ? &line : nullptr);
    tracePython();
  }
  if (reporting())
    reportCall(call, record.times.calls, call.error ? &text : nullptr);
}


void recordReload(bool ok, const std::string &line)
{
  if (tracing())
    traceReload(clockNs(), ok, line);
  // A reload is no call: it is placed by the number of calls made before it.
  if (reporting())
    reportReload(record.times.calls, ok, line);
}


void recordStartup(int64_t startNs, int64_t endNs, bool error)
{
  if (!tracing() && !reporting())
    return;
  ErrorText text;
  std::string line;
  describe(error, &text, &line);
  traceStartup(startNs, endNs, error ? &line : nullptr);
  tracePython();
  if (reporting())
    reportStartup(static_cast<uint64_t>(endNs - startNs), error ? &text : nullptr);
}


static void jsonMillis(Text &text, const char *name, uint64_t ns)
{
  // The leading comma means that another member must already stand before this one.
  text.add(", \"").add(name).add("\": ");
  // With no calls there is nothing to average, so the figure is null and not a misleading 0.
  // Otherwise six decimals turn nanoseconds into milliseconds: 1500000 becomes 1.500000.
  if (record.times.calls == 0)
    text.add("null");
  else
    text.fixed(ns, 6);
}


static void writeJson(int status, bool interrupted, uint64_t errors)
{
  if (record.jsonFile < 0)
    return;
  const Histogram &times = record.times;
  Text text;
  text.add("{\"calls\": ").number(times.calls);
  jsonMillis(text, "mean_ms", times.meanNs());
  jsonMillis(text, "p50_ms", times.percentile(50));
  jsonMillis(text, "p95_ms", times.percentile(95));
  jsonMillis(text, "p99_ms", times.percentile(99));
  jsonMillis(text, "max_ms", times.maxNs);
  text.add(", \"budget_ms\": ");
  if (record.budgetNs != 0)
    text.fixed(record.budgetNs, 6);
  else
    text.add("null");
  text.add(", \"overruns\": ").number(record.overruns);
  text.add(", \"python_errors\": ").number(errors);
  text.add(", \"timeouts\": ").number(pythonErrors.timeouts());
  // Nanoseconds over 1000 are microseconds, and six decimals make them seconds: 2500000000 ns
  // becomes 2500000, written 2.500000.
  text.add(", \"elapsed_s\": ").fixed(static_cast<uint64_t>(clockNs() - record.startNs) / 1000, 6);
  text.add(", \"interrupted\": ").add(interrupted ? "true" : "false");
  text.add(", \"exit_status\": ");
  // A negative status means that the program ended the process itself, so no number is known.
  if (status >= 0)
    text.number(static_cast<uint64_t>(status));
  else
    text.add("null");
  text.add("}\n");
  writeAll(record.jsonFile, text.data, text.size);
  closeFile(record.jsonFile);
  // A later summary finds no file here and leaves the closed descriptor alone, whose number may by
  // then belong to another file.
  record.jsonFile = -1;
}


void summarize(int status, bool interrupted)
{
  const Histogram &times = record.times;
  uint64_t errors = pythonErrors.total();
  // Asked before hideStatus, which takes the line down and with it the answer.
  bool onTerminal = statusShown();
  hideStatus();
  Text text;
  if (interrupted && onTerminal)
    text.add("\n");  /* past the ^C that the terminal echoed */
  text.add("vantor-run: ").number(times.calls).add(times.calls == 1 ? " call" : " calls");
  if (times.calls > 0) {
    text.add(", mean ").millis(times.meanNs());
    text.add(" ms, p50 ").millis(times.percentile(50));
    text.add(" ms, p95 ").millis(times.percentile(95));
    text.add(" ms, p99 ").millis(times.percentile(99));
    text.add(" ms, max ").millis(times.maxNs).add(" ms");
  }
  if (record.budgetNs != 0)
    text.add("; ").number(record.overruns).add(" overruns of ").millis(record.budgetNs).add(" ms");
  text.add("; ").number(errors).add(errors == 1 ? " Python error" : " Python errors");
  if (record.limitNs != 0)
    text.add(", ").number(pythonErrors.timeouts()).add(pythonErrors.timeouts() == 1 ? " timeout" : " timeouts");
  if (interrupted)
    text.add("; interrupted");
  text.add("\n");
  // The line for the person goes out before the JSON, the trace and the report are finished.
  writeAll(2, text.data, text.size);
  writeJson(status, interrupted, errors);
  closeTrace(status, interrupted, times.calls, errors);
  writeReport(status, interrupted, errors);
}
