// The body of the deferred deep link's reply is outside input. Any bytes go
// through the reading the engine does after a successful status. Checked:
// the answer is none, or a non-empty object whose "deeplink" is a string
// that makes a URL; a body over the size cap is never taken.
#include <cstdint>
#include <cstdlib>

#include "MeasurementFuzzSupport.h"
#include "measurement/engine/VUZDeferredDeepLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("measurement_deep_link_reply");
  const ns::Data body(data, data + size);
  const auto info = VUZDeepLinkInfoFromResponseData(body);
  if (info) {
    if (size > VUZDeferredDeepLinkMaxReplyBytes || info->empty()) std::abort();
    const auto link = info->find(VUZDeepLinkURLKey);
    if (link == info->end() || !link->second.isString() || !ns::URL::URLWithString(link->second.asString())) {
      std::abort();
    }
  }
  fuzzsupport::settleAtExit();
  return 0;
}
