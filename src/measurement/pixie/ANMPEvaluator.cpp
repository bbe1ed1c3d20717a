/*
 * Runs the statements of a script. Control enters through executeStatements or evaluateStatement,
 * reaches evaluateStatementValue for a statement, and goes on either to run, with the table entry
 * the statement already carries, or to the function evaluator, which looks the name up in the
 * scope. The entries live in evaluators that the registrar owns and indexes by opcode, so plain
 * pointers to them stay good. Failure travels in the context, not in the result: undefined alone
 * does not mean an error.
 */
#include "measurement/pixie/ANMPEvaluator.h"

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPScope.h"

ANMPCommandEvaluator::~ANMPCommandEvaluator() = default;

ANMPRuntimeValue ANMPCommandEvaluator::evaluateCommand(const ANMPStringValue&, std::span<const ANMPRuntimeValue>,
                                                       ANMPScope&, ANMPContext&) const {
  return {};
}

std::vector<std::string> ANMPCommandEvaluator::allSupportedCommands() const { return {}; }

// ---------------------------------------------------------------- tables

ANMPTableCommandEvaluator::ANMPTableCommandEvaluator(ANMPArgumentConvention convention, std::span<const Row> rows)
    : convention_(convention) {
  entries_.reserve(rows.size());
  // Each entry keeps this and views of the row's text, so the evaluator must stay at its address
  // and the text must outlive it. The registrar later points into this vector, so it must not grow
  // after construction.
  for (const Row& row : rows) entries_.push_back(ANMPCommandEntry{row.opcode, row.name, row.handler, this, convention});
}

std::vector<std::string> ANMPTableCommandEvaluator::allSupportedCommands() const {
  std::vector<std::string> out;
  for (const ANMPCommandEntry& e : entries_) out.emplace_back(e.opcode);
  return out;
}

ANMPRuntimeValue ANMPTableCommandEvaluator::evaluateCommand(const ANMPStringValue& name,
                                                            std::span<const ANMPRuntimeValue> arguments,
                                                            ANMPScope& scope, ANMPContext& cx) const {
  // Checked ahead of the lookup, so a wrong count fails even for an unknown opcode; run checks
  // again because evaluateStatementValue calls it directly.
  if (convention_ == ANMPArgumentConvention::ExactlyTwoEvaluated && arguments.size() != 2) {
    cx.fail(ANMPErrorCode::ArgumentCount);
    return {};
  }
  for (const ANMPCommandEntry& e : entries_) {
    // The sizes must match first, since this form of std::equal reads as many units from the name
    // as the opcode has.
    if (name.view().size() == e.opcode.size() &&
        std::equal(e.opcode.begin(), e.opcode.end(), name.view().begin())) {
      return run(e, arguments, scope, cx);
    }
  }
  return {};
}

ANMPRuntimeValue ANMPTableCommandEvaluator::run(const ANMPCommandEntry& command,
                                                std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                                ANMPContext& cx) {
  if (command.convention == ANMPArgumentConvention::ExactlyTwoEvaluated && arguments.size() != 2) {
    cx.fail(ANMPErrorCode::ArgumentCount);
    return {};
  }
  if (command.convention == ANMPArgumentConvention::Raw) return command.handler(arguments, scope, cx);
  // The local owns the values the span below points to, so it has to live until the handler
  // returns.
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};
  return command.handler(values.span(), scope, cx);
}

ANMPBitwiseCommandEvaluator::ANMPBitwiseCommandEvaluator()
    : ANMPTableCommandEvaluator(ANMPArgumentConvention::Evaluated, ANMPBitwiseCommandRows()) {}
ANMPComparisonCommandEvaluator::ANMPComparisonCommandEvaluator()
    : ANMPTableCommandEvaluator(ANMPArgumentConvention::ExactlyTwoEvaluated, ANMPComparisonCommandRows()) {}
ANMPControlCommandEvaluator::ANMPControlCommandEvaluator()
    : ANMPTableCommandEvaluator(ANMPArgumentConvention::Raw, ANMPControlCommandRows()) {}
ANMPLogicalCommandEvaluator::ANMPLogicalCommandEvaluator()
    : ANMPTableCommandEvaluator(ANMPArgumentConvention::Raw, ANMPLogicalCommandRows()) {}
// Raw arguments let a loop evaluate its condition and body anew on each pass; values computed
// beforehand would be fixed.
ANMPLoopCommandEvaluator::ANMPLoopCommandEvaluator()
    : ANMPTableCommandEvaluator(ANMPArgumentConvention::Raw, ANMPLoopCommandRows()) {}
ANMPMathCommandEvaluator::ANMPMathCommandEvaluator()
    : ANMPTableCommandEvaluator(ANMPArgumentConvention::Evaluated, ANMPMathCommandRows()) {}
ANMPVariableCommandEvaluator::ANMPVariableCommandEvaluator()
    : ANMPTableCommandEvaluator(ANMPArgumentConvention::Evaluated, ANMPVariableCommandRows()) {}

// ---------------------------------------------------------------- calls by name

ANMPRuntimeValue ANMPFunctionEvaluator::evaluateCommand(const ANMPStringValue& name,
                                                        std::span<const ANMPRuntimeValue> arguments,
                                                        ANMPScope& scope, ANMPContext& cx) const {
  ANMPRuntimeValue bound = scope.valueForName(name);  // held for the call
  if (!bound.isFunction()) return {};
  return bound.as<ANMPFunctionValue>()->invokeWithArguments(arguments, scope, cx);
}

// ---------------------------------------------------------------- registrar

const ANMPCommandRegistrar& ANMPCommandRegistrar::sharedInstance() {
  // Allocated once under the language's thread-safe static initialisation and never deleted, so
  // entry pointers stay valid even while static objects are destroyed at exit.
  static const ANMPCommandRegistrar* const registrar = new ANMPCommandRegistrar();
  return *registrar;
}

ANMPCommandRegistrar::ANMPCommandRegistrar() {
  registerEvaluator(std::make_unique<ANMPBitwiseCommandEvaluator>());
  registerEvaluator(std::make_unique<ANMPComparisonCommandEvaluator>());
  registerEvaluator(std::make_unique<ANMPControlCommandEvaluator>());
  registerEvaluator(std::make_unique<ANMPLogicalCommandEvaluator>());
  registerEvaluator(std::make_unique<ANMPLoopCommandEvaluator>());
  registerEvaluator(std::make_unique<ANMPMathCommandEvaluator>());
  registerEvaluator(std::make_unique<ANMPVariableCommandEvaluator>());
}

namespace {

// The table slot of an opcode numeral: digits without a leading zero ("0" itself is one).
int opcodeSlot(std::u16string_view name) {
  // At most two characters, so the result stays within 0 to 99 and cannot overflow. Refusing a
  // leading zero leaves each slot one spelling: "7" gives 7, while "07" and "100" give -1.
  if (name.empty() || name.size() > 2) return -1;
  if (name.size() == 2 && name[0] == u'0') return -1;
  int n = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') return -1;
    n = n * 10 + (c - u'0');
  }
  return n;
}

}  // namespace

void ANMPCommandRegistrar::registerEvaluator(std::unique_ptr<ANMPTableCommandEvaluator> evaluator) {
  for (const ANMPCommandEntry& e : evaluator->entries()) {
    std::u16string opcode(e.opcode.begin(), e.opcode.end());
    int slot = opcodeSlot(opcode);
    // The pointer leads into the evaluator's own vector, which stays put when the unique_ptr
    // moves. If two rows share an opcode, the later registration takes the slot.
    if (slot >= 0 && static_cast<std::size_t>(slot) < kOpcodeCount) byOpcode_[static_cast<std::size_t>(slot)] = &e;
  }
  // Moved only after the loop, since evaluator is null from here on.
  evaluators_.push_back(std::move(evaluator));
}

const ANMPCommandEntry* ANMPCommandRegistrar::commandForName(std::u16string_view name) const {
  int slot = opcodeSlot(name);
  if (slot < 0 || static_cast<std::size_t>(slot) >= kOpcodeCount) return nullptr;
  return byOpcode_[static_cast<std::size_t>(slot)];
}

ANMPRuntimeValue ANMPCommandRegistrar::evaluateStatement(const ANMPRuntimeValue& value, ANMPScope& scope,
                                                         ANMPContext& cx) const {
  return ANMPEvaluator::evaluateStatement(value, scope, cx);
}

// ---------------------------------------------------------------- evaluation

ANMPRuntimeValue ANMPEvaluator::evaluateStatementValue(const ANMPStatementValue& statement, ANMPScope& scope,
                                                       ANMPContext& cx) {
  // Held until this function returns, so nested arguments and called bodies add their levels on
  // top of this one.
  ANMPDepthGuard depth(cx);
  if (!depth.ok()) return {};
  if (const ANMPCommandEntry* command = statement.command()) {
    return ANMPTableCommandEvaluator::run(*command, statement.arguments(), scope, cx);
  }
  return ANMPCommandRegistrar::sharedInstance().functionEvaluator().evaluateCommand(
      statement.functionName(), statement.arguments(), scope, cx);
}

ANMPRuntimeValue ANMPEvaluator::executeStatements(std::span<const ANMPRuntimeValue> statements, ANMPScope& scope,
                                                  ANMPContext& cx) {
  ANMPRuntimeValue last;
  for (const ANMPRuntimeValue& statement : statements) {
    last = evaluateStatement(statement, scope, cx);
    if (cx.failed()) return {};
    // A control value goes up unchanged, for the caller to act on, and the remaining statements
    // are skipped. The failure test comes first because a failed evaluation's value carries no
    // meaning.
    if (last.isControl()) return last;
  }
  return last;
}
