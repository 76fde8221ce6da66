/*
** The runner's pure code on its own: the histogram's percentiles stay
** within 1% of the exact ones, and the signal-safe text formats numbers
** as the summary, the trace and the report show them and escapes what the
** program wrote. Prints each failure; exits 1 on any.
*/

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "histogram.h"
#include "text.h"

// Feeds fixed and seeded pseudo-random values to Histogram and Text and compares the results with
// plainer references: a sorted copy of the samples, std::to_string, or literal strings. The four
// groups are independent of one another and report through check, which adds to one shared count
// instead of stopping, and main turns that count into the exit status. The generators start from
// constant seeds, so a failure comes back when the same build runs again.
static int failures = 0;


static void check(bool ok, const std::string &what)
{
  if (!ok) {
    failures++;
    std::printf("FAILED: %s\n", what.c_str());
  }
}


/* Each value's bucket tops it by less than 1/128 of it. */
static void bucketsAreNarrow()
{
  std::vector<uint64_t> values;
  for (uint64_t ns = 0; ns < (1u << 20); ns++)
    values.push_back(ns);
  // Values around each power of two, where bucket widths are likeliest to go wrong. At exponent 8
  // the offsets below -256 wrap round, which is well defined for unsigned: 256 - 257 gives
  // UINT64_MAX, so the very top of the range is tried too.
  for (int exponent = 8; exponent < 64; exponent++)
    for (int64_t offset = -300; offset <= 300; offset++)
      values.push_back((uint64_t(1) << exponent) + static_cast<uint64_t>(offset));
  std::mt19937_64 random(1);
  // The random shift spreads the samples over all bit widths; unshifted, nearly all would be huge.
  for (int i = 0; i < 100000; i++)
    values.push_back(random() >> (random() % 64));
  int previous = -1;
  uint64_t previousValue = 0;
  for (uint64_t ns : values) {
    int bucket = Histogram::bucketOf(ns);
    uint64_t top = Histogram::bucketTop(bucket);
    // The division is integral, so below 128 the top must equal the value, while 1000 allows a top
    // up to 1007. top >= ns has to come before the subtraction, which would wrap.
    bool ok = bucket >= 0 && bucket < Histogram::BUCKETS && top >= ns && top - ns <= ns / 128;
    check(ok, "value " + std::to_string(ns) + ": bucket " + std::to_string(bucket) + " tops at " +
                  std::to_string(top));
    // Only neighbouring values can be compared for order. The first test matters where the list
    // goes from UINT64_MAX to 0: their unsigned difference is 1 as well, yet the bucket rightly
    // drops.
    if (ns > previousValue && ns - previousValue == 1 && previous >= 0)
      check(bucket == previous || bucket == previous + 1,
            "buckets in order at " + std::to_string(ns));
    previous = bucket;
    previousValue = ns;
  }
}


/* The exact percentile: the least sample that percent of them do not exceed. */
static uint64_t exact(std::vector<uint64_t> samples, int percent)
{
  std::sort(samples.begin(), samples.end());
  // Rounds size * percent / 100 up to a rank counted from 1. Seven samples at 50 percent give (350
  // + 99) / 100 = 4, the fourth smallest, at index 3.
  size_t rank = (samples.size() * percent + 99) / 100;
  return samples[rank > 0 ? rank - 1 : 0];
}


static void percentilesAreWithinOnePercent()
{
  std::mt19937_64 random(2);
  std::uniform_int_distribution<uint64_t> uniform(100000, 20000000);
  std::exponential_distribution<double> tail(1.0 / 150000);
  std::vector<std::pair<const char *, std::vector<uint64_t>>> cases;
  cases.push_back({"one call", {123456789}});
  cases.push_back({"three calls", {3000000, 1000000, 2000000}});
  cases.push_back({"the same time", std::vector<uint64_t>(1000, 176)});
  std::vector<uint64_t> samples;
  for (int i = 0; i < 100000; i++)
    samples.push_back(uniform(random));
  cases.push_back({"uniform", samples});
  // The case above holds its own copy, so the vector can be refilled.
  samples.clear();
  for (int i = 0; i < 100000; i++)
    samples.push_back(150 + static_cast<uint64_t>(tail(random)));
  cases.push_back({"long tail", samples});
  samples.clear();
  for (int i = 0; i < 99000; i++)
    samples.push_back(100000 + random() % 1000);
  // Exactly 1% of the samples are slow, so p99 has rank 99000, the last fast one. A rank one too
  // high would report about 60 ms instead of 0.1 ms.
  for (int i = 0; i < 1000; i++)
    samples.push_back(60000000 + random() % 1000000);
  cases.push_back({"rare overruns", samples});
  samples.clear();
  for (int i = 0; i < 7; i++)
    samples.push_back(i % 2 ? 60000000 : 1000000);
  cases.push_back({"seven calls", samples});

  for (auto &[name, values] : cases) {
    Histogram histogram;
    uint64_t total = 0;
    for (uint64_t ns : values) {
      histogram.record(ns);
      total += ns;
    }
    check(histogram.calls == values.size(), std::string(name) + ": calls");
    // Equality, not a tolerance: the mean must come from the exact sum, truncated, and not from
    // bucket tops.
    check(histogram.meanNs() == total / values.size(), std::string(name) + ": mean");
    check(histogram.maxNs == *std::max_element(values.begin(), values.end()),
          std::string(name) + ": maximum");
    for (int percent : {1, 50, 90, 95, 99, 100}) {
      uint64_t want = exact(values, percent), got = histogram.percentile(percent);
      // A percentile may err upwards only; testing that first also keeps the unsigned subtraction
      // from wrapping.
      check(got >= want && static_cast<double>(got - want) <= 0.01 * static_cast<double>(want),
            std::string(name) + ": p" + std::to_string(percent) + " is " + std::to_string(got) +
                ", exactly " + std::to_string(want));
    }
  }
  Histogram empty;
  check(empty.percentile(99) == 0 && empty.meanNs() == 0, "no calls: zero");
}


static std::string shown(const Text &text)
{
  return std::string(text.data, text.size);
}


static void textFormatsNumbers()
{
  // fixed places the decimal point that many digits from the right and pads with zeros, so 5 with
  // 3 digits is 0.005. millis takes nanoseconds and rounds to the nearest microsecond, halves up:
  // 1499 gives 0.001, 1500 gives 0.002.
  struct { Text text; const char *want; } cases[] = {
    {Text().number(0), "0"},
    {Text().number(UINT64_MAX), "18446744073709551615"},
    {Text().fixed(1234567, 6), "1.234567"},
    {Text().fixed(5, 3), "0.005"},
    {Text().fixed(16666667, 6), "16.666667"},
    {Text().millis(0), "0.000"},
    {Text().millis(1499), "0.001"},
    {Text().millis(1500), "0.002"},
    {Text().millis(16666667), "16.667"},
    {Text().add("p99 ").millis(412000000).add(" ms"), "p99 412.000 ms"},
  };
  for (auto &one : cases)
    check(shown(one.text) == one.want, "text '" + shown(one.text) + "', not '" + one.want + "'");

  Text full;
  // Eight bytes a round, 4800 in all, so the check below also requires the buffer to be no larger
  // than that.
  for (int i = 0; i < 600; i++)
    full.add("abcd").number(1234);
  check(full.size == sizeof full.data, "a full text is cut at its size");
  Text copy;
  copy.add("x").add(full);
  check(copy.size == sizeof copy.data && copy.data[0] == 'x', "a text added to a text is cut");
}


static void textEscapes()
{
  for (uint64_t value : {uint64_t(0), uint64_t(7), uint64_t(10), uint64_t(99), uint64_t(100),
                         uint64_t(12345678901), UINT64_MAX}) {
    Text piece;
    check(shown(piece.number(value)) == std::to_string(value), "number " + std::to_string(value));
  }
  Text us;
  check(shown(us.thousandths(1234567)) == "1234.567", "thousandths: " + shown(us));
  Text small;
  check(shown(small.thousandths(5)) == "0.005", "thousandths: " + shown(small));
  // The nul case passes its length, as a literal would end at the zero byte. Malformed UTF-8
  // yields one replacement character for each bad byte, so the three-byte surrogate yields three,
  // while well-formed sequences pass unchanged.
  const struct { std::string in, json, script, html; } texts[] = {
    {"plain", "plain", "plain", "plain"},
    {"q\"b\\s", "q\\\"b\\\\s", "q\\\"b\\\\s", "q&quot;b\\s"},
    {std::string("nul\0\x01\n", 6), "nul\\u0000\\u0001\\u000a", "nul\\u0000\\u0001\\u000a",
     "nul\xEF\xBF\xBD\xEF\xBF\xBD\n"},
    {"</script><b a='1'>&", "</script><b a='1'>&", "\\u003c/script\\u003e\\u003cb a='1'\\u003e\\u0026",
     "&lt;/script&gt;&lt;b a=&#39;1&#39;&gt;&amp;"},
    {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    /* a lone continuation byte, a cut sequence, an overlong form, a surrogate */
    {"\x80|\xE2\x82|\xC0\xAF|\xED\xA0\x80", "\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd",
     "\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd",
     "\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto &text : texts) {
    Text json, script, html;
    json.json(text.in.data(), text.in.size());
    script.json(text.in.data(), text.in.size(), true);
    html.html(text.in.data(), text.in.size());
    check(shown(json) == text.json, "json of '" + text.in + "': '" + shown(json) + "'");
    check(shown(script) == text.script, "json in a script of '" + text.in + "': '" + shown(script) + "'");
    check(shown(html) == text.html, "html of '" + text.in + "': '" + shown(html) + "'");
  }
  Text full;
  std::string long_(10000, '<');
  full.html(long_.data(), long_.size());
  // Each < becomes the four bytes &lt;, so a size that is not a multiple of 4 would mean an escape
  // was split.
  check(full.size <= sizeof full.data && shown(full).find("&lt;&lt;") == 0 &&
        full.size % 4 == 0, "a full text is cut between escapes");
}


int main()
{
  bucketsAreNarrow();
  percentilesAreWithinOnePercent();
  textFormatsNumbers();
  textEscapes();
  if (failures != 0) {
    std::printf("%d failed\n", failures);
    return 1;
  }
  std::printf("all passed\n");
  return 0;
}
