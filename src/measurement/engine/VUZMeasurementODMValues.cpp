// On-device measurement (VUZMeasurementODM.h), its stored set-membership
// results: the matches with their user property and "_fx" event, the query
// counters, and the 90-day expiry.

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "foundation/Date.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/engine/VUZMeasurementEvents.h"
#include "measurement/engine/VUZMeasurementODM.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "measurement/storage/VUZDatabase.h"

namespace {

// A stored user property's value as text: a string as it is, a number in
// decimal; none for anything else.
std::optional<std::string> textOfValue(const std::shared_ptr<VUZValue>& value) {
  // A missing value, a NaN or an infinity gives no text, and the sweep then carries nothing into
  // the row.
  if (!value) return std::nullopt;
  if (value->isString()) return value->stringValue();
  if (value->isInt64()) return std::to_string(value->int64Value());
  if (value->isDouble() && std::isfinite(value->doubleValue())) {
    // The shortest decimal form of a double takes at most 24 characters, so 32 are enough.
    // to_chars writes no terminating zero, which is why the string is built from the two pointers;
    // 1.5 becomes "1.5".
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value->doubleValue()).ptr;
    return std::string(buffer, end);
  }
  return std::nullopt;
}

// The distance counts in both directions, so a time far in the future, as after the clock was set
// back, expires too: 90 days ahead is expired just like 90 days ago, 89 days either way is not.
bool isExpiredAt(double setTimestamp, double now) {
  return std::fabs(now - setTimestamp) >= ANMPSMValueExpirationTimeInterval;
}

}  // namespace

// A session match touches only its own row. A first-open match writes the row, the user property
// and the event, and does so again for a repeated value.
void VUZMeasurementODM::handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("handlePSMValueOnWorkerQueue");
  assertOnWorkerQueue();
  if (value.empty() || !database()) return;
  // Read once, so that the row, the property and the event of one match carry the same time.
  const double now = ns::Clock::now();
  ns::Error error;
  if (isSessionValue) {
    // An equal value is not written again, so its set time stays and its 90 days run from the
    // first time it was seen.
    if (ANMODMRowHoldsValue(database()->ODMValueWithName(std::string(VUZDatabaseODM1SessionValue), nullptr), value)) return;
    // A failed update is logged only if it filled in an error; a false result with an empty domain
    // passes silently.
    if (!database()->updateODMValue(value, std::string(VUZDatabaseODM1SessionValue), now, &error) && !error.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(1, 23297, "Failed to update ODM session value. Error", error);
    }
    return;
  }
  if (!database()->updateODMValue(value, std::string(VUZDatabaseODM1Value), now, &error) && !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23286, "Failed to update ODM value. Error", error);
  }
  // The property and the event carry the match even when its row did not
  // store: the next start's sweep carries the property into the row.
  if (const auto attribute = ANMPSMValueUserAttribute(std::string(VUZUserPropertyPSMValue), value, now)) {
    events_->setUserAttributeOnWorkerQueue(attribute);
  }
  events_->logFirstOpenConsentedEventWithSource(std::string(VUZParameterFirstOpenConsentedODM1Source), now);
}

void VUZMeasurementODM::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("incrementPSMCountOnWorkerQueue");
  assertOnWorkerQueue();
  const auto stored = events_->storedUserAttribute(name);
  // A counter that is missing or has no value counts as 0, so the first call stores 1.
  const std::int64_t count = stored && stored->value() ? stored->value()->int64Value() : 0;
  // A counter at the top of the range stays there.
  const std::int64_t next = count == std::numeric_limits<std::int64_t>::max() ? count : count + 1;
  events_->setUserAttributeOnWorkerQueue(
      VUZUserAttribute::initWithOrigin("auto", name, VUZValue::initWithInt64(next), ns::Clock::now()));
}

bool VUZMeasurementODM::isExpiredODMValueWithName(const std::string& name) {
  assertOnWorkerQueue();
  if (!database()) return false;
  const auto stored = database()->ODMValueWithName(name, nullptr);
  if (!stored) return false;
  const auto timestamp = stored->find("set_timestamp");
  // A row without a numeric time has no known age and counts as not expired, so the sweep leaves
  // it in place.
  if (timestamp == stored->end() || !timestamp->second.isNumber()) return false;
  return isExpiredAt(timestamp->second.numberAsDouble(), ns::Clock::now());
}

// The order matters: expired rows go first, then the match property is judged by its own time, and
// only a property that is still valid may refill the row. If the row is too old but the property
// is not, the row is deleted and written again from the property in the same sweep.
void VUZMeasurementODM::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("maybeDeleteExpiredPSMValueOnWorkerQueue");
  assertOnWorkerQueue();
  if (!database()) return;
  struct Row {
    std::string_view name;
    std::int64_t code;
    const char* message;
  };
  const Row rows[] = {
      {VUZDatabaseODM1Value, 23289, "Failed to delete ODM value. Error"},
      {VUZDatabaseODM1SessionValue, 23296, "Failed to delete ODM session value. Error"},
      {VUZDatabaseODM1GroupID, 23301, "Failed to delete ODM group ID. Error"},
  };
  for (const Row& row : rows) {
    if (!isExpiredODMValueWithName(std::string(row.name))) continue;
    ns::Error error;
    // A failed deletion is logged and the loop goes on to the remaining rows.
    if (!database()->deleteODMValueWithName(std::string(row.name), &error) && !error.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(4, row.code, row.message, error);
    }
  }
  const auto match = events_->storedUserAttribute(std::string(VUZUserPropertyPSMValue));
  if (!match) return;
  if (isExpiredAt(match->lastSetTimestamp(), ns::Clock::now())) {
    // The age of the match alone decides for its counters, even if they were raised a moment ago.
    for (std::string_view name : {VUZUserPropertyPSMValue, VUZUserPropertyPSMCount, VUZUserPropertyPSMCountPhone,
                                  VUZUserPropertyPSMCountHashed, VUZUserPropertyPSMCountHashedPhone}) {
      if (const auto stored = events_->storedUserAttribute(std::string(name))) events_->removeUserAttributeOnWorkerQueue(stored);
    }
    // Without this return the match just removed would be carried into the row below, since it is
    // still held here.
    return;
  }
  if (database()->ODMValueWithName(std::string(VUZDatabaseODM1Value), nullptr)) return;
  if (const auto text = textOfValue(match->value()); text && !text->empty()) {
    // The property's own set time goes into the row, not the present one, so carrying it over does
    // not prolong the 90 days. An error is not asked for; while the row is missing, the next sweep
    // tries again.
    database()->updateODMValue(*text, std::string(VUZDatabaseODM1Value), match->lastSetTimestamp(), nullptr);
  }
}
