#pragma once
// The editor of events: a program from the remote configuration, loaded once,
// whose callbacks then see every event the application logs before it is
// stored; they may rename it, set or remove its parameters, and create
// further events.
//
// Loading runs the program's top-level statements in the global scope, then
// each activity: every data statement of it must yield a map (the rule),
// which is handed to the function bound to the activity's name; such
// functions register callbacks through the module "internal.registerCallback".
// Handling an event runs those callbacks over a fresh copy of it, in a fresh
// run scope with a fresh instruction budget.
//
// Not thread-safe: loaded on one thread, then used on one thread at a time.
// Every public operation checks that (dispatch::SequenceChecker): the first
// binds the editor to its caller's queue; a finished load hands it over, so
// that the queue that runs events through it may differ from the loader's.

#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/SequenceChecker.h"
#include "foundation/Error.h"
#include "measurement/core/ANMPEvent.h"
#include "measurement/pixie/ANMPEditingCallbackHandler.h"
#include "measurement/pixie/ANMPEditingErrors.h"
#include "measurement/pixie/ANMPEventContext.h"
#include "measurement/pixie/ANMPRuntime.h"
#include "measurement/proto/ANMPBMessages.h"

class ANMPEventEditing {
 public:
  ANMPEventEditing();  // a runtime of its own
  explicit ANMPEventEditing(std::unique_ptr<ANMPRuntime> runtime);
  ~ANMPEventEditing();
  ANMPEventEditing(const ANMPEventEditing&) = delete;
  ANMPEventEditing& operator=(const ANMPEventEditing&) = delete;

  // Forwards to the runtime (a later registration under a name replaces the earlier one).
  void setModuleCreator(ANMPModuleCreator creator, const std::u16string& name);
  // Failure is reported through `error` only (set exactly when the program did
  // not load): the runtime's errors (a program over the size limits of
  // ANMPLimits among them, refused before it is converted), or editing errors
  // 5, 6 and 7 (and 2, 3, 4 from registrations made while loading).
  // The program is read where it lies (an ANMPBProgram, or a Program lent by
  // the message that holds it); anything but a Program loads as an empty one.
  void loadProgram(const NANOMessageBase& program, ns::Error* error);
  // Runs the callbacks over a copy of `event` (not null; never written to).
  // YES when the output event differs from the input or an event was logged; NO otherwise and on error.
  bool handleEvent(const std::shared_ptr<ANMPEvent>& event, ns::Error* error);
  // Whether the output event of the last run differs from its input event.
  bool hasEdits() const;
  // Whether the last run logged at least one event.
  bool hasCreatedEvents() const;
  ANMPEventContext& eventContext() {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return *eventContext_;
  }
  ANMPRuntime& runtime() {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return *runtime_;
  }
  ANMPEditingCallbackHandler& callbackHandler() {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return *callbackHandler_;
  }

 private:
  void loadActivityData(const ANMPActivityEntities& activity, ANMPContext& cx);
  void registerRuleWithName(const std::string& name, const ANMPRuntimeValue& rule, ANMPContext& cx);

  std::unique_ptr<ANMPRuntime> runtime_;
  std::shared_ptr<ANMPEventContext> eventContext_;
  std::shared_ptr<ANMPEditingCallbackHandler> callbackHandler_;
  dispatch::SequenceChecker sequenceChecker_;
};
