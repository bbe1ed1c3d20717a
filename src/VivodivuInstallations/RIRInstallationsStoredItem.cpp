/*
 * Turns an installation record into a keyed archive and back. Encoding writes each field under its
 * own key, with an empty string or absent token object stored as null; decoding maps null back to
 * empty. The auth token is archived as a nested object, so both classes have to be registered by
 * name for an archive to be read. Errors gather in the coder during decoding and are looked at
 * once, at the end.
 */
#include "VivodivuInstallations/RIRInstallationsStoredItem.h"

#include <mutex>

#include "VivodivuCore/RIRLogger.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"

namespace {

ns::Value stringOrNull(const std::string& text) { return text.empty() ? ns::Value() : ns::Value(text); }

// The type is tested before the conversion, so a null or a non-string value comes out as an empty
// string.
std::string decodeString(ns::KeyedUnarchiver& coder, const std::string& key) {
  const ns::Value value = coder.decodeObjectOfClass(ns::CodingClass::String, key);
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

std::string RIRInstallationsStoredItem::description() const {
  return "<RIRInstallationsStoredItem vivodivuInstallationID: " + vivodivuInstallationID_ +
         ", registrationStatus: " + std::to_string(registrationStatus_) + ">";
}

void RIRInstallationsStoredItem::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeObject(stringOrNull(vivodivuInstallationID_), "vivodivuInstallationID");
  coder.encodeObject(stringOrNull(refreshToken_), "refreshToken");
  coder.encodeObject(authToken_ ? ns::Value(authToken_) : ns::Value(), "authToken");
  coder.encodeInteger(registrationStatus_, "registrationStatus");
  coder.encodeObject(stringOrNull(IIDDefaultToken_), "IIDDefaultToken");
  coder.encodeInteger(kStorageVersion, "storageVersion");
}

std::shared_ptr<RIRInstallationsStoredItem> RIRInstallationsStoredItem::initWithCoder(ns::KeyedUnarchiver& coder) {
  const std::int64_t version = coder.decodeIntegerForKey("storageVersion");
  // With a current version of 1, a stored 2 logs the warning and decoding goes on; a stored 1
  // passes silently.
  if (version > kStorageVersion) {
    RIRLogWarning(kRIRLoggerInstallations, kRIRInstallationsMessageCodeInstallationCoderVersionMismatch,
                  "RIRInstallationsStoredItem was encoded by a newer coder version %ld. Current coder version is %ld. "
                  "Some installation data may be lost.",
                  version, kStorageVersion);
  }
  auto item = std::make_shared<RIRInstallationsStoredItem>();
  item->vivodivuInstallationID_ = decodeString(coder, "vivodivuInstallationID");
  item->refreshToken_ = decodeString(coder, "refreshToken");
  item->authToken_ =
      coder.decodeObjectOfClass("RIRInstallationsStoredAuthToken", "authToken").ifObject<RIRInstallationsStoredAuthToken>();
  item->registrationStatus_ = coder.decodeIntegerForKey("registrationStatus");
  item->IIDDefaultToken_ = decodeString(coder, "IIDDefaultToken");
  // Checked last, so an error recorded for any field discards the whole item instead of returning
  // it half filled.
  if (coder.error()) return nullptr;
  return item;
}

void RIRInstallationsStoredItem::registerCodingClasses() {
  static std::once_flag once;
  // Threads that call at the same time wait here until both classes are registered.
  std::call_once(once, [] {
    ns::registerCodingClass<RIRInstallationsStoredItem>("RIRInstallationsStoredItem");
    ns::registerCodingClass<RIRInstallationsStoredAuthToken>("RIRInstallationsStoredAuthToken");
  });
}
