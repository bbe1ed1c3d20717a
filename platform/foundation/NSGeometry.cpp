/*
 * Writes a rectangle as text, whatever the locale.
 */
#include "foundation/NSGeometry.h"

#include <charconv>

namespace {
std::string number(double v) {
  char buf[40];
  // Gives the shortest digits that read back exactly: 2.0 becomes "2", 0.1 "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}
}  // namespace

std::string NSStringFromRect(const NSRect& r) {
  return "{{" + number(r.origin.x) + ", " + number(r.origin.y) + "}, {" + number(r.size.width) + ", " +
         number(r.size.height) + "}}";
}
