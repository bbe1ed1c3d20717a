#pragma once
// What every fallible operation of the runtime receives in place of an error
// out-parameter: the pending error of one evaluation and the meters that bound
// it. Programs come from a server, so whatever a program does must end soon,
// in bounded memory and on a bounded native stack; every such bound reports
// ANMPErrorCode::InstructionLimit (18):
//   - the instruction budget: one count per evaluated statement or literal;
//   - the evaluation depth: nested statement evaluations, function calls included;
//   - the entity depth: nesting of a program entity at conversion;
//   - the heap: live bytes of the values of one runtime (strings, array slots,
//     map and scope entries, functions), and of the large copies an operation
//     holds while the program runs on inside it (ANMPHeldBytes);
//   - the longest string;
//   - the work meter: code units and slots copied, compared, parsed, visited
//     or converted in one run, so that no single instruction can take long;
//   - the values converted out of the runtime in one run that the host keeps
//     (event names, parameters, created events): counted against the heap
//     cap with the runtime's own values until the next run starts, so that
//     one run holds at most about the heap cap in all;
//   - the steps and the backtracking memory of one regular-expression match;
//   - the size of a program (its entities and the bytes of its texts),
//     measured before it is converted.
// The longest array is ANMPErrorCode::InvalidArrayLength (11), as any other
// bad length is.
//
// A context belongs to one thread at a time, like the runtime it meters, and
// must not outlive that runtime.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "measurement/pixie/ANMPErrors.h"

class ANMPObjectManager;
class ANMPPatternCache;
class ANMPRuntime;

// The instruction budget of one load or one handled event.
inline constexpr std::int32_t ANMPInstructionCountHardLimit = ns::limits::kPixieInstructions;

struct ANMPLimits {
  std::uint32_t instructions = ANMPInstructionCountHardLimit;
  std::uint32_t evaluationDepth = ns::limits::kPixieEvaluationDepth;
  std::uint32_t entityDepth = ns::limits::kPixieEntityDepth;
  std::uint64_t heapBytes = ns::limits::kPixieHeapBytes;
  std::uint64_t work = ns::limits::kPixieWork;
  std::uint32_t stringLength = ns::limits::kPixieStringLength;  // UTF-16 code units
  std::uint32_t arrayLength = ns::limits::kPixieArrayLength;    // slots
  std::uint32_t patternSteps = ns::limits::kPixiePatternSteps;
  std::uint32_t patternStackBytes = ns::limits::kPixiePatternStackBytes;
  std::uint32_t programNodes = ns::limits::kPixieProgramNodes;
  std::uint32_t programTextBytes = ns::limits::kPixieProgramTextBytes;
};

// The counters of one runtime (or of one stand-alone context).
struct ANMPMeters {
  ANMPLimits limits;
  std::uint32_t instructions = 0;
  std::uint32_t depth = 0;
  std::uint64_t work = 0;
  // Lines a program's logger wrote in this run (the logger caps them).
  std::uint32_t logLines = 0;
  // Bytes of converted values the host keeps from this run, charged to the
  // heap (or, without one, counted against its cap) until the next run.
  std::uint64_t converted = 0;
  // Where the values made under these meters are charged; null: nowhere.
  ANMPObjectManager* heap = nullptr;
  // The regular expressions compiled in this run (made on first use).
  std::shared_ptr<ANMPPatternCache> patterns;

  // A new run: the budget, the work meter, the log line count and the
  // converted values start again at 0 (the host has let go of the last run's
  // events by then), and patterns are compiled afresh.
  void resetRun();
};

class ANMPContext {
 public:
  // A context with meters of its own (default limits, values charged nowhere):
  // for conversions outside any runtime.
  ANMPContext();
  explicit ANMPContext(ANMPMeters& meters) : meters_(&meters) {}
  explicit ANMPContext(ANMPRuntime& runtime);
  ANMPContext(const ANMPContext&) = delete;
  ANMPContext& operator=(const ANMPContext&) = delete;

  bool failed() const { return code_ != ANMPErrorCode::None; }
  ANMPErrorCode code() const { return code_; }
  // A fixed text saying more than the code, for logs; null for most errors.
  const char* detail() const { return detail_; }
  // Sets the error. The first error of an evaluation stays: a later one is ignored.
  void fail(ANMPErrorCode code, const char* detail = nullptr) {
    if (code_ == ANMPErrorCode::None) {
      code_ = code;
      detail_ = detail;
    }
  }
  // Sets an error of another domain (a regular expression that does not
  // compile): code() then answers ANMPErrorCode::OutsideDomain and error()
  // the domain and code given. `domain` must outlive the context (it is one
  // of the constant domain names).
  void failOutside(std::string_view domain, std::int64_t code, const char* detail = nullptr) {
    if (code_ == ANMPErrorCode::None) {
      code_ = ANMPErrorCode::OutsideDomain;
      detail_ = detail;
      outsideDomain_ = domain;
      outsideCode_ = code;
    }
  }
  // Forgets the error, before an unrelated evaluation with the same meters.
  void clearError() {
    code_ = ANMPErrorCode::None;
    detail_ = nullptr;
    outsideDomain_ = {};
  }
  // The error as the platform's error value (domain ANMPErrorDomain, the code,
  // the detail under NSDebugDescriptionErrorKey when there is one; an error
  // of another domain as it was set); nothing when none is set.
  std::optional<ns::Error> error() const;

  ANMPMeters& meters() { return *meters_; }
  const ANMPLimits& limits() const { return meters_->limits; }
  ANMPObjectManager* heap() const { return meters_->heap; }

  // One step of the instruction counter: false when an error is pending or,
  // with error 18, when the budget is spent (the count then stays).
  bool countInstruction() {
    if (failed()) return false;
    if (meters_->instructions >= meters_->limits.instructions) {
      fail(ANMPErrorCode::InstructionLimit, "instruction budget spent");
      return false;
    }
    ++meters_->instructions;
    return true;
  }
  // Charges work units (code units or slots handled); false with error 18 when the meter is spent.
  bool chargeWork(std::uint64_t units) {
    if (units > meters_->limits.work - meters_->work) {
      meters_->work = meters_->limits.work;
      fail(ANMPErrorCode::InstructionLimit, "work limit reached");
      return false;
    }
    meters_->work += units;
    return true;
  }
  // Whether a string of `length` code units may exist; false with error 18 when it is too long.
  bool admitsStringLength(std::uint64_t length) {
    if (length <= meters_->limits.stringLength) return true;
    fail(ANMPErrorCode::InstructionLimit, "string too long");
    return false;
  }
  // Counts `bytes` of a value converted out of the runtime that the host
  // keeps past this evaluation (an event's name or parameter) until the run
  // ends; false with error 18 when that would pass the heap cap.
  bool holdConverted(std::uint64_t bytes);

 private:
  ANMPMeters own_;
  ANMPMeters* meters_;
  ANMPErrorCode code_ = ANMPErrorCode::None;
  const char* detail_ = nullptr;
  std::string_view outsideDomain_;
  std::int64_t outsideCode_ = 0;
};

// Holds one level of the evaluation depth for its lifetime; `ok()` is false
// (with error 18) when the depth limit is reached.
class ANMPDepthGuard {
 public:
  explicit ANMPDepthGuard(ANMPContext& cx) : meters_(cx.meters()) {
    if (meters_.depth >= meters_.limits.evaluationDepth) {
      cx.fail(ANMPErrorCode::InstructionLimit, "evaluation nests too deep");
      ok_ = false;
    } else {
      ++meters_.depth;
      ok_ = true;
    }
  }
  ~ANMPDepthGuard() {
    if (ok_) --meters_.depth;
  }
  ANMPDepthGuard(const ANMPDepthGuard&) = delete;
  ANMPDepthGuard& operator=(const ANMPDepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  ANMPMeters& meters_;
  bool ok_;
};
