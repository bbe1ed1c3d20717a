#pragma once
// An experiment: its ID and its flags, at most one flag per name. ID 0
// (ANMELaunchedExperimentID) holds the launched flags of an SDK; any other ID
// is a running experiment. IDs travel as int32 on the wire.
//
// Reports (experiments monitor, level 2): 870000 "Cannot create an experiment
// without ID", 870001 "Experiment ID must be a number. ID" (also for a number
// that is no int32), 870002 "Cannot create an experiment with invalid flags",
// 870003 "Cannot add non-flag into the experiment. Flag", 870004 "Cannot add
// empty flag into an experiment. ID", 870005 "Cannot add non-flag object
// into the experiment. Flag", 870006 "Cannot add a flag without name into an
// experiment. ID", 870007 "Cannot retrieve a flag without a flag name".
//
// Flags are shared, never changed once stored: a caller does not change a
// flag after handing it over or after reading it.
//
// Thread-safety: any thread; the flag map has a lock of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

inline constexpr std::int32_t ANMELaunchedExperimentID = 0;

// The experiment ID as bundles and configurations carry it (uint32): the same
// 32 bits, so a negative ID becomes 2^32 plus the ID.
inline std::uint32_t ANMEExperimentIDForBundle(std::int32_t experimentID) {
  return static_cast<std::uint32_t>(experimentID);
}

class ANMEExperiment {
  struct Token {};

 public:
  // The ID must be an integer number that fits int32; the flags an array of
  // Flag objects. A later flag of a name replaces an earlier one; a flag
  // without a name is left out. Null after a report otherwise.
  static std::shared_ptr<ANMEExperiment> initWithExperimentID(const ns::Value& experimentID, const ns::Value& flags);
  static std::shared_ptr<ANMEExperiment> initWithExperimentID(std::int32_t experimentID,
                                                              const std::vector<std::shared_ptr<ANMPBFlag>>& flags);
  // ID from experiment_id (0 when absent), flags from the flags list.
  static std::shared_ptr<ANMEExperiment> initWithProtobuf(const std::shared_ptr<ANMPBExperiment>& proto);

  ANMEExperiment(Token, std::int32_t experimentID);

  std::int32_t experimentID() const { return experimentID_; }
  // Every flag, in name order.
  std::vector<std::shared_ptr<ANMPBFlag>> flags() const;
  // Stores the flag under its name, replacing one of that name. Refuses (with
  // a report) a null value, anything but a Flag, a flag without a name.
  void addFlag(const ns::Value& flag);
  void addFlag(const std::shared_ptr<ANMPBFlag>& flag);
  // The flag of that name, or null (an empty name: 870007).
  std::shared_ptr<ANMPBFlag> flagWithName(const std::string& name) const;

  // The same ID with the current flags.
  std::shared_ptr<ANMEExperiment> copy() const;
  // A new wire Experiment: experiment_id and the flags (the list set even when empty).
  std::shared_ptr<ANMPBExperiment> proto() const;

 private:
  const std::int32_t experimentID_;
  mutable dispatch::Mutex mutex_;
  std::map<std::string, std::shared_ptr<ANMPBFlag>> flagsByName_ TV_GUARDED_BY(mutex_);
};
