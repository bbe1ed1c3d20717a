/*
 * Both public functions pass their arguments to one helper, which formats into a stack buffer
 * first and allocates an exact size only when the text is longer.
 */
#include "foundation/Format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace ns {

namespace {

std::string formatted(std::size_t limit, const char* format, va_list args) {
  char small[256];
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return {};
  }
  const std::size_t length = std::min(static_cast<std::size_t>(n), limit);
  // The terminating NUL needs room too: 255 characters fit in `small`, 256 do not.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    return std::string(small, length);
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  big.resize(length);
  return big;
}

}  // namespace

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatted(std::string::npos, format, args);
  va_end(args);
  return text;
}

std::string formatPrefix(std::size_t limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatted(limit, format, args);
  va_end(args);
  return text;
}

}  // namespace ns
