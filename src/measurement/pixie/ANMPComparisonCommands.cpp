// Equality and ordering (both operands evaluated, exactly two), and the
// short-circuit logical operators (raw operands, the second evaluated only
// when it decides the result).
#include <algorithm>

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/pixie/ANMPOpcodes.h"

using Args = std::span<const ANMPRuntimeValue>;

// The standard compare promises only the sign of its result. Callers test for exactly -1, so the
// result is reduced to -1, 0 or 1.
int ANMPCompareText(std::u16string_view a, std::u16string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Answers -1 for less, 0 for equal and 1 for everything else, including NaN and a failed
// conversion. A caller must therefore check cx before it trusts a 1.
int ANMPCompare(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx) {
  // One number, boolean, null or undefined among the operands is enough to make the comparison
  // numeric: "10" against "9" is -1 as text, but 10 against "9" is 1.
  if (ANMPIsNonNullObjectOrString(a) && ANMPIsNonNullObjectOrString(b)) {
    ANMPRef<ANMPStringValue> x = a.stringValueOrError(cx);
    if (!x) return 1;
    ANMPRef<ANMPStringValue> y = b.stringValueOrError(cx);
    if (!y) return 1;
    // The comparison reads at most the shorter text, so that length is charged, and before the
    // work is done.
    if (!cx.chargeWork(std::min(x->length(), y->length()))) return 1;
    return ANMPCompareText(x->view(), y->view());
  }
  double x = a.doubleValueOrError(cx);
  if (cx.failed()) return 1;
  double y = b.doubleValueOrError(cx);
  if (cx.failed()) return 1;
  if (x < y) return -1;
  if (x == y) return 0;
  return 1;  // greater, or either is NaN
}

namespace {

// 0 undefined and null; 1 numbers and booleans; 2 strings; 3 everything else.
int typeRank(const ANMPRuntimeValue& v) {
  switch (v.type()) {
    case ANMPRuntimeValue::Type::Undefined:
    case ANMPRuntimeValue::Type::Null: return 0;
    case ANMPRuntimeValue::Type::Number:
    case ANMPRuntimeValue::Type::Boolean: return 1;
    case ANMPRuntimeValue::Type::String: return 2;
    default: return 3;
  }
}

}  // namespace

// Ordering the pair by rank makes the result independent of operand order and leaves one rule for
// each lower rank. For true and "1" the ranks are 1 and 2, so both are compared as numbers.
bool ANMPLooseEquals(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx) {
  bool swap = typeRank(b) < typeRank(a);
  const ANMPRuntimeValue& low = swap ? b : a;
  const ANMPRuntimeValue& high = swap ? a : b;
  switch (typeRank(low)) {
    case 0: return typeRank(high) == 0;
    case 1: return ANMPNumberEquals(low, high, cx);
    case 2: return ANMPStringEquals(low, high, cx);
    // The lower rank is already 3 here, so both are objects or functions and only the same one is
    // equal.
    default: return low.isIdenticalTo(high);
  }
}

namespace {

ANMPRuntimeValue answer(bool result, ANMPContext& cx) {
  // The comparisons still return something after an error, and the negated forms could turn that
  // into true, so an error yields an empty value instead.
  if (cx.failed()) return {};
  return ANMPRuntimeValue::boolean(result);
}

// The handlers from here to greaterThanEquals index two evaluated operands unchecked, so the count
// must be settled before they are called.
ANMPRuntimeValue equals(Args a, ANMPScope&, ANMPContext& cx) { return answer(ANMPLooseEquals(a[0], a[1], cx), cx); }
ANMPRuntimeValue notEquals(Args a, ANMPScope&, ANMPContext& cx) {
  return answer(!ANMPLooseEquals(a[0], a[1], cx), cx);
}
ANMPRuntimeValue identityEquals(Args a, ANMPScope&, ANMPContext& cx) {
  return answer(ANMPStrictEqualityCompare(a[0], a[1], cx), cx);
}
ANMPRuntimeValue identityNotEquals(Args a, ANMPScope&, ANMPContext& cx) {
  return answer(!ANMPStrictEqualityCompare(a[0], a[1], cx), cx);
}
ANMPRuntimeValue lessThan(Args a, ANMPScope&, ANMPContext& cx) { return answer(ANMPCompare(a[0], a[1], cx) == -1, cx); }
ANMPRuntimeValue lessThanEquals(Args a, ANMPScope&, ANMPContext& cx) {
  return answer(ANMPCompare(a[0], a[1], cx) <= 0, cx);
}
// The operands swap, so a NaN on either side makes every ordering false.
ANMPRuntimeValue greaterThan(Args a, ANMPScope&, ANMPContext& cx) {
  // For NaN and 1, comparing 1 with NaN gives 1, which is not -1, so the answer is false; testing
  // the unswapped result for 1 would answer true. The swap also converts the right operand first.
  return answer(ANMPCompare(a[1], a[0], cx) == -1, cx);
}
ANMPRuntimeValue greaterThanEquals(Args a, ANMPScope&, ANMPContext& cx) {
  return answer(ANMPCompare(a[1], a[0], cx) <= 0, cx);
}

// And and Or answer an operand's value itself, not a boolean.
template <bool kStopWhen>
ANMPRuntimeValue shortCircuit(Args a, ANMPScope& scope, ANMPContext& cx) {
  // The operands arrive unevaluated, so this handler checks the count itself before it indexes
  // them.
  if (!ANMPHasExpectedArgumentLength(a, 2, cx)) return {};
  ANMPRuntimeValue first = ANMPEvaluator::evaluateStatement(a[0], scope, cx);
  if (cx.failed()) return {};
  bool flag = first.booleanValueOrError(cx);
  if (cx.failed()) return {};
  // And stops on false and Or on true: (And 0 x) finds false, equal to kStopWhen, and answers 0
  // without touching x.
  if (flag == kStopWhen) return first;
  // The second value is returned as it is and never converted to a boolean.
  ANMPRuntimeValue second = ANMPEvaluator::evaluateStatement(a[1], scope, cx);
  if (cx.failed()) return {};
  return second;
}

ANMPRuntimeValue logicalNot(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 1, cx)) return {};
  ANMPRuntimeValue operand = ANMPEvaluator::evaluateStatement(a[0], scope, cx);
  if (cx.failed()) return {};
  bool flag = operand.booleanValueOrError(cx);
  if (cx.failed()) return {};
  return ANMPRuntimeValue::boolean(!flag);
}

constexpr ANMPTableCommandEvaluator::Row kComparisonRows[] = {
    {ANMPCommandEquals, "Equals", equals},
    {ANMPCommandGreaterThan, "GreaterThan", greaterThan},
    {ANMPCommandGreaterThanEquals, "GreaterThanEquals", greaterThanEquals},
    {ANMPCommandIdentityEquals, "IdentityEquals", identityEquals},
    {ANMPCommandIdentityNotEquals, "IdentityNotEquals", identityNotEquals},
    {ANMPCommandLessThan, "LessThan", lessThan},
    {ANMPCommandLessThanEquals, "LessThanEquals", lessThanEquals},
    {ANMPCommandNotEquals, "NotEquals", notEquals},
};

constexpr ANMPTableCommandEvaluator::Row kLogicalRows[] = {
    {ANMPCommandAnd, "And", shortCircuit<false>},
    {ANMPCommandNot, "Not", logicalNot},
    {ANMPCommandOr, "Or", shortCircuit<true>},
};

}  // namespace

// Both spans view constant arrays of static lifetime, so they stay valid for as long as the
// program runs.
std::span<const ANMPTableCommandEvaluator::Row> ANMPComparisonCommandRows() { return kComparisonRows; }
std::span<const ANMPTableCommandEvaluator::Row> ANMPLogicalCommandRows() { return kLogicalRows; }
