#pragma once
// What one event run of the editor works on: the event as handed in, the
// event as edited so far, and the events the program logged in this run.
// The editor reuses one context for every run; after a run its output
// event and log stay readable until the next run starts.
//
// Not thread-safe: used on the thread that runs the editor.

#include <memory>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "measurement/core/ANMPEvent.h"

class ANMPEventContext {
 public:
  // Over an event of empty name, timestamp 0 and no parameters.
  ANMPEventContext();
  explicit ANMPEventContext(std::shared_ptr<ANMPEvent> event);

  // A new run: the input is the event, the output a copy of it, the log empty.
  void setInputEvent(std::shared_ptr<ANMPEvent> event);
  // Appends a new event whose parameters are normalised against the input
  // event's parameters of the same names (not against the edited output).
  void logEventWithName(std::string name, double timestamp, const ns::Dictionary& parameters);

  const std::vector<std::shared_ptr<ANMPEvent>>& eventsToLog() const { return loggedEvents_; }
  const std::shared_ptr<ANMPEvent>& inputEvent() const { return inputEvent_; }
  const std::shared_ptr<ANMPEvent>& outputEvent() const { return outputEvent_; }
  void setOutputEvent(std::shared_ptr<ANMPEvent> event) { outputEvent_ = std::move(event); }

 private:
  std::vector<std::shared_ptr<ANMPEvent>> loggedEvents_;
  std::shared_ptr<ANMPEvent> inputEvent_;
  std::shared_ptr<ANMPEvent> outputEvent_;
};
