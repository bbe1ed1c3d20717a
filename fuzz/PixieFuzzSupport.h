#pragma once
// What the fuzz targets of the script runtime share: quiet outputs, and
// limits small enough that a run of any program ends quickly.
#include <cstdint>
#include <string>

#include "measurement/pixie/ANMPContext.h"
#include "measurement/proto/NanoCodec.h"
#include "oslog/OSLog.h"

namespace fuzzsupport {

// Call first in every run.
inline void quietScriptOutputs() {
  static const bool quiet = [] {
    nano::setOutputHandler([](const std::string&) {});
    oslog::setWritesToStandardError(false);
    return true;
  }();
  (void)quiet;
}

inline ANMPLimits smallScriptLimits() {
  ANMPLimits limits;
  limits.instructions = 20000;
  limits.heapBytes = std::uint64_t{4} << 20;
  limits.work = std::uint64_t{1} << 22;
  limits.stringLength = 1 << 16;
  limits.arrayLength = 1 << 14;
  limits.patternSteps = 20;
  limits.patternStackBytes = 1 << 18;
  return limits;
}

}  // namespace fuzzsupport
