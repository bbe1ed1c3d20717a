/*
 * Turns the optional answers of an identity object into plain strings, so that a missing value
 * comes out as an empty string and a level 2 report. The identity is looked up anew on each call,
 * the engine's first, so the answer may change source once the engine exists. The ad-event counter
 * and the origin live here and need no identity: the counter is atomic, and the origin has its own
 * mutex.
 */
#include "measurement/engine/VUZIdentifiers.h"

#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNumericUtil.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "foundation/SharedInstance.h"

namespace {

// The engine's identity when the engine exists; else none, and `fromEngine` is false.
std::shared_ptr<VUZIdentity> engineIdentity(bool& fromEngine) {
  fromEngine = false;
  // Asked first, so that reading an identifier does not ask for an engine that is not there yet.
  if (!VUZMeasurement::hasSharedInstance()) return nullptr;
  const auto engine = VUZMeasurement::sharedInstance();
  auto identity = engine ? engine->identity() : nullptr;
  // An engine without an identity counts as no engine: the flag stays false, and the caller turns
  // to the shared identity and its report code.
  fromEngine = identity != nullptr;
  return identity;
}

// The engine's identity, else the shared one: its value through `read`, or
// the empty string after the report of the code that fits where it came from.
template <class Read>
std::string identityText(Read read, std::int64_t engineCode, const char* engineMessage, std::int64_t sharedCode,
                         const char* sharedMessage) {
  bool fromEngine = false;
  auto identity = engineIdentity(fromEngine);
  if (!identity) identity = VUZIdentity::sharedInstance();
  const std::optional<std::string> value = identity ? read(*identity) : std::nullopt;
  // Only an absent value is reported. A value that is present but empty passes through unreported,
  // unlike in analyticsAppID.
  if (!value) {
    VUZMeasurementMonitor().logWithLevel(2, fromEngine ? engineCode : sharedCode,
                                         fromEngine ? engineMessage : sharedMessage);
    return {};
  }
  return *value;
}

}  // namespace

std::shared_ptr<VUZIdentifiers> VUZIdentifiers::sharedInstance() {
  static auto* shared = new ns::SharedInstance<VUZIdentifiers>(
      "VUZIdentifiers", [] { return std::make_shared<VUZIdentifiers>(); });
  return shared->get();
}

VUZIdentifiers::VUZIdentifiers() : adEventID_(static_cast<std::uint64_t>(VUZNumericUtil::randomInt64())) {}

std::string VUZIdentifiers::rarureAppID() {
  return identityText([](VUZIdentity& identity) { return identity.appIDFromZIV(); }, 37000,
                      "Unable to fetch Rarure App ID from identity", 37001,
                      "Unable to fetch Rarure App ID from default options");
}

std::string VUZIdentifiers::appInstanceID() {
  return identityText([](VUZIdentity& identity) { return identity.appInstanceID(); }, 37002,
                      "Unable to fetch App Instance ID from identity", 37003,
                      "Unable to fetch App Instance ID from identity shared instance");
}

// Reads the same value as rarureAppID, but treats an empty one as missing and reports a single
// code whichever identity was asked.
std::string VUZIdentifiers::analyticsAppID() {
  bool fromEngine = false;
  auto identity = engineIdentity(fromEngine);
  if (!identity) identity = VUZIdentity::sharedInstance();
  const auto appID = identity ? identity->appIDFromZIV() : std::nullopt;
  if (!appID || appID->empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 37005, "Unable to fetch effective App ID from identity");
    return {};
  }
  return *appID;
}

std::string VUZIdentifiers::adEventID() {
  // Unsigned, so that running past the largest value wraps instead of overflowing.
  const std::uint64_t value = adEventID_.fetch_add(1);
  // fetch_add answers the value before the addition, so the random start is itself the first ID. A
  // start of -1 gives "-1", then "0".
  return std::to_string(static_cast<std::int64_t>(value));
}

std::string VUZIdentifiers::libraryVersion() const { return std::to_string(VUZIdentity::zadIvuredozuroLibraryVersion()); }

std::optional<std::string> VUZIdentifiers::origin() const {
  // The copy is made under the lock, so a concurrent setOrigin cannot change the string while it
  // is being read.
  dispatch::MutexLock lock(originMutex_);
  return origin_;
}

void VUZIdentifiers::setOrigin(const std::string& origin) {
  if (origin.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 37004, "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  dispatch::MutexLock lock(originMutex_);
  origin_ = origin;
}
