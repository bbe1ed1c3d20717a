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
  if (position < 0) position += static_cast<double>(n);
  return ANMPClampPosition(position, n);
}
