/*
 * Connects a loaded program to the events it edits. The constructor gives the runtime two modules:
 * one registers callbacks with the handler, the other logs events into the shared context. Loading
 * runs the program, whose code fills the handler; each handled event then resets the context and
 * has the handler run those callbacks over it. Loading has to come first, as before it the handler
 * holds no callbacks from the program.
 */
#include "measurement/pixie/ANMPEventEditing.h"

#include "measurement/pixie/ANMPEventLogger.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/pixie/ANMPRegisterCallbackNativeFunctionValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"

namespace {

void failEditing(ANMPContext& cx, ANMPEditingErrorCode code) {
  cx.failOutside(ANMPEErrorDomain, static_cast<std::int32_t>(code));
}

}  // namespace

ANMPEventEditing::ANMPEventEditing() : ANMPEventEditing(std::make_unique<ANMPRuntime>()) {}

ANMPEventEditing::ANMPEventEditing(std::unique_ptr<ANMPRuntime> runtime)
    : runtime_(std::move(runtime)),
      eventContext_(std::make_shared<ANMPEventContext>()),
      callbackHandler_(std::make_shared<ANMPEditingCallbackHandler>()) {
  // After loading, callbacks may be reachable through the handler alone; without this root a
  // collection would reclaim them.
  runtime_->addGarbageCollectionRoot(callbackHandler_);
  std::weak_ptr<ANMPEditingCallbackHandler> handler = callbackHandler_;
  runtime_->setModuleCreator(std::u16string(ANMPEModuleRegisterCallback), [handler]() -> std::optional<ANMPRuntimeValue> {
    return ANMPRuntimeValue(ANMPMake<ANMPRegisterCallbackNativeFunctionValue>(handler));
  });
  // The logger shares the one context object, which setInputEvent refills in place, so a logger
  // made during loading writes to the current run.
  std::shared_ptr<ANMPEventContext> context = eventContext_;
  runtime_->setModuleCreator(std::u16string(ANMPEModuleEventLogger), [context]() -> std::optional<ANMPRuntimeValue> {
    return ANMPRuntimeValue(ANMPMake<ANMPEventLogger>(context));
  });
}

// The runtime goes first: its tear-down empties every value it made, the
// callbacks the handler holds included.
ANMPEventEditing::~ANMPEventEditing() { runtime_.reset(); }

void ANMPEventEditing::setModuleCreator(ANMPModuleCreator creator, const std::u16string& name) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  runtime_->setModuleCreator(name, std::move(creator));
}

void ANMPEventEditing::loadProgram(const NANOMessageBase& program, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Loaded editors are published to the queue that edits events.
  struct HandOver {
    dispatch::SequenceChecker& checker;
    // A destructor, so the early return after a failed load detaches as well.
    ~HandOver() { checker.detach(); }
  } handOver{sequenceChecker_};
  runtime_->resetInstructionCount();
  ANMPContext cx(*runtime_);
  // Measured before anything is converted: a program too large is refused at
  // once (error 18), and everything below then does nothing.
  ANMPRuntimeEntityConverter::admitsProgram(program, cx);
  const ANMPRuntimeValue last = runtime_->executeStatements(ANMPEntityList::instructionsOf(program), cx);
  // Just the last statement's value counts: a program ending in (Return 1) fails, while (Return 1)
  // followed by 2 loads.
  if (!cx.failed() && last.isControl()) failEditing(cx, ANMPEditingErrorCode::ControlValueAtTopLevel);
  if (!cx.failed()) {
    // Read in place: a copy of the activities would double what a large
    // program holds while it loads, outside the heap the load is charged to.
    for (const ANMPActivityEntities& activity : ANMPEntityList::activitiesOf(program)) {
      loadActivityData(activity, cx);
      if (cx.failed()) break;
    }
  }
  if (cx.failed()) {
    if (error) *error = *cx.error();
    return;
  }
  runtime_->collectGarbage();
}

void ANMPEventEditing::loadActivityData(const ANMPActivityEntities& activity, ANMPContext& cx) {
  const std::string& name = activity.name;
  for (std::size_t i = 0; i < activity.data.size(); ++i) {
    if (activity.data[i] == nullptr) continue;
    // One statement at a time, so each rule is handed over before the next is evaluated; rules
    // registered before a failure are not taken back.
    const ANMPRuntimeValue rule = runtime_->executeStatements(activity.data.slice(i, 1), cx);
    if (cx.failed()) return;
    if (!rule.isMap()) {
      failEditing(cx, ANMPEditingErrorCode::ActivityDataNotMap);
      return;
    }
    registerRuleWithName(name, rule, cx);
    if (cx.failed()) return;
  }
}

void ANMPEventEditing::registerRuleWithName(const std::string& name, const ANMPRuntimeValue& rule, ANMPContext& cx) {
  ANMPRef<ANMPScope> scope = runtime_->getRunScope();
  const ANMPRuntimeValue function = scope->valueForName(*ANMPStringValue::fromUTF8(name));
  // Covers an unbound name as well as one bound to another kind of value.
  if (!function.isFunction()) {
    failEditing(cx, ANMPEditingErrorCode::ActivityNotFunction);
    return;
  }
  function.as<ANMPFunctionValue>()->invokeWithArguments(std::span<const ANMPRuntimeValue>(&rule, 1), *scope, cx);
}

bool ANMPEventEditing::handleEvent(const std::shared_ptr<ANMPEvent>& event, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Drops the previous run's events before the reset below clears the meters that charge for them.
  eventContext_->setInputEvent(event);
  runtime_->resetInstructionCount();
  ANMPRef<ANMPScope> scope = runtime_->getRunScope();
  ANMPContext cx(*runtime_);
  callbackHandler_->triggerCallbacks(*scope, eventContext_, cx);
  // Released before the collection, so that this reference no longer holds the run's scope.
  scope = nullptr;
  runtime_->collectGarbage();
  if (cx.failed()) {
    if (error) *error = *cx.error();
    // Edits of callbacks that finished before the failure remain in the output event.
    return false;
  }
  return !eventContext_->outputEvent()->isEqualToEvent(*event) || !eventContext_->eventsToLog().empty();
}

bool ANMPEventEditing::hasEdits() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Before the first run both are the empty event, so the answer is false.
  return !eventContext_->outputEvent()->isEqualToEvent(*eventContext_->inputEvent());
}

bool ANMPEventEditing::hasCreatedEvents() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return !eventContext_->eventsToLog().empty();
}
