/*
** The runner's one clock: steady nanoseconds, which every time of the run
** is taken on.
*/
#ifndef CLOCK_H
#define CLOCK_H

#include <chrono>
#include <cstdint>

inline int64_t clockNs()
{
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

#endif
