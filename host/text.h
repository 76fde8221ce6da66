/*
** Text formatted into a fixed buffer in place: numbers, and text escaped
** for a JSON string (valid UTF-8 kept, any other byte as U+FFFD) or for
** HTML. No stdio and no allocation, so that the end of a run can use it in
** a signal handler. What does not fit is cut, between two escapes.
*/
#ifndef TEXT_H
#define TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct Text {
  char data[4096];
  size_t size = 0;

  Text &raw(const char *text, size_t length)
  {
    if (length > sizeof data - size)
      length = sizeof data - size;
    std::memcpy(data + size, text, length);
    size += length;
    return *this;
  }

  Text &add(const char *text) { return raw(text, std::strlen(text)); }
  Text &add(const Text &text) { return raw(text.data, text.size); }

  /* The text as a C string, cut to make room for its end. */
  const char *c_str()
  {
    data[size < sizeof data ? size : sizeof data - 1] = '\0';
    return data;
  }

  Text &number(uint64_t value)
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
  Text &thousandths(uint64_t value)
  {
    char digits[32];
    return raw(digits, static_cast<size_t>(thousandths(digits, value) - digits));
  }

  /* value / 10^places, with that many decimals */
  Text &fixed(uint64_t value, int places)
  {
    uint64_t scale = 1;
    for (int i = 0; i < places; i++)
      scale *= 10;
    number(value / scale);
    add(".");
    uint64_t rest = value % scale;
    for (uint64_t digit = scale / 10; digit > 0; digit /= 10) {
      char one = static_cast<char>('0' + rest / digit % 10);
      raw(&one, 1);
    }
    return *this;
  }

  /* nanoseconds as milliseconds, rounded to the microsecond */
  Text &millis(uint64_t ns) { return fixed((ns + 500) / 1000, 3); }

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
  Text &json(const char *text, size_t length, bool inScript = false)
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

  Text &json(const char *text) { return json(text, std::strlen(text)); }

  /* Text for an HTML element or attribute value, invalid UTF-8 and control
  ** characters replaced. */
  Text &html(const char *text, size_t length)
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

  Text &html(const char *text) { return html(text, std::strlen(text)); }
};

#endif
