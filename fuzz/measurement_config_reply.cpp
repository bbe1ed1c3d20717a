// A configuration reply's body is outside input. Any bytes go through what
// the fetch does with a 200: the reply's checks, then, for a configuration
// of this app, its store and its audiences in one transaction, put in force
// only once that committed. Each body runs as it came and, when it decodes,
// once more as this app's. Checked: a body the checks refuse, or a
// transaction that rolled back, leaves the stored configuration, the
// settings in force and the audience filters as they were; a committed one
// is stored without audiences, names this app, and is the one in force.
// (Each run's database holds what the runs before stored.)
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "MeasurementFuzzSupport.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/engine/VUZMeasurementRemoteConfigFetch.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using remote_config_test::kAppID;

namespace Config = ANMPBMeasurementConfigField;

void check(bool condition) {
  if (!condition) std::abort();
}

struct World {
  std::shared_ptr<VUZDatabase> database;
  std::shared_ptr<VUZRemoteConfig> remote;
  std::shared_ptr<VUZAudience> audience;
};

World& world() {
  static World w = [] {
    World made;
    made.database = VUZDatabase::initWithDatabaseName("rarure-app-measurement.sql", nullptr, nullptr);
    check(made.database != nullptr);
    made.remote = VUZRemoteConfig::initWithAppID(kAppID, made.database, VUZPersistedConfig::sharedInstance());
    check(made.remote != nullptr);
    made.audience = VUZAudience::initWithDatabase(made.database);
    return made;
  }();
  return w;
}

// What a reply may change, as text.
std::string state(World& w) {
  std::string out;
  const auto stored = w.database->queryMeasurementConfigWithError(nullptr);
  if (stored) {
    const auto bytes = stored->protoBuffer();
    check(bytes.has_value());
    out += std::string(bytes->begin(), bytes->end());
  }
  out += "|" + std::to_string(w.remote->version()) + "|" + std::to_string(w.remote->maxEventsPerDay());
  for (const char* table : {"event_filters", "property_filters"}) {
    const auto n = w.database->sqliteStore()->numberForQuery(std::string("SELECT count(*) FROM ") + table, {}, nullptr);
    check(n.has_value());
    out += "|" + n->description();
  }
  return out;
}

void take(World& w, const ns::Data& body) {
  const std::string before = state(w);
  const auto fetched = VUZFetchedConfigurationFromReply(body, kAppID);
  const bool committed = fetched && w.database->performTransaction([&] {
    return w.remote->storeMeasurementConfig(fetched->config) && w.audience->updateAudiences(fetched->audiences);
  });
  if (!committed) {
    check(state(w) == before);
    return;
  }
  w.remote->publishMeasurementConfig(fetched->config);
  check(NANOGetString(fetched->config, Config::ziv_app_id) == kAppID);
  const auto stored = w.database->queryMeasurementConfigWithError(nullptr);
  check(stored != nullptr);
  check(NANOGetArrayCount(stored, Config::audiences) == 0);
  check(stored->protoBuffer() == fetched->config->protoBuffer());
  check(w.remote->version() == (NANOHasField(stored, Config::version) ? NANOGetInt64(stored, Config::version) : -1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("measurement_config_reply");
  World& w = world();
  const ns::Data body(data, data + size);
  take(w, body);
  if (auto config = ANMPBMeasurementConfig::initWithBuffer(std::span<const std::uint8_t>(data, size))) {
    NANOSetString(config, Config::ziv_app_id, kAppID);
    if (const auto ours = config->protoBuffer()) take(w, *ours);
  }
  fuzzsupport::settleAtExit();
  return 0;
}
