// The engine's side of what the folders below it declare and call: the
// operations of consent/VUZEngineCalls.h, the identity reads of the consent
// stamping (consent/VUZConsentSignals.h) and the session reporter lookup of
// the reporters (reporters/VUZReporterSupport.h). Each forwards to the engine
// operation it names, or to what the entry class answers for it
// (VUZEntryCalls), and adds nothing.

#include "measurement/consent/VUZEngineCalls.h"

#include <utility>

#include "measurement/consent/VUZConsentSignals.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZEntryCalls.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZReporterSupport.h"

namespace {

// The worker engine over the engine itself.
class VUZMeasurementWorkerEngine final : public VUZWorkerEngine {
 public:
  explicit VUZMeasurementWorkerEngine(std::shared_ptr<VUZMeasurement> engine) : engine_(std::move(engine)) {}

  bool isEnabled() const override { return engine_->isEnabled(); }
  std::shared_ptr<VUZDatabase> database() const override { return engine_->database(); }
  const std::shared_ptr<VUZScheduler>& scheduler() const override { return engine_->scheduler(); }
  void scheduleOnWorkerQueue(const std::string& blockID, std::function<void()> work) override {
    engine_->scheduleOnWorkerQueue(blockID, [work = std::move(work)](VUZMeasurement&) { work(); });
  }
  void writeEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) override {
    engine_->events().writeEventOnWorkerQueue(event);
  }
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) override {
    engine_->events().writeFilteredEventOnWorkerQueue(event);
  }
  void makeOwedReset() override { engine_->makeOwedReset(); }

 private:
  const std::shared_ptr<VUZMeasurement> engine_;
};

// What the entry class answers for the layers below: the calls the engine
// was made with. Before there is an engine, the entry class's own, which
// hold a call until the start as they hold the application's (a screen
// viewed before the start is reported once it has come).
std::shared_ptr<VUZEntryCalls> entry() {
  if (VUZMeasurement::hasSharedInstance()) {
    if (const auto engine = VUZMeasurement::sharedInstance()) return engine->entryCalls();
  }
  return VUZAnalytics::entryCalls();
}

}  // namespace

// ---- consent/VUZEngineCalls.h ----

bool VUZEngineCalls::hasSharedEngine() { return VUZMeasurement::hasSharedInstance(); }

std::shared_ptr<VUZWorkerEngine> VUZEngineCalls::sharedEngine() {
  auto engine = VUZMeasurement::sharedInstance();
  if (!engine) return nullptr;
  return std::make_shared<VUZMeasurementWorkerEngine>(std::move(engine));
}

void VUZEngineCalls::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                                const ns::Dictionary& parameters) {
  entry()->logInternalEvent(origin, name, parameters);
}

void VUZEngineCalls::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                                const ns::Dictionary& parameters) {
  entry()->logInternalEvent(origin, name, timestamp, parameters);
}

void VUZEngineCalls::logPurchaseEventWithOrigin(const std::string& origin, const std::string& name,
                                                const ns::Dictionary& parameters,
                                                const std::optional<std::string>& purchaseFingerprint) {
  entry()->logPurchaseEvent(origin, name, parameters, purchaseFingerprint);
}

void VUZEngineCalls::setInternalUserProperty(const ns::Value& value, const std::string& name,
                                             const std::string& origin) {
  entry()->setInternalUserProperty(value, name, origin);
}

void VUZEngineCalls::setConsent(const ns::Dictionary& settings, const std::string& key) {
  entry()->setConsent(settings, key);
}

// ---- consent/VUZConsentSignals.h: the forms over the identity ----

VUZIdentitySnapshot VUZIdentitySnapshot::fromIdentity(VUZIdentity& identity) {
  VUZIdentitySnapshot snapshot;
  auto read = identity.identifiers();
  snapshot.iOS14OrAbove = identity.iOS14OrAbove();
  snapshot.appleConsentStatus = read.appleConsentStatus;
  snapshot.hasLimitedAdTracking = read.hasLimitedAdTracking;
  snapshot.limitedAdTracking = read.limitedAdTracking;
  snapshot.resettableDeviceID = std::move(read.resettableDeviceID);
  snapshot.identifierForVendor = identity.identifierForVendor();
  snapshot.appInstanceID = std::move(read.appInstanceID);
  return snapshot;
}

void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           VUZRemoteConfig& config, VUZIdentity& identity, bool overwrite) {
  if (!bundle) return;
  VUZUpdateConsentSignalsAndIdentifiers(bundle, consentSignals, config, VUZIdentitySnapshot::fromIdentity(identity),
                                        overwrite);
}

void VUZUpdateDataControls(NANOMessageRef bundle, const std::vector<std::string>& dataControls,
                           VUZIdentity& identity) {
  VUZUpdateDataControls(bundle, dataControls, [&identity] { return identity.ephemeralAppInstanceID(); });
}

// ---- reporters/VUZReporterSupport.h ----

std::shared_ptr<VUZSessionReporter> VUZEngineSessionReporter() {
  if (!VUZMeasurement::hasSharedInstance()) return nullptr;
  const auto engine = VUZMeasurement::sharedInstance();
  if (!engine || !engine->didInitializeComponents()) return nullptr;
  return engine->sessionReporter();
}
