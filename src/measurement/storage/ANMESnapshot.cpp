/*
 * Keeps one SDK's experiments by ID, together with a timestamp and an activation mark, and
 * converts them to and from the wire message and database records. Messages and copies both go
 * through initWithSDKName, which checks the name and the experiments. The message carries the name
 * and experiments alone, so time and mark travel as separate record columns. One lock guards the
 * mutable state; longer walks work on the list that experiments() returns and do not hold it.
 */
#include "measurement/storage/ANMESnapshot.h"

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEFlags.h"
#include "measurement/storage/ANMEMonitor.h"

ANMESnapshot::ANMESnapshot(Token, std::string SDKName) : SDKName_(std::move(SDKName)), timestamp_(ns::Clock::now()) {}

std::shared_ptr<ANMESnapshot> ANMESnapshot::initWithSDKName(
    const std::string& SDKName, const std::vector<std::shared_ptr<ANMEExperiment>>& experiments) {
  if (SDKName.empty()) {
    ANMESharedMonitor().logWithLevel(2, 840000, "Cannot create snapshot with an invalid SDK name", SDKName);
    return nullptr;
  }
  // All experiments are checked before anything is built, so a single null one refuses the whole
  // snapshot.
  for (const auto& experiment : experiments) {
    if (!experiment) {
      ANMESharedMonitor().logWithLevel(2, 840002, "Cannot create snapshot with an invalid experiment", ns::Value());
      return nullptr;
    }
  }
  auto snapshot = std::make_shared<ANMESnapshot>(Token{}, SDKName);
  dispatch::MutexLock lock(snapshot->mutex_);
  for (const auto& experiment : experiments) {
    // Each experiment is copied, so the snapshot keeps its own objects. If two share an ID, the
    // later one replaces the earlier.
    snapshot->experimentsByID_[experiment->experimentID()] = experiment->copy();
  }
  return snapshot;
}

std::shared_ptr<ANMESnapshot> ANMESnapshot::initWithProtobuf(const std::shared_ptr<ANMPBSnapshot>& proto) {
  if (!proto) return nullptr;
  std::vector<std::shared_ptr<ANMEExperiment>> experiments;
  const ns::Value list = NANOGetArray(proto, ANMPBSnapshotField::experiments, ANMPBExperiment::messageClass());
  if (const ns::Array* elements = list.ifArray()) {
    for (const ns::Value& element : *elements) {
      // An experiment that can't be read is skipped here, so it does not reach the strict check
      // above and cost the whole snapshot.
      if (auto experiment = ANMEExperiment::initWithProtobuf(element.ifObject<ANMPBExperiment>())) {
        experiments.push_back(std::move(experiment));
      }
    }
  }
  // A message without a name becomes an empty name, which is refused with 840000 and gives null.
  return initWithSDKName(NANOGetString(proto, ANMPBSnapshotField::sdk_name).value_or(""), experiments);
}

std::vector<std::shared_ptr<ANMEExperiment>> ANMESnapshot::experiments() const {
  dispatch::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<ANMEExperiment>> out;
  out.reserve(experimentsByID_.size());
  // The list is new but its experiments are the snapshot's own, so a flag added to one of them
  // later shows through it.
  for (const auto& [id, experiment] : experimentsByID_) out.push_back(experiment);
  return out;
}

double ANMESnapshot::timestamp() const {
  dispatch::MutexLock lock(mutex_);
  return timestamp_;
}

void ANMESnapshot::setTimestamp(double timestamp) {
  dispatch::MutexLock lock(mutex_);
  timestamp_ = timestamp;
}

bool ANMESnapshot::manuallyActivated() const {
  dispatch::MutexLock lock(mutex_);
  return manuallyActivated_;
}

void ANMESnapshot::setManuallyActivated(bool manuallyActivated) {
  dispatch::MutexLock lock(mutex_);
  manuallyActivated_ = manuallyActivated;
}

std::shared_ptr<ANMPBFlag> ANMESnapshot::flagByName(const std::string& name) const {
  // The first experiment that has the flag wins, and later ones with the same name are not asked.
  for (const auto& experiment : experiments()) {
    if (auto flag = experiment->flagWithName(name)) return flag;
  }
  return nullptr;
}

void ANMESnapshot::addFlag(const std::shared_ptr<ANMPBFlag>& flag, std::optional<std::int32_t> experimentID) {
  if (!experimentID) {
    ANMESharedMonitor().logWithLevel(2, 840003, "Cannot add flag into empty experiment ID");
    return;
  }
  if (!flag) {
    ANMESharedMonitor().logWithLevel(2, 840004, "Cannot add an invalid flag into a snapshot", *experimentID);
    return;
  }
  dispatch::MutexLock lock(mutex_);
  // The lookup inserts a null entry for a new ID. It is filled under the same lock, so readers do
  // not meet the null.
  auto& experiment = experimentsByID_[*experimentID];
  if (experiment) {
    experiment->addFlag(flag);
  } else {
    experiment = ANMEExperiment::initWithExperimentID(*experimentID, {flag});
  }
}

void ANMESnapshot::addFlags(const std::vector<std::shared_ptr<ANMPBFlag>>& flags, std::int32_t experimentID) {
  // Each flag takes the lock separately, so another thread may see some of the flags before the
  // rest are in.
  for (const auto& flag : flags) addFlag(flag, experimentID);
}

// Time and mark are not carried over: the copy is stamped with the moment it is made. A caller
// that needs the old values has to set them again.
std::shared_ptr<ANMESnapshot> ANMESnapshot::copy() const { return initWithSDKName(SDKName_, experiments()); }

std::shared_ptr<ANMPBSnapshot> ANMESnapshot::proto() const {
  auto proto = ANMPBSnapshot::initWithMessageInfo();
  if (!proto) return nullptr;
  NANOSetString(proto, ANMPBSnapshotField::sdk_name, SDKName_);
  ns::Array experiments;
  for (const auto& experiment : this->experiments()) {
    // An experiment that yields no message is left out and the others are still sent.
    if (auto p = experiment->proto()) experiments.emplace_back(std::move(p));
  }
  NANOSetArray(proto, ANMPBSnapshotField::experiments, ns::Value(std::move(experiments)));
  return proto;
}

std::shared_ptr<ANMESnapshot> ANMESnapshotFromRecord(const ns::Dictionary& record) {
  const auto bytes = record.find("snapshotProto");
  // The message bytes are the one required column; without them there is no snapshot.
  if (bytes == record.end() || !bytes->second.isData()) return nullptr;
  auto snapshot = ANMESnapshot::initWithProtobuf(ANMPBSnapshot::initWithBuffer(bytes->second.asData()));
  if (!snapshot) return nullptr;
  const auto timestamp = record.find("timestamp");
  // Without a numeric time, the snapshot keeps the moment it was read as its timestamp.
  if (timestamp != record.end() && timestamp->second.isNumber()) {
    snapshot->setTimestamp(timestamp->second.numberAsDouble());
  }
  const auto mark = record.find("manually_activated");
  // The database stores the mark as a number: 0 is unmarked and any other number is marked.
  if (mark != record.end() && mark->second.isNumber()) snapshot->setManuallyActivated(mark->second.numberAsDouble() != 0);
  return snapshot;
}

ANMESnapshotRecords ANMESnapshotsFromRecords(const std::vector<ns::Dictionary>& records) {
  ANMESnapshotRecords result;
  for (const ns::Dictionary& record : records) {
    if (auto snapshot = ANMESnapshotFromRecord(record)) {
      result.snapshots.push_back(std::move(snapshot));
      continue;
    }
    // Unreadable rows are named by row ID so the caller can deal with them. Of rows 7, 8 and 9
    // with 8 unreadable, the result holds two snapshots and the ID 8. A bad row without an integer
    // ID appears in neither list.
    const auto rowID = record.find("rowid");
    if (rowID != record.end() && rowID->second.isInteger()) result.unreadableRowIDs.push_back(rowID->second.asInteger());
  }
  return result;
}
