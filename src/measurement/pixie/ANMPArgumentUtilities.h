#pragma once
// What the command handlers, function values and methods share: argument
// evaluation and count checks, the integer conversions of the bitwise
// operators, the equality primitives and the instruction counter step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "measurement/pixie/ANMPRuntimeValue.h"

class ANMPScope;

// Evaluated arguments: up to four inline, more on the heap.
class ANMPArgumentValues {
 public:
  ANMPArgumentValues() = default;
  ANMPArgumentValues(const ANMPArgumentValues&) = delete;
  ANMPArgumentValues& operator=(const ANMPArgumentValues&) = delete;
  ANMPArgumentValues(ANMPArgumentValues&& other) noexcept : size_(other.size_), spill_(std::move(other.spill_)) {
    if (size_ <= kInline) {
      for (std::size_t i = 0; i < size_; ++i) new (slot(i)) ANMPRuntimeValue(std::move(*other.slot(i)));
    }
  }
  ~ANMPArgumentValues() {
    if (size_ <= kInline) {
      for (std::size_t i = 0; i < size_; ++i) slot(i)->~ANMPRuntimeValue();
    }
  }

  void push_back(ANMPRuntimeValue value) {
    if (size_ < kInline) {
      new (slot(size_++)) ANMPRuntimeValue(std::move(value));
      return;
    }
    if (size_ == kInline) {
      spill_.reserve(kInline * 2);
      for (std::size_t i = 0; i < kInline; ++i) {
        spill_.push_back(std::move(*slot(i)));
        slot(i)->~ANMPRuntimeValue();
      }
    }
    spill_.push_back(std::move(value));
    ++size_;
  }
  std::size_t size() const { return size_; }
  std::span<const ANMPRuntimeValue> span() const {
    return size_ <= kInline ? std::span<const ANMPRuntimeValue>(slot(0), size_) : std::span<const ANMPRuntimeValue>(spill_);
  }
  const ANMPRuntimeValue& operator[](std::size_t i) const { return span()[i]; }

 private:
  static constexpr std::size_t kInline = 4;
  ANMPRuntimeValue* slot(std::size_t i) { return reinterpret_cast<ANMPRuntimeValue*>(storage_) + i; }
  const ANMPRuntimeValue* slot(std::size_t i) const { return reinterpret_cast<const ANMPRuntimeValue*>(storage_) + i; }

  alignas(ANMPRuntimeValue) unsigned char storage_[kInline * sizeof(ANMPRuntimeValue)];
  std::size_t size_ = 0;
  std::vector<ANMPRuntimeValue> spill_;
};

// Evaluates each argument in order in the scope; stops after the first that
// sets the error (the caller then discards the values).
ANMPArgumentValues ANMPEvaluateArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                         ANMPContext& cx);

// Count checks: true when the count fits, else error 9.
bool ANMPHasExpectedArgumentLength(std::span<const ANMPRuntimeValue> arguments, std::size_t n, ANMPContext& cx);
bool ANMPAssertArgumentsAtLeast(std::span<const ANMPRuntimeValue> arguments, std::size_t n, ANMPContext& cx);
bool ANMPAssertArgumentsAtMost(std::span<const ANMPRuntimeValue> arguments, std::size_t n, ANMPContext& cx);

// Arrays, functions, maps and strings.
bool ANMPIsNonNullObjectOrString(const ANMPRuntimeValue& value);
// A number or string whose number form is finite, whole and not below zero (-0 counts as 0).
bool ANMPIsZeroOrPositiveInteger(const ANMPRuntimeValue& value);
// The number form of a number or string value (NaN for anything else); never an error.
double ANMPIndexNumber(const ANMPRuntimeValue& value);

// NaN -> 0; zeros and infinities unchanged; else truncation toward zero.
double ANMPToInteger(double x);
// ECMAScript ToInt32 and ToUint32: NaN and infinities 0, else the integer part modulo 2^32.
std::int32_t ANMPToInt32(double x);
std::uint32_t ANMPToUInt32(double x);

// The string forms (a first, then b) compared code unit for code unit; false with the conversion's error.
bool ANMPStringEquals(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx);
// The number forms compared by IEEE 754 (NaN equals nothing, +0 equals -0).
bool ANMPNumberEquals(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx);
// Different kinds: false; numbers and booleans by their number forms; strings
// by their text; anything else only the same object (undefined and null equal themselves).
bool ANMPStrictEqualityCompare(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx);

// One step of the instruction counter (the counter is native to the
// runtime: no program can read, write or shadow it). The new count, or 0
// when an error is pending or the budget is spent (error 18).
std::int32_t ANMPIncrementInstructionCounter(ANMPScope& scope, ANMPContext& cx);
