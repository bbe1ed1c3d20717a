// Expansion of gzip- or zlib-wrapped bytes from outside (server replies,
// stored bundles): any input ends in data or in an error, never in a crash,
// and never in more output than the limit.
#include <cstdint>
#include <cstdlib>

#include "RarureUtilities/DUVGzip.h"
#include "foundation/Limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = ns::limits::kFuzzInflatedBytes;
  ns::Error error;
  auto out = duv_dataByInflatingGzippedData({data, size}, &error, kLimit);
  if (!out) {
    if (size != 0 && error.domain != DUVNSDataZlibErrorDomain) std::abort();
    return 0;
  }
  if (out->size() > kLimit) std::abort();
  // What expanded must survive a round trip through our own compressor.
  if (!out->empty()) {
    auto again = duv_dataByGzippingData(*out);
    if (!again || duv_dataByInflatingGzippedData(*again, nullptr, kLimit) != out) std::abort();
  }
  return 0;
}
