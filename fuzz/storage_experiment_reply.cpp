// A reply of the experiments service is outside input, and so is a snapshot
// row read back from the experiments database. Any bytes read as a reply give
// snapshots that each have an SDK name of their own and at most one
// experiment per ID, that encode and read back the same, and per-SDK errors
// with a name and one of the four codes. The same bytes as a stored row give
// such a snapshot or none.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "MeasurementFuzzSupport.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEFlags.h"
#include "measurement/storage/ANMETaskManager.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

ANMETaskManager& taskManager() {
  static const auto manager = [] {
    auto queue = dispatch::Queue::serial("fuzz.experiments");
    return ANMETaskManager::initWithQueue(queue, VUZAlarm::initWithDispatchQueue(queue, std::string(ANMEManagerAlarmName)), nullptr,
                                          std::make_shared<VUZUserDefaults>(ANMEExperimentSuiteName), "", 0);
  }();
  return *manager;
}

// SDK name, then per experiment its ID and its flags' names and values.
std::string describe(const ANMESnapshot& snapshot) {
  std::string out = snapshot.SDKName() + "|";
  std::int64_t previous = INT64_MIN;
  for (const auto& experiment : snapshot.experiments()) {
    check(experiment->experimentID() > previous);
    previous = experiment->experimentID();
    out += std::to_string(experiment->experimentID()) + ":";
    for (const auto& flag : experiment->flags()) {
      out += NANOGetString(flag, ANMPBFlagField::name).value_or("") + "=" + ANMEValueFromFlagProto(flag).description() +
             ",";
    }
  }
  return out;
}

void checkSnapshot(const std::shared_ptr<ANMESnapshot>& snapshot) {
  check(snapshot != nullptr && !snapshot->SDKName().empty());
  const auto bytes = snapshot->proto()->protoBuffer();
  check(bytes.has_value());
  const auto again = ANMESnapshot::initWithProtobuf(ANMPBSnapshot::initWithBuffer(*bytes));
  check(again != nullptr && describe(*again) == describe(*snapshot));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("storage_experiment_reply");
  const ns::Data bytes(data, data + size);
  auto& manager = taskManager();
  const auto reply = ANMPBExperimentResponse::initWithBuffer(bytes);
  if (const auto snapshots = manager.experimentSnapshotsFromExperimentResponse(reply)) {
    // One snapshot per SDK name: a later one of a name replaces an earlier one.
    std::set<std::string> names;
    for (const auto& snapshot : *snapshots) {
      checkSnapshot(snapshot);
      check(names.insert(snapshot->SDKName()).second);
    }
  }
  for (const auto& [name, error] : manager.errorsFromExperimentResponse(reply)) {
    check(!name.empty() && error.domain == ANMEErrorDomain && error.code <= -1 && error.code >= -4);
  }
  if (const auto row = ANMESnapshotFromRecord({{"snapshotProto", ns::Value(bytes)}, {"timestamp", ns::Value(1.0)}})) {
    checkSnapshot(row);
  }
  fuzzsupport::settleAtExit();
  return 0;
}
