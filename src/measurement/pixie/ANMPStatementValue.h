#pragma once
// An unevaluated statement of a program: its name (an opcode numeral or the
// name of a function to call) and its converted arguments, stored inline
// after it. The command its name denotes is looked up once, at conversion.

#include <span>
#include <vector>

#include "measurement/pixie/ANMPRuntimeValue.h"

struct ANMPCommandEntry;

class ANMPStatementValue final : public ANMPHeapObject {
 public:
  static constexpr ANMPRuntimeValue::Type kValueType = ANMPRuntimeValue::Type::Statement;

  // The arguments are moved in.
  static ANMPRef<ANMPStatementValue> create(ANMPRef<ANMPStringValue> functionName,
                                            std::span<ANMPRuntimeValue> arguments, const ANMPCommandEntry* command);
  ~ANMPStatementValue() override;
  // What a statement of `count` arguments takes, as its heap is charged.
  static constexpr std::size_t allocationBytes(std::size_t count) {
    return sizeof(ANMPStatementValue) + count * sizeof(ANMPRuntimeValue) + kAllocationOverheadBytes;
  }
  static constexpr std::size_t kAllocationOverheadBytes = 16;
  static void operator delete(void* p) { ::operator delete(p); }

  // The command the name resolved to; null when the statement calls a function by name.
  const ANMPCommandEntry* command() const { return command_; }
  std::span<const ANMPRuntimeValue> arguments() const {
    return {reinterpret_cast<const ANMPRuntimeValue*>(this + 1), count_};
  }
  const ANMPStringValue& functionName() const { return *functionName_; }
  const ANMPRef<ANMPStringValue>& functionNameRef() const { return functionName_; }

 private:
  ANMPStatementValue(ANMPRef<ANMPStringValue> functionName, std::uint32_t count, const ANMPCommandEntry* command)
      : ANMPHeapObject(Kind::Statement), command_(command), count_(count), functionName_(std::move(functionName)) {}

  const ANMPCommandEntry* command_;
  std::uint32_t count_;
  ANMPRef<ANMPStringValue> functionName_;
};

static_assert(sizeof(ANMPStatementValue) % alignof(ANMPRuntimeValue) == 0);
