#pragma once

// The one way tests (and fuzz targets) reach the engine's private members:
// each forwards to the member of the same name, on the caller's thread, and
// adds nothing. What the engine keeps private is its own; a test that needs
// one more member adds its forwarder here rather than making it public.
// Only tests and fuzz targets include this header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "measurement/engine/VUZMeasurement.h"

class VUZMeasurementTestPeer {
 public:
  explicit VUZMeasurementTestPeer(VUZMeasurement& engine) : engine_(engine) {}

  // ---- On-device conversion measurement (on the worker queue) ----
  const std::shared_ptr<ANMPSMContext>& ODM1Context() const { return engine_.ODM1Context(); }
  void setODM1Context(std::shared_ptr<ANMPSMContext> context) { engine_.setODM1Context(std::move(context)); }
  const std::shared_ptr<VUZGroupContext>& ODM1GroupContext() const { return engine_.ODM1GroupContext(); }
  objc::Id PSMClientWithHashedEmailAddress(const std::string& hashedEmailAddress) {
    return engine_.PSMClientWithHashedEmailAddress(hashedEmailAddress);
  }
  void initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
    engine_.initiateODMSessionStartProtocolWithTimestamp(timestamp);
  }
  void handlePSMResponse(const std::shared_ptr<ANMPSMContext>& context, const objc::Id& client,
                         const std::string& countName, bool isSessionValue,
                         const std::shared_ptr<ns::HTTPURLResponse>& response, const std::optional<ns::Data>& data,
                         const std::optional<ns::Error>& error) {
    engine_.handlePSMResponse(context, client, countName, isSessionValue, response, data, error);
  }
  void handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
    engine_.handlePSMValueOnWorkerQueue(value, isSessionValue);
  }
  void incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
    engine_.incrementPSMCountOnWorkerQueueWithName(name);
  }
  bool isExpiredODMValueWithName(const std::string& name) { return engine_.isExpiredODMValueWithName(name); }
  void maybeDeleteExpiredPSMValueOnWorkerQueue() { engine_.maybeDeleteExpiredPSMValueOnWorkerQueue(); }
  void initiateODMGroupIDProtocol() { engine_.initiateODMGroupIDProtocol(); }
  bool isZudivaRedUvAzizurAdavizarazLinked() { return engine_.isZudivaRedUvAzizurAdavizarazLinked(); }
  bool isAlphaAppAdsOnDeviceConversionLinked() { return engine_.isAlphaAppAdsOnDeviceConversionLinked(); }
  bool isAdsOnDeviceConversionEnabled() { return engine_.isAdsOnDeviceConversionEnabled(); }
  void updateAdsOnDeviceConversionMeasurement() { engine_.updateAdsOnDeviceConversionMeasurement(); }
  void updateAdsOnDeviceConversionMeasurementForSession() {
    engine_.updateAdsOnDeviceConversionMeasurementForSession();
  }
  void updateAdsOnDeviceConversionGroupInfo() { engine_.updateAdsOnDeviceConversionGroupInfo(); }
  void updateODFIDs() { engine_.updateODFIDs(); }
  void updateODFMatchingID() { engine_.updateODFMatchingID(); }
  void fetchSBT() { engine_.fetchSBT(); }
  void migrateODM2Value() { engine_.migrateODM2Value(); }

 private:
  VUZMeasurement& engine_;
};
