/*
 * Turns loosely typed values or a wire message into an experiment holding one shared flag per
 * name, and turns it back into a wire message. The ns::Value factory and initWithProtobuf check or
 * filter their input and pass a typed list to the int32 factory, which fills the map; addFlag
 * narrows in the same way. The ID is constant and read without a lock, while the map is touched
 * only with mutex_ held. Reports are made outside that lock.
 */
#include "measurement/storage/ANMEExperiment.h"

#include <limits>

#include "dispatch/ThreadSafety.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEFlags.h"
#include "measurement/storage/ANMEMonitor.h"

namespace {

// The int32 an ID value holds: an integer (or a double with an integral
// value) within int32's range.
std::optional<std::int32_t> int32ID(const ns::Value& value) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  if (const auto* i = value.ifInteger()) {
    if (*i < lowest || *i > highest) return std::nullopt;
    return static_cast<std::int32_t>(*i);
  }
  if (const auto* d = value.ifDouble()) {
    // The range test is negated so that NaN, which fails both comparisons, is refused. It must
    // come before the cast, since casting a double outside int64's range is undefined. 7.0 passes;
    // 7.5 is cut to 7, differs and is refused.
    if (!(*d >= lowest && *d <= highest) || static_cast<double>(static_cast<std::int64_t>(*d)) != *d) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(*d);
  }
  return std::nullopt;
}

}  // namespace

// Public so that make_shared can reach it; the private Token type steers callers to the factories.
ANMEExperiment::ANMEExperiment(Token, std::int32_t experimentID) : experimentID_(experimentID) {}

std::shared_ptr<ANMEExperiment> ANMEExperiment::initWithExperimentID(const ns::Value& experimentID,
                                                                     const ns::Value& flags) {
  auto& monitor = ANMESharedMonitor();
  if (experimentID.isNull()) {
    monitor.logWithLevel(2, 870000, "Cannot create an experiment without ID");
    return nullptr;
  }
  // The ID is checked before the flags, so when both are bad only the ID is reported.
  const auto id = int32ID(experimentID);
  if (!id) {
    monitor.logWithLevel(2, 870001, "Experiment ID must be a number. ID", experimentID);
    return nullptr;
  }
  const ns::Array* elements = flags.ifArray();
  if (!elements) {
    monitor.logWithLevel(2, 870002, "Cannot create an experiment with invalid flags", flags);
    return nullptr;
  }
  std::vector<std::shared_ptr<ANMPBFlag>> list;
  list.reserve(elements->size());
  // One element that is no flag rejects the whole experiment, whereas initWithProtobuf passes over
  // such elements.
  for (const ns::Value& element : *elements) {
    auto flag = element.ifObject<ANMPBFlag>();
    if (!flag) {
      monitor.logWithLevel(2, 870003, "Cannot add non-flag into the experiment. Flag", element);
      return nullptr;
    }
    list.push_back(std::move(flag));
  }
  return initWithExperimentID(*id, list);
}

std::shared_ptr<ANMEExperiment> ANMEExperiment::initWithExperimentID(
    std::int32_t experimentID, const std::vector<std::shared_ptr<ANMPBFlag>>& flags) {
  auto experiment = std::make_shared<ANMEExperiment>(Token{}, experimentID);
  // No other thread knows the new object yet, so this lock never waits; it keeps the rule that the
  // map is used only under mutex_.
  dispatch::MutexLock lock(experiment->mutex_);
  for (const auto& flag : flags) {
    // Null and nameless flags are dropped silently here, while addFlag reports them. For a=1, b=2,
    // a=3 the map ends with a=3 and b=2.
    if (!flag) continue;
    const auto name = NANOGetString(flag, ANMPBFlagField::name);
    if (name) experiment->flagsByName_[*name] = flag;
  }
  return experiment;
}

std::shared_ptr<ANMEExperiment> ANMEExperiment::initWithProtobuf(const std::shared_ptr<ANMPBExperiment>& proto) {
  if (!proto) return nullptr;
  // A message without an ID gets 0, which is ANMELaunchedExperimentID, so its flags count as
  // launched.
  const std::int32_t id = NANOHasField(proto, ANMPBExperimentField::experiment_id)
                              ? NANOGetInt32(proto, ANMPBExperimentField::experiment_id)
                              : 0;
  std::vector<std::shared_ptr<ANMPBFlag>> flags;
  const ns::Value list = NANOGetArray(proto, ANMPBExperimentField::flags, ANMPBFlag::messageClass());
  if (const ns::Array* elements = list.ifArray()) {
    for (const ns::Value& element : *elements) {
      if (auto flag = element.ifObject<ANMPBFlag>()) flags.push_back(std::move(flag));
    }
  }
  return initWithExperimentID(id, flags);
}

// Returns a list of its own, so callers can go through it without the lock while flags are being
// added. The flag objects are shared with the map.
std::vector<std::shared_ptr<ANMPBFlag>> ANMEExperiment::flags() const {
  dispatch::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<ANMPBFlag>> out;
  out.reserve(flagsByName_.size());
  for (const auto& [name, flag] : flagsByName_) out.push_back(flag);
  return out;
}

void ANMEExperiment::addFlag(const ns::Value& flag) {
  if (flag.isNull()) {
    ANMESharedMonitor().logWithLevel(2, 870004, "Cannot add empty flag into an experiment. ID", experimentID_);
    return;
  }
  auto typed = flag.ifObject<ANMPBFlag>();
  if (!typed) {
    ANMESharedMonitor().logWithLevel(2, 870005, "Cannot add non-flag object into the experiment. Flag", flag);
    return;
  }
  // The typed overload checks the name and takes the lock; locking here as well would lock mutex_
  // twice.
  addFlag(typed);
}

void ANMEExperiment::addFlag(const std::shared_ptr<ANMPBFlag>& flag) {
  if (!flag) {
    ANMESharedMonitor().logWithLevel(2, 870004, "Cannot add empty flag into an experiment. ID", experimentID_);
    return;
  }
  const auto name = NANOGetString(flag, ANMPBFlagField::name);
  if (!name) {
    ANMESharedMonitor().logWithLevel(2, 870006, "Cannot add a flag without name into an experiment. ID",
                                     experimentID_);
    return;
  }
  dispatch::MutexLock lock(mutex_);
  flagsByName_[*name] = flag;
}

std::shared_ptr<ANMPBFlag> ANMEExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    ANMESharedMonitor().logWithLevel(2, 870007, "Cannot retrieve a flag without a flag name");
    return nullptr;
  }
  dispatch::MutexLock lock(mutex_);
  const auto found = flagsByName_.find(name);
  return found == flagsByName_.end() ? nullptr : found->second;
}

// flags() has released this object's lock before the new one takes its own. The copy has its own
// map, so adding to it leaves the original alone, but both point to the same flags.
std::shared_ptr<ANMEExperiment> ANMEExperiment::copy() const { return initWithExperimentID(experimentID_, flags()); }

std::shared_ptr<ANMPBExperiment> ANMEExperiment::proto() const {
  auto proto = ANMPBExperiment::initWithMessageInfo();
  if (!proto) return nullptr;
  NANOSetInt32(proto, ANMPBExperimentField::experiment_id, experimentID_);
  ns::Array flags;
  // The local array hides the method of the same name, hence this->.
  for (const auto& flag : this->flags()) flags.emplace_back(flag);
  NANOSetArray(proto, ANMPBExperimentField::flags, ns::Value(std::move(flags)));
  return proto;
}
