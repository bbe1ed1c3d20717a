#pragma once
// An unevaluated statement of a program: its name (an opcode numeral or the
// name of a function to call) and its converted arguments. The command its
// name denotes is looked up once, at conversion.

#include <span>
#include <vector>

#include "measurement/pixie/ANMPRuntimeValue.h"

struct ANMPCommandEntry;

class ANMPStatementValue final : public ANMPHeapObject {
 public:
  static constexpr ANMPRuntimeValue::Type kValueType = ANMPRuntimeValue::Type::Statement;

  ANMPStatementValue(ANMPRef<ANMPStringValue> functionName, std::vector<ANMPRuntimeValue> arguments,
                     const ANMPCommandEntry* command)
      : ANMPHeapObject(Kind::Statement),
        functionName_(std::move(functionName)),
        arguments_(std::move(arguments)),
        command_(command) {}

  const ANMPStringValue& functionName() const { return *functionName_; }
  const ANMPRef<ANMPStringValue>& functionNameRef() const { return functionName_; }
  std::span<const ANMPRuntimeValue> arguments() const { return arguments_; }
  // The command the name resolved to; null when the statement calls a function by name.
  const ANMPCommandEntry* command() const { return command_; }

 private:
  ANMPRef<ANMPStringValue> functionName_;
  std::vector<ANMPRuntimeValue> arguments_;
  const ANMPCommandEntry* command_;
};
