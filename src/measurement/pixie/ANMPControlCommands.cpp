// Structure: nested scopes, conditionals, switch, the comma list, function
// definitions, method calls by name, and the break, continue and return
// signals. Every handler takes its arguments raw and evaluates only what it
// needs, in order, in the scope it was called with. A signal travels outwards
// as the value of a statement list until a loop, a switch or a function call
// consumes it.
#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPOpcodes.h"

ANMPRuntimeValue ANMPRunStatementArray(ANMPArrayValue& statements, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPArrayValue> held(&statements);  // a statement may drop the last other reference
  ANMPRuntimeValue last;
  for (std::size_t i = 0; i < statements.count(); ++i) {
    ANMPRuntimeValue statement = statements.slots()[i];  // a copy: the run may change the slots
    if (statement.isHole()) statement = ANMPRuntimeValue();
    last = ANMPEvaluator::evaluateStatement(statement, scope, cx);
    if (cx.failed()) return {};
    if (last.isControl()) return last;
  }
  return last;
}

namespace {

using Args = std::span<const ANMPRuntimeValue>;
using V = ANMPRuntimeValue;

constexpr auto evaluate = ANMPEvaluator::evaluateStatement;

V apply(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 3, cx)) return {};
  ANMPArgumentValues values = ANMPEvaluateArguments(a, scope, cx);
  if (cx.failed()) return {};
  if (!values[1].isString() || !values[2].isArray()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  // The elements as they are: the method evaluates them once more, so a
  // statement among them runs now.
  std::vector<V> arguments = values[2].as<ANMPArrayValue>()->allElements();
  ANMPHeldBytes held;  // the arguments, while the method runs
  if (!cx.chargeWork(arguments.size()) || !held.hold(arguments.size() * sizeof(V), cx)) return {};
  return values[0].applyWithName(*values[1].as<ANMPStringValue>(), arguments, scope, cx);
}

V block(Args a, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPScope> inner = scope.createChildScope();
  return ANMPEvaluator::executeStatements(a, *inner, cx);
}

V breakSignal(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 0, cx)) return {};
  return V::breakValue();
}

V continueSignal(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 0, cx)) return {};
  return V::continueValue();
}

// Case and Default: the clause's quoted statements, run in the switch's scope.
V caseClause(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 1, cx)) return {};
  V body = evaluate(a[0], scope, cx);
  if (cx.failed()) return {};
  if (!body.isArray()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx);
  return ANMPRunStatementArray(*body.as<ANMPArrayValue>(), scope, cx);
}

// Fn's function: the name is the first argument's string form, taken without
// evaluating it; the parameters are the string forms of the elements of the
// second, evaluated; the body is the rest, unevaluated. It closes over `scope`.
ANMPRef<ANMPFunctionValue> makeFunction(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtLeast(a, 2, cx)) return nullptr;
  ANMPRef<ANMPStringValue> name = a[0].stringValueOrError(cx);
  if (!name) return nullptr;
  V list = evaluate(a[1], scope, cx);
  if (cx.failed()) return nullptr;
  if (!list.isArray()) {
    cx.fail(ANMPErrorCode::ArgumentType);
    return nullptr;
  }
  std::vector<V> elements = list.as<ANMPArrayValue>()->allElements();
  if (!cx.chargeWork(elements.size() + a.size())) return nullptr;
  std::vector<ANMPRef<ANMPStringValue>> parameters;
  parameters.reserve(elements.size());
  for (const V& element : elements) {
    ANMPRef<ANMPStringValue> parameter = element.stringValueOrError(cx);
    if (!parameter) return nullptr;
    parameters.push_back(std::move(parameter));
  }
  return ANMPObjectManager::functionValueWithFunctionName(std::move(name), std::move(parameters),
                                                          std::vector<V>(a.begin() + 2, a.end()),
                                                          ANMPRef<ANMPScope>(&scope), cx);
}

V fn(Args a, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPFunctionValue> function = makeFunction(a, scope, cx);
  if (!function) return {};
  return function;
}

V defineFunction(Args a, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPFunctionValue> function = makeFunction(a, scope, cx);
  if (!function) return {};
  if (!scope.setValue(function->functionNameRef(), V(function), cx)) return {};
  return function;
}

// A break, continue or return among the expressions is refused (error 10).
V expressionList(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtLeast(a, 1, cx)) return {};
  V last;
  for (const V& expression : a) {
    last = evaluate(expression, scope, cx);
    if (cx.failed()) return {};
    if (last.isControl()) return ANMPRefuse(ANMPErrorCode::ArgumentType, cx, "a signal inside an expression list");
  }
  return last;
}

// A branch that evaluates to an array runs its elements as statements (in
// this scope); any other value is the result itself.
V ifCommand(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (a.empty() || a.size() > 3) return ANMPRefuse(ANMPErrorCode::ArgumentCount, cx);
  bool holds = ANMPEvaluateCondition(a[0], scope, cx);
  if (cx.failed()) return {};
  std::size_t chosen = holds ? 1 : 2;
  if (chosen >= a.size()) return {};
  V branch = evaluate(a[chosen], scope, cx);
  if (cx.failed()) return {};
  if (branch.isArray()) return ANMPRunStatementArray(*branch.as<ANMPArrayValue>(), scope, cx);
  return branch;
}

// The raw arguments, unevaluated, in a new array; nothing inside is counted.
V quote(Args a, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPArrayValue> array = ANMPObjectManager::arrayValueWithArray(a, scope, cx);
  if (!array) return {};
  return array;
}

// A failed evaluation keeps its error and still gives a return signal (carrying undefined).
V returnSignal(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(a, 1, cx)) return {};
  V data;
  if (!a.empty()) data = evaluate(a[0], scope, cx);
  if (cx.failed()) data = V();
  return V::returnValueWithData(std::move(data));
}

// Strict matching from the first test; once one matches, every body from
// there on runs (fall-through) until a break or another signal, then the
// default body (the one body past the tests, when there is exactly one).
V switchCommand(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 3, cx)) return {};
  ANMPArgumentValues values = ANMPEvaluateArguments(a, scope, cx);
  if (cx.failed()) return {};
  if (!values[1].isArray() || !values[2].isArray()) return ANMPRefuse(ANMPErrorCode::ArgumentCount, cx);
  const V& discriminant = values[0];
  std::vector<V> tests = values[1].as<ANMPArrayValue>()->allElements();
  std::vector<V> bodies = values[2].as<ANMPArrayValue>()->allElements();
  ANMPHeldBytes held;  // the two lists, while the tests and bodies run
  if (!cx.chargeWork(tests.size() + bodies.size()) || !held.hold((tests.size() + bodies.size()) * sizeof(V), cx)) {
    return {};
  }
  bool matched = false;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (!matched) {
      V candidate = evaluate(tests[i], scope, cx);
      if (cx.failed()) return {};
      bool equal = ANMPStrictEqualityCompare(discriminant, candidate, cx);
      if (cx.failed()) return {};
      if (!equal) continue;
      matched = true;
    }
    // A matched test, or one fallen through to, with no body of its own.
    if (i >= bodies.size()) return ANMPRefuse(ANMPErrorCode::ArgumentCount, cx, "a case without a body");
    V result = evaluate(bodies[i], scope, cx);
    if (cx.failed()) return {};
    if (result.isBreak()) return {};
    if (result.isControl()) return result;
  }
  if (bodies.size() == tests.size() + 1) {
    V result = evaluate(bodies.back(), scope, cx);
    if (cx.failed()) return {};
    if (result.isControl() && !result.isBreak()) return result;
  }
  return {};
}

// Unlike If, an array value chosen here is the result, not run.
V ternary(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 3, cx)) return {};
  bool holds = ANMPEvaluateCondition(a[0], scope, cx);
  if (cx.failed()) return {};
  V chosen = evaluate(a[holds ? 1 : 2], scope, cx);
  if (cx.failed()) return {};
  return chosen;
}

constexpr ANMPTableCommandEvaluator::Row kControlRows[] = {
    {ANMPCommandApply, "Apply", apply},
    {ANMPCommandBlock, "Block", block},
    {ANMPCommandBreak, "Break", breakSignal},
    {ANMPCommandCase, "Case", caseClause},
    {ANMPCommandContinue, "Continue", continueSignal},
    {ANMPCommandDefault, "Case", caseClause},
    {ANMPCommandDefineFunction, "DefineFunction", defineFunction},
    {ANMPCommandExpressionList, "ExpressionList", expressionList},
    {ANMPCommandFn, "Fn", fn},
    {ANMPCommandIf, "If", ifCommand},
    {ANMPCommandQuote, "Quote", quote},
    {ANMPCommandReturn, "Return", returnSignal},
    {ANMPCommandSwitch, "Switch", switchCommand},
    {ANMPCommandTernary, "Ternary", ternary},
};

}  // namespace

std::span<const ANMPTableCommandEvaluator::Row> ANMPControlCommandRows() { return kControlRows; }
