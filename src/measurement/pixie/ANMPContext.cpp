/*
 * Connects an evaluation's error state to the meters it is charged to, which are either the
 * context's own or shared with a runtime. Converted bytes accumulate during a run and are released
 * by the reset.
 */
#include "measurement/pixie/ANMPContext.h"

#include "measurement/pixie/ANMPObjectManager.h"
#include "measurement/pixie/ANMPRuntime.h"

void ANMPMeters::resetRun() {
  instructions = 0;
  work = 0;
  logLines = 0;
  // Must come before the counter is cleared, or the heap would keep the charge.
  if (heap != nullptr) heap->credit(converted);
  converted = 0;
  patterns.reset();
}

ANMPContext::ANMPContext() : meters_(&own_) {}

ANMPContext::ANMPContext(ANMPRuntime& runtime) : meters_(&runtime.meters()) {}

bool ANMPContext::holdConverted(std::uint64_t bytes) {
  ANMPMeters& m = *meters_;
  // Clamping keeps the subtraction from wrapping below zero.
  const bool fits = m.heap != nullptr ? m.heap->charge(bytes)
                                      : bytes <= m.limits.heapBytes - std::min(m.converted, m.limits.heapBytes);
  if (!fits) {
    fail(ANMPErrorCode::InstructionLimit, "converted values over the heap cap");
    return false;
  }
  m.converted += bytes;
  return true;
}

std::optional<ns::Error> ANMPContext::error() const {
  if (!failed()) return std::nullopt;
  ns::Dictionary info;
  if (detail_ != nullptr) info[ns::NSDebugDescriptionErrorKey] = std::string(detail_);
  if (outsideDomain_.data() != nullptr) return ns::Error(outsideDomain_, outsideCode_, std::move(info));
  return ns::Error(ANMPErrorDomain, static_cast<std::int64_t>(code_), std::move(info));
}
