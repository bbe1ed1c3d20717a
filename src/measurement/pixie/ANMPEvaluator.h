#pragma once
// Statement dispatch. Evaluating any value first counts one instruction
// (literals included, so the budget counts nodes visited); a value that is
// not a statement is its own result; a statement runs the command its name
// resolved to at conversion, or else calls the function bound to its name in
// the scope (a name bound to anything else, or to nothing, gives undefined
// and no error).
//
// Seven command evaluators own the opcode table, each with one argument
// convention: Bitwise, Math and Variable handlers receive the values of all
// arguments, evaluated in order; Comparison handlers the values of exactly
// two (error 9 before anything is evaluated); Control, Logical and Loop
// handlers the raw arguments, which they evaluate when they need them.
//
// Every statement evaluation holds one level of the evaluation depth
// (ANMPLimits::evaluationDepth, error 18 past it), so no program, however it
// nests or recurses, overflows the native stack.
//
// The registrar and its evaluators are built once, then only read: they are
// shared by every runtime on every thread.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/pixie/ANMPRuntimeValue.h"
#include "measurement/pixie/ANMPStatementValue.h"

class ANMPCommandEvaluator;

using ANMPCommandHandler = ANMPRuntimeValue (*)(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                                ANMPContext& cx);

enum class ANMPArgumentConvention : std::uint8_t { Evaluated, ExactlyTwoEvaluated, Raw };

struct ANMPCommandEntry {
  std::string_view opcode;
  std::string_view name;  // the handler's name ("GetProperty")
  ANMPCommandHandler handler;
  const ANMPCommandEvaluator* evaluator;
  ANMPArgumentConvention convention;
};

class ANMPCommandEvaluator {
 public:
  virtual ~ANMPCommandEvaluator();
  // The base evaluator knows no command: undefined.
  virtual ANMPRuntimeValue evaluateCommand(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                           ANMPScope& scope, ANMPContext& cx) const;
  virtual std::vector<std::string> allSupportedCommands() const;
};

// An evaluator over a table of handlers (the seven command families).
class ANMPTableCommandEvaluator : public ANMPCommandEvaluator {
 public:
  struct Row {
    std::string_view opcode;
    std::string_view name;
    ANMPCommandHandler handler;
  };

  ANMPRuntimeValue evaluateCommand(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                   ANMPScope& scope, ANMPContext& cx) const override;
  std::vector<std::string> allSupportedCommands() const override;
  std::span<const ANMPCommandEntry> entries() const { return entries_; }
  ANMPArgumentConvention convention() const { return convention_; }

  // Runs one command by its evaluator's convention.
  static ANMPRuntimeValue run(const ANMPCommandEntry& command, std::span<const ANMPRuntimeValue> arguments,
                              ANMPScope& scope, ANMPContext& cx);

 protected:
  ANMPTableCommandEvaluator(ANMPArgumentConvention convention, std::span<const Row> rows);

 private:
  ANMPArgumentConvention convention_;
  std::vector<ANMPCommandEntry> entries_;
};

class ANMPBitwiseCommandEvaluator final : public ANMPTableCommandEvaluator {
 public:
  ANMPBitwiseCommandEvaluator();
};
class ANMPComparisonCommandEvaluator final : public ANMPTableCommandEvaluator {
 public:
  ANMPComparisonCommandEvaluator();
};
class ANMPControlCommandEvaluator final : public ANMPTableCommandEvaluator {
 public:
  ANMPControlCommandEvaluator();
};
class ANMPLogicalCommandEvaluator final : public ANMPTableCommandEvaluator {
 public:
  ANMPLogicalCommandEvaluator();
};
class ANMPLoopCommandEvaluator final : public ANMPTableCommandEvaluator {
 public:
  ANMPLoopCommandEvaluator();
};
class ANMPMathCommandEvaluator final : public ANMPTableCommandEvaluator {
 public:
  ANMPMathCommandEvaluator();
};
class ANMPVariableCommandEvaluator final : public ANMPTableCommandEvaluator {
 public:
  ANMPVariableCommandEvaluator();
};

// Calls by name: the function bound to the statement's name in the calling scope.
class ANMPFunctionEvaluator final : public ANMPCommandEvaluator {
 public:
  ANMPRuntimeValue evaluateCommand(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                   ANMPScope& scope, ANMPContext& cx) const override;
};

class ANMPCommandRegistrar {
 public:
  static const ANMPCommandRegistrar& sharedInstance();

  ANMPRuntimeValue evaluateStatement(const ANMPRuntimeValue& value, ANMPScope& scope, ANMPContext& cx) const;
  // The command an opcode numeral names exactly; null for any other name.
  const ANMPCommandEntry* commandForName(std::u16string_view name) const;
  std::span<const std::unique_ptr<ANMPTableCommandEvaluator>> evaluators() const { return evaluators_; }
  const ANMPFunctionEvaluator& functionEvaluator() const { return functionEvaluator_; }

 private:
  ANMPCommandRegistrar();
  void registerEvaluator(std::unique_ptr<ANMPTableCommandEvaluator> evaluator);

  static constexpr std::size_t kOpcodeCount = 100;
  std::vector<std::unique_ptr<ANMPTableCommandEvaluator>> evaluators_;
  std::array<const ANMPCommandEntry*, kOpcodeCount> byOpcode_{};
  ANMPFunctionEvaluator functionEvaluator_;
};

class ANMPEvaluator {
 public:
  static ANMPRuntimeValue evaluateStatement(const ANMPRuntimeValue& value, ANMPScope& scope, ANMPContext& cx) {
    if (!cx.countInstruction()) return {};
    if (!value.isStatement()) return value;
    return evaluateStatementValue(*value.as<ANMPStatementValue>(), scope, cx);
  }
  // In order; stops at the first error (undefined) or the first control
  // value (returned); else the last value, undefined for none.
  static ANMPRuntimeValue executeStatements(std::span<const ANMPRuntimeValue> statements, ANMPScope& scope,
                                            ANMPContext& cx);
  static ANMPRuntimeValue evaluateStatementValue(const ANMPStatementValue& statement, ANMPScope& scope,
                                                 ANMPContext& cx);
};
