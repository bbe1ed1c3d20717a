// The loops: a test-and-update loop (while and do-while), a loop whose
// variables are copied into a fresh scope for every pass, and for-in and
// for-of in three binding flavours. Arguments arrive raw; a body is one
// argument that evaluates to an array of statements, run again on every
// pass. Loops consume break and continue and pass a return signal outwards.
// What a loop walks over is fixed before the first pass, so a body that
// grows its subject makes no extra pass. The instruction budget is what
// stops a loop that never ends: every pass evaluates at least its test.
#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/core/ANMPNumberText.h"
#include "measurement/pixie/ANMPOpcodes.h"

namespace {

using Args = std::span<const ANMPRuntimeValue>;
using V = ANMPRuntimeValue;

constexpr auto evaluate = ANMPEvaluator::evaluateStatement;
// A test that fails counts as false and leaves the error set.
constexpr auto condition = ANMPEvaluateCondition;

// One pass: true to go on with the next (after the last statement or a
// continue); false to end the loop with `result`: undefined after a break or
// an error, the return signal itself.
bool pass(ANMPArrayValue& body, ANMPScope& scope, ANMPContext& cx, V& result) {
  V outcome = ANMPRunStatementArray(body, scope, cx);
  if (cx.failed() || outcome.isBreak()) {
    result = V();
    return false;
  }
  if (outcome.isReturn()) {
    result = std::move(outcome);
    return false;
  }
  return true;
}

// While: (test, update, first test, body). The first test admits one pass
// before the loop proper; the update follows only the passes the test admits.
V whileLoop(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 4, cx)) return {};
  bool first = condition(a[2], scope, cx);
  if (cx.failed()) return {};
  V body = evaluate(a[3], scope, cx);
  if (cx.failed()) return {};
  if (!body.isArray()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  ANMPArrayValue& statements = *body.as<ANMPArrayValue>();
  V result;
  if (first && !pass(statements, scope, cx, result)) return result;
  while (condition(a[0], scope, cx)) {
    if (!pass(statements, scope, cx, result)) return result;
    evaluate(a[1], scope, cx);
    if (cx.failed()) return {};
  }
  return {};
}

// ForLet: (names, test, update, body). Every pass runs in a new child of the
// current scope holding copies of the variables, so a closure made in one
// pass keeps that pass's values; the current scope's variables never change.
// Each copied variable counts one instruction: a loop over thousands of
// names pays for what it copies.
V forLet(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 4, cx)) return {};
  V names = evaluate(a[0], scope, cx);
  if (cx.failed()) return {};
  if (!names.isArray()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  V body = evaluate(a[3], scope, cx);
  if (cx.failed()) return {};
  if (!body.isArray()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  std::vector<V> elements = names.as<ANMPArrayValue>()->allElements();
  if (!cx.chargeWork(elements.size())) return {};
  std::vector<ANMPRef<ANMPStringValue>> variables;
  variables.reserve(elements.size());
  for (const V& element : elements) {
    ANMPRef<ANMPStringValue> name = element.stringValueOrError(cx);
    if (!name) return {};
    variables.push_back(std::move(name));
  }
  auto copy = [&](const ANMPScope& from, ANMPScope& to) {
    for (const ANMPRef<ANMPStringValue>& name : variables) {
      if (!cx.countInstruction() || !to.addValue(name, from.valueForName(*name), cx)) return false;
    }
    return true;
  };
  ANMPRef<ANMPScope> current = scope.createChildScope();
  if (!copy(scope, *current)) return {};
  ANMPArrayValue& statements = *body.as<ANMPArrayValue>();
  V result;
  while (condition(a[1], *current, cx)) {
    if (!pass(statements, *current, cx, result)) return result;
    // The next pass's scope is a sibling, not a child, of this one.
    ANMPRef<ANMPScope> next = scope.createChildScope();
    if (!copy(*current, *next)) return {};
    evaluate(a[2], *next, cx);
    if (cx.failed()) return {};
    current = std::move(next);
  }
  return {};
}

enum class Binding { Plain, Let, Const };

// The keys (for-in) or items (for-of) of a subject, fixed before the first
// pass. A string's keys and items are made one at a time as the passes need
// them (the string cannot change).
class Walk {
 public:
  // False with the error when the subject cannot be walked (for-of over
  // anything but a string or an array: error 16) or a list cannot be made.
  bool start(const V& subject, bool items, ANMPContext& cx) {
    if (subject.isString()) {
      text_ = ANMPRef<ANMPStringValue>(subject.as<ANMPStringValue>());
      count_ = text_->length();
      items_ = items;
      return true;
    }
    if (items) {
      if (!subject.isArray()) {
        cx.fail(ANMPErrorCode::NotIterable);
        return false;
      }
      list_ = subject.as<ANMPArrayValue>()->allElements();
    } else if (subject.isArray()) {
      list_ = subject.as<ANMPArrayValue>()->allPropertyNames(cx);
      if (cx.failed()) return false;
    } else if (subject.isMap() || subject.isFunction()) {
      auto names = subject.isMap() ? subject.as<ANMPMapValue>()->allPropertyNames()
                                   : subject.as<ANMPFunctionValue>()->allPropertyNames();
      for (auto& name : names) list_.emplace_back(std::move(name));
    }
    count_ = list_.size();
    return cx.chargeWork(count_) && held_.hold(list_.size() * sizeof(V), cx);
  }
  std::size_t count() const { return count_; }
  V at(std::size_t i, ANMPContext& cx) const {
    if (!text_) return list_[i];
    ANMPRef<ANMPStringValue> made =
        items_ ? ANMPStringValue::create(text_->view().substr(i, 1), cx)
               : ANMPStringValue::create(ANMPNumberToText16(static_cast<double>(i)), cx);
    if (!made) return {};
    return made;
  }

 private:
  ANMPRef<ANMPStringValue> text_;
  bool items_ = false;
  std::vector<V> list_;
  ANMPHeldBytes held_;  // the list, for as long as the passes run
  std::size_t count_ = 0;
};

// ForIn and ForOf in their three flavours: (name, subject, body), all three
// evaluated first. Plain assigns the name where it is declared (else declares
// it here) and runs the body here; let and const declare it in a new child
// scope per pass and run the body there.
template <bool kItems, Binding kBinding>
V forEach(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 3, cx)) return {};
  ANMPArgumentValues values = ANMPEvaluateArguments(a, scope, cx);
  if (cx.failed()) return {};
  ANMPRef<ANMPStringValue> name = values[0].stringValueOrError(cx);
  if (!name) return {};
  Walk walk;
  if (!walk.start(values[1], kItems, cx)) return {};
  if (!values[2].isArray()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  ANMPArrayValue& statements = *values[2].as<ANMPArrayValue>();
  V result;
  for (std::size_t i = 0; i < walk.count(); ++i) {
    V item = walk.at(i, cx);
    if (cx.failed()) return {};
    if constexpr (kBinding == Binding::Plain) {
      if (!scope.setValue(name, std::move(item), cx)) return {};
      if (!pass(statements, scope, cx, result)) return result;
    } else {
      ANMPRef<ANMPScope> inner = scope.createChildScope();
      bool declared = kBinding == Binding::Let ? inner->addValue(name, std::move(item), cx)
                                               : inner->addImmutableValue(name, std::move(item), cx);
      if (!declared) return {};
      if (!pass(statements, *inner, cx, result)) return result;
    }
  }
  return {};
}

constexpr ANMPTableCommandEvaluator::Row kLoopRows[] = {
    {ANMPCommandForIn, "ForIn", forEach<false, Binding::Plain>},
    {ANMPCommandForInConst, "ForInConst", forEach<false, Binding::Const>},
    {ANMPCommandForInLet, "ForInLet", forEach<false, Binding::Let>},
    {ANMPCommandForLet, "ForLet", forLet},
    {ANMPCommandForOf, "ForOf", forEach<true, Binding::Plain>},
    {ANMPCommandForOfConst, "ForOfConst", forEach<true, Binding::Const>},
    {ANMPCommandForOfLet, "ForOfLet", forEach<true, Binding::Let>},
    {ANMPCommandWhile, "While", whileLoop},
};

}  // namespace

std::span<const ANMPTableCommandEvaluator::Row> ANMPLoopCommandRows() { return kLoopRows; }
