/*
** The report page: report.html (built in) around what the run gathered,
** the figures and tables as HTML, the calls as JSON for its script to
** draw. Everything the program wrote is escaped where it goes: as HTML
** text, or as JSON strings that cannot end the script element.
*/

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "report.h"

#include "out.h"
#include "report_page.h"

namespace {

/* Every call up to CALLS is kept; later ones go into SPANS intervals of
** calls, each twice as wide whenever they are all taken. */
enum { ERROR = 1, TIMEOUT = 2 };
// SPANS has to stay even, since a full table is merged pair by pair into its first half. With 50
// calls to an interval, 1000 intervals hold 50000 calls after the first CALLS; each doubling of
// the width then makes room for as many again as the table already covers. The other limits bound
// the tables of the page.
enum { CALLS = 50000, SPANS = 1000, FIRST_WIDTH = 50, KINDS = 50, KIND_CALLS = 20, SLOWEST = 10,
       RELOADS = 50 };

// An interval runs from call number first up to first + spanWidth - 1. It is created with a call
// already in it, so count is at least 1 and data() can divide by it.
struct Span {
  uint64_t first, count, minNs, maxNs, totalNs, overruns, errors, timeouts;
};

/* Errors alike in their first line and place, with the first calls. */
struct Kind {
  ErrorText text;
  uint64_t count;
  uint64_t calls[KIND_CALLS];  /* 0: the start-up */
};

// line is cut to 600 bytes when it is stored.
struct Reload {
  uint64_t after;  /* the calls made before it */
  bool ok;
  std::string line;
};

struct Slow {
  uint64_t number, ns;
};

// Its file stays null until openReport sets it; reporting() and writeReport take that null to mean
// that no report was asked for.
Out page;
bool written = false;
std::string command, started;
uint64_t *durations = nullptr;  /* of the first CALLS calls */
unsigned char *left = nullptr;  /* ERROR, TIMEOUT: what that call left */
// How many entries of durations and left are filled. Call number n sits at index n - 1.
uint64_t kept = 0;
Span spans[SPANS];
int spanCount = 0;
// One width for the whole table: it doubles with every merge, so all intervals are always of the
// same width.
uint64_t spanWidth = FIRST_WIDTH;
Kind kinds[KINDS];
std::atomic<int> kindCount{0};
uint64_t unkinded = 0;  /* errors beyond the kinds kept */
// Sorted, the longest first; only the first slowCount entries count.
Slow slowest[SLOWEST];
int slowCount = 0;
uint64_t startupNs = 0;
Reload reloads[RELOADS];
// Counts every reload, also those past RELOADS that are not stored, so a reader has to clamp it
// before using it as an index.
uint64_t reloadCount = 0;


void put(const char *text)
{
  page.put(text, std::strlen(text));
}


void put(const Text &piece)
{
  page.put(piece);
}


// Groups an error with those of the same headline and place, or opens a new kind for it. number is
// the call that left it, 0 for the start-up.
void addError(uint64_t number, const ErrorText &error)
{
  int count = kindCount.load();
  for (int i = 0; i < count; i++) {
    Kind &kind = kinds[i];
    if (kind.text.headline == error.headline && kind.text.where == error.where) {
      // Only the first 20 call numbers are stored, but count goes on, so that the page can say how
      // many more there were.
      if (kind.count < KIND_CALLS)
        kind.calls[kind.count] = number;
      kind.count++;
      return;
    }
  }
  // With 50 kinds taken, an error of a new kind is only counted; errors of the kinds already there
  // are still added above.
  if (count == KINDS) {
    unkinded++;
    return;
  }
  Kind &kind = kinds[count];
  kind.text.headline = error.headline.substr(0, 400);
  kind.text.where = error.where.substr(0, 200);
  kind.calls[0] = number;
  kind.count = 1;
  // The count goes up last, once the entry is filled, so whoever loads it never reaches a new kind
  // that is half written.
  kindCount.store(count + 1);
}


// Adds a call to the last interval or opens the next one. It looks only at the last, so the
// numbers have to come in rising order.
void addSpan(uint64_t number, const Call &call)
{
  // With width 50, an interval that starts at call 50001 takes calls up to 50050; call 50051 opens
  // the next.
  if (spanCount > 0 && number < spans[spanCount - 1].first + spanWidth) {
    Span &span = spans[spanCount - 1];
    span.count++;
    span.totalNs += call.ns;
    if (call.ns < span.minNs)
      span.minNs = call.ns;
    if (call.ns > span.maxNs)
      span.maxNs = call.ns;
    span.overruns += call.overrun;
    span.errors += call.error;
    span.timeouts += call.timedOut;
    return;
  }
  if (spanCount == SPANS) {  /* twice as wide, pair by pair */
    // Done in place: entry i is written after 2i and 2i + 1 are read, and later rounds read only
    // higher entries. merged starts as a copy of the earlier interval, which gives it the right
    // first number.
    for (int i = 0; i < SPANS / 2; i++) {
      Span merged = spans[2 * i];
      const Span &next = spans[2 * i + 1];
      merged.count += next.count;
      merged.totalNs += next.totalNs;
      merged.minNs = next.minNs < merged.minNs ? next.minNs : merged.minNs;
      merged.maxNs = next.maxNs > merged.maxNs ? next.maxNs : merged.maxNs;
      merged.overruns += next.overruns;
      merged.errors += next.errors;
      merged.timeouts += next.timeouts;
      spans[i] = merged;
    }
    spanCount = SPANS / 2;
    spanWidth *= 2;
    // Half the table is free now, so this second pass cannot merge again; it either joins the
    // last, wider interval or opens a new one.
    addSpan(number, call);
    return;
  }
  spans[spanCount] = {number, 1, call.ns, call.ns, call.ns, call.overrun ? 1u : 0u,
                      call.error ? 1u : 0u, call.timedOut ? 1u : 0u};
  spanCount++;
}


// An insertion into the sorted list. With 9 and 5 ms in it, a call of 7 ms starts at index 2, the
// 5 moves there, and the 7 lands at index 1.
void addSlow(uint64_t number, uint64_t ns)
{
  // In a full list a call has to be longer than the last entry; on a tie the earlier call stays.
  if (slowCount == SLOWEST && ns <= slowest[SLOWEST - 1].ns)
    return;
  // Takes a free place while there is one, else the place of the shortest call, which drops out.
  int at = slowCount < SLOWEST ? slowCount++ : SLOWEST - 1;
  while (at > 0 && slowest[at - 1].ns < ns) {
    slowest[at] = slowest[at - 1];
    at--;
  }
  slowest[at] = {number, ns};
}


/* --- the page ------------------------------------------------------------------ */

void tile(const char *label, const Text &value, const char *unit, const char *type = "")
{
  // value goes in unescaped, because it may be an entity such as the dash for a missing figure. A
  // caller must not pass text of the program's here.
  Text piece;
  piece.add("<div class=\"tile ").add(type).add("\"><div class=\"label\">").add(label);
  piece.add("</div><div class=\"value\">").raw(value.data, value.size);
  piece.add("<span class=\"unit\">").add(unit).add("</span></div></div>\n");
  put(piece);
}


void tiles(const Totals &totals)
{
  const Histogram &times = *totals.times;
  int status = totals.status;
  Text value;
  put("<section class=\"tiles\">\n");
  tile("calls", value.number(times.calls), "");
  const struct { const char *label; uint64_t ns; } figures[] = {
    {"mean", times.meanNs()}, {"p50", times.percentile(50)}, {"p95", times.percentile(95)},
    {"p99", times.percentile(99)}, {"max", times.maxNs}};
  for (const auto &figure : figures) {
    Text ms;
    // Without calls there is nothing to measure: a dash without a unit, rather than zeros that
    // would read as very fast calls.
    if (times.calls == 0)
      ms.add("&ndash;");
    else
      ms.millis(figure.ns);
    tile(figure.label, ms, times.calls == 0 ? "" : " ms");
  }
  Text overruns;
  if (totals.budgetNs == 0)
    tile("overruns", overruns.add("&ndash;"), " unpaced");
  else {
    overruns.number(totals.overruns);
    Text unit;
    unit.add(" of ").millis(totals.budgetNs).add(" ms");
    tile("overruns", overruns, unit.c_str(), totals.overruns != 0 ? "bad" : "good");
  }
  Text count;
  tile("Python errors", count.number(totals.errors), "", totals.errors != 0 ? "bad" : "good");
  if (totals.limitNs != 0) {
    Text timeouts, limit;
    timeouts.number(totals.timeouts);
    limit.add(" of ").millis(totals.limitNs).add(" ms");
    tile("timeouts", timeouts, limit.c_str(), totals.timeouts != 0 ? "bad" : "good");
  }
  Text elapsed;
  int64_t ns = totals.elapsedNs;
  // A negative time becomes 0 before the cast, which would otherwise turn it into a huge number.
  // 12345678901 ns are divided down to 12345 ms, which thousandths then shows in seconds.
  elapsed.thousandths(static_cast<uint64_t>(ns > 0 ? ns : 0) / 1000000);
  tile("elapsed", elapsed, " s");
  Text ended, label;
  // The status tells the signals apart only in an interrupted run; a program may well end with 143
  // by itself, and that reads "as asked". Ctrl-C is what remains when no other status fits.
  ended.add(!totals.interrupted ? status < 0 ? "by the program" : "as asked"
            : status == 143 ? "SIGTERM" : status == 129 ? "SIGHUP"
            : status == 141 ? "SIGPIPE, standard output closed" : "Ctrl-C");
  label.add("ended");
  // At -1 the runner has no status to show, so the label leaves it out, and the tile below counts
  // as bad.
  if (status >= 0)
    label.add(", status ").number(static_cast<uint64_t>(status));
  tile(label.c_str(), ended, "", status == 0 ? "good" : "bad");
  put("</section>\n");
}


void slowTable(uint64_t budgetNs)
{
  if (slowCount == 0)
    return;
  put("<section class=\"card\"><h2>Slowest calls</h2><table class=\"slowest\"><tr><th>call</th>"
      "<th>duration</th></tr>\n");
  for (int i = 0; i < slowCount; i++) {
    Text row;
    row.add("<tr><td>#").number(slowest[i].number).add("</td><td>");
    row.millis(slowest[i].ns).add(" ms");
    // Slow keeps no overrun flag, so it is worked out again from the duration. Without the test
    // for 0, every call of an unpaced run would be flagged.
    if (budgetNs != 0 && slowest[i].ns > budgetNs)
      row.add(" <span class=\"flag\">overrun</span>");
    row.add("</td></tr>\n");
    put(row);
  }
  put("</table></section>\n");
}


/* The host script's result, its names and numbers. */
void resultTable(const std::vector<ResultField> *result)
{
  // Null leaves the section out; a result that is there but empty still gets its section, with a
  // row that says so.
  if (result == nullptr)
    return;
  put("<section class=\"card\" id=\"result\"><h2>Result</h2><table class=\"result\">"
      "<tr><th>name</th><th>value</th></tr>\n");
  for (const ResultField &field : *result) {
    Text row;
    row.add("<tr><td class=\"line\">").html(field.name.data(), field.name.size() < 600 ? field.name.size() : 600);
    row.add("</td><td class=\"count\">").add(field.number.c_str()).add("</td></tr>\n");
    put(row);
  }
  if (result->empty())
    put("<tr><td colspan=\"2\">no fields</td></tr>\n");
  put("</table></section>\n");
}


void reloadTable()
{
  if (reloadCount == 0)
    return;
  put("<section class=\"card\" id=\"reloads\"><h2>Reloads</h2><table class=\"reloads\">"
      "<tr><th>after call</th><th>what the runner said</th></tr>\n");
  // The conversion gives both arms of the choice the same type, as RELOADS is an enumerator.
  uint64_t listed = reloadCount < RELOADS ? reloadCount : uint64_t(RELOADS);
  for (uint64_t i = 0; i < listed; i++) {
    Text row;
    row.add("<tr class=\"").add(reloads[i].ok ? "good" : "bad").add("\"><td>#").number(reloads[i].after);
    row.add("</td><td class=\"line\">").html(reloads[i].line.data(), reloads[i].line.size());
    row.add("</td></tr>\n");
    put(row);
  }
  put("</table>\n");
  if (reloadCount > listed) {
    Text more;
    more.add("<p class=\"note\">").number(reloadCount - listed).add(" more are not listed.</p>\n");
    put(more);
  }
  put("</section>\n");
}


void errorTable(uint64_t errors)
{
  // Loaded once, so that the test for none and the loop below work on the same number of kinds.
  int count = kindCount.load();
  put("<section class=\"card\" id=\"errors\"><h2>Errors</h2>\n");
  if (count == 0) {
    Text none;
    none.add("<p class=\"quiet\">");
    // errors is the run's own count and can be above 0 while no kind was stored, since kinds come
    // only from errors handed in with a call or the start-up.
    if (errors == 0)
      none.add("No Python error was reported.");
    else
      none.number(errors).add(errors == 1 ? " error was" : " errors were").add(
        " reported, none of them left by a call that the runner saw end.");
    none.add("</p></section>\n");
    put(none);
    return;
  }
  put("<table class=\"errors\"><tr><th>times</th><th>error</th><th>raised at</th>"
      "<th>left by calls</th></tr>\n");
  for (int i = 0; i < count; i++) {
    const Kind &kind = kinds[i];
    Text row;
    row.add("<tr><td class=\"count\">").number(kind.count).add("</td><td class=\"headline\">");
    row.html(kind.text.headline.data(), kind.text.headline.size());
    row.add("</td><td class=\"where\">");
    row.html(kind.text.where.data(), kind.text.where.size());
    row.add("</td><td class=\"calls\">");
    // calls[] is filled only this far. A kind seen 25 times lists 20 calls and then "and 5 more".
    uint64_t listed = kind.count < KIND_CALLS ? kind.count : uint64_t(KIND_CALLS);
    for (uint64_t j = 0; j < listed; j++) {
      if (j > 0)
        row.add(", ");
      if (kind.calls[j] == 0)
        row.add("start-up");
      else
        row.add("#").number(kind.calls[j]);
    }
    if (kind.count > listed)
      row.add(" and ").number(kind.count - listed).add(" more");
    row.add("</td></tr>\n");
    put(row);
  }
  put("</table>\n");
  Text note;
  note.add("<p class=\"note\">Each error as its traceback's last line and innermost frame show it; "
           "the traceback itself is printed at the start of the next call.");
  if (unkinded != 0)
    note.add(" ").number(unkinded).add(" more, of other kinds, are not listed.");
  note.add("</p></section>\n");
  put(note);
}


// Writes the run as one JSON object, piece by piece. Durations are in microseconds: thousandths
// gets nanoseconds, so 1500 comes out as 1.5 of them.
void data(const Totals &totals)
{
  const Histogram &times = *totals.times;
  Text piece;
  put("<script type=\"application/json\" id=\"run-data\">{");
  piece.add("\"calls\":").number(times.calls).add(",\"budget_us\":");
  if (totals.budgetNs != 0)
    piece.thousandths(totals.budgetNs);
  else
    piece.add("null");
  // Without calls these keys are absent, not null.
  if (times.calls != 0) {
    piece.add(",\"p50_us\":").thousandths(times.percentile(50));
    piece.add(",\"p95_us\":").thousandths(times.percentile(95));
    piece.add(",\"p99_us\":").thousandths(times.percentile(99));
    piece.add(",\"max_us\":").thousandths(times.maxNs);
    piece.add(",\"mean_us\":").thousandths(times.meanNs());
  }
  piece.add(",\"python_errors\":").number(totals.errors);
  piece.add(",\"limit_us\":");
  if (totals.limitNs != 0)
    piece.thousandths(totals.limitNs);
  else
    piece.add("null");
  piece.add(",\"kept\":").number(kept).add(",\"durations_us\":[");
  put(piece);
  // In chunks of 256, which bounds what one Text has to hold.
  for (uint64_t i = 0; i < kept; i += 256) {
    Text chunk;
    for (uint64_t j = i; j < kept && j < i + 256; j++) {
      // Tested on j, not on the place in the chunk, so the comma between two chunks is written as
      // well.
      if (j > 0)
        chunk.add(",");
      chunk.thousandths(durations[j]);
    }
    put(chunk);
  }
  bool first = true;
  // Each pass closes the array before it and opens its own. A timed-out call that left an error
  // appears in both. Later calls are not listed here; their errors are counted in the intervals.
  for (int flag : {ERROR, TIMEOUT}) {
    put(flag == ERROR ? "],\"left_error\":[" : "],\"timed_out\":[");
    first = true;
    for (uint64_t i = 0; i < kept; i++)
      if (left[i] & flag) {
        Text one;
        one.add(first ? "" : ",").number(i + 1);
        first = false;
        put(one);
      }
  }
  Text spanHead;
  spanHead.add("],\"span_width\":").number(spanWidth).add(",\"spans\":[");
  put(spanHead);
  for (int i = 0; i < spanCount; i++) {
    const Span &span = spans[i];
    Text row;
    // The fields of a row have no names, so their order is the format: first, count, least, mean,
    // longest, overruns, errors, timeouts.
    row.add(i > 0 ? ",[" : "[").number(span.first).add(",").number(span.count).add(",");
    row.thousandths(span.minNs).add(",").thousandths(span.totalNs / span.count).add(",");
    row.thousandths(span.maxNs).add(",").number(span.overruns).add(",").number(span.errors);
    row.add(",").number(span.timeouts).add("]");
    put(row);
  }
  put("],\"histogram\":[");
  first = true;
  // Empty buckets are left out; each pair is a bucket's upper bound and its count.
  for (int bucket = 0; bucket < Histogram::BUCKETS; bucket++)
    if (times.buckets[bucket] != 0) {
      Text pair;
      pair.add(first ? "[" : ",[").thousandths(Histogram::bucketTop(bucket)).add(",");
      pair.number(times.buckets[bucket]).add("]");
      first = false;
      put(pair);
    }
  put("]}</script>\n");
}

}  /* namespace */


// Has to come before the first reportCall, which writes to the arrays allocated here without a
// test.
void openReport(OutputFile *file, int argc, char **argv)
{
  page.file = file;
  command = "vantor-run";
  for (int i = 1; i < argc; i++)
    command += std::string(" ") + argv[i];
  char when[64];
  std::time_t now = std::time(nullptr);
  if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now)) != 0)
    started = when;
  // Left uninitialized: only the first kept entries are ever read.
  durations = new uint64_t[CALLS];
  left = new unsigned char[CALLS];
}


bool reporting()
{
  return page.file != nullptr;
}


void reportCall(const Call &call, uint64_t number, const ErrorText *error)
{
  // The second test keeps index and number in step. A call whose number is not the next goes to
  // the intervals even while there is room, and so do the later ones, as kept no longer moves.
  if (kept < CALLS && number == kept + 1) {
    durations[kept] = call.ns;
    left[kept] = (error != nullptr ? ERROR : 0) | (call.timedOut ? TIMEOUT : 0);
    kept++;
  }
  else
    addSpan(number, call);
  // Every call competes for the slowest, whether it was kept one by one or not.
  addSlow(number, call.ns);
  if (error != nullptr)
    addError(number, *error);
}


void reportStartup(uint64_t ns, const ErrorText *error)
{
  startupNs = ns;
  if (error != nullptr)
    addError(0, *error);
}


void reportReload(uint64_t calls, bool ok, const std::string &line)
{
  if (reloadCount < RELOADS)
    reloads[reloadCount] = {calls, ok, line.substr(0, 600)};
  reloadCount++;
}


void writeReport(const Totals &totals)
{
  // written is set before anything is put out, so a later call returns here and the page is not
  // written twice.
  if (page.file == nullptr || written)
    return;
  written = true;
  put(REPORT_HEAD);
  Text head;
  head.add("<header><h1>vantor-run</h1><p class=\"command\">");
  head.html(command.data(), command.size() < 1000 ? command.size() : 1000);
  head.add("</p><p class=\"when\">").html(started.data(), started.size());
  if (startupNs != 0)
    head.add(" &middot; start-up (Init and Load) ").millis(startupNs).add(" ms");
  head.add("</p></header>\n");
  put(head);
  tiles(totals);
  resultTable(totals.result);
  Text charts;
  charts.add("<section class=\"card\"><h2>Every call</h2><div class=\"chart\" id=\"timeline\"></div>"
             "<p class=\"note\" id=\"timeline-note\">");
  // The wording follows the data: an interval exists only when some call was not kept one by one.
  if (spanCount == 0)
    charts.add("Every call is drawn.");
  else
    charts.add("Calls 1 to ").number(kept).add(" are drawn one by one; later ones as intervals of ")
      .number(spanWidth).add(" calls (their least, mean and longest), so that the page keeps its size.");
  charts.add("</p></section>\n<section class=\"card\"><h2>Distribution of call times</h2>"
             "<div class=\"chart\" id=\"distribution\"></div></section>\n");
  put(charts);
  put("<div class=\"columns\">\n");
  errorTable(totals.errors);
  slowTable(totals.budgetNs);
  put("</div>\n");
  reloadTable();
  data(totals);
  put(REPORT_TAIL);
  // What page still holds has to reach the file before it is closed.
  page.flush();
  page.file->close();
}
