/*
 * Runs the experiments database and the fetch timetable on one serial worker queue. Starting opens
 * the database, cleans and activates what is stored, hands it to the delegate and sets an alarm.
 * The alarm posts a request; the reply is cut down to one snapshot per SDK name, stored as pending
 * and passed to the delegate, and the next alarm is set. Success, failure and backoff times in
 * user defaults carry the outcome of one round into the planning of the next. startTaskManager has
 * to come first, since database work queued before it finds no open database.
 */
#include "measurement/storage/ANMETaskManager.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <unordered_map>

#include "RarureUtilities/DUVGzip.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/KeyedHash.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NanoCodec.h"
#include "measurement/storage/ANMEExperimentRequestBuilder.h"
#include "measurement/storage/ANMEMonitor.h"

namespace {

// Times are doubles, so zero is tested with a tolerance on either side. Zero stands for "no time",
// as in the planner's result when it gives up.
bool isZero(double value) { return std::fabs(value) < ANMETimeEpsilon; }

// The service's URL: the origin variable's scheme, host and port when it
// names an absolute URL with a host, else the built-in origin.
std::optional<ns::URL> endpointFromEnvironment() {
  std::string origin(ANMEExperimentServiceOrigin);
  // A variable that is set but empty counts as unset. Of a usable value just the scheme, host and
  // port are taken over; a path or query in it is dropped, and the built-in path is appended
  // below.
  if (const char* value = std::getenv(ANMEExperimentServiceOriginVariable); value && *value) {
    const auto url = ns::URL::URLWithString(value);
    if (url && !url->scheme().empty() && !url->host().empty()) {
      // A literal IPv6 host needs its brackets back, or its own colons could not be told from the
      // one before the port.
      const bool literalIPv6 = url->host().find(':') != std::string::npos && !url->host().starts_with('[');
      origin = url->scheme() + "://" + (literalIPv6 ? "[" + url->host() + "]" : url->host());
      if (url->port()) origin += ":" + std::to_string(*url->port());
    }
  }
  return ns::URL::URLWithString(origin + std::string(ANMEExperimentServicePath));
}

// Codes 1 to 3 become -2 to -4; another code, say 7, becomes the general -1. The caller has
// already dropped code 0, which would otherwise turn into that general error.
ns::Error fetchError(std::int32_t errorCode) {
  switch (errorCode) {
    case 1: return ns::Error(ANMEErrorDomain, -2);
    case 2: return ns::Error(ANMEErrorDomain, -3);
    case 3: return ns::Error(ANMEErrorDomain, -4);
    default: return ns::Error(ANMEErrorDomain, -1);
  }
}

}  // namespace

// Plans the next fetch from the stored times. The first schedule ignores failures, and without a
// failure the next fetch is one interval after the last success. After a failure it climbs a
// ladder of retries with doubling gaps and returns the first step later than that failure, or 0
// when none is left.
double ANMEFetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure, double now,
                                                bool isFirstSchedule, double initializationTimestamp) {
  // Mirrors a success time that lies in the future, as after the clock was set back: with now
  // 1000, a stored 1300 becomes 700, while a stored 900 stays 900. Without it the next fetch could
  // be put off far beyond one interval. A stored 0 stays exactly 0, which the comparison further
  // down relies on.
  const double success = now - std::fabs(lastSuccess - now);
  const double next = success + ANMEFetchIntervalInSeconds;
  // Even a fetch long overdue waits out the initial delay, while one due later than that keeps its
  // time.
  if (isFirstSchedule) return std::max(next, now + ANMEInitialDelayTimeIntervalInSeconds);
  if (lastFailure <= 0) return next;
  // With no success on record, next would lie one interval after 1970 and the whole ladder would
  // be in the past, so the count starts at the manager's creation.
  double base = success == 0 ? initializationTimestamp : next;
  for (std::int32_t step = 0; step < ANMERetryCount; ++step) {
    // The gaps add up: for a retry interval R the steps lie at base + R, base + 3R, base + 7R and
    // so on. A last failure at base + 2R therefore gives a retry at base + 3R.
    base += std::ldexp(ANMEFetchRetryIntervalInSeconds, step);
    // Strictly later: a step at the very time of the failure counts as used.
    if (base > lastFailure) return base;
  }
  // Tells scheduleFetchingExperimentsOnWorkerQueue to give up rather than set an alarm.
  return 0;
}

// Moves a fetch out of a running backoff. For a backoff interval B that began B/4 ago, a fetch due
// now moves to 3B/4 from now, while one planned later than that keeps its time. The distance is
// taken in both directions, so a backoff time a full interval or more in the future is ignored as
// well.
double ANMEFetchTimeAfterBackoff(double fetchTime, double lastBackoff, double now) {
  if (isZero(lastBackoff) || std::fabs(now - lastBackoff) >= ANMEFetchBackoffIntervalInSeconds) return fetchTime;
  return std::max(lastBackoff + ANMEFetchBackoffIntervalInSeconds, fetchTime);
}

ANMETaskManagerDelegate::~ANMETaskManagerDelegate() = default;

// A delegate that does not override this lets the fetch go ahead.
bool ANMETaskManagerDelegate::taskManagerShouldFetchExperiments(ANMETaskManager&) { return true; }

// ---- Making and starting --------------------------------------------------------

std::shared_ptr<ANMETaskManager> ANMETaskManager::init() {
  // The alarm and the manager share this queue, so fireAlarm and what it calls run where sequence_
  // expects them.
  auto queue = dispatch::Queue::serial(ANMEWorkerQueueLabel, dispatch::QoS::Utility);
  auto alarm = VUZAlarm::initWithDispatchQueue(queue, std::string(ANMEManagerAlarmName));
  return initWithQueue(queue, alarm, DUVNetwork::initWithReachabilityHost(std::string(ANMEExperimentServiceReachabilityHostName)),
                       std::make_shared<VUZUserDefaults>(ANMEExperimentSuiteName),
                       VUZFilePathForDatabaseName(ANMEDatabaseFileName), ns::Clock::now());
}

std::shared_ptr<ANMETaskManager> ANMETaskManager::initWithQueue(dispatch::QueuePtr queue,
                                                                std::shared_ptr<VUZAlarm> alarm,
                                                                std::shared_ptr<DUVNetwork> network,
                                                                std::shared_ptr<VUZUserDefaults> persistedStorage,
                                                                const std::string& databasePath,
                                                                double initTimestamp) {
  // Ownership by shared_ptr is what makes weak_from_this work. Without it the queued blocks would
  // hold an empty pointer and do nothing.
  return std::make_shared<ANMETaskManager>(Token{}, std::move(queue), std::move(alarm), std::move(network),
                                           std::move(persistedStorage), databasePath, initTimestamp);
}

// The origin variable is read once, here, so changing it later has no effect on this manager. The
// database is not opened yet; that waits for the worker queue.
ANMETaskManager::ANMETaskManager(Token, dispatch::QueuePtr queue, std::shared_ptr<VUZAlarm> alarm,
                                 std::shared_ptr<DUVNetwork> network,
                                 std::shared_ptr<VUZUserDefaults> persistedStorage, std::string databasePath,
                                 double initTimestamp)
    : queue_(std::move(queue)),
      alarm_(std::move(alarm)),
      network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)),
      databasePath_(std::move(databasePath)),
      initializationTimestamp_(initTimestamp),
      endpointURL_(endpointFromEnvironment()) {}

// Null once the delegate is gone, since it is held weakly. The shared pointer returned keeps it
// alive for the caller's use, and the lock is already released by then, so a delegate may call
// setDelegate from its own callback.
std::shared_ptr<ANMETaskManagerDelegate> ANMETaskManager::delegate() const {
  dispatch::MutexLock lock(delegateMutex_);
  return delegate_.lock();
}

void ANMETaskManager::setDelegate(const std::weak_ptr<ANMETaskManagerDelegate>& delegate) {
  dispatch::MutexLock lock(delegateMutex_);
  delegate_ = delegate;
}

// There is no caller left to receive an exception from the block, so it ends in a report.
void ANMETaskManager::dispatchAsyncOnWorkerQueue(dispatch::Work block) {
  queue_->async([block = std::move(block)] {
    dispatch::runReporting(block, [] {
      ANMESharedMonitor().logWithLevel(1, 820026, "Exception on async worker queue",
                                       VUZExceptionObject::fromCurrentException());
    });
  });
}

// Must not be called from the worker queue itself, as a serial queue would wait for its own end.
// activatePendingSnapshotAndWait tests for that before it comes here.
void ANMETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) {
  std::exception_ptr thrown;
  queue_->sync([&] {
    dispatch::runReporting(block, [&] {
      ANMESharedMonitor().logWithLevel(1, 820027, "Exception on sync worker queue",
                                       VUZExceptionObject::fromCurrentException());
      // Kept so that the exception can cross to the calling thread; it is reported on the queue
      // and thrown again once sync has returned.
      thrown = std::current_exception();
    });
  });
  if (thrown) std::rethrow_exception(thrown);
}

void ANMETaskManager::startTaskManager() {
  // A weak pointer, so a waiting block does not prolong the manager's life. If the manager is gone
  // when its turn comes, the block does nothing. The other queued operations follow the same
  // pattern.
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

void ANMETaskManager::startTaskManagerOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // Without its database the experiments client does nothing more in this process.
  database_ = ANMEDatabase::initWithPath(databasePath_);
  if (!database_) return;
  // Comes before the scheduling, so the delegate has the stored snapshots before this start sets a
  // fetch. A failed cleanup in there does not prevent the fetch from being scheduled.
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

void ANMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("fetchAllSnapshotsOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  auto& monitor = ANMESharedMonitor();
  if (!database_) return;
  ANMEDatabase& database = *database_;
  // Both steps share one transaction. A failed deletion returns before activation is tried, and
  // the false makes the transaction as a whole count as failed.
  const bool cleaned = database.performTransaction([&] {
    ns::Error error;
    if (!database.deleteStaleActivatedSnapshots(&error)) {
      monitor.logWithLevel(1, 820006, "Cannot delete stale activated snapshots. Error", error);
      return false;
    }
    if (!database.activatePendingSnapshotsAutomatically(&error)) {
      monitor.logWithLevel(1, 820007, "Cannot activate pending snapshots automatically. Error", error);
      return false;
    }
    return true;
  });
  // After a failed cleanup nothing is read and the delegate is not told of a start.
  if (!cleaned) {
    monitor.logWithLevel(2, 820008, "Failed to start the task manager");
    return;
  }
  // Activation writes launched and activated rows of SDKs no reply may name
  // again, and a file written before the bound existed may hold any number:
  // pruned before they are read. A failure only leaves more rows to read.
  if (ns::Error error; !database_->pruneAllSnapshotTables(&error)) {
    monitor.logWithLevel(2, 820028, "Cannot remove the snapshots beyond the bound. Error", error);
  }
  monitor.logWithLevel(8, 820009, "Successfully start the task manager");
  // With nobody to receive them the snapshots need not be read; the cleanup above is done either
  // way.
  const auto target = delegate();
  if (!target) return;
  // The three reads are independent. One that fails is reported and handed over without a value,
  // and the delegate is still called with the other two.
  ns::Error activatedError, pendingError, launchedError;
  const auto activated = database_->fetchAllActivatedSnapshots(&activatedError);
  if (!activated) monitor.logWithLevel(2, 820010, "Error in fetching all activated snapshots. Error", activatedError);
  const auto pending = database_->fetchAllPendingSnapshots(&pendingError);
  if (!pending) monitor.logWithLevel(2, 820011, "Error in fetching all pending snapshots. Error", pendingError);
  const auto launched = database_->fetchAllLaunchedSnapshots(&launchedError);
  if (!launched) monitor.logWithLevel(2, 820012, "Error in fetching all launched snapshots. Error", launchedError);
  target->taskManagerDidStartWithActivatedSnapshots(*this, activated, pending, launched);
}

// ---- Database work for the manager ----------------------------------------------

void ANMETaskManager::activatePendingSnapshot(const std::shared_ptr<ANMESnapshot>& snapshot, double timestamp) {
  // Refused on the caller's thread, before anything is queued.
  if (!snapshot) {
    ANMESharedMonitor().logWithLevel(0, 820013, "Cannot activate an empty snapshot");
    return;
  }
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshot, timestamp] {
    // Nobody waits for this result, hence no error pointer; a failure shows up in report 820014.
    if (auto self = weak.lock()) self->activatePendingSnapshotAndWait(snapshot, timestamp, nullptr);
  });
}

// Blocks until the snapshot is activated in the database or the attempt has failed. On failure it
// returns false and fills error, if one was given. It may be called on the worker queue or off it.
bool ANMETaskManager::activatePendingSnapshotAndWait(const std::shared_ptr<ANMESnapshot>& snapshot, double timestamp,
                                                     ns::Error* error) {
  if (!snapshot) {
    ANMESharedMonitor().logWithLevel(0, 820013, "Cannot activate an empty snapshot");
    VUZSetError(error, 1, "Received nil pending snapshot");
    return false;
  }
  bool stored = false;
  ns::Error failure;
  // Captures locals by reference, which is sound because both ways of running it below finish
  // before this method returns.
  const auto work = [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    if (!database_) {
      failure = vuz_errorWithCode(2, "The experiments database is not open");
    } else {
      ANMEDatabase& database = *database_;
      stored = database.performTransaction([&] { return database.activateSnapshot(snapshot, timestamp, &failure); });
      // The transaction can fail without activateSnapshot having given a reason. The empty domain
      // shows that, and the caller then still gets an error.
      if (!stored && failure.domain.empty()) failure = vuz_errorWithCode(3, "Transaction failed");
    }
    if (!stored) {
      ANMESharedMonitor().logWithLevel(1, 820014, "Cannot activate snapshot for SDK Name. Error", snapshot->SDKName(),
                                       failure);
    }
  };
  // Also the asynchronous form's block, which already holds the queue.
  if (dispatch::isOnQueue(queue_)) {
    // Run directly, because waiting on the serial queue from within it would never end.
    work();
  } else {
    dispatchSyncOnWorkerQueue(work);
  }
  if (!stored && error) *error = failure;
  return stored;
}

// Returns before the work is done; a database failure reaches the maintainer through report
// 820019, not the caller.
void ANMETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    ANMESharedMonitor().logWithLevel(1, 820018, "Cannot reset to defaults for empty SDK name");
    return;
  }
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, SDKName] {
    auto self = weak.lock();
    if (!self) return;
    TV_DISPATCH_CHECK_SEQUENCE(self->sequence_);
    if (!self->database_) return;
    ns::Error error;
    if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error)) {
      ANMESharedMonitor().logWithLevel(1, 820019, "Cannot reset to defaults in the database. SDK Name, error", SDKName,
                                       error);
    }
  });
}

void ANMETaskManager::upsertPendingSnapshots(const ANMESnapshotList& snapshots) {
  if (snapshots.empty()) {
    ANMESharedMonitor().logWithLevel(2, 820020, "Cannot upsert empty pending snapshot list");
    return;
  }
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  // The list is captured by copy, so the caller may change or drop its own once this returns.
  dispatchAsyncOnWorkerQueue([weak, snapshots] {
    auto self = weak.lock();
    if (!self) return;
    TV_DISPATCH_CHECK_SEQUENCE(self->sequence_);
    ns::Error error;
    if (!self->database_) error = vuz_errorWithCode(2, "The experiments database is not open");
    // Without a database the call is skipped, and the error set just above goes into the same
    // report.
    if (!self->database_ || !self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
      ANMESharedMonitor().logWithLevel(1, 820021, "Cannot upsert pending snapshots into the database. Error", error);
      return;
    }
    // Reached only when the rows are stored, so the delegate may count on them being in the
    // database. It is called on the worker queue.
    if (auto target = self->delegate()) target->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
  });
}

// Empties the database and plans anew. Once the initial schedule has been made, a last success
// read as 0 puts the next fetch one interval after 1970, long overdue, so the alarm is set for a
// millisecond from now.
void ANMETaskManager::reset() {
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    TV_DISPATCH_CHECK_SEQUENCE(self->sequence_);
    if (self->database_) self->database_->reset();
    self->forgetFetchTimes();
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

// Unlike reset, this sets no new fetch after forgetting the times.
void ANMETaskManager::clearAndDelete() {
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    TV_DISPATCH_CHECK_SEQUENCE(self->sequence_);
    if (self->database_) self->database_->closeAndDelete();
    self->forgetFetchTimes();
  });
}

// The three times go together because planning combines them: a failure or backoff time left
// behind would still shape the next fetch.
void ANMETaskManager::forgetFetchTimes() {
  persistedStorage_->removeObjectForKey(ANMEFetchBackoffTimestampKey);
  persistedStorage_->removeObjectForKey(ANMEFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(ANMEFetchSuccessTimestampKey);
}

// ---- Scheduling -------------------------------------------------------------------

double ANMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  // The mark is set by the first call whether or not an alarm follows, so the initial delay
  // applies to one schedule per manager.
  const bool first = !hasMadeInitialFetch_;
  hasMadeInitialFetch_ = true;
  return ANMEFetchTimeFromLastSuccessfulTimestamp(lastSuccess, lastFailure, ns::Clock::now(), first,
                                                  initializationTimestamp_);
}

// Plans from the success and failure times, stops if the retries are used up, keeps an alarm that
// is early enough, and only then applies the backoff. Whoever records an outcome must do so before
// calling this, since the times are read here.
void ANMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  auto& monitor = ANMESharedMonitor();
  double fetchTime = fetchTimeFromLastSuccessfulTimestamp(persistedStorage_->doubleForKey(ANMEFetchSuccessTimestampKey),
                                                          persistedStorage_->doubleForKey(ANMEFetchFailureTimestampKey));
  // Dropping the success time makes later plans count their retries from the manager's creation,
  // so a manager made after the last failure gets a full ladder again.
  if (isZero(fetchTime)) {
    persistedStorage_->removeObjectForKey(ANMEFetchSuccessTimestampKey);
    monitor.logWithLevel(2, 820024, "Network attempted too many times. Will not schedule new network.");
    return;
  }
  const double now = ns::Clock::now();
  const auto pending = alarm_->scheduledTimestamp();
  // An alarm at or before the planned time is kept: with a plan of 600, one at 500 stays, while
  // one at 900 leads to a new alarm. A timestamp of 0 counts as no alarm.
  if (pending && pending->timeIntervalSince1970 != 0 && pending->timeIntervalSince1970 <= fetchTime) {
    monitor.logWithLevel(8, 820017, "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
                         pending->timeIntervalSince1970 - now);
    return;
  }
  fetchTime = ANMEFetchTimeAfterBackoff(fetchTime, persistedStorage_->doubleForKey(ANMEFetchBackoffTimestampKey), now);
  double delay = fetchTime - now;
  // A time due or already past becomes a millisecond, so the fetch still goes through the alarm
  // instead of running inside this call.
  if (isZero(delay) || delay < 0) delay = 0.001;
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->fireAlarm();
  });
}

// Without a delegate nobody can object, and the fetch goes ahead.
void ANMETaskManager::fireAlarm() {
  const auto target = delegate();
  if (target && !target->taskManagerShouldFetchExperiments(*this)) {
    postponeFetchExperiments();
  } else {
    fetchExperiments();
  }
}

// Stores the present as the success time although nothing was fetched, which puts the next attempt
// a full interval away. The failure time has to go as well, or the retry ladder would be applied
// to that plan.
void ANMETaskManager::postponeFetchExperiments() {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  persistedStorage_->setDouble(ns::Clock::now(), ANMEFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(ANMEFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(ANMEFetchBackoffTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---- Fetching ------------------------------------------------------------------------

void ANMETaskManager::fetchExperiments() {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  const auto request = ANMEExperimentRequestBuilder::sharedInstance()->request();
  // Empty both when no request could be built and when it could not be encoded.
  const auto body = request ? request->protoBuffer() : std::nullopt;
  ANMESharedMonitor().logWithLevel(8, 820001, "Fetching new experiments. Request", ns::Value(request));
  if (!network_ || !body) {
    // Goes through the common handler with no response: the status becomes 0, a failure is stored
    // and a retry is planned, as after a failed transfer.
    handleFetchingExperimentsResponse(nullptr, std::nullopt,
                                      vuz_errorWithCode(2, network_ ? "Cannot encode the experiment request"
                                                                    : "No network client for the experiments service"));
    return;
  }
  // The transfer stops at the largest body taken, compressed or expanded by
  // the transfer, rather than reading up to the client's own limit first.
  network_->setMaximumResponseBodyBytes(ANMEMaxTransferBytes);
  std::weak_ptr<ANMETaskManager> weak = weak_from_this();
  // The queue is passed along because the handler called at the end checks that it runs in the
  // worker queue's sequence.
  network_->postURL(endpointURL_, *body, queue_, false,
                    [weak](std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data> data,
                           std::optional<ns::Error> error) {
                      auto self = weak.lock();
                      if (!self) return;
                      // Stays empty for a status other than 200, for an empty body and for one
                      // that cannot be taken; the handler then decides by status and error.
                      std::optional<ns::Data> body;
                      // Only a 200 carries a reply. The transfer undoes a
                      // Content-Encoding itself: such a body is expanded already.
                      const bool replied = response && response->statusCode() == kDUVNetworkHTTPStatusOK;
                      // A missing header counts as "identity", meaning that the body is still as
                      // the service sent it.
                      const bool decodedInTransfer =
                          response && response->valueForHTTPHeaderField("Content-Encoding").value_or("identity") !=
                                          "identity";
                      if (replied && data && decodedInTransfer) {
                        // Such a body skips the inflating below, so the limit that inflating would
                        // apply is checked here. A size equal to the limit is accepted.
                        if (data->size() <= ANMEMaxResponseBytes) {
                          body = std::move(data);
                        } else if (!error) {
                          error = ns::Error(DUVNSDataZlibErrorDomain, DUVNSDataZlibErrorOutputLimitExceeded);
                        }
                      } else if (replied && data && !data->empty()) {
                        ns::Error inflateError;
                        // The limit holds for the expanded size, so a small download that grows
                        // too large is turned down here.
                        body = duv_dataByInflatingGzippedData(*data, &inflateError, ANMEMaxResponseBytes);
                        if (!body) {
                          ANMESharedMonitor().logWithLevel(2, 820023, "Cannot inflate downloaded experiment data. Error",
                                                           inflateError);
                          // An error from the transfer itself is kept, as it came first.
                          if (!error) error = inflateError;
                        }
                      }
                      self->handleFetchingExperimentsResponse(response, body, error);
                    });
}

// Records a failure but plans nothing; the caller schedules afterwards, so that the plan sees the
// new time.
void ANMETaskManager::storeFailure(std::int64_t status, const std::optional<ns::Error>& error) {
  const double now = ns::Clock::now();
  persistedStorage_->setDouble(now, ANMEFetchFailureTimestampKey);
  // With these two statuses the service itself is turning requests down. The backoff then holds
  // back even a retry that the ladder would already allow.
  if (status == kDUVNetworkHTTPStatusCodeUnavailable || status == kDUVNetworkHTTPStatusCodeCannotAcceptTraffic) {
    persistedStorage_->setDouble(now, ANMEFetchBackoffTimestampKey);
  }
  ANMESharedMonitor().logWithLevel(1, 820002, "Network fetch failed. Will retry later. Code, error", status,
                                   error ? ns::Value(std::make_shared<ns::ErrorObject>(*error)) : ns::Value());
}

// Turns one finished transfer into stored times, stored snapshots and the next alarm. Every path
// ends by scheduling again; the delegate hears only of replies that could be read and stay within
// the bounds.
void ANMETaskManager::handleFetchingExperimentsResponse(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                        const std::optional<ns::Data>& data,
                                                        const std::optional<ns::Error>& error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  auto& monitor = ANMESharedMonitor();
  // No response gives 0, which matches neither success status.
  const std::int64_t status = response ? response->statusCode() : 0;
  const bool successStatus = status == kDUVNetworkHTTPStatusOK || status == kDUVNetworkHTTPStatusNoContent;
  // A response that comes with an error broke off, or its body could not be expanded.
  if (!successStatus || error) {
    storeFailure(status, error);
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  // For a reply with a good status whose content cannot be used. It is treated like a failed
  // fetch, so the retry ladder applies.
  const auto fail = [&](const ns::Error& reason) {
    storeFailure(status, reason);
    scheduleFetchingExperimentsOnWorkerQueue();
  };
  std::shared_ptr<ANMPBExperimentResponse> reply;
  if (status == kDUVNetworkHTTPStatusOK) {
    // Bounds what decoding may take up, apart from the size of the bytes; exceeded tells a reply
    // that is too large from one that is malformed.
    nano::DecodeBudget budget{ANMEMaxDecodedResponseBytes};
    reply = ANMPBExperimentResponse::initWithBuffer(data.value_or(ns::Data{}), &budget);
    if (!reply) {
      // A 200 promises a reply: one that does not read is no success.
      fail(vuz_errorWithCode(2, budget.exceeded ? "The experiment response is too large once decoded"
                                                : "Received an unreadable experiment response"));
      return;
    }
  } else {
    // No Content brings no message. An empty one stands for it, giving no snapshots and no errors,
    // and the round counts as a success.
    reply = ANMPBExperimentResponse::initWithMessageInfo();
  }
  ns::Error boundsError;
  const auto taken = experimentSnapshotsFromExperimentResponse(reply, &boundsError);
  // Beyond a bound the reply is turned down as a whole, before anything is stored.
  if (!taken) {
    fail(boundsError);
    return;
  }
  monitor.logWithLevel(8, 820003, "Successful fetch. Got network response. Code, data", status, ns::Value(reply));
  const ANMESnapshotList& snapshots = *taken;
  const ANMEFetchErrors errors = errorsFromExperimentResponse(reply);
  // Starts as true because a reply without snapshots has nothing to store and is still a success.
  bool stored = true;
  if (!snapshots.empty()) {
    ns::Error upsertError;
    if (!database_) upsertError = vuz_errorWithCode(2, "The experiments database is not open");
    stored = database_ && database_->upsertPendingExperimentSnapshots(snapshots, &upsertError);
    if (!stored) {
      monitor.logWithLevel(1, 820022, "Cannot upsert pending snapshots. Error, snapshots", upsertError,
                           static_cast<std::int64_t>(snapshots.size()));
    }
  }
  if (stored) {
    // A success ends both the retry ladder and a running backoff.
    persistedStorage_->setDouble(ns::Clock::now(), ANMEFetchSuccessTimestampKey);
    persistedStorage_->removeObjectForKey(ANMEFetchFailureTimestampKey);
    persistedStorage_->removeObjectForKey(ANMEFetchBackoffTimestampKey);
  } else {
    // Snapshots that are not on disk may be lost at any moment: fetch them again soon.
    storeFailure(status, vuz_errorWithCode(3, "Cannot store the fetched snapshots"));
  }
  // The delegate gets the snapshots even when storing them failed, along with the errors by SDK
  // name.
  if (auto target = delegate()) target->taskManagerDidFinishFetchingExperimentSnapshots(*this, snapshots, errors);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// Expects bytes that are already expanded. No error pointer is passed on, so a reply beyond the
// bounds gives no value, just like an unreadable one.
std::optional<ANMESnapshotList> ANMETaskManager::experimentSnapshotsFromData(const ns::Data& data) {
  if (data.empty()) {
    ANMESharedMonitor().logWithLevel(2, 820025, "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  nano::DecodeBudget budget{ANMEMaxDecodedResponseBytes};
  const auto response = ANMPBExperimentResponse::initWithBuffer(data, &budget);
  if (!response) return std::nullopt;
  return experimentSnapshotsFromExperimentResponse(response);
}

// Gives no value for a null response or one beyond the bounds, and an empty list for one that
// carries no snapshots; the fetch handler treats the first as a failure and the second as a
// success. The reply's own snapshot list goes first: as soon as it has one element, snapshots
// inside sdk_responses are not used.
std::optional<ANMESnapshotList> ANMETaskManager::experimentSnapshotsFromExperimentResponse(
    const std::shared_ptr<ANMPBExperimentResponse>& response, ns::Error* error) {
  if (!response) {
    ANMESharedMonitor().logWithLevel(2, 820015, "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  // The reply's elements are read in place, twice: once to find the last
  // snapshot of each SDK name, once to copy out only those. A reply may list
  // the same SDK a hundred thousand times; copying each would cost far more
  // than the reply itself.
  const bool listed = NANOGetArrayCount(response, ANMPBExperimentResponseField::snapshots) > 0;
  const std::int32_t list =
      listed ? ANMPBExperimentResponseField::snapshots : ANMPBExperimentResponseField::sdk_responses;
  // The SDK name an element's snapshot goes under; none for an element without snapshot.
  const auto nameOf = [listed](NANOMessageRef element) -> std::optional<std::string> {
    // Elements without a name share the empty one, so at most one of them remains.
    if (listed) return NANOGetString(element, ANMPBSnapshotField::sdk_name).value_or("");
    if (!NANOHasField(element, ANMPBSdkResponseField::snapshot)) return std::nullopt;
    // The name on the SDK response goes before the one inside its snapshot, which is used when the
    // first is missing or empty.
    if (auto name = NANOGetString(element, ANMPBSdkResponseField::sdk_name); name && !name->empty()) return name;
    const auto snapshot = NANOGetMessage<ANMPBSnapshot>(element, ANMPBSdkResponseField::snapshot);
    if (!snapshot) return std::nullopt;
    return NANOGetString(snapshot, ANMPBSnapshotField::sdk_name).value_or("");
  };
  std::unordered_map<std::string, std::size_t, ns::KeyedTextHash, std::equal_to<>> lastByName;  // names from the reply
  std::size_t position = 0;
  NANOForEachArrayMessage(response, list, [&](NANOMessageRef element) {
    // A later position overwrites an earlier one: for the names a, b, a the map ends with a at 2
    // and b at 1.
    if (const auto name = nameOf(element)) lastByName.insert_or_assign(*name, position);
    // Advances for elements without a snapshot too, since the second pass compares positions
    // counted in the same way.
    ++position;
    return true;
  });
  const auto refuse = [error](const std::string& reason) -> std::optional<ANMESnapshotList> {
    VUZSetError(error, 2, reason);
    return std::nullopt;
  };
  // Counts different names, not elements, and comes before anything is copied out. A count equal
  // to the bound passes.
  if (lastByName.size() > ANMEMaxSnapshotsPerResponse) {
    return refuse("The experiment response carries more than " + std::to_string(ANMEMaxSnapshotsPerResponse) +
                  " snapshots");
  }
  std::vector<std::shared_ptr<ANMPBSnapshot>> protos;
  std::size_t experiments = 0;
  std::size_t flags = 0;
  position = 0;
  NANOForEachArrayMessage(response, list, [&](NANOMessageRef element) {
    const auto name = nameOf(element);
    // The lookup cannot fail, because the first pass entered every name that nameOf gives.
    // Survivors keep the order of their last positions: a, b, a yields b, then a.
    if (name && lastByName.at(*name) == position) {
      std::shared_ptr<ANMPBSnapshot> snapshot;
      if (listed) {
        snapshot = ANMPBSnapshot::initWithMessageInfo(element->messageInfo());
      } else {
        snapshot = NANOGetMessage<ANMPBSnapshot>(element, ANMPBSdkResponseField::snapshot);
        // Writes the name used for the selection into the snapshot, so that it is also stored
        // under that name.
        if (snapshot && !name->empty()) NANOSetString(snapshot, ANMPBSnapshotField::sdk_name, *name);
      }
      if (snapshot) {
        // Only snapshots that are kept count towards the totals; repeats that were passed over add
        // nothing.
        experiments += static_cast<std::size_t>(NANOGetArrayCount(snapshot, ANMPBSnapshotField::experiments));
        NANOForEachArrayMessage(snapshot, ANMPBSnapshotField::experiments, [&](NANOMessageRef experiment) {
          // The sum runs over all kept snapshots: two experiments with 3 and 4 flags make 7.
          flags += static_cast<std::size_t>(NANOGetArrayCount(experiment, ANMPBExperimentField::flags));
          return true;
        });
        protos.push_back(std::move(snapshot));
      }
    }
    ++position;
    return true;
  });
  // Checked before the messages are turned into snapshot objects, so a reply that is too large is
  // not built first.
  if (experiments > ANMEMaxExperimentsPerResponse) {
    return refuse("The experiment response carries more than " + std::to_string(ANMEMaxExperimentsPerResponse) +
                  " experiments");
  }
  if (flags > ANMEMaxFlagsPerResponse) {
    return refuse("The experiment response carries more than " + std::to_string(ANMEMaxFlagsPerResponse) + " flags");
  }
  ANMESnapshotList snapshots;
  for (const auto& proto : protos) {
    // One snapshot that cannot be made is reported and skipped, and the others are still returned.
    if (auto snapshot = ANMESnapshot::initWithProtobuf(proto)) {
      snapshots.push_back(std::move(snapshot));
    } else {
      ANMESharedMonitor().logWithLevel(2, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

// Maps SDK names to the errors in the reply. It reads sdk_responses even when the snapshots were
// taken from the reply's own list, so both can come from one reply.
ANMEFetchErrors ANMETaskManager::errorsFromExperimentResponse(const std::shared_ptr<ANMPBExperimentResponse>& response) {
  ANMEFetchErrors errors;
  if (!response) return errors;
  const ns::Value responses =
      NANOGetArray(response, ANMPBExperimentResponseField::sdk_responses, ANMPBSdkResponse::messageClass());
  const ns::Array* elements = responses.ifArray();
  if (!elements) return errors;
  for (const ns::Value& element : *elements) {
    const auto sdkResponse = element.ifObject<ANMPBSdkResponse>();
    if (!sdkResponse || !NANOHasField(sdkResponse, ANMPBSdkResponseField::error_code)) continue;
    const std::int32_t code = NANOGetInt32(sdkResponse, ANMPBSdkResponseField::error_code);
    const auto name = NANOGetString(sdkResponse, ANMPBSdkResponseField::sdk_name);
    // Code 0 is no error, and an error without a name has no SDK to be filed under.
    if (code == 0 || !name || name->empty()) continue;
    // For a repeated SDK the last error stands: codes 1 and then 3 leave the error for 3. A later
    // entry with code 0 is skipped above and does not remove it.
    errors.insert_or_assign(*name, fetchError(code));
  }
  return errors;
}
