/*
** The call-time histogram: below EXACT one bucket per nanosecond, above it
** SUB buckets per power of two.
*/

#include "histogram.h"


int Histogram::bucketOf(uint64_t ns)
{
  if (ns < EXACT)
    return static_cast<int>(ns);
  int exponent = 8;
  while (exponent < 63 && (ns >> (exponent + 1)) != 0)
    exponent++;
  // For 1000 ns the exponent is 9, so the bucket is 256 + 128 + (250 - 128) = 506, whose bucketTop
  // is 1003.
  return EXACT + (exponent - 8) * SUB + static_cast<int>((ns >> (exponent - 7)) - SUB);
}


uint64_t Histogram::bucketTop(int bucket)
{
  if (bucket < EXACT)
    return static_cast<uint64_t>(bucket);
  int exponent = 8 + (bucket - EXACT) / SUB;
  uint64_t top = SUB + (bucket - EXACT) % SUB;
  // For the last bucket the shift wraps to 0, and the subtraction then gives the largest uint64_t.
  return ((top + 1) << (exponent - 7)) - 1;
}


void Histogram::record(uint64_t ns)
{
  buckets[bucketOf(ns)]++;
  totalNs += ns;
  if (ns > maxNs)
    maxNs = ns;
  calls++;
}


uint64_t Histogram::percentile(int percent) const
{
  // The rank rounds up: the 99th percentile of 10 calls is the 10th.
  uint64_t rank = (calls * percent + 99) / 100, seen = 0;
  for (int bucket = 0; bucket < BUCKETS; bucket++) {
    seen += buckets[bucket];
    // A percent of 0 has rank 0; seen > 0 keeps it from stopping at an empty bucket.
    if (seen >= rank && seen > 0) {
      uint64_t top = bucketTop(bucket);
      return top < maxNs ? top : maxNs;
    }
  }
  return maxNs;
}
