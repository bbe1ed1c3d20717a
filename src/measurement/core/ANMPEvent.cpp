#include "measurement/core/ANMPEvent.h"

std::shared_ptr<ANMPEvent> ANMPEvent::initWithName(std::string name, double timestamp, ns::Dictionary parameters) {
  return std::shared_ptr<ANMPEvent>(new ANMPEvent(std::move(name), timestamp, std::move(parameters)));
}

std::shared_ptr<ANMPEvent> ANMPEvent::copy() const { return initWithName(name_, timestamp_, parameters_); }

std::string ANMPEvent::description() const {
  return "name: " + name_ + ", timestamp: " + ns::Value(timestamp_).description() +
         ", parameters: " + ns::Value(parameters_).description();
}
