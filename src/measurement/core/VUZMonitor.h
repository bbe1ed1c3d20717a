#pragma once
// The monitor: the logger of the whole measurement SDK.
//
// A report carries a level (0 to 8), a numeric message code printed as
// "I-ACS%06ld", a message and any number of context values. Levels:
//
//   level  meaning  utilities level  printed            sampled  key letter
//   0      error    3                when loggable      no       E
//   1      error    3                when loggable      yes      E
//   2      error    3                never (silent)     yes      E
//   3      warning  4                when loggable      no       W
//   4      warning  4                when loggable      yes      W
//   5      warning  4                never (silent)     yes      W
//   6      notice   5                when loggable      no       ?
//   7      debug    7, forced        when loggable      no       ?
//   8      verbose  7                when loggable and verbose logging is on
//   >8     silent and sampled (while verbose logging is on), utilities level 4, "?"
//
// "Loggable" means the utilities logger would write the level's utilities
// level. A printed report becomes the line "<version> - <log tag>[I-ACSnnnnnn]
// <message>: <contexts>" through the utilities logger; the message is printed
// as it is, never used as a format. A sampled report competes for the one-entry
// health-monitor sample, kept in the preference suite
// "com.rarure.ziv.measurement.monitor" so that it survives restarts until an
// upload reads it out.
//
// Threads: reports come from any thread. The filter and the text are worked out
// on the caller's thread, before anything is formatted for a report that is
// dropped; printing and the sample are handled on the serial "VUZMonitorQueue",
// which alone touches the sample and the monitor suite. The switches may be
// called from any thread. monitoringDataForDispatchWithSamplePeriod and
// clearMonitoringData wait for the monitor queue: never call them on it.
//
// What waits for the monitor is bounded, however many reports arrive and from
// however many threads, so that a caller repeating a refused call in a loop
// (or a reply with many bad entries) costs little and holds nothing that grows:
//  - A printed report waits from the moment it is made until the utilities
//    logger has written its line (to the system log, and so to standard
//    error): at most VUZMonitorMaxWaitingLines lines and VUZMonitorMaxWaitingBytes
//    bytes (a line counts its text and VUZMonitorWaitingLineOverhead) wait in
//    all. A report past the bound is counted, not queued.
//  - A report whose code and printed text are those of a line accepted less
//    than VUZMonitorRepeatWindow seconds of uptime before is counted, not
//    queued: the same refusal in a loop prints once a second.
//  - What was counted is told in a line of its own, level 1, code
//    VUZMonitorReportsNotWrittenCode (24008), "Log reports not written
//    (repeated, or too many waiting). Reports, most frequent codes", with the
//    count and up to three message codes with theirs (the monitor's own
//    figures, shown even where contexts are encoded), at most once every
//    VUZMonitorNotWrittenReportInterval seconds: the first report counted arms
//    it, and it tells every one counted since the last. The line itself is
//    never held back or folded.
//  - Sampled reports wait as one sum, however many they are: their count and
//    the one of them a run of single updates would have left competing (each
//    is kept with the same chance), merged into the sample in one step. The
//    sample comes out as it would have from one update per report.
// The shared monitor's end (measurement/core/VUZShutdown.h): the shutdown
// tells what was counted at its timers' stage and disarms the report; when
// the monitor's queue drains it tells what the queues drained before it
// could not write, then the queue closes. A report counted after that is not told.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZErrors.h"  // the log subsystem and tag

class VUZUserDefaults;

using VUZLogLevel = std::int64_t;

inline constexpr std::string_view VUZMonitorSuiteName = "com.rarure.ziv.measurement.monitor";
inline constexpr std::string_view VUZUserDefaultsHealthMonitorKey = "/rarure/measurement/health_monitor";
inline constexpr std::string_view VUZMonitorMigrationStateKey = "/rarure/measurement/monitor_migration_state";
inline constexpr std::string_view VUZPersistedConfigDebugModeKey = "/rarure/measurement/debug_mode";
inline constexpr std::string_view VUZPersistedConfigVerboseLoggingKey = "/rarure/measurement/verbose_logging";
inline constexpr std::int64_t VUZMonitorMigrationStateCopied = 1;
inline constexpr std::int64_t VUZMonitorMigrationStateComplete = 2;
// The measurement library's version, carried in sample keys.
inline constexpr std::int64_t VUZMeasurementLibraryVersion = 121902;

// The bound on what waits for the monitor (see the top of this file): a few
// MB at most, whatever the callers do.
inline constexpr std::size_t VUZMonitorMaxWaitingLines = 10'000;
inline constexpr std::size_t VUZMonitorMaxWaitingBytes = 4 * 1024 * 1024;
// What a waiting line costs beyond its text: its entry here, its work item
// and its copy on the utilities logger's queue.
inline constexpr std::size_t VUZMonitorWaitingLineOverhead = 256;
// Seconds within which the same code and text again is counted, not printed.
inline constexpr double VUZMonitorRepeatWindow = 1.0;
// Seconds between two reports of what was not written, and their code.
inline constexpr double VUZMonitorNotWrittenReportInterval = 10.0;
inline constexpr std::int64_t VUZMonitorReportsNotWrittenCode = 24008;

// An exception as a report's context value. This platform keeps no frame
// symbols for exceptions, so callStackSymbols is empty unless a test sets it.
class VUZExceptionObject : public ns::Object {
 public:
  VUZExceptionObject(std::string name, std::string reason, std::vector<std::string> callStackSymbols = {})
      : name(std::move(name)), reason(std::move(reason)), callStackSymbols(std::move(callStackSymbols)) {}
  // The exception being handled (inside a catch block): an ns::Exception keeps
  // its name and reason, a std::exception is named by its type and gives
  // what() as the reason, anything else is "UnknownException" without reason.
  static std::shared_ptr<VUZExceptionObject> fromCurrentException();
  static std::shared_ptr<VUZExceptionObject> fromException(std::exception_ptr exception);

  std::string className() const override { return "NSException"; }
  std::string description() const override { return reason; }

  const std::string name;
  const std::string reason;
  const std::vector<std::string> callStackSymbols;
};

// Prints one report's text through the utilities logger.
class ANMASLLogger {
 public:
  virtual ~ANMASLLogger() = default;
  // The text is printed as it is (a "%" stays a "%"), with the code as "I-ACS%06ld".
  virtual void logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                          VUZLogLevel logLevel) const;
  static DUVLoggerLevel DUVLoggerLevelFromLogLevel(VUZLogLevel level);
};

// The one-entry health-monitor sample: [encoded context, population, key,
// time first filled], or nothing. Not thread-safe: the monitor keeps it on its queue.
class VUZMonitoringSampledData {
 public:
  // From a stored value; anything but a valid four-entry array gives an empty sample.
  explicit VUZMonitoringSampledData(const ns::Value& array = ns::Value());

  // With nothing sampled: [context, 1, key, now]. Otherwise one more report
  // competed (the population grows by one) and it takes the slot with
  // probability 1/population; the time stays that of the first report.
  void insertOrUpdateSampledDataWithKey(const std::optional<std::string>& key,
                                        const std::optional<std::string>& encodedContext);
  // `count` reports at once, first made at `firstReported`, of which the one
  // with this key and context is the one that a run of `count` single updates
  // would have left competing: the population grows by `count` and it takes
  // the slot with probability count/population, so the outcome is that of
  // the single updates.
  void insertOrUpdateSampledDataWithKey(const std::optional<std::string>& key,
                                        const std::optional<std::string>& encodedContext, std::uint64_t count,
                                        ns::Date firstReported);
  // The text for an upload, see VUZMonitor::monitoringDataForDispatchWithSamplePeriod.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  // The same text with the sample left in place; the sample's first-filled
  // time goes to sampleTimestamp (0 when the answer is "0:" or none).
  std::optional<std::string> pendingMonitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                              double lastSampledTimestamp,
                                                                              double* sampleTimestamp) const;
  // Empties the sample when it is the one first filled at that time; whether it did.
  bool removeSampleFirstFilledAt(double sampleTimestamp);
  // A copy of the four entries, or null.
  ns::Value sampledData() const;

  static bool isValidUserDefaultsArrayEntry(const ns::Value& value);
  // "<population>:<key>:<context>", or "<population>:<key>" for an empty context.
  static std::string monitoringURLParamWithKey(const std::string& key, std::int64_t population,
                                               const std::string& context);
  // The four entries, or null unless all four are given.
  static ns::Value sampledDataEntryWithKey(const std::optional<std::string>& key,
                                           const std::optional<ns::Date>& timestamp,
                                           const std::optional<std::string>& context,
                                           const std::optional<std::int64_t>& population);

 private:
  std::optional<ns::Array> sampledData_;
};

class VUZMonitor : public std::enable_shared_from_this<VUZMonitor> {
 public:
  // Level 6, a new printer, the process's launch arguments.
  static std::shared_ptr<VUZMonitor> initWithLibraryVersion(std::int64_t libraryVersion);
  static std::shared_ptr<VUZMonitor> initWithLogLevel(VUZLogLevel logLevel, std::shared_ptr<ANMASLLogger> logger,
                                                      std::int64_t libraryVersion);
  // Designated. The start-up work (migrating and loading the sample, finding
  // out whether debug mode is allowed, applying the launch arguments and the
  // stored switches) runs on the monitor queue; until it has, debug and
  // verbose mode cannot be switched on.
  static std::shared_ptr<VUZMonitor> initWithLogLevel(VUZLogLevel logLevel, std::shared_ptr<ANMASLLogger> logger,
                                                      std::int64_t libraryVersion,
                                                      std::vector<std::string> arguments);
  ~VUZMonitor();

  // One report. The contexts are turned into values only when the report is kept.
  // An ns::Error context travels as its error object.
  template <class... Contexts>
  void logWithLevel(VUZLogLevel level, std::int64_t messageCode, std::string_view message, Contexts&&... contexts) {
    if (observed_.load(std::memory_order_relaxed)) {
      logWithLevelContexts(level, messageCode, message, ns::Array{contextValue(contexts)...});
      return;
    }
    if (!wouldReport(level)) return;
    report(level, messageCode, message, ns::Array{contextValue(std::forward<Contexts>(contexts))...});
  }
  void logWithLevelContexts(VUZLogLevel level, std::int64_t messageCode, std::string_view message,
                            const ns::Array& contexts);
  // Whether a report of the level would be kept (printed, sampled or
  // observed): a caller asks before it builds costly contexts.
  bool isReported(VUZLogLevel level) const { return observed_.load(std::memory_order_relaxed) || wouldReport(level); }

  VUZLogLevel logLevel() const { return logLevel_.load(); }
  void setLogLevel(VUZLogLevel level) { logLevel_.store(level); }
  void setDebugModeEnabled(bool enabled);
  void setSSTDebugModeEnabled(bool enabled);
  void setVerboseLoggingEnabled(bool enabled);
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(std::memory_order_relaxed); }
  bool isVerboseLoggingEnabled() const { return verboseLoggingEnabled_.load(std::memory_order_relaxed); }
  bool isDebugModeAllowed() const { return isDebugModeAllowed_.load(); }
  bool encodeContexts() const { return encodeContexts_.load(); }
  void setEncodeContexts(bool encode) { encodeContexts_.store(encode); }
  std::string logTag() const;
  void setLogTag(std::string logTag);
  std::int64_t libraryVersion() const { return libraryVersion_; }

  // The sample for an upload, read and (when something is answered) saved on
  // the monitor queue:
  //  - nothing sampled: "0:" when lastSampledTimestamp > 0 and lies more than
  //    the period away from now, else nothing;
  //  - a sample first filled more than the period ago: its text (see
  //    VUZMonitoringSampledData::monitoringURLParamWithKey), and the sample is
  //    emptied; a younger one: nothing.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  // The same answer in two steps, for a caller that stores the text in a
  // transaction that may roll back: the pending answer leaves the sample in
  // place (its first-filled time in sampleTimestamp, 0 for "0:"), and once the
  // text is kept, didDispatchMonitoringDataSampledAt empties the sample,
  // unless another sample has taken its place meanwhile. Both wait for the
  // monitor queue.
  std::optional<std::string> pendingMonitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                              double lastSampledTimestamp,
                                                                              double* sampleTimestamp);
  void didDispatchMonitoringDataSampledAt(double sampleTimestamp);
  // Forgets the sample and the stored debug switch (waits for the monitor queue).
  void clearMonitoringData();

  static bool isSilentLevel(VUZLogLevel level);
  static bool isMonitorableLevel(VUZLogLevel level);
  // "ERROR", "WARNING", "NOTICE", "DEBUG" for 0 to 7; none otherwise.
  static std::optional<std::string> logLevelDescriptionFromLogLevel(VUZLogLevel level);
  // Coarse forms that never show a context's content: a string "-", a number
  // its range of magnitude ("100...999"), an error its domain, an exception its
  // last measurement symbol; joined by ", " or ",".
  static std::string encodedStringWithContextArray(const ns::Array& contexts, bool insertSpaces);
  static std::string encodedStringWithContextObject(const ns::Value& object);
  // The printed text of a report: the message ("(Message was nil)" /
  // "(Message was empty)"), then ": " and the contexts when there are any.
  static std::string stringWithLogMessage(std::optional<std::string_view> message, VUZLogLevel level,
                                          const ns::Array& contexts, bool encodeContexts);
  static std::optional<std::string> lastVUZSymbolFromException(const std::shared_ptr<VUZExceptionObject>& exception);
  // "1<key letter>_<library version>:<message>".
  static std::string monitoringDataKeyWithMessage(std::string_view message, VUZLogLevel level,
                                                  std::int64_t libraryVersion);

  // Waits until everything queued on the monitor queue so far has run and
  // every report made so far has been handed to the utilities logger (its
  // line) and saved in the sample (when sampled). Called from the monitor queue it
  // returns at once (it cannot wait for itself), and once the shutdown has
  // closed the queue it waits no more (the shared monitor's queue drains in
  // the shutdown, measurement/core/VUZShutdown.h).
  void waitForQueuedWork();
  // Tells now, in the line of its own, the reports counted and not written
  // since the last time (nothing when there are none), and disarms the
  // report armed for them. The shutdown calls it.
  void tellReportsNotWritten();
  // Test-only: the same as waitForQueuedWork.
  void drainForTesting() { waitForQueuedWork(); }
  // Test-only: how many printed reports were counted, not written (repeated,
  // or past the bound), since the monitor was made.
  std::uint64_t reportsNotWrittenForTesting() const;
  // Test-only: hears every report (before any filter) on the reporting thread;
  // null stops it.
  using ReportObserver =
      std::function<void(VUZLogLevel, std::int64_t, const std::string&, const ns::Array&)>;
  void setReportObserverForTesting(ReportObserver observer);

  const dispatch::QueuePtr& monitorQueue() const { return monitorQueue_; }

 private:
  VUZMonitor(VUZLogLevel logLevel, std::shared_ptr<ANMASLLogger> logger, std::int64_t libraryVersion);
  void start(std::vector<std::string> arguments);

  template <class T>
  static ns::Value contextValue(T&& context) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, ns::Error>) {
      return ns::Value(std::make_shared<ns::ErrorObject>(std::forward<T>(context)));
    } else {
      return ns::Value(std::forward<T>(context));
    }
  }
  bool isLoggable(VUZLogLevel level) const;
  bool wouldReport(VUZLogLevel level) const {
    if (level >= 8 && !isVerboseLoggingEnabled()) return false;
    return isMonitorableLevel(level) || isLoggable(level);
  }
  void report(VUZLogLevel level, std::int64_t messageCode, std::string_view message, const ns::Array& contexts);
  // Queues the drain of what waits, unless one is queued already.
  void queuePump();
  // Arms the report of what was not written (the caller marked it armed).
  void armNotWrittenReport();
  void notifyObserver(VUZLogLevel level, std::int64_t messageCode, std::string_view message,
                      const ns::Array& contexts);
  void applyUtilitiesLevel(DUVLoggerLevel level) const;

  // On the monitor queue.
  void migrateStoredData() TV_REQUIRES(monitorSequence_);
  void loadSample() TV_REQUIRES(monitorSequence_);
  void processLaunchArguments(const std::vector<std::string>& arguments) TV_REQUIRES(monitorSequence_);
  void saveSample() TV_REQUIRES(monitorSequence_);
  // Hands the waiting lines to the utilities logger, merges the waiting
  // sampled reports into the sample and saves it.
  void pump() TV_REQUIRES(monitorSequence_);

  std::atomic<VUZLogLevel> logLevel_;
  const std::shared_ptr<ANMASLLogger> logger_;
  const dispatch::QueuePtr monitorQueue_;
  const std::int64_t libraryVersion_;
  const std::shared_ptr<VUZUserDefaults> monitorUserDefaults_;
  std::atomic<bool> deferToRIRLogger_{false};
  std::atomic<bool> isDebugModeAllowed_{false};
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> verboseLoggingEnabled_{false};
  std::atomic<bool> encodeContexts_{false};
  mutable dispatch::Mutex logTagMutex_;
  std::string logTag_ TV_GUARDED_BY(logTagMutex_);

  dispatch::SequenceChecker monitorSequence_{monitorQueue_};
  VUZMonitoringSampledData monitoringSampledData_ TV_GUARDED_BY(monitorSequence_);

  // What waits for the monitor queue and the utilities logger, within the
  // bound; shared with the work items that give its places back.
  struct Waiting;
  const std::shared_ptr<Waiting> waiting_;

  std::atomic<bool> observed_{false};
  dispatch::Mutex observerMutex_;
  ReportObserver observer_ TV_GUARDED_BY(observerMutex_);
};

// The one process-wide monitor, made on first use with the library version
// 121902 and never released; every measurement class reports through it.
VUZMonitor& VUZMeasurementMonitor();

// A value's text as its description reads: a string as it is, a number in
// decimal, null as "(null)", an object its description, other values their
// property-list-like form.
std::string VUZObjectDescription(const ns::Value& value);
