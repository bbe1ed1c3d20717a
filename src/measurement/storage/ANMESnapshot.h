#pragma once
// A snapshot: the experiments one SDK received in one fetch, at most one per
// ID, with a time (seconds since 1970) and a manual-activation mark (set on a
// pending snapshot whose SDK activates snapshots itself).
//
// Reports (experiments monitor, level 2): 840000 "Cannot create snapshot with
// an invalid SDK name", 840001 "Cannot create snapshot with an experiment
// list of nil", 840002 "Cannot create snapshot with an invalid experiment",
// 840003 "Cannot add flag into empty experiment ID", 840004 "Cannot add an
// invalid flag into a snapshot".
//
// Thread-safety: any thread; the experiment map, the time and the mark have a
// lock of their own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/ANMEExperiment.h"

class ANMESnapshot {
  struct Token {};

 public:
  // A non-empty name and experiments (possibly none); a copy of each
  // experiment is kept under its ID, a later one replacing an earlier one. The
  // time is now, the mark false. Null after a report for an empty name (840000)
  // or a null experiment (840002).
  static std::shared_ptr<ANMESnapshot> initWithSDKName(
      const std::string& SDKName, const std::vector<std::shared_ptr<ANMEExperiment>>& experiments);
  // The SDK name from sdk_name; each experiment that reads is kept, the others
  // are skipped.
  static std::shared_ptr<ANMESnapshot> initWithProtobuf(const std::shared_ptr<ANMPBSnapshot>& proto);

  ANMESnapshot(Token, std::string SDKName);

  const std::string& SDKName() const { return SDKName_; }
  // Every experiment, in ID order.
  std::vector<std::shared_ptr<ANMEExperiment>> experiments() const;
  double timestamp() const;
  void setTimestamp(double timestamp);
  bool manuallyActivated() const;
  void setManuallyActivated(bool manuallyActivated);

  // The first flag of that name, asking the experiments in ID order.
  std::shared_ptr<ANMPBFlag> flagByName(const std::string& name) const;
  // Adds the flag to the experiment of that ID, or makes that experiment with
  // this one flag. Refuses (with a report) no ID or a null flag.
  void addFlag(const std::shared_ptr<ANMPBFlag>& flag, std::optional<std::int32_t> experimentID);
  void addFlags(const std::vector<std::shared_ptr<ANMPBFlag>>& flags, std::int32_t experimentID);

  // The same name and experiments; the copy's time is now and its mark false.
  std::shared_ptr<ANMESnapshot> copy() const;
  // A new wire Snapshot: sdk_name and each experiment's proto (the list set even when empty).
  std::shared_ptr<ANMPBSnapshot> proto() const;

 private:
  const std::string SDKName_;
  mutable dispatch::Mutex mutex_;
  std::map<std::int32_t, std::shared_ptr<ANMEExperiment>> experimentsByID_ TV_GUARDED_BY(mutex_);
  double timestamp_ TV_GUARDED_BY(mutex_) = 0;
  bool manuallyActivated_ TV_GUARDED_BY(mutex_) = false;
};

// A table's rows turned into snapshots: "snapshotProto" decoded, the time
// from "timestamp" and, when "manually_activated" is a number, the mark from
// it.
struct ANMESnapshotRecords {
  std::vector<std::shared_ptr<ANMESnapshot>> snapshots;  // in row order
  // The rowids of the rows that gave no snapshot (unreadable bytes, no SDK name).
  std::vector<std::int64_t> unreadableRowIDs;
};
ANMESnapshotRecords ANMESnapshotsFromRecords(const std::vector<ns::Dictionary>& records);
// One row's snapshot; null when the row gives none.
std::shared_ptr<ANMESnapshot> ANMESnapshotFromRecord(const ns::Dictionary& record);
