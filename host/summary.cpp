/*
** The summary's line and its JSON, each formatted into one Text.
*/

#include "summary.h"

#include "output.h"
#include "text.h"

// Turns the run's Totals into one line on standard error and, once openJson has given it a file,
// into one JSON object there. writeJson puts the object out in order, its own figures first, then
// the first error and the result through helpers that write to the same file, so these steps
// cannot change places. It then closes the file and clears this pointer, which makes a second call
// do nothing.
static OutputFile *jsonFile = nullptr;


void openJson(OutputFile *file)
{
  jsonFile = file;
}


/* What ended an interrupted run, by its status. */
static const char *interruption(int status)
{
  switch (status) {
  case 129:
    return "; hung up";
  case 141:
    return "; standard output closed";
  case 143:
    return "; terminated";
  // Ctrl-C's 130 comes here, as does any status not named above.
  default:
    return "; interrupted";
  }
}


void writeSummary(const Totals &totals, bool afterEcho)
{
  const Histogram &times = *totals.times;
  Text text;
  // Starts on a fresh line, so that the summary does not continue one already begun.
  if (afterEcho)
    text.add("\n");
  text.add("vantor-run: ").number(times.calls).add(times.calls == 1 ? " call" : " calls");
  // Without calls the timings are left out. An unpaced run without a time limit then reads
  // "vantor-run: 0 calls; 0 Python errors".
  if (times.calls > 0) {
    text.add(", mean ").millis(times.meanNs());
    text.add(" ms, p50 ").millis(times.percentile(50));
    text.add(" ms, p95 ").millis(times.percentile(95));
    text.add(" ms, p99 ").millis(times.percentile(99));
    text.add(" ms, max ").millis(times.maxNs).add(" ms");
  }
  if (totals.budgetNs != 0)
    text.add("; ").number(totals.overruns).add(" overruns of ").millis(totals.budgetNs).add(" ms");
  text.add("; ").number(totals.errors).add(totals.errors == 1 ? " Python error" : " Python errors");
  if (totals.limitNs != 0)
    text.add(", ").number(totals.timeouts).add(totals.timeouts == 1 ? " timeout" : " timeouts");
  if (totals.interrupted)
    text.add(interruption(totals.status));
  text.add("\n");
  writeStderr(text.data, text.size);
}


// Writes its own leading comma, so another field has to come before it. ns with six decimals are
// milliseconds: 1500000 gives 1.500000. Without calls the value is null, not 0.
static void jsonMillis(Text &text, const Histogram &times, const char *name, uint64_t ns)
{
  text.add(", \"").add(name).add("\": ");
  if (times.calls == 0)
    text.add("null");
  else
    text.fixed(ns, 6);
}


/* The result's fields, each in pieces that fit a Text: a name may be as
** long as its script makes it. */
static void writeResult(const std::vector<ResultField> &fields)
{
  const size_t PIECE = 128;
  for (size_t i = 0; i < fields.size(); i++) {
    const std::string &name = fields[i].name;
    // The last argument is the length in bytes: 2 for the opening brace and quote, 3 for comma,
    // space and quote.
    jsonFile->write(i == 0 ? "{\"" : ", \"", i == 0 ? 2 : 3);
    for (size_t at = 0; at < name.size();) {
      size_t end = at + PIECE < name.size() ? at + PIECE : name.size();
      // Steps back to the start of a character. If a two-byte one lies at bytes 127 and 128, end
      // goes from 128 to 127 and the next piece begins with it whole.
      while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        end--;  /* not inside a UTF-8 sequence */
      Text piece;
      piece.json(name.data() + at, end - at);
      jsonFile->write(piece.data, piece.size);
      at = end;
    }
    Text number;
    number.add("\": ").add(fields[i].number.c_str());
    jsonFile->write(number.data, number.size);
  }
  // Without fields the loop has not opened the brace, so both are written here.
  jsonFile->write(fields.empty() ? "{}" : "}", fields.empty() ? 2 : 1);
}


/* The first Python error, in a Text of its own: its file and message are
** as long as the program makes them, up to a cut. */
static void writeFirstError(const FirstError *error)
{
  Text text;
  if (error == nullptr)
    text.add("null");
  else {
    text.add("{\"type\": \"").json(error->type.data(), error->type.size());
    text.add("\", \"file\": ");
    // No file is null, which a reader can tell from a name; a line of 0 or less is treated alike
    // below.
    if (error->file.empty())
      text.add("null");
    else
      text.add("\"").json(error->file.data(), error->file.size()).add("\"");
    text.add(", \"line\": ");
    if (error->line > 0)
      text.number(static_cast<uint64_t>(error->line));
    else
      text.add("null");
    text.add(", \"message\": \"").json(error->message.data(), error->message.size()).add("\"}");
  }
  jsonFile->write(text.data, text.size);
}


void writeJson(const Totals &totals)
{
  if (jsonFile == nullptr)
    return;
  const Histogram &times = *totals.times;
  Text text;
  text.add("{\"calls\": ").number(times.calls);
  jsonMillis(text, times, "mean_ms", times.meanNs());
  jsonMillis(text, times, "p50_ms", times.percentile(50));
  jsonMillis(text, times, "p95_ms", times.percentile(95));
  jsonMillis(text, times, "p99_ms", times.percentile(99));
  jsonMillis(text, times, "max_ms", times.maxNs);
  text.add(", \"budget_ms\": ");
  // null marks an unpaced run, while overruns stays a number in either case.
  if (totals.budgetNs != 0)
    text.fixed(totals.budgetNs, 6);
  else
    text.add("null");
  text.add(", \"overruns\": ").number(totals.overruns);
  text.add(", \"python_errors\": ").number(totals.errors);
  text.add(", \"timeouts\": ").number(totals.timeouts);
  int64_t elapsed = totals.elapsedNs > 0 ? totals.elapsedNs : 0;
  // Nanoseconds to microseconds, then six decimals: 2500000000 ns give 2500000 and so 2.500000 s.
  text.add(", \"elapsed_s\": ").fixed(static_cast<uint64_t>(elapsed) / 1000, 6);
  text.add(", \"interrupted\": ").add(totals.interrupted ? "true" : "false");
  text.add(", \"exit_status\": ");
  if (totals.status >= 0)
    text.number(static_cast<uint64_t>(totals.status));
  else
    text.add("null");
  text.add(", \"core_imported\": ").add(totals.coreImported ? "true" : "false");
  text.add(", \"main_found\": ").add(totals.mainFound ? "true" : "false");
  text.add(", \"first_python_error\": ");
  // Ends with a key that still lacks its value; writeFirstError has to come next to supply it.
  jsonFile->write(text.data, text.size);
  writeFirstError(totals.firstError);
  // Empties the Text for reuse, as its content is already written; otherwise the fields above
  // would go out twice.
  text.size = 0;
  text.add(", \"result\": ");
  if (totals.result == nullptr)
    text.add("null");
  jsonFile->write(text.data, text.size);
  if (totals.result != nullptr)
    writeResult(*totals.result);
  jsonFile->write("}\n", 2);
  jsonFile->close();
  jsonFile = nullptr;
}
