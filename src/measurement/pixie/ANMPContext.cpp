#include "measurement/pixie/ANMPContext.h"

#include "measurement/pixie/ANMPRuntime.h"

ANMPContext::ANMPContext() : meters_(&own_) {}

ANMPContext::ANMPContext(ANMPRuntime& runtime) : meters_(&runtime.meters()) {}

std::optional<ns::Error> ANMPContext::error() const {
  if (!failed()) return std::nullopt;
  ns::Dictionary info;
  if (detail_ != nullptr) info[ns::NSDebugDescriptionErrorKey] = std::string(detail_);
  if (outsideDomain_ != nullptr) return ns::Error(*outsideDomain_, outsideCode_, std::move(info));
  return ns::Error(ANMPErrorDomain, static_cast<std::int64_t>(code_), std::move(info));
}
