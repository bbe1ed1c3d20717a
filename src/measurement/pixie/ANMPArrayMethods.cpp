// The 21 methods of array values. Callbacks (forEach, every, some, filter,
// map, reduce, reduceRight, a sort's comparator) are called with their
// arguments as values, in the scope of the method call; a walk visits the
// slots present when it starts, skipping holes and slots that have gone
// since. Positions are worked out as doubles and clamped before they become
// indices, so infinities and 1e300 are ordinary far positions. Every growth
// (concat, push, unshift, splice) stays within the longest array (error 11).
#include <algorithm>
#include <cmath>

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMethodTables.h"

namespace {

using Args = std::span<const ANMPRuntimeValue>;
using V = ANMPRuntimeValue;


// Turns the null reference of a failed creation into a default value, so callers can return a
// creation call directly.
V array(ANMPRef<ANMPArrayValue> made) {
  if (!made) return {};
  return made;
}

// Hands back the receiver itself, not a copy, so a script that chains on the result keeps working
// on the same array.
V self(ANMPArrayValue& receiver) { return ANMPRef<ANMPArrayValue>(&receiver); }

// Builds a new array from the receiver's slots and extends that one argument at a time. A failure
// part way drops the partial array.
V concat(ANMPArrayValue& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPArrayValue> out = ANMPObjectManager::arrayValueWithArray(receiver.slots(), scope, cx);
  if (!out) return {};
  for (const V& argument : v) {
    if (!out->concat(argument, cx)) return {};
  }
  return out;
}

// What a walk does with each callback result: false to stop.
enum class Walk { ForEach, Every, Some, Filter, Map };

// forEach, every, some, filter and map: the callback gets (element, index, array).
template <Walk kWalk>
V walk(ANMPArrayValue& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 1, cx)) return {};
  if (!v[0].isFunction()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  ANMPFunctionValue& callback = *v[0].as<ANMPFunctionValue>();
  // Stays null for forEach, every and some, which build no array.
  ANMPRef<ANMPArrayValue> out;
  if constexpr (kWalk == Walk::Filter || kWalk == Walk::Map) {
    out = ANMPObjectManager::arrayValueWithScope(scope, cx);
    if (!out) return {};
  }
  // Also the answer when no slot is visited: every gives true and some gives false for an empty
  // array or one with holes only.
  bool answer = kWalk == Walk::Every;
  // Fixed before the first call, so elements a callback appends are not visited.
  const std::size_t n = receiver.count();
  // Serves as the callback's third argument and holds a reference to the array for the whole loop.
  V whole = self(receiver);
  for (std::size_t i = 0; i < n; ++i) {
    V index = V::number(static_cast<double>(i));
    // The count is read again because a callback may shrink the array, and it must be tested
    // before the slot is read. With 5 slots at the start and two popped during the first call, i =
    // 3 and i = 4 are skipped.
    if (i >= receiver.count() || receiver.slots()[i].isHole()) continue;
    // A copy, so filter keeps the value the callback was given even if the callback overwrites or
    // removes the slot.
    V element = receiver.slots()[i];
    const V arguments[] = {element, index, whole};
    V result = callback.invokeWithArguments(arguments, scope, cx);
    if (cx.failed()) break;
    if constexpr (kWalk == Walk::Map) {
      // Map stores at the original index instead of appending, so a skipped hole does not shift
      // later results: for slots 1, hole, 3 the results go to 0 and 2.
      if (!out->setValueForProperty(result, index, cx)) break;
    } else if constexpr (kWalk != Walk::ForEach) {
      // The callback's result need not be a boolean. Its conversion can fail, which ends the walk
      // like a failed call.
      bool flag = result.booleanValueOrError(cx);
      if (cx.failed()) break;
      if constexpr (kWalk == Walk::Every) {
        if (!flag) {
          answer = false;
          break;
        }
      } else if constexpr (kWalk == Walk::Some) {
        if (flag) {
          answer = true;
          break;
        }
      } else if (flag && out->appendElements(std::span<const V>(&element, 1), cx) < 0) {
        break;
      }
    }
  }
  // Beside an error: what was built so far (callers stop at the error).
  if constexpr (kWalk == Walk::Filter || kWalk == Walk::Map) return out;
  if constexpr (kWalk == Walk::ForEach) return {};
  return V::boolean(answer);
}

V hasOwnProperty(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 1, cx)) return {};
  ANMPRef<ANMPStringValue> key = v[0].stringValueOrError(cx);
  if (!key) return {};
  // The name of the length property is answered here, before the array's own lookup. The test uses
  // the key's string form, so any value that converts to that text counts.
  if (key->view() == ANMPLengthPropertyName) return V::boolean(true);
  bool has = receiver.hasProperty(v[0], cx);
  if (cx.failed()) return {};
  return V::boolean(has);
}

V indexOf(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  const std::size_t n = receiver.count();
  std::size_t from = 0;
  if (v.size() >= 2) {
    double position = ANMPIntegerForm(v[1], cx);
    if (cx.failed()) return {};
    // A start at or past the end finds nothing, so no search is made: with n = 3, a start of 3 or
    // infinity gives -1.
    if (position >= static_cast<double>(n)) return V::number(-1);
    from = ANMPRelativePosition(position, n);
  }
  // A call without arguments searches for a default value.
  std::int64_t found = receiver.indexOfValue(v.empty() ? V() : v[0], from, cx);
  if (cx.failed()) return {};
  return V::number(static_cast<double>(found));
}

V lastIndexOf(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  // Leaving early keeps n at 1 or more below, so the clamp to n - 1 cannot give a negative number
  // to the unsigned cast. The second argument is then not converted at all.
  if (receiver.count() == 0) return V::number(-1);
  const auto n = static_cast<double>(receiver.count());
  double from = n - 1;
  if (v.size() >= 2) {
    double d = v[1].doubleValueOrError(cx);
    if (cx.failed()) return {};
    // NaN leaves the search starting at the last slot.
    if (!std::isnan(d)) {
      from = std::trunc(d);
      // Negative positions count from the end: with n = 5, -2 becomes 3, while -7 becomes -2 and
      // is answered with -1 below.
      if (from < 0) from += n;
    }
  }
  if (from < 0) return V::number(-1);
  // The clamp comes before the cast because infinity or 1e300 does not fit the integer type.
  auto start = static_cast<std::uint64_t>(std::min(from, n - 1));
  std::int64_t found = receiver.lastIndexOfValue(v.empty() ? V() : v[0], start, cx);
  if (cx.failed()) return {};
  return V::number(static_cast<double>(found));
}

// No argument joins with ","; undefined and null with nothing.
V join(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 1, cx)) return {};
  ANMPRef<ANMPStringValue> separator;
  if (v.empty()) {
    separator = ANMPStringValue::create(u",", cx);
  } else if (v[0].isUndefined() || v[0].isNull()) {
    separator = ANMPStringValue::create(u"", cx);
  } else {
    separator = v[0].stringValueOrError(cx);
  }
  // One test covers all three ways the separator is made.
  if (!separator) return {};
  ANMPRef<ANMPStringValue> text = receiver.stringValueWithSeparator(separator->view(), cx);
  if (!text) return {};
  return text;
}

V pop(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 0, cx)) return {};
  return receiver.removeLastElement();
}

V shift(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 0, cx)) return {};
  // Paid for the whole length, unlike pop, and before the removal, so a refused charge leaves the
  // array as it was.
  if (!cx.chargeWork(receiver.count())) return {};
  return receiver.removeFirstElement();
}

V push(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  std::int64_t count = receiver.appendElements(v, cx);
  // Only a negative count signals failure. Zero is an ordinary result, as when nothing is pushed
  // onto an empty array.
  if (count < 0) return {};
  return V::number(static_cast<double>(count));
}

V unshift(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  std::int64_t count = receiver.prependElements(v, cx);
  if (count < 0) return {};
  return V::number(static_cast<double>(count));
}

// reduce and reduceRight: the callback gets (accumulator, element, index, array).
template <bool kForward>
V fold(ANMPArrayValue& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  if (v.empty() || v.size() > 2) return ANMPRefuse(ANMPErrorCode::ArgumentCount, cx);
  // A given initial value must not be a control value, as it would become the accumulator and be
  // passed to the callback.
  if (!v[0].isFunction() || (v.size() == 2 && v[1].isControl())) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  ANMPFunctionValue& callback = *v[0].as<ANMPFunctionValue>();
  const std::size_t n = receiver.count();
  V whole = self(receiver);
  auto present = [&](std::size_t i) { return i < receiver.count() && !receiver.slots()[i].isHole(); };
  // The walk's positions in order: 0 .. n-1 forwards, n-1 .. 0 backwards.
  auto position = [&](std::size_t step) { return kForward ? step : n - 1 - step; };
  // Counts steps of the walk, not array indices. position() is asked only while step < n, so n - 1
  // - step cannot wrap, even for an empty array.
  std::size_t step = 0;
  V accumulator;
  if (v.size() == 2) {
    // With an initial value an empty array is no error: no call is made and this value is the
    // result.
    accumulator = v[1];
  } else {
    while (step < n && !present(position(step))) ++step;
    // Reached for an empty array and for one with holes only, as neither offers a first
    // accumulator.
    if (step == n) return ANMPRefuse(ANMPErrorCode::ReduceOfEmptyArray, cx);
    // The increment keeps the seed element from being visited again. For slots hole, 5, 7 the
    // forward walk seeds with 5 and first calls with (5, 7, 2, array); the backward walk seeds
    // with 7 and first calls with (7, 5, 1, array).
    accumulator = receiver.slots()[position(step++)];
  }
  for (; step < n; ++step) {
    std::size_t i = position(step);
    // Checked anew at each step, as an earlier call may have shrunk the array.
    if (!present(i)) continue;
    const V arguments[] = {accumulator, receiver.slots()[i], V::number(static_cast<double>(i)), whole};
    accumulator = callback.invokeWithArguments(arguments, scope, cx);
    if (cx.failed()) return {};
  }
  return accumulator;
}

V reverse(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 0, cx)) return {};
  // Charged before anything moves, so a refusal leaves the order unchanged.
  if (!cx.chargeWork(receiver.count())) return {};
  receiver.reverse();
  return self(receiver);
}

V slice(ANMPArrayValue& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  std::size_t start, end;
  if (!ANMPPositionArguments(v, receiver.count(), true, start, end, cx)) return {};
  // Makes a reversed range empty. With start 3 and end 1 the unsigned end - start would otherwise
  // wrap to a huge length.
  end = std::max(end, start);
  return array(ANMPObjectManager::subarrayWithArray(receiver, start, end - start, scope, cx));
}

// Fewer than two slots: the array at once, whatever the argument. Else the
// comparator must be a function (error 10, the array unchanged).
V sort(ANMPArrayValue& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 1, cx)) return {};
  if (receiver.count() < 2) return self(receiver);
  if (!v.empty() && !v[0].isFunction()) {
    cx.fail(ANMPErrorCode::ArgumentType);
    return self(receiver);
  }
  // A null comparator stands for a call without one. An error raised while sorting stays in cx,
  // and the receiver is returned beside it.
  receiver.sortUsingFunctionValue(v.empty() ? nullptr : v[0].as<ANMPFunctionValue>(), scope, cx);
  return self(receiver);
}

V splice(ANMPArrayValue& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  // Without arguments nothing is removed and the result is a new empty array.
  if (v.empty()) return array(ANMPObjectManager::arrayValueWithScope(scope, cx));
  const std::size_t n = receiver.count();
  std::size_t start = ANMPRelativePosition(ANMPIntegerForm(v[0], cx), n);
  // Tested only after the position is worked out, so a start derived from a failed conversion is
  // dropped here, before it is used.
  if (cx.failed()) return {};
  // Without a second argument everything from start on is removed: n = 5 and start = 2 give 3.
  std::size_t deleteCount = n - start;
  if (v.size() >= 2) {
    // Limited to the slots after start, so a count of 10 with n = 5 and start = 2 also becomes 3.
    deleteCount = ANMPClampPosition(ANMPIntegerForm(v[1], cx), n - start);
    if (cx.failed()) return {};
  }
  // subspan(2) requires at least two values, so shorter calls get an empty span.
  Args items = v.size() > 2 ? v.subspan(2) : Args();
  std::vector<V> removed = receiver.spliceFrom(static_cast<std::int64_t>(start), static_cast<std::int64_t>(deleteCount),
                                               items, cx);
  if (cx.failed()) return {};
  return array(ANMPObjectManager::arrayValueWithArray(removed, scope, cx));
}

V toString(ANMPArrayValue& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 0, cx)) return {};
  ANMPRef<ANMPStringValue> text = receiver.stringValue(cx);
  if (!text) return {};
  return text;
}

using Handler = V (*)(ANMPArrayValue& receiver, Args values, ANMPScope& scope, ANMPContext& cx);

// Evaluates the arguments as they stand in the program, then runs the method on their values.
template <Handler kHandler>
V evaluated(ANMPArrayValue& receiver, Args arguments, ANMPScope& scope, ANMPContext& cx) {
  // These values own what the handler's span points to, so they must live until the handler
  // returns.
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  // Stops before the handler, which would otherwise count and index an incomplete list.
  if (cx.failed()) return {};
  return kHandler(receiver, values.span(), scope, cx);
}

// Rows are in ascending order of name. Each handler is wrapped in evaluated because it expects
// finished values, not program arguments.
constexpr ANMPMethodRow<ANMPArrayMethod> kArrayMethods[] = {
    {u"concat", evaluated<concat>},
    {u"every", evaluated<walk<Walk::Every>>},
    {u"filter", evaluated<walk<Walk::Filter>>},
    {u"forEach", evaluated<walk<Walk::ForEach>>},
    {u"hasOwnProperty", evaluated<hasOwnProperty>},
    {u"indexOf", evaluated<indexOf>},
    {u"join", evaluated<join>},
    {u"lastIndexOf", evaluated<lastIndexOf>},
    {u"map", evaluated<walk<Walk::Map>>},
    {u"pop", evaluated<pop>},
    {u"push", evaluated<push>},
    {u"reduce", evaluated<fold<true>>},
    {u"reduceRight", evaluated<fold<false>>},
    {u"reverse", evaluated<reverse>},
    {u"shift", evaluated<shift>},
    {u"slice", evaluated<slice>},
    {u"some", evaluated<walk<Walk::Some>>},
    {u"sort", evaluated<sort>},
    {u"splice", evaluated<splice>},
    {u"toString", evaluated<toString>},
    {u"unshift", evaluated<unshift>},
};

}  // namespace

// The span views a constant table with static lifetime, so callers may keep it.
std::span<const ANMPMethodRow<ANMPArrayMethod>> ANMPArrayMethodRows() { return kArrayMethods; }
