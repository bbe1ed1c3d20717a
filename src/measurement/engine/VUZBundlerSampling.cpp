// Event sampling at bundling: an event name with a sampling rate N keeps
// each event with probability 1/N, always keeps the name's first event of a
// day (in the account's time zone), marks what it keeps ("_sr", "_efs") and
// records per name in the event aggregates what it decided, so that the
// decisions hold across bundles.

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/engine/VUZBundler.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

namespace Event = ANMPBEventField;
namespace EventParam = ANMPBEventParamField;

// An empty roll means the system's random numbers. The mutex is needed because a test may replace
// the roll from any thread while the worker queue is sampling.
struct RollState {
  dispatch::Mutex mutex;
  std::function<std::uint32_t(std::uint32_t)> roll TV_GUARDED_BY(mutex);
};

// The state is allocated once and never deleted, so a roll made while the process is exiting still
// finds a live mutex.
RollState& rollState() {
  static auto* state = new RollState();
  return *state;
}

// The day number of a time in the account's time zone: whole days since
// 1970, in 32 bits as the aggregates keep it.
std::int32_t dayOf(double seconds, std::int32_t offsetMinutes) {
  // The offset is added before dividing, so the day turns at the account's midnight. For
  // 2023-11-15 03:00 UTC (1700017200) and -300 minutes, 1699999200 / 86400 is about 19675.9,
  // giving day 19675, while UTC is already in day 19676.
  const double days = (seconds + 60.0 * static_cast<double>(offsetMinutes)) / 86400.0;
  // NaN and values outside the 32-bit range are dealt with before the cast, since converting such
  // a double to an integer is undefined behaviour.
  if (std::isnan(days)) return 0;
  if (days >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (days <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(days);
}

// Adds an integer parameter unless the event has one of that name; false
// when it could not be added.
bool addIntegerParam(ANMPBEvent& event, const std::string& name, std::int64_t value) {
  // The parameters are read out as a list, extended and written back whole. An existing parameter
  // of that name counts as success and keeps its value, even if it differs from the one given
  // here.
  ns::Value params = NANOGetArray(&event, Event::params, ANMPBEventParam::messageClass());
  ns::Array list = params.isArray() ? params.asArray() : ns::Array{};
  if (VUZHasProtoParameter(list, name)) return true;
  auto param = ANMPBEventParam::initWithMessageInfo();
  if (!param) return false;
  NANOSetString(param, EventParam::name, name);
  NANOSetInt64(param, EventParam::int_value, value);
  list.emplace_back(std::move(param));
  return NANOSetArrayChecked(&event, Event::params, ns::Value(std::move(list)));
}

// The first parameter of the name decides: when it carries no integer value, the answer is none
// and later ones are not looked at.
std::optional<std::int64_t> integerParam(ANMPBEvent& event, const std::string& name) {
  const ns::Value params = NANOGetArray(&event, Event::params, ANMPBEventParam::messageClass());
  const ns::Array* list = params.ifArray();
  if (!list) return std::nullopt;
  for (const ns::Value& element : *list) {
    const auto param = element.ifObject<NANOMessageBase>();
    if (NANOGetString(param, EventParam::name) != name) continue;
    if (!NANOHasField(param, EventParam::int_value)) return std::nullopt;
    return NANOGetInt64(param, EventParam::int_value);
  }
  return std::nullopt;
}

}  // namespace

// A failure is only logged, so the sampler still keeps the event, without its rate.
void VUZAddSamplingParam(ANMPBEvent& event, std::int32_t rate) {
  if (!addIntegerParam(event, "_sr", rate)) {
    VUZMeasurementMonitor().logWithLevel(2, 23153, "Failed to create sampling rate parameter");
  }
}

void VUZBundler::setSamplingRollForTesting(std::function<std::uint32_t(std::uint32_t rate)> roll) {
  auto& state = rollState();
  dispatch::MutexLock lock(state.mutex);
  state.roll = std::move(roll);
}

bool VUZBundler::isEventBundledAfterRoll(std::int32_t rate) {
  // No roll is drawn for a rate of one or less. This also keeps zero and negative rates away from
  // the unsigned conversion and the modulo below.
  if (rate <= 1) return true;
  const auto bound = static_cast<std::uint32_t>(rate);
  {
    auto& state = rollState();
    dispatch::MutexLock lock(state.mutex);
    // A replaced roll is reduced modulo the rate: at rate 10, rolls 0 and 10 keep the event and 3
    // loses. The lock is held during the call, so the function cannot be swapped while it runs.
    if (state.roll) return state.roll(bound) % bound == 0;
  }
  return arc4random_uniform(bound) == 0;
}

// False does not drop an event: sampleEvents then keeps it without a roll and without marks. A
// configured rate of one or less is logged and treated the same way.
bool VUZBundler::canEventBeSampled(ANMPBEvent& event) {
  const auto& settings = settings_;
  if (!settings->isEventSamplingEnabled()) return false;
  const std::string name = NANOGetString(&event, Event::name).value_or("");
  if (!settings->eventHasSamplingRate(name)) return false;
  if (settings->samplingRateForEvent(name) > 1) return true;
  monitor().logWithLevel(5, 23154, "Invalid sampling rate provided");
  return false;
}

// Decisions are first made against aggregates held in memory, then written back per name. At rate
// 10, rolls 3, 5, 0, 7 for four events on a day not yet recorded keep the first (day's first,
// "_sr" and "_efs") and the third ("_sr" only). Kept events are marked in place, so after a
// failure they may already carry the marks.
std::optional<std::vector<std::shared_ptr<ANMPBEvent>>> VUZBundler::sampleEvents(
    const std::vector<std::shared_ptr<ANMPBEvent>>& events, ns::Error* error) {
  assertOnWorkerQueue();
  const auto& settings = settings_;
  ns::Error readError;
  const auto all = database_->allEventAggregates(&readError);
  if (!all) {
    monitor().logWithLevel(1, 23157, "Unable to query all event aggregates for cache. error", readError);
    if (error) *error = readError;
    return std::nullopt;
  }
  // Events of one name share one aggregates object here, so what is decided for one is seen by the
  // next before anything reaches the database.
  std::map<std::string, std::shared_ptr<VUZEventAggregates>> byName;
  for (const auto& aggregates : *all) {
    if (aggregates && !aggregates->name().empty()) byName[aggregates->name()] = aggregates;
  }
  const std::int32_t offset = settings->analyticsAccountTimeZoneOffsetMinutes();
  // Only the names of this bundle change; the others would be written back as they were read.
  std::set<std::string> touched;
  std::vector<std::shared_ptr<ANMPBEvent>> kept;
  kept.reserve(events.size());
  for (const auto& event : events) {
    const std::string name = NANOGetString(event, Event::name).value_or("");
    if (name.empty()) {
      monitor().logWithLevel(2, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    const double seconds = static_cast<double>(NANOGetInt64(event, Event::timestamp_millis)) / 1000.0;
    const std::int32_t day = dayOf(seconds, offset);
    const auto found = byName.find(name);
    const std::shared_ptr<VUZEventAggregates> aggregates = found == byName.end() ? nullptr : found->second;
    // A name without aggregates is still sampled, but nothing is recorded for it. As only names
    // found in the map enter this set, the write-back never meets a null entry.
    if (aggregates) touched.insert(name);
    if (!canEventBeSampled(*event)) {
      if (aggregates) {
        // Unsampled events record their day too, so a rate configured later that day does not
        // exempt another event as the day's first.
        aggregates->setLastBundledTimestamp(seconds);
        aggregates->setLastBundledDay(day);
      }
      kept.push_back(event);
      continue;
    }
    const std::int32_t rate = settings->samplingRateForEvent(name);
    if (isEventBundledAfterRoll(rate)) {
      if (aggregates) {
        aggregates->setLastSamplingRate(rate);
        // A winning event clears the complex event ID left by an earlier dropped one.
        aggregates->setLastSampledComplexEventID(ns::Value());
        aggregates->setLastBundledTimestamp(seconds);
        aggregates->setLastBundledDay(day);
      }
      VUZAddSamplingParam(*event, rate);
      kept.push_back(event);
      continue;
    }
    std::int32_t lastDay = aggregates ? aggregates->lastBundledDay() : 0;
    // Day 0 stands for no recorded day, so the event's previous time of its name is used instead.
    // Without that either, the result is day 0 again, which differs from any present-day event's
    // day, and the event is kept.
    if (lastDay == 0) {
      lastDay = dayOf(static_cast<double>(NANOGetInt64(event, Event::previous_timestamp_millis)) / 1000.0, offset);
    }
    if (aggregates) aggregates->setLastSamplingRate(rate);
    // The test is for a different day, not a later one, so an event dated before the last bundled
    // day is exempted as well.
    if (lastDay != day) {
      if (aggregates) {
        aggregates->setLastBundledTimestamp(seconds);
        aggregates->setLastBundledDay(day);
        aggregates->setLastExemptFromSampling(true);
      }
      VUZAddSamplingParam(*event, rate);
      if (!addIntegerParam(*event, "_efs", 1)) {
        monitor().logWithLevel(2, 23158, "Failed to create exempt from sampling parameter");
      }
      kept.push_back(event);
      continue;
    }
    // The event is dropped here by not joining the kept list, and the last bundled time and day
    // stay as they were. Without an integer "_eid", an ID recorded earlier also stays.
    if (aggregates) {
      if (const auto complexEventID = integerParam(*event, "_eid")) {
        aggregates->setLastSampledComplexEventID(ns::Value(*complexEventID));
      }
    }
  }

  for (const auto& name : touched) {
    const auto& sampled = byName[name];
    ns::Error stepError;
    // The record is read afresh and only the sampling fields are copied onto it, so its other
    // fields, such as the counts, keep what the database holds now.
    const auto stored = database_->eventAggregatesWithName(name, &stepError);
    if (!stored) {
      monitor().logWithLevel(1, 23151, "Unable to query event aggregates to update database. Name, error",
                             VUZFormattedEventName(ns::Value(name)), stepError);
      if (error) *error = stepError;
      return std::nullopt;
    }
    // Zero means no bundled time is known, and it must not overwrite the stored one.
    if (sampled->lastBundledTimestamp() != 0) stored->setLastBundledTimestamp(sampled->lastBundledTimestamp());
    stored->setLastSamplingRate(sampled->lastSamplingRate());
    stored->setLastSampledComplexEventID(sampled->lastSampledComplexEventID());
    stored->setLastExemptFromSampling(sampled->lastExemptFromSampling());
    stored->setLastBundledDay(sampled->lastBundledDay());
    if (!database_->updateEventAggregates(stored, &stepError)) {
      monitor().logWithLevel(1, 23152,
                             "Failed to update event aggregates after removing removing events due to sampling. Error",
                             stepError);
      if (error) *error = stepError;
      return std::nullopt;
    }
  }
  // The list may be empty when every event lost its roll; that is a valid result, distinct from
  // the missing list that reports a failure.
  return kept;
}
