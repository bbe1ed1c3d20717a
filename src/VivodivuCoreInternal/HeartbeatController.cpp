#include "VivodivuCoreInternal/HeartbeatController.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr double kSecondsPerDay = 86400;

// Empties the buffer and keeps the last-added dates, so that a day that already
// has a heartbeat gets none again after a flush.
std::optional<HeartbeatsBundle> resetTransform(std::optional<HeartbeatsBundle> old) {
  if (!old) return std::nullopt;
  return HeartbeatsBundle(HeartbeatController::kHeartbeatsStoreSize, old->lastAddedHeartbeatDates());
}

HeartbeatsPayload payloadFrom(const std::optional<HeartbeatsBundle>& old) {
  return old ? old->makeHeartbeatsPayload() : HeartbeatsPayload::emptyPayload();
}

}  // namespace

ns::Date HeartbeatController::standardizedDate(ns::Date date) {
  // 1970-01-01 is itself a UTC midnight and a UTC day has no leap seconds here.
  return ns::Date{std::floor(date.timeIntervalSince1970 / kSecondsPerDay) * kSecondsPerDay};
}

HeartbeatController::HeartbeatController(const std::string& id) : HeartbeatController(id, [] { return ns::Date::now(); }) {}

HeartbeatController::HeartbeatController(const std::string& id, DateProvider dateProvider)
    : HeartbeatController(HeartbeatStorage::getInstance(id), std::move(dateProvider)) {}

HeartbeatController::HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage,
                                         DateProvider dateProvider)
    : storage_(std::move(storage)), dateProvider_(std::move(dateProvider)) {}

void HeartbeatController::log(const std::string& agent) {
  const ns::Date date = currentDate();
  storage_->readAndWriteAsync([date, agent](std::optional<HeartbeatsBundle> stored) {
    HeartbeatsBundle bundle = stored ? std::move(*stored) : HeartbeatsBundle(kHeartbeatsStoreSize);
    std::vector<TimePeriod> periods;
    for (auto period : kTimePeriodAllCases) {
      const auto& cache = bundle.lastAddedHeartbeatDates();
      auto found = cache.find(period);
      // A period missing from a stored cache was never recorded.
      const ns::Date lastAdded = found == cache.end() ? ns::Date::distantPast() : found->second;
      const double elapsed = date.timeIntervalSinceDate(lastAdded);
      const bool periodPassed = elapsed >= timeInterval(period);
      const bool fromTheFuture = -elapsed > timeInterval(period);
      if (periodPassed || fromTheFuture) periods.push_back(period);
    }
    if (periods.empty()) return std::optional<HeartbeatsBundle>(std::move(bundle));
    // A clock set back and then forward again comes back to days already
    // recorded: such a day counts as added, and gets no second heartbeat.
    if (bundle.holdsHeartbeatOn(date)) {
      bundle.markAdded(periods, date);
    } else {
      bundle.append(Heartbeat{agent, date, 0, std::move(periods)});
    }
    return std::optional<HeartbeatsBundle>(std::move(bundle));
  });
}

HeartbeatsPayload HeartbeatController::flush() {
  try {
    return payloadFrom(storage_->getAndSet(resetTransform));
  } catch (const StorageError&) {
    return HeartbeatsPayload::emptyPayload();
  }
}

void HeartbeatController::flushAsync(std::function<void(HeartbeatsPayload)> completion) {
  storage_->getAndSetAsync(resetTransform, [completion = std::move(completion)](HeartbeatStorageResult result) {
    completion(result.isSuccess() ? payloadFrom(result.bundle) : HeartbeatsPayload::emptyPayload());
  });
}

HeartbeatsPayload HeartbeatController::flushHeartbeatFromToday() {
  const ns::Date today = currentDate();
  std::optional<Heartbeat> removed;
  storage_->readAndWriteSync([&](std::optional<HeartbeatsBundle> stored) -> std::optional<HeartbeatsBundle> {
    if (!stored) return std::nullopt;
    removed = stored->removeHeartbeat(today);
    return stored;
  });
  if (!removed) return HeartbeatsPayload::emptyPayload();
  return HeartbeatsPayload{{{removed->agent, {removed->date}}}, 2};
}

void HeartbeatController::putBack(const HeartbeatsPayload& payload) {
  // A payload carries agents and days only; every heartbeat log() records
  // counts for the one period and has version 0.
  std::vector<Heartbeat> heartbeats;
  for (const auto& entry : payload.userAgentPayloads) {
    for (const ns::Date& date : entry.dates) heartbeats.push_back(Heartbeat{entry.agent, date, 0, {TimePeriod::daily}});
  }
  if (heartbeats.empty()) return;
  storage_->readAndWriteSync([&](std::optional<HeartbeatsBundle> stored) -> std::optional<HeartbeatsBundle> {
    if (!stored) {
      HeartbeatsBundle::Cache cache = HeartbeatsBundle::defaultCache();
      for (const auto& heartbeat : heartbeats) {
        for (auto& [period, lastAdded] : cache) {
          if (std::isfinite(heartbeat.date.timeIntervalSince1970) && lastAdded < heartbeat.date) {
            lastAdded = heartbeat.date;
          }
        }
      }
      stored.emplace(kHeartbeatsStoreSize, std::move(cache));
    }
    stored->putBack(heartbeats);
    return stored;
  });
}
