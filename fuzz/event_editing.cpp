// Event-editing programs as a server would send them: bytes -> Program ->
// an editor under a small budget and heap, then two events through it.
// Nothing may crash, leak, or run past its limits; a failed run answers NO
// with an error, and no run creates more events than the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "PixieFuzzSupport.h"
#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/proto/NanoCodec.h"

namespace {

void handle(ANMPEventEditing& editing, const std::shared_ptr<ANMPEvent>& event, std::uint64_t heapLimit) {
  ns::Error error;
  const bool changed = editing.handleEvent(event, &error);
  if (!error.domain.empty() && changed) std::abort();
  if (editing.eventContext().eventsToLog().size() > static_cast<std::size_t>(ANMPEMaxCreatedEvents)) std::abort();
  if (editing.runtime().meters().depth != 0) std::abort();
  if (editing.runtime().objectManager().liveBytes() > heapLimit) std::abort();
  // The input event is never written to.
  if (event->name() != "purchase" || event->parameters().size() != 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::quietScriptOutputs();
  auto program = ANMPBProgram::initWithBuffer(std::span<const std::uint8_t>(data, size));
  if (!program) return 0;

  const ANMPLimits limits = fuzzsupport::smallScriptLimits();
  ANMPEventEditing editing(std::make_unique<ANMPRuntime>(limits));
  ns::Error error;
  editing.loadProgram(*program, &error);
  if (!error.domain.empty()) return 0;
  auto event = ANMPEvent::initWithName("purchase", 1700000000.5, {{"count", 3}, {"currency", "EUR"}, {"_err", 1}});
  handle(editing, event, limits.heapBytes);
  handle(editing, event, limits.heapBytes);
  return 0;
}
