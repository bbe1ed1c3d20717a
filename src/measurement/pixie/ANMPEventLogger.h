#pragma once
// The module "internal.eventLogger": a function of three arguments (event
// name, timestamp, parameter map) that appends a new event to the run's log.
//
// The name is the first argument's string form; the timestamp the second's
// number form truncated toward zero to a whole number of seconds (NaN gives
// 0, infinities saturate at the ends of the int64 range); the third must be
// a map (else error 10), whose properties are converted to plain objects
// (those that convert to nothing are left out) and normalised against the
// input event. A wrong argument count is error 9. The call that would log
// more than ANMPEMaxCreatedEvents events in one run fails with editing error
// 8 (TooManyCreatedEvents). A name longer than an event name may be is
// refused before it is converted (error 10, see ANMPEventNameText); the name
// and the parameters are held against the heap cap for the rest of the run,
// so the events of one run hold at most about the heap cap (error 18 past
// it). Every failure gives undefined and logs nothing.

#include <memory>

#include "measurement/pixie/ANMPEventContext.h"
#include "measurement/pixie/ANMPFunctionValue.h"

class ANMPEventLogger final : public ANMPFunctionValue {
 public:
  explicit ANMPEventLogger(std::shared_ptr<ANMPEventContext> eventContext);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;

 private:
  std::shared_ptr<ANMPEventContext> eventContext_;
};
