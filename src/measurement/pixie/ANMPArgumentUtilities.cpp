/*
 * Evaluates call arguments and supplies the count checks, number conversions and comparisons that
 * methods run on the resulting values. Errors are recorded in the ANMPContext, so a false from a
 * comparison can mean failure as well as "not equal", and cx.failed() tells the two apart. Strict
 * equality settles the type first, then hands over to the number or string comparison, and the
 * signed 32-bit conversion builds on the unsigned one.
 */
#include "measurement/pixie/ANMPArgumentUtilities.h"

#include <cmath>
#include <limits>

#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/core/ANMPNumberText.h"

ANMPArgumentValues ANMPEvaluateArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                         ANMPContext& cx) {
  ANMPArgumentValues values;
  for (const ANMPRuntimeValue& argument : arguments) {
    values.push_back(ANMPEvaluator::evaluateStatement(argument, scope, cx));
    // The value of the failing argument is already stored, and later ones are missing, so the size
    // may be below arguments.size().
    if (cx.failed()) break;
  }
  return values;
}

bool ANMPHasExpectedArgumentLength(std::span<const ANMPRuntimeValue> arguments, std::size_t n, ANMPContext& cx) {
  if (arguments.size() == n) return true;
  cx.fail(ANMPErrorCode::ArgumentCount);
  return false;
}

bool ANMPAssertArgumentsAtLeast(std::span<const ANMPRuntimeValue> arguments, std::size_t n, ANMPContext& cx) {
  if (arguments.size() >= n) return true;
  cx.fail(ANMPErrorCode::ArgumentCount);
  return false;
}

bool ANMPAssertArgumentsAtMost(std::span<const ANMPRuntimeValue> arguments, std::size_t n, ANMPContext& cx) {
  if (arguments.size() <= n) return true;
  cx.fail(ANMPErrorCode::ArgumentCount);
  return false;
}

bool ANMPIsNonNullObjectOrString(const ANMPRuntimeValue& value) {
  return value.isArray() || value.isFunction() || value.isMap() || value.isString();
}

double ANMPIndexNumber(const ANMPRuntimeValue& value) {
  if (value.isNumber()) return value.numberValue();
  if (value.isString()) return ANMPTextToNumber(value.as<ANMPStringValue>()->view());
  return std::numeric_limits<double>::quiet_NaN();
}

bool ANMPIsZeroOrPositiveInteger(const ANMPRuntimeValue& value) {
  if (!value.isNumber() && !value.isString()) return false;
  double d = ANMPIndexNumber(value);
  // The finite test is needed because trunc(infinity) == infinity would pass as whole.
  return std::isfinite(d) && d >= 0 && std::trunc(d) == d;
}

double ANMPToInteger(double x) {
  if (std::isnan(x)) return 0;
  if (x == 0 || std::isinf(x)) return x;
  return std::trunc(x);
}

std::uint32_t ANMPToUInt32(double x) {
  // fmod of an infinity is NaN, and casting NaN to an integer is undefined.
  if (!std::isfinite(x)) return 0;
  // fmod is exact; the remainder of a whole number lies in (-2^32, 2^32).
  double m = std::fmod(std::trunc(x), 4294967296.0);
  // Moves a negative remainder into range: -1 becomes 4294967295, while -0 is not below zero and
  // casts to 0.
  if (m < 0) m += 4294967296.0;
  return static_cast<std::uint32_t>(m);
}

// Values from 2^31 up wrap to negative: 4294967295 becomes -1.
std::int32_t ANMPToInt32(double x) { return static_cast<std::int32_t>(ANMPToUInt32(x)); }

bool ANMPStringEquals(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx) {
  ANMPRef<ANMPStringValue> x = a.stringValueOrError(cx);
  if (!x) return false;
  ANMPRef<ANMPStringValue> y = b.stringValueOrError(cx);
  if (!y) return false;
  if (x == y) return true;
  if (x->length() != y->length()) return false;
  // Charged only when the text must be read: the same object or differing lengths are settled
  // above at no cost.
  if (!cx.chargeWork(x->length())) return false;
  return x->view() == y->view();
}

bool ANMPNumberEquals(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx) {
  double x = a.doubleValueOrError(cx);
  // Any double can be a valid result, so only the context shows a failed conversion.
  if (cx.failed()) return false;
  double y = b.doubleValueOrError(cx);
  if (cx.failed()) return false;
  return x == y;
}

bool ANMPStrictEqualityCompare(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ANMPRuntimeValue::Type::Number:
    case ANMPRuntimeValue::Type::Boolean: return ANMPNumberEquals(a, b, cx);
    case ANMPRuntimeValue::Type::String: return ANMPStringEquals(a, b, cx);
    default: return a.isIdenticalTo(b);
  }
}

std::int32_t ANMPIncrementInstructionCounter(ANMPScope&, ANMPContext& cx) {
  if (!cx.countInstruction()) return 0;
  return static_cast<std::int32_t>(cx.meters().instructions);
}
