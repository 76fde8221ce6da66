/*
** Output that grows as the run goes, in a buffer flushed to a file at
** known offsets: what a signal handler or an exit handler writes from it
** at the end is always whole, since each piece is counted in only once it
** is complete, and writing a piece twice at its offset does no harm.
*/
#ifndef OUT_H
#define OUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "text.h"

struct Out {
  int fd = -1;
  std::atomic<uint64_t> written{0};   /* bytes in the file */
  std::atomic<uint64_t> produced{0};  /* bytes put, written or in data */
  char data[1 << 16];

  void flush()
  {
    uint64_t at = written.load(), end = produced.load();
    writeAt(fd, data, static_cast<size_t>(end - at), at);
    written.store(end);
  }

  void put(const char *text, size_t length)
  {
    if (produced.load() - written.load() + length > sizeof data)
      flush();
    if (length > sizeof data)
      length = sizeof data;
    std::memcpy(data + (produced.load() - written.load()), text, length);
    produced.fetch_add(length);
  }

  void put(const Text &text) { put(text.data, text.size); }
};

#endif
