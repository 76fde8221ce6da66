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

/* A piece of output formatted in place: numbers, and text escaped for a
** JSON string (valid UTF-8 kept, any other byte as U+FFFD) or for HTML. */
struct Piece {
  char data[4096];
  size_t size = 0;

  Piece &raw(const char *text, size_t length)
  {
    if (length > sizeof data - size)
      length = sizeof data - size;
    std::memcpy(data + size, text, length);
    size += length;
    return *this;
  }

  Piece &add(const char *text) { return raw(text, std::strlen(text)); }

  /* The piece as a C string, cut to make room for its end. */
  const char *text()
  {
    data[size < sizeof data ? size : sizeof data - 1] = '\0';
    return data;
  }

  Piece &number(uint64_t value)
  {
    char digits[24];
    return raw(digits, static_cast<size_t>(decimal(digits, value) - digits));
  }

  /* Writes value at at, returns its end: two digits at a time. */
  static char *decimal(char *at, uint64_t value)
  {
    static const char PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
    char digits[24];
    char *from = digits + sizeof digits;
    while (value >= 100) {
      const char *pair = PAIRS + value % 100 * 2;
      value /= 100;
      *--from = pair[1];
      *--from = pair[0];
    }
    if (value >= 10) {
      *--from = PAIRS[value * 2 + 1];
      *--from = PAIRS[value * 2];
    }
    else
      *--from = static_cast<char>('0' + value);
    size_t size = static_cast<size_t>(digits + sizeof digits - from);
    std::memcpy(at, from, size);
    return at + size;
  }

  /* value / 1000 with three decimals, at at */
  static char *thousandths(char *at, uint64_t value)
  {
    at = decimal(at, value / 1000);
    unsigned rest = static_cast<unsigned>(value % 1000);
    at[0] = '.';
    at[1] = static_cast<char>('0' + rest / 100);
    at[2] = static_cast<char>('0' + rest / 10 % 10);
    at[3] = static_cast<char>('0' + rest % 10);
    return at + 4;
  }

  /* value / 1000 with three decimals: nanoseconds as microseconds */
  Piece &thousandths(uint64_t value)
  {
    char digits[32];
    return raw(digits, static_cast<size_t>(thousandths(digits, value) - digits));
  }

  /* The length of the valid UTF-8 sequence at text, or 0. */
  static size_t sequence(const unsigned char *text, size_t left)
  {
    unsigned char first = text[0];
    size_t length = first < 0xC2 ? 0 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF5 ? 4 : 0;
    if (length == 0 || length > left)
      return 0;
    for (size_t i = 1; i < length; i++)
      if ((text[i] & 0xC0) != 0x80)
        return 0;
    if ((first == 0xE0 && text[1] < 0xA0) || (first == 0xED && text[1] > 0x9F) ||
        (first == 0xF0 && text[1] < 0x90) || (first == 0xF4 && text[1] > 0x8F))
      return 0;
    return length;
  }

  /* The inside of a JSON string; inScript also escapes what could end a
  ** script element or start markup in a page. */
  Piece &json(const char *text, size_t length, bool inScript = false)
  {
    static const char HEX[] = "0123456789abcdef";
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length && size + 8 < sizeof data; i++) {
      unsigned char c = bytes[i];
      if (c == '"' || c == '\\') {
        data[size++] = '\\';
        data[size++] = static_cast<char>(c);
      }
      else if (c < 0x20 || (inScript && (c == '<' || c == '>' || c == '&'))) {
        char escape[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
        raw(escape, 6);
      }
      else if (c < 0x80)
        data[size++] = static_cast<char>(c);
      else {
        size_t valid = sequence(bytes + i, length - i);
        if (valid == 0)
          add("\\ufffd");
        else {
          raw(text + i, valid);
          i += valid - 1;
        }
      }
    }
    return *this;
  }

  Piece &json(const char *text) { return json(text, std::strlen(text)); }

  /* Text for an HTML element or attribute value, invalid UTF-8 and control
  ** characters replaced. */
  Piece &html(const char *text, size_t length)
  {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length && size + 8 < sizeof data; i++) {
      unsigned char c = bytes[i];
      switch (c) {
        case '&': add("&amp;"); break;
        case '<': add("&lt;"); break;
        case '>': add("&gt;"); break;
        case '"': add("&quot;"); break;
        case '\'': add("&#39;"); break;
        default:
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            add("\xEF\xBF\xBD");  /* a page cannot hold these as text */
          else if (c < 0x80)
            data[size++] = static_cast<char>(c);
          else {
            size_t valid = sequence(bytes + i, length - i);
            if (valid == 0)
              add("\xEF\xBF\xBD");
            else {
              raw(text + i, valid);
              i += valid - 1;
            }
          }
      }
    }
    return *this;
  }

  Piece &html(const char *text) { return html(text, std::strlen(text)); }
};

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

  void put(const Piece &piece) { put(piece.data, piece.size); }
};

#endif
