/*
 * Finds built-in string and array methods by scanning their row tables in order, and turns method
 * arguments into positions. ANMPPositionArguments chains the helpers: each argument becomes a
 * truncated double, is clamped into 0 .. n, and only then becomes an index.
 */
#include "measurement/pixie/ANMPMethodTables.h"

#include <cmath>

namespace {

template <class Method>
Method find(std::span<const ANMPMethodRow<Method>> rows, std::u16string_view name) {
  for (const auto& row : rows) {
    if (row.name == name) return row.method;
  }
  return nullptr;
}

}  // namespace

ANMPStringMethod ANMPFindStringMethod(std::u16string_view name) { return find(ANMPStringMethodRows(), name); }
ANMPArrayMethod ANMPFindArrayMethod(std::u16string_view name) { return find(ANMPArrayMethodRows(), name); }

double ANMPIntegerForm(const ANMPRuntimeValue& value, ANMPContext& cx) {
  double number = value.doubleValueOrError(cx);
  if (cx.failed()) return 0;
  if (std::isnan(number)) return 0;
  return std::trunc(number);
}

std::size_t ANMPClampPosition(double position, std::size_t n) {
  if (!(position > 0)) return 0;  // NaN included
  if (position >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(position);
}

std::size_t ANMPRelativePosition(double position, std::size_t n) {
  // With n = 5, -2 becomes 3, while -9 becomes -4, which the clamp turns into 0.
  if (position < 0) position += static_cast<double>(n);
  return ANMPClampPosition(position, n);
}

bool ANMPPositionArguments(std::span<const ANMPRuntimeValue> arguments, std::size_t n, bool relative,
                           std::size_t& start, std::size_t& end, ANMPContext& cx) {
  auto place = relative ? ANMPRelativePosition : ANMPClampPosition;
  start = 0;
  end = n;
  if (!arguments.empty()) start = place(ANMPIntegerForm(arguments[0], cx), n);
  // Once the first argument has failed, the second is not converted, and `end` keeps n.
  if (arguments.size() >= 2 && !cx.failed()) end = place(ANMPIntegerForm(arguments[1], cx), n);
  return !cx.failed();
}
