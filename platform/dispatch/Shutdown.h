#pragma once
// The process's one ordered end. Whatever keeps working on its own (queues,
// alarms, timers, transfers) registers a step here, and the steps run once,
// in a stated order, before any static object is destroyed: from the
// application's will-terminate notification, or, for a process that ends
// without it, from one early exit hook. Queues, alarms and transfers that
// kept running while exit() destroyed statics read destroyed objects; here
// they stop first, and what must still happen (a database closing, a store's
// last write) happens while everything it reads is alive.
//
// Order: the stages below, in the order declared; inside a stage by rank,
// then by registration. Every place a step of the process registers at is
// named in the one list of ranks below. One time bound covers the whole run (kTimeBound
// seconds of real time, not the settable clock: a frozen test clock must not
// make the exit wait forever); steps that drain work get its deadline, and
// what has not started by then is skipped and counted. Work already running
// cannot be stopped: it holds the exit until it ends or the hold deadline
// (kHoldBound seconds after the time bound) passes, which is reported as a
// fault; the exit hook then ends the process with the exit's status without
// destroying statics (that work may still read any of them), as a kill would
// end it. A long item is asked to stop instead: once its queue is closed,
// Queue::hasWorkAhead() answers true, and an item that checks it to make room
// leaves the rest to be dropped with the items that were to take it up.
//
// The exit hook: every new key registers the hook with on_exit() once more
// (each run after the first does nothing), so that a hook registered after
// the objects a step touches were made runs before they are destroyed.
//
// Thread-safety: every function may be called from any thread. run() called
// while a run is going on waits for it; called from a step it returns at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"

namespace dispatch::shutdown {

using SteadyClock = std::chrono::steady_clock;

inline constexpr double kTimeBound = 2.0;  // seconds for the whole run
inline constexpr double kHoldBound = 5.0;  // seconds more that running work may hold the exit

enum class Stage {
  StopCalls,        // entry points stop taking calls
  CancelTimers,     // alarms and timers are cancelled and cannot re-arm
  CancelTransfers,  // transfers in flight are cancelled
  DrainQueues,      // queues run what they hold, within the time bound, then close
  CloseStores,      // databases close, stores write what they still hold
};

// The ranks inside each stage, lowest first: the whole order of the end in
// one list, each with who registers there. Owners at one rank run in the
// order they registered. Tests register their own steps at any rank.
namespace rank {
// Stage::StopCalls
// the host's logging threads (a test-only option of src/Runner) end, before the SDK's entry points refuse calls
inline constexpr int kHostLoggingThreads = -1;
// Stage::CancelTimers
// VUZAlarm, VUZEventQueueBound's drop report, VUZMonitor's report of lines not written,
// VUZPersistedConfig's synchronize, SCNetworkReachability
inline constexpr int kTimers = 0;
// Stage::CancelTransfers
inline constexpr int kTransfers = 0;  // DUVNetworkURLSession, RIRInstallationsAPIService
// Stage::DrainQueues: the measurement SDK's queues first, then the stores below it.
inline constexpr int kMeasurementEntry = 0;        // VUZAnalytics, the entry class's queues
inline constexpr int kMeasurementWorker = 1;       // VUZMeasurement, the engine's worker queue
// VUZAnalytics: the latest user choice of each kind the drains left, applied
// on the closed worker queue while consent and identity still run
inline constexpr int kMeasurementLatestCalls = 2;
inline constexpr int kMeasurementConsent = 3;      // VUZConsentSettingsUtil
inline constexpr int kMeasurementIdentity = 4;     // VUZIdentity
inline constexpr int kMeasurementExperiments = 5;  // ANMEManager and its task manager
inline constexpr int kMeasurementReporters = 6;    // VUZScreenViewReporter
inline constexpr int kMeasurementMonitor = 7;      // VUZMonitor
inline constexpr int kHeartbeatStorage = 100;      // HeartbeatStorage, after the measurement SDK's queues
inline constexpr int kKeychainStorage = 200;       // DUVKeychainStorage, after the heartbeat stores
// Stage::CloseStores
// VUZEventQueueBound: tells the events not stored, once every queue has drained
inline constexpr int kEventsNotKeptTell = std::numeric_limits<int>::min();
inline constexpr int kMeasurementDatabase = 0;  // VUZMeasurement: the database closes
inline constexpr int kMeasurementStores = 7;    // VUZPersistentDictionary: the stores write what they still hold
// ns::UserDefaults, registered by the shutdown itself (foundation sits below
// dispatch): the attempts at preference writes the disk refused stop, and each
// domain still holding such a change gets one last attempt, after every step
// above that may write preferences
inline constexpr int kPreferences = std::numeric_limits<int>::max();
}  // namespace rank

// What a step gets and gives back.
struct Budget {
  SteadyClock::time_point deadline;      // the end of the time bound
  SteadyClock::time_point holdDeadline;  // how long running work may hold the exit
};
struct StepResult {
  std::size_t skipped = 0;  // queued work dropped unrun
  bool held = false;        // running work outlived the hold deadline
};
using Step = std::function<StepResult(const Budget&)>;

// Registers a step, or replaces the one registered under the same key (an
// owner made again, as in tests, keeps one step). A step registered while the
// run is going, at a place the run has not reached yet (an owner made by
// work a queue drains, such as an engine whose start was queued before the
// end), runs in its turn with the run's budget. One registered at a place
// the run has passed, or after the run (something made during the exit, on
// a thread the shutdown does not own), runs at once, in the caller, with the
// time bound passed: a queue registered then takes no work while statics are
// being destroyed.
void add(Stage stage, int rank, const std::string& key, Step step);

// Forgets the step registered under `key` (its owner is gone).
void remove(const std::string& key);

// Registers a serial queue that drains and closes in the DrainQueues stage
// (Queue::close with the run's deadlines): what it holds runs within the time
// bound, the rest is skipped, and nothing queued on it later runs. A queue
// gone by then is passed over.
void addQueue(int rank, const std::string& key, std::weak_ptr<Queue> queue);

// The time bound of a run given none (the application's own paths: the
// will-terminate notification, the exit hook): kTimeBound, unless a test set
// another.
double defaultTimeBound();
// Tests that check that nothing is skipped lengthen the bound those paths
// take, so that a loaded machine does not reach it; 0 gives kTimeBound back.
void setDefaultTimeBoundForTesting(double seconds);

struct Report {
  bool ranNow = false;      // this call ran the steps (false: a run had happened)
  std::size_t skipped = 0;  // work skipped by the time bound, over every step
  std::vector<std::string> heldPast;  // keys of steps whose running work outlived the hold deadline
  double seconds = 0;       // how long the steps took, real time
};

// Runs every registered step once; later calls answer the first run's report.
// The summary goes to the system log ("com.tarvolen.dispatch", "shutdown").
// Tests shorten the hold bound to reach its end without waiting for it.
Report run(double timeBoundSeconds = defaultTimeBound(), double holdBoundSeconds = kHoldBound);
// Whether run() has begun: entry points check it to refuse calls.
bool hasBegun();
// Whether a step registered now at this stage and rank would run in its turn
// (see add): before the run, or while the run has not reached that place. An
// owner that is about to make what registers there (a start) checks it.
bool runsInTurn(Stage stage, int rank);

// Tests that go on after a shutdown: forgets the run (the steps stay
// registered; owners made again replace theirs), and the preferences'
// attempts at refused writes are made again.
void resetForTesting();

}  // namespace dispatch::shutdown
