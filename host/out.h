/*
** Output that grows as the run goes, gathered in a buffer and written to
** its file in whole pieces: each piece is counted in only once it is
** complete, so that what reaches the file at any moment ends after a
** whole one. Any thread may put or flush.
*/
#ifndef OUT_H
#define OUT_H

#include <cstddef>
#include <cstring>
#include <mutex>

#include "output.h"
#include "text.h"

struct Out {
  OutputFile *file = nullptr;
  std::mutex lock;
  size_t size = 0;  /* bytes not written yet */
  char data[1 << 16];

  void flush()
  {
    std::lock_guard<std::mutex> hold(lock);
    flushHeld();
  }

  void put(const char *text, size_t length)
  {
    std::lock_guard<std::mutex> hold(lock);
    if (size + length > sizeof data)
      flushHeld();
    if (length > sizeof data)
      length = sizeof data;
    std::memcpy(data + size, text, length);
    size += length;
  }

  void put(const Text &text) { put(text.data, text.size); }

private:
  void flushHeld()
  {
    if (size != 0)
      file->write(data, size);
    size = 0;
  }
};

#endif
