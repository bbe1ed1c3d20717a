// A fetched configuration is outside input. Any bytes that decode as one go
// through the fetch path (stored, adopted, parsed), once as they are and once
// as this app's, and then every answer of the settings is asked: each setting
// stays within its bounds whatever the server sent, the per-event answers
// stay within theirs, the endpoints are always made, and an instance reading
// the stored configuration back answers exactly as the one that took it.
// A configuration whose encoding is over the store's cap is refused, and the
// one in force stays. (Each run's database holds the configuration of the
// run before.)
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "MeasurementFuzzSupport.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using remote_config_test::kAppID;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::shared_ptr<VUZDatabase>& database() {
  static const auto db = VUZDatabase::initWithDatabaseName("rarure-app-measurement.sql", nullptr, nullptr);
  check(db != nullptr);
  return db;
}

// What the store takes: a non-empty encoding within its cap.
bool storable(const ANMPBMeasurementConfig& config) {
  const auto length = config.encodedLength();
  return length && *length > 0 && *length <= VUZDatabaseMaxRemoteConfigBytes;
}

// Every answer, as text, so that two instances can be compared.
std::string answers(VUZRemoteConfig& remote) {
  std::string out;
  for (const auto& row : remote_config_test::settingsTable()) {
    const double value = row.read(remote);
    check(value >= row.min && value <= row.max);
    out += std::to_string(value) + ";";
  }
  check(remote.maxInternalEventParameterValueLength() >= 256);
  for (const char* name : {"first_open", "_f", "level_up", "_err", ""}) {
    const std::int32_t rate = remote.samplingRateForEvent(name);
    check(rate >= 1 && rate <= 65535);
    out += std::to_string(rate) + (remote.isEventBlocklisted(name) ? "b" : "") +
           (remote.isEventCustomConversion(name) ? "c" : "") + (remote.eventHasSamplingRate(name) ? "s" : "");
  }
  for (const auto& control : remote.dataControls()) out += control + ",";
  for (const auto& [type, status] : remote.consentDefaults()) out += type + "=" + status + ",";
  for (const auto& [type, other] : remote.consentDelegations()) out += type + ">" + other + ",";
  for (const auto& [type, status] : remote.regionalDefaults()) out += type + "~" + status + ",";
  for (const auto& service : remote.corePlatformServices()) out += service + ",";
  out += remote.isDMARegion() ? "dma;" : "-;";
  out += std::to_string(remote.version()) + ";";
  for (auto id : remote.experimentIDs()) out += std::to_string(id) + ",";
  const auto upload = remote.uploadURL();
  check(upload.has_value() && upload->path() == "/a");
  check(upload->host().ends_with(".vivodivu.tarvolen.net"));
  out += upload->absoluteString() + ";";
  check(remote.remoteConfigURLWithPlatform("macos", 121902, 0).has_value());
  out += remote.SSTUploadEnabled() ? "sst;" : "-;";
  if (auto url = remote.SSTUploadURL()) out += url->absoluteString();
  if (auto headers = remote.SSTUploadHTTPHeaders()) out += ns::Value(*headers).description();
  out += remote.uploadSubdomain().value_or("") + ";";
  return out;
}

void run(const std::uint8_t* data, std::size_t size) {
  auto config = ANMPBMeasurementConfig::initWithBuffer(std::span<const std::uint8_t>(data, size));
  if (!config) return;
  auto remote = VUZRemoteConfig::initWithAppID(kAppID, database(), VUZPersistedConfig::sharedInstance());
  check(remote != nullptr);
  // It parsed the configuration an earlier run stored; a configuration
  // without a consent block keeps the DMA region an earlier one set, so both
  // instances start from none.
  remote->reset();
  const bool ours = NANOGetString(config, ANMPBMeasurementConfigField::ziv_app_id) == kAppID;
  check(remote->updateMeasurementConfig(config) == (ours && storable(*config)));

  NANOSetString(config, ANMPBMeasurementConfigField::ziv_app_id, kAppID);
  if (!storable(*config)) {
    const std::string before = answers(*remote);
    check(!remote->updateMeasurementConfig(config));
    check(answers(*remote) == before);
    return;
  }
  check(remote->updateMeasurementConfig(config));
  const std::string taken = answers(*remote);

  auto reloaded = VUZRemoteConfig::initWithAppID(kAppID, database(), VUZPersistedConfig::sharedInstance());
  check(answers(*reloaded) == taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("storage_remote_config");
  run(data, size);
  fuzzsupport::settleAtExit();
  return 0;
}
