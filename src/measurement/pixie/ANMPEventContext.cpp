/*
 * Keeps a run's input event apart from its edited copy, so that logged events can be normalised
 * against the parameters as they were before any edit.
 */
#include "measurement/pixie/ANMPEventContext.h"

ANMPEventContext::ANMPEventContext() : ANMPEventContext(ANMPEvent::initWithName("", 0, {})) {}

ANMPEventContext::ANMPEventContext(std::shared_ptr<ANMPEvent> event) { setInputEvent(std::move(event)); }

void ANMPEventContext::setInputEvent(std::shared_ptr<ANMPEvent> event) {
  // Copied before the move on the next line, which leaves event null.
  outputEvent_ = event->copy();
  inputEvent_ = std::move(event);
  loggedEvents_.clear();
}

void ANMPEventContext::logEventWithName(std::string name, double timestamp, const ns::Dictionary& parameters) {
  ns::Dictionary normalized;
  for (const auto& [key, value] : parameters) {
    normalized.emplace(key, ANMPNormalizedParameter(key, inputEvent_->parameterForName(key), value));
  }
  loggedEvents_.push_back(ANMPEvent::initWithName(std::move(name), timestamp, std::move(normalized)));
}
