// Arithmetic, concatenation and the bitwise operators. Every handler gets the
// values of its arguments, tests its own count (error 9) and takes the number
// forms in order: the first failure ends the command with undefined.
#include <cmath>
#include <cstring>

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPOpcodes.h"

namespace {

using Args = std::span<const ANMPRuntimeValue>;

// The number forms of both operands, first before second.
bool numbers(Args a, double& x, double& y, ANMPContext& cx) {
  x = a[0].doubleValueOrError(cx);
  // Testing between the two conversions keeps the first operand's error: the second operand is not
  // converted once the first has failed.
  if (cx.failed()) return false;
  y = a[1].doubleValueOrError(cx);
  return !cx.failed();
}

template <class Op>
ANMPRuntimeValue binary(Args a, ANMPContext& cx, Op op) {
  // The count must be tested before numbers(), which reads a[0] and a[1] without a bounds check.
  if (!ANMPHasExpectedArgumentLength(a, 2, cx)) return {};
  double x, y;
  if (!numbers(a, x, y, cx)) return {};
  return ANMPRuntimeValue::number(op(x, y));
}

ANMPRuntimeValue add(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 2, cx)) return {};
  // One object or string among the operands is enough to choose concatenation: 1 and 2 give the
  // number 3, while 1 and "2" give the string "12". The number forms are not taken at all on the
  // string path.
  if (!ANMPIsNonNullObjectOrString(a[0]) && !ANMPIsNonNullObjectOrString(a[1])) {
    double x, y;
    if (!numbers(a, x, y, cx)) return {};
    return ANMPRuntimeValue::number(x + y);
  }
  ANMPRef<ANMPStringValue> first = a[0].stringValueOrError(cx);
  if (!first) return {};
  ANMPRef<ANMPStringValue> second = a[1].stringValueOrError(cx);
  if (!second) return {};
  // The length is checked before anything is copied: doubling a string per
  // instruction stops at the longest string (error 18).
  std::size_t length = std::size_t{first->length()} + second->length();
  // The sum was taken in size_t, so two long strings cannot wrap a narrower length type and end up
  // with a buffer too small for the copies below.
  ANMPRef<ANMPStringValue> joined = ANMPStringValue::allocate(length, cx);
  if (!joined) return {};
  char16_t* out = joined->mutableUnits();
  // memcpy needs valid pointers even for zero bytes, so an empty operand is skipped. Lengths count
  // UTF-16 units, not bytes: for "ab" and "cde" the second copy starts at out + 2 and moves 3
  // units, which are 6 bytes.
  if (first->length() > 0) std::memcpy(out, first->units(), first->length() * sizeof(char16_t));
  if (second->length() > 0) std::memcpy(out + first->length(), second->units(), second->length() * sizeof(char16_t));
  return joined;
}

ANMPRuntimeValue subtract(Args a, ANMPScope&, ANMPContext& cx) {
  return binary(a, cx, [](double x, double y) { return x - y; });
}
ANMPRuntimeValue multiply(Args a, ANMPScope&, ANMPContext& cx) {
  return binary(a, cx, [](double x, double y) { return x * y; });
}
ANMPRuntimeValue divide(Args a, ANMPScope&, ANMPContext& cx) {
  // Zero divisors are not an error here: in IEEE arithmetic 1 / 0 gives Infinity and 0 / 0 gives
  // NaN.
  return binary(a, cx, [](double x, double y) { return x / y; });
}
ANMPRuntimeValue modulus(Args a, ANMPScope&, ANMPContext& cx) {
  // fmod keeps the sign of the dividend and any fraction: -5 and 3 give -2, 5.5 and 2 give 1.5. A
  // zero divisor gives NaN.
  return binary(a, cx, [](double x, double y) { return std::fmod(x, y); });
}

ANMPRuntimeValue negate(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 1, cx)) return {};
  double x = a[0].doubleValueOrError(cx);
  if (cx.failed()) return {};
  // Negation rather than 0 - x, because the two differ at zero: -x turns 0 into -0, the
  // subtraction would give 0.
  return ANMPRuntimeValue::number(-x);
}

// The increment and decrement commands change nothing themselves: their
// argument statements make the change, and the command picks the result.
ANMPRuntimeValue preChange(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 1, cx)) return {};
  // The value goes back as it is, with no number form taken, so its type is whatever the argument
  // statement produced.
  return a[0];
}

ANMPRuntimeValue postChange(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 2, cx)) return {};
  // The second value is required but not read: its statement has already run by the time the
  // handler is called. The value to answer with must therefore be the first argument.
  return a[0];
}

// Both number forms are taken before op narrows either of them to 32 bits, so a failing second
// operand ends the command before any bits are combined. Each op returns a double again, which
// holds every 32-bit integer exactly.
template <class Op>
ANMPRuntimeValue bitwise(Args a, ANMPContext& cx, Op op) {
  if (!ANMPHasExpectedArgumentLength(a, 2, cx)) return {};
  double x, y;
  if (!numbers(a, x, y, cx)) return {};
  return ANMPRuntimeValue::number(op(x, y));
}

ANMPRuntimeValue bitwiseAnd(Args a, ANMPScope&, ANMPContext& cx) {
  return bitwise(a, cx, [](double x, double y) { return static_cast<double>(ANMPToInt32(x) & ANMPToInt32(y)); });
}
ANMPRuntimeValue bitwiseOr(Args a, ANMPScope&, ANMPContext& cx) {
  return bitwise(a, cx, [](double x, double y) { return static_cast<double>(ANMPToInt32(x) | ANMPToInt32(y)); });
}
ANMPRuntimeValue bitwiseXor(Args a, ANMPScope&, ANMPContext& cx) {
  return bitwise(a, cx, [](double x, double y) { return static_cast<double>(ANMPToInt32(x) ^ ANMPToInt32(y)); });
}
ANMPRuntimeValue leftShift(Args a, ANMPScope&, ANMPContext& cx) {
  return bitwise(a, cx, [](double x, double y) {
    // Shifted as unsigned bits, read back as signed: no signed overflow.
    std::uint32_t bits = ANMPToUInt32(x) << (ANMPToUInt32(y) & 31);
    // The count is masked to 0 to 31 because C++ leaves a 32-bit shift by 32 or more undefined; a
    // count of 33 shifts by 1. Shifting 1 by 31 sets only the top bit, which reads back as
    // -2147483648.
    return static_cast<double>(static_cast<std::int32_t>(bits));
  });
}
ANMPRuntimeValue rightShift(Args a, ANMPScope&, ANMPContext& cx) {
  // The left operand is signed, so the sign bit is copied in from the left: -8 shifted by 1 gives
  // -4.
  return bitwise(a, cx, [](double x, double y) { return static_cast<double>(ANMPToInt32(x) >> (ANMPToUInt32(y) & 31)); });
}
ANMPRuntimeValue unsignedRightShift(Args a, ANMPScope&, ANMPContext& cx) {
  // Here the left operand is unsigned and zeros come in from the left: with all 32 bits set, a
  // shift by 28 gives 15. The result is not read back as signed, so it is never negative.
  return bitwise(a, cx, [](double x, double y) { return static_cast<double>(ANMPToUInt32(x) >> (ANMPToUInt32(y) & 31)); });
}

ANMPRuntimeValue bitwiseNot(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 1, cx)) return {};
  double x = a[0].doubleValueOrError(cx);
  if (cx.failed()) return {};
  // Inverting all 32 bits of a signed value gives -x - 1: 5 becomes -6.
  return ANMPRuntimeValue::number(static_cast<double>(~ANMPToInt32(x)));
}

// Increment and decrement share a handler because the direction lies in their argument statements;
// only the position of the result, before or after the change, needs a handler of its own.
constexpr ANMPTableCommandEvaluator::Row kMathRows[] = {
    {ANMPCommandAdd, "Add", add},
    {ANMPCommandDivide, "Divide", divide},
    {ANMPCommandModulus, "Modulus", modulus},
    {ANMPCommandMultiply, "Multiply", multiply},
    {ANMPCommandNegate, "Negate", negate},
    {ANMPCommandPostDecrement, "PostChange", postChange},
    {ANMPCommandPostIncrement, "PostChange", postChange},
    {ANMPCommandPreDecrement, "PreChange", preChange},
    {ANMPCommandPreIncrement, "PreChange", preChange},
    {ANMPCommandSubtract, "Subtract", subtract},
};

constexpr ANMPTableCommandEvaluator::Row kBitwiseRows[] = {
    {ANMPCommandBitwiseAnd, "BitwiseAnd", bitwiseAnd},
    {ANMPCommandBitwiseLeftShift, "BitwiseLeftShift", leftShift},
    {ANMPCommandBitwiseNot, "BitwiseNot", bitwiseNot},
    {ANMPCommandBitwiseOr, "BitwiseOr", bitwiseOr},
    {ANMPCommandBitwiseRightShift, "BitwiseRightShift", rightShift},
    {ANMPCommandBitwiseUnsignedRightShift, "BitwiseUnsignedRightShift", unsignedRightShift},
    {ANMPCommandBitwiseXor, "BitwiseXor", bitwiseXor},
};

}  // namespace

// The span points into a table with static storage, so callers may keep it for the life of the
// program.
std::span<const ANMPTableCommandEvaluator::Row> ANMPMathCommandRows() { return kMathRows; }
std::span<const ANMPTableCommandEvaluator::Row> ANMPBitwiseCommandRows() { return kBitwiseRows; }
