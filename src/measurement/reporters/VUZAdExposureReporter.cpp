/*
 * Measures how long ad units are exposed and logs the time in pieces: "_xu" for one unit and "_xa"
 * for the stretch in which at least one unit is open. Begin and end calls nest per unit, and the
 * counts and start times behind them are worked on in blocks on one serial queue. A screen change,
 * the engagement timer or the app resigning cuts the running pieces and starts new ones at the
 * same moment, while activation restarts them without logging. Pieces are gathered in a list on
 * the queue and handed to the engine after the block has returned.
 */
#include "measurement/reporters/VUZAdExposureReporter.h"

#include <utility>

#include "measurement/consent/VUZEngineCalls.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/reporters/VUZReporterSupport.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/reporters/VUZSessionReporter.h"

namespace {

constexpr std::string_view kOriginAdExposure = "am";
// Pieces up to this many milliseconds are too short to log.
constexpr std::int64_t kShortestLoggedMillis = 999;

// Exactly -1.0 marks a time that could not be read; a unit without a stored start is given the
// same value.
bool isUnreadable(double time) { return time == -1.0; }

}  // namespace

std::shared_ptr<VUZAdExposureReporter> VUZAdExposureReporter::sharedInstance() {
  return VUZSharedObservingInstance<VUZAdExposureReporter>("VUZAdExposureReporter", &VUZAdExposureReporter::init);
}

// Registers here and not in the constructor, because the observer needs a weak pointer and that
// exists only once a shared pointer owns the object. Holding it weakly lets the reporter be
// destroyed while still registered; its address is the owner key by which the destructor removes
// the observer.
std::shared_ptr<VUZAdExposureReporter> VUZAdExposureReporter::init() {
  auto reporter = std::make_shared<VUZAdExposureReporter>(Token{});
  ns::NotificationCenter::defaultCenter()->addObserver(
      kVUZSessionReporterEngagementTimerDidFire, ns::Value(),
      [weakSelf = std::weak_ptr<VUZAdExposureReporter>(reporter)](const ns::Notification& notification) {
        if (const auto self = weakSelf.lock()) self->handleEngagementTimer(notification);
      },
      reporter.get());
  return reporter;
}

VUZAdExposureReporter::VUZAdExposureReporter(Token)
    : queue_(dispatch::Queue::serial(VUZAdExposureReporterQueueLabel)), adExposureStartTime_(currentTime()) {}

VUZAdExposureReporter::~VUZAdExposureReporter() {
  ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this);
}

double VUZAdExposureReporter::currentTime() const { return VUZCurrentUptime(); }

// ---------------------------------------------------------------------------
// Begin and end

void VUZAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    VUZMeasurementMonitor().logWithLevel(5, 1000,
                                         "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // Taken on the caller's side, so time the block spends waiting in the queue still counts as
  // exposure.
  const double beginTime = currentTime();
  // The weak pointer keeps a waiting block from extending the reporter's life; if the reporter is
  // gone, the begin is dropped.
  queue_->async([weakSelf = weak_from_this(), adUnitID, beginTime] {
    const auto self = weakSelf.lock();
    if (!self) return;
    TV_DISPATCH_CHECK_SEQUENCE(self->sequence_);
    const bool isOpen = self->adUnitCounts_.contains(adUnitID);
    // The limit is on distinct units: a nested begin of an open one only
    // deepens it, so its matching end still closes the right piece.
    if (!isOpen && self->adUnitCounts_.size() >= VUZAdExposureMaxAdUnits) {
      VUZMeasurementMonitor().logWithLevel(5, 1002, "Reached limit on ad units. Ignoring ad unit with ID",
                                           adUnitID);
      return;
    }
    // Must run before the count is raised, since an empty map is what tells that this begin opens
    // the overall stretch.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = beginTime;
    // A nested begin leaves the start alone, so the piece runs from the outermost begin or the
    // latest cut.
    if (!isOpen) self->adUnitStartTimes_[adUnitID] = beginTime;
    self->adUnitCounts_[adUnitID] += 1;
  });
}

// Closes one level of a unit. With A open from second 10 to 15 and B from 12 to 16, ending A
// yields "_xu" of 5000 ms; ending B yields "_xu" of 4000 ms and then "_xa" of 6000 ms, if no cut
// came between. A begin made earlier on the same thread is already ahead in the serial queue, so
// it is counted first.
void VUZAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    VUZMeasurementMonitor().logWithLevel(5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double endTime = currentTime();
  const ns::Dictionary screenParameters = VUZScreenViewReporter::sharedInstance()->screenParameters();
  Exposures exposures;
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    const auto count = adUnitCounts_.find(adUnitID);
    if (count == adUnitCounts_.end()) {
      VUZMeasurementMonitor().logWithLevel(5, 1004, "Unknown ad unit. Ignoring ad unit with ID", adUnitID);
      return;
    }
    // After two begins, the first end lowers the count from 2 to 1 and logs nothing; the second
    // end logs the piece.
    if (count->second >= 2) {
      count->second -= 1;
      return;
    }
    // Comes before the erasures because it looks up the unit's start time; erased first, the piece
    // would count as unmeasured.
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, endTime, screenParameters, exposures);
    adUnitCounts_.erase(count);
    adUnitStartTimes_.erase(adUnitID);
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters, exposures);
      adExposureStartTime_ = endTime;
    }
  });
  log(exposures);
}

// ---------------------------------------------------------------------------
// Pieces

void VUZAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With no unit open there is nothing to move; the next begin sets both starts itself.
  if (adUnitCounts_.empty()) return;
  for (auto& [unit, start] : adUnitStartTimes_) start = time;
  adExposureStartTime_ = time;
}

void VUZAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                                      const ns::Dictionary& screenParameters,
                                                                      Exposures& out) {
  for (const auto& [unit, count] : adUnitCounts_) {
    logAdUnitExposureEventOnSerialQueueWithID(unit, endTime, screenParameters, out);
  }
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters, out);
  // The starts move even if the attempts above were refused, so a piece of 600 ms cut here is
  // dropped and not added to the next one.
  updateStartTimesOnSerialQueue(endTime);
}

void VUZAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                                       const ns::Dictionary& screenParameters,
                                                                       Exposures& out) {
  static const ExposureKind kind{"_xa",
                                 {5, 1005, "Ad exposure not logged. Reporting is disabled."},
                                 {8, 1010, "Ad exposure not logged. App is not active."},
                                 {8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec"}};
  attemptOnSerialQueue(kind, std::nullopt, adExposureStartTime_, endTime, screenParameters, out);
}

void VUZAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                                      const ns::Dictionary& screenParameters,
                                                                      Exposures& out) {
  static const ExposureKind kind{"_xu",
                                 {5, 1007, "Ad unit exposure not logged. Reporting is disabled."},
                                 {8, 1011, "Ad unit exposure not logged. App is not active."},
                                 {8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec"}};
  const auto start = adUnitStartTimes_.find(adUnitID);
  attemptOnSerialQueue(kind, adUnitID, start == adUnitStartTimes_.end() ? -1.0 : start->second, endTime,
                       screenParameters, out);
}

// Adds at most one piece to the list; the first check that fails reports its reason and ends the
// attempt. Without an ad unit ID the piece is the overall one and carries no "_ai".
void VUZAdExposureReporter::attemptOnSerialQueue(const ExposureKind& kind, const std::optional<std::string>& adUnitID,
                                                 double startTime, double endTime,
                                                 const ns::Dictionary& screenParameters, Exposures& out) {
  auto& monitor = VUZMeasurementMonitor();
  const auto say = [&](const ExposureKind::Report& report) {
    monitor.logWithLevel(report.level, report.code, report.message);
  };
  if (!isReportingEnabled()) return say(kind.disabled);
  if (adUnitID && adUnitID->empty()) {
    monitor.logWithLevel(5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!VUZIsAppActive()) return say(kind.inactive);
  if (isUnreadable(endTime) || isUnreadable(startTime)) {
    static constexpr const char* kUnmeasured = "Ad exposure not logged. Exposure time could not be measured";
    if (adUnitID) {
      monitor.logWithLevel(4, 1001, kUnmeasured, *adUnitID);
    } else {
      monitor.logWithLevel(4, 1001, kUnmeasured);
    }
    return;
  }
  const std::int64_t millis = VUZElapsedMilliseconds(endTime - startTime);
  // 999 is dropped and 1000 is logged; a zero or negative result, as from an end before its start,
  // is dropped too.
  if (millis <= kShortestLoggedMillis) return say(kind.tooShort);
  // The screen's parameters go in first, so "_ai" and "_xt" win if a key is already there.
  ns::Dictionary parameters = screenParameters;
  if (adUnitID) parameters.insert_or_assign("_ai", *adUnitID);
  parameters.insert_or_assign("_xt", millis);
  out.push_back({kind.name, std::move(parameters)});
}

void VUZAdExposureReporter::log(const Exposures& exposures) {
  for (const auto& exposure : exposures) VUZEngineCalls::logInternalEventWithOrigin(std::string(kOriginAdExposure), exposure.name, exposure.parameters);
}

// ---------------------------------------------------------------------------
// Cuts

void VUZAdExposureReporter::logExposureEventsWithScreenParameters(const ns::Dictionary& screenParameters) {
  const double endTime = currentTime();
  Exposures exposures;
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    logExposureEventsOnSerialQueueWithEndTime(endTime, screenParameters, exposures);
  });
  log(exposures);
}

// The time up to now was spent on the screen being left, so its parameters go with the pieces.
// Without a previous screen no cut is made and the pieces run on.
void VUZAdExposureReporter::handleScreenDidChangeFromScreen(const VUZScreen* from, const VUZScreen* /*to*/) {
  if (from) logExposureEventsWithScreenParameters(VUZScreenParameters(*from));
}

void VUZAdExposureReporter::handleEngagementTimer(const ns::Notification& /*notification*/) {
  logExposureEventsWithScreenParameters(VUZScreenViewReporter::sharedInstance()->screenParameters());
}

// Moves the starts of open units to now, so the time the app was inactive is not counted in the
// next piece.
void VUZAdExposureReporter::handleAppDidBecomeActive() {
  const double time = currentTime();
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    updateStartTimesOnSerialQueue(time);
  });
}

// Has to run while the app still counts as active, or the attempts are refused as inactive and the
// time up to now is lost.
void VUZAdExposureReporter::handleAppWillResignActiveWithScreen(const VUZScreen* screen) {
  ns::Dictionary screenParameters;
  if (screen) screenParameters = VUZScreenParameters(*screen);
  // Covers both a missing screen and one that gives no parameters.
  if (screenParameters.empty()) screenParameters = VUZScreenViewReporter::sharedInstance()->screenParameters();
  logExposureEventsWithScreenParameters(screenParameters);
}
