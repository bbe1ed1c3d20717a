#pragma once
// The callbacks of one editor: edit callbacks and create callbacks, each
// table keyed by priority and run in ascending priority order.
//
// Priority rule: a priority already taken in that table becomes the largest
// priority of the table plus one (so two registrations at 5 run as 5 and 6);
// priorities are never refused and may be negative. The keys are 64-bit, so
// the step past the largest 32-bit priority cannot overflow.
//
// A run iterates a snapshot of both tables taken when it starts: a callback
// that registers another during the run changes nothing of this run, and the
// new callback runs from the next run on.
//
// The handler is a root of the runtime's collector: it marks every callback.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "measurement/pixie/ANMPEventContext.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPObjectManager.h"

class ANMPEditingCallbackHandler final : public ANMPMarkable {
 public:
  using CallbackTable = std::map<std::int64_t, ANMPRef<ANMPFunctionValue>>;

  // Editing error 4 when both tables together already hold ANMPEMaxRules
  // callbacks; error 3 for a type other than "create" or "edit".
  void registerWithPriority(std::int32_t priority, ANMPRef<ANMPFunctionValue> callback,
                            std::u16string_view ruleType, ANMPContext& cx);
  // Runs the edit callbacks, then the create callbacks, of one event. Each
  // edit callback whose result code is ANMPECallbackError or
  // ANMPECallbackUnknown has its edits undone; one that fails has its edits
  // undone and ends the run; a create callback that fails ends the run.
  void triggerCallbacks(ANMPScope& scope, const std::shared_ptr<ANMPEventContext>& eventContext, ANMPContext& cx);
  // The callback's result code: ANMPECallbackError when it fails, the 32-bit
  // integer conversion of a number result, ANMPECallbackUnknown for anything else.
  static std::int32_t invokeCallback(ANMPScope& scope, ANMPFunctionValue& callback, const ANMPRuntimeValue& handle,
                                     ANMPContext& cx);

  const CallbackTable& editCallbacks() const { return editCallbacks_; }
  const CallbackTable& createCallbacks() const { return createCallbacks_; }
  std::vector<std::int64_t> sortedEditPriorities() const { return keysOf(editCallbacks_); }
  std::vector<std::int64_t> sortedCreatePriorities() const { return keysOf(createCallbacks_); }

  void mark(ANMPMarker& marker) override;

 private:
  static void addCallback(ANMPRef<ANMPFunctionValue> callback, CallbackTable& table, std::int64_t priority);
  static std::vector<std::int64_t> keysOf(const CallbackTable& table);

  CallbackTable editCallbacks_;
  CallbackTable createCallbacks_;
};
