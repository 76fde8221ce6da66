/*
** Plain formatting into a fixed buffer: no stdio, no allocation, so that
** the Ctrl-C handler can use it too. What does not fit is cut.
*/
#ifndef TEXT_H
#define TEXT_H

#include <cstddef>
#include <cstdint>

struct Text {
  char data[1024];
  size_t size = 0;

  Text &add(const char *text)
  {
    while (*text != '\0' && size < sizeof data)
      data[size++] = *text++;
    return *this;
  }

  Text &add(const Text &text)
  {
    for (size_t i = 0; i < text.size && size < sizeof data; i++)
      data[size++] = text.data[i];
    return *this;
  }

  Text &number(uint64_t value)
  {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && size < sizeof data)
      data[size++] = digits[--count];
    return *this;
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
      char one[2] = {static_cast<char>('0' + rest / digit % 10), '\0'};
      add(one);
    }
    return *this;
  }

  Text &millis(uint64_t ns) { return fixed((ns + 500) / 1000, 3); }
};

#endif
