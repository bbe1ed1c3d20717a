/*
 * Decodes an archived token object and registers its class with the unarchiver. Encoding writes
 * nothing, so an instance that is archived again loses its token.
 */
#include "VivodivuInstallations/RIRInstallationsIIDTokenInfo.h"

#include <mutex>

std::string RIRInstallationsIIDTokenInfo::description() const {
  return std::string("<RIRInstallationsIIDTokenInfo: token ") + (token_.empty() ? "absent" : "present") + ">";
}

void RIRInstallationsIIDTokenInfo::encodeWithCoder(ns::KeyedArchiver&) const {}

std::shared_ptr<RIRInstallationsIIDTokenInfo> RIRInstallationsIIDTokenInfo::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto info = std::make_shared<RIRInstallationsIIDTokenInfo>();
  const ns::Value token = coder.decodeObjectOfClass(ns::CodingClass::String, "token");
  // A missing or non-string value leaves token_ empty; the token store treats that as corrupted
  // data.
  if (const std::string* text = token.ifString()) info->token_ = *text;
  return info;
}

void RIRInstallationsIIDTokenInfo::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] { ns::registerCodingClass<RIRInstallationsIIDTokenInfo>("RIRInstallationsIIDTokenInfo"); });
}
