// Script programs as a server would send them: bytes -> Program -> conversion
// and a run under a small budget and heap, then the result's platform form
// and a collection. Nothing may crash, leak, recurse without bound or run
// past its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "PixieFuzzSupport.h"
#include "measurement/pixie/ANMPRuntime.h"
#include "measurement/proto/NanoCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::quietScriptOutputs();
  auto program = ANMPBProgram::initWithBuffer(std::span<const std::uint8_t>(data, size));
  if (!program) return 0;

  const ANMPLimits limits = fuzzsupport::smallScriptLimits();
  ANMPRuntime runtime(limits);
  ANMPContext cx(runtime);
  ANMPRuntimeValue result = runtime.executeStatements(ANMPEntityList::instructionsOf(*program), cx);
  if (cx.failed() && !result.isUndefined()) std::abort();  // a failed run answers undefined
  if (runtime.meters().depth != 0) std::abort();
  if (runtime.objectManager().liveBytes() > limits.heapBytes) std::abort();

  ANMPContext out(runtime);
  (void)ANMPRuntimeEntityConverter::objectFromRuntimeValue(result, out);
  runtime.collectGarbage();
  // A second run in a run scope sees what the first declared.
  runtime.resetInstructionCount();
  ANMPContext again(runtime);
  (void)runtime.executeStatements(ANMPEntityList::instructionsOf(*program), again);
  return 0;
}
