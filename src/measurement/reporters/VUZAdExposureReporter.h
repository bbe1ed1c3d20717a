#pragma once
// VUZAdExposureReporter: how long ad units are on screen. An ad library
// brackets each unit with beginAdUnitExposure / endAdUnitExposure; the
// reporter keeps a start time per open unit and one for the time during
// which any ad is shown, and logs the elapsed time as "_xu" (one unit:
// "_ai", "_xt" in milliseconds) and "_xa" (ads in general: "_xt"), origin
// "am", with screen parameters. Pieces of 999 ms or less are dropped.
//
// Exposure is cut into pieces at every screen change, every engagement
// timer tick of the session reporter and when the application resigns
// active; becoming active moves every start time to the activation, so
// time spent inactive is not counted.
//
// Limits: at most 100 distinct units are open at a time; a further begin
// of an already open unit only deepens its nesting. A piece whose start or
// end time could not be read (uptime -1.0) is dropped (level 4, 1001).
//
// Threads. Every field lives on the serial queue "VUZAdExposureReporter".
// The time of a call is taken on the caller's thread. Begin is
// asynchronous; end, the cuts and the activation handler wait for the
// queue (at once when called from it). The events are logged after leaving
// the queue, on the caller's thread, so the reporter never waits for
// another reporter while holding its own queue.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/reporters/VUZScreen.h"

inline constexpr std::string_view VUZAdExposureReporterQueueLabel = "VUZAdExposureReporter";
// Distinct ad units open at the same time.
inline constexpr std::size_t VUZAdExposureMaxAdUnits = 100;

class VUZAdExposureReporter : public std::enable_shared_from_this<VUZAdExposureReporter> {
  struct Token {};

 public:
  // Made once, on first use; a restart of the process (a reset of the
  // shared instances) makes a fresh one and stops the old one observing.
  static std::shared_ptr<VUZAdExposureReporter> sharedInstance();
  // Observes kVUZSessionReporterEngagementTimerDidFire (any sender).
  static std::shared_ptr<VUZAdExposureReporter> init();
  explicit VUZAdExposureReporter(Token);
  ~VUZAdExposureReporter();
  VUZAdExposureReporter(const VUZAdExposureReporter&) = delete;
  VUZAdExposureReporter& operator=(const VUZAdExposureReporter&) = delete;

  // An empty ID: 1000. Later on the queue: a new unit while 100 are open:
  // 1002; the first open unit starts the general piece; the unit's piece
  // starts at its first begin; its nesting deepens.
  void beginAdUnitExposure(const std::string& adUnitID);
  // An empty ID: 1003. A unit not open: 1004. A nested unit: one level
  // less. Otherwise the unit's last piece ("_xu") and, when it was the last
  // open unit, the general piece ("_xa") with the current screen's parameters.
  void endAdUnitExposure(const std::string& adUnitID);
  // Seconds of uptime, -1.0 when unreadable.
  double currentTime() const;

  // Cuts every open piece at now with these screen parameters.
  void logExposureEventsWithScreenParameters(const ns::Dictionary& screenParameters);
  // From the screen-view reporter: a cut with the previous screen's
  // parameters, when there was one.
  void handleScreenDidChangeFromScreen(const VUZScreen* from, const VUZScreen* to);
  // The engagement timer: a cut with the current screen's parameters.
  void handleEngagementTimer(const ns::Notification& notification);
  // Every start time moves to now; nothing is logged.
  void handleAppDidBecomeActive();
  // A cut with the screen's parameters (or the current screen's).
  void handleAppWillResignActiveWithScreen(const VUZScreen* screen);

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }

 private:
  struct Exposure {
    std::string name;
    ns::Dictionary parameters;
  };
  using Exposures = std::vector<Exposure>;

  // On the queue; each adds what is to be logged.
  void updateStartTimesOnSerialQueue(double time) TV_REQUIRES(sequence_);
  void logExposureEventsOnSerialQueueWithEndTime(double endTime, const ns::Dictionary& screenParameters,
                                                 Exposures& out) TV_REQUIRES(sequence_);
  void logAdExposureEventOnSerialQueueWithEndTime(double endTime, const ns::Dictionary& screenParameters,
                                                  Exposures& out) TV_REQUIRES(sequence_);
  void logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                 const ns::Dictionary& screenParameters, Exposures& out)
      TV_REQUIRES(sequence_);
  // What an attempt at "_xa" or "_xu" says when it logs nothing.
  struct ExposureKind {
    struct Report {
      VUZLogLevel level;
      std::int64_t code;
      const char* message;
    };
    const char* name;
    Report disabled;
    Report inactive;
    Report tooShort;
  };
  // One piece from start to end: logged when reporting is on, the
  // application active, both times readable and the piece longer than 999 ms.
  void attemptOnSerialQueue(const ExposureKind& kind, const std::optional<std::string>& adUnitID, double startTime,
                            double endTime, const ns::Dictionary& screenParameters, Exposures& out)
      TV_REQUIRES(sequence_);
  // Off the queue.
  static void log(const Exposures& exposures);

  const dispatch::QueuePtr queue_;
  std::atomic<bool> reportingEnabled_{true};
  dispatch::SequenceChecker sequence_{queue_};
  std::map<std::string, std::int64_t> adUnitCounts_ TV_GUARDED_BY(sequence_);
  std::map<std::string, double> adUnitStartTimes_ TV_GUARDED_BY(sequence_);
  double adExposureStartTime_ TV_GUARDED_BY(sequence_) = 0;
};
