/*
** Call durations in a histogram whose buckets are at most 1/128 of their
** value wide: percentiles come out within 1% of the exact ones without
** keeping every sample, and a signal handler can read them as they are.
*/
#ifndef HISTOGRAM_H
#define HISTOGRAM_H

#include <cstdint>

struct Histogram {
  enum { EXACT = 256, SUB = 128, BUCKETS = EXACT + (64 - 8) * SUB };

  uint64_t calls = 0, totalNs = 0, maxNs = 0;
  uint64_t buckets[BUCKETS] = {};

  void record(uint64_t ns);
  /* The least bucket top that percent of the calls do not exceed, cut to
  ** the maximum: never below the exact percentile, at most 1% above it. */
  uint64_t percentile(int percent) const;
  uint64_t meanNs() const { return calls != 0 ? totalNs / calls : 0; }

  static int bucketOf(uint64_t ns);
  static uint64_t bucketTop(int bucket);
};

#endif
