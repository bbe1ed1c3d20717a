#pragma once
// VUZScreenViewReporter: the process-wide tracker of the screen the user is
// looking at and of whether the application is active. Every "screen_view"
// the application logs becomes the internal screen-view event "_vs"; the
// current screen's parameters ride on the engine's other events; activation,
// resignation and screen changes go on to the session reporter and the
// ad-exposure reporter.
//
// Automatic screen reporting is off: every "_vs" comes from a "screen_view".
//
// The active flag is set at the first activation and then stays set for the
// life of the process: resignation reports engagement but leaves it, and
// only handleApplicationDidEnterBackground (which nothing calls) clears it.
// The gates that refuse work "while inactive after an activation" therefore
// never close once the application has been active. The engine's start-up,
// the session reporter and the ad-exposure reporter all read the flag this
// way (VUZIsAppActive).
//
// Threads. Notification handlers run on the posting thread (the main
// thread). trackScreenWithParameters runs on the caller's thread; the
// current screen is read and replaced, and its instance ID handed out, in
// one block on the serial queue "VUZScreenViewReporter", so concurrent
// screen views each get their own ID and each names the one before it as
// "_pi". The asynchronous half of tracking (the screen-change hand-off and
// the "_vs") runs on that queue, in tracking order. screenParameters and
// getScreenName read there synchronously, or at once when called from the
// queue itself. The flags are atomics read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "measurement/reporters/VUZScreen.h"

inline constexpr std::string_view VUZScreenViewReporterQueueLabel = "VUZScreenViewReporter";

class VUZScreenViewReporter : public std::enable_shared_from_this<VUZScreenViewReporter> {
  struct Token {};

 public:
  // Made once, on first use; a restart of the process (a reset of the
  // shared instances) makes the next use make a fresh one and stops the old
  // one from hearing notifications.
  static std::shared_ptr<VUZScreenViewReporter> sharedInstance();
  // A reporter observing the application's notifications on the default
  // centre: window resigned key, did become active, will resign active.
  static std::shared_ptr<VUZScreenViewReporter> init();
  explicit VUZScreenViewReporter(Token);
  // Stops observing.
  ~VUZScreenViewReporter();
  VUZScreenViewReporter(const VUZScreenViewReporter&) = delete;
  VUZScreenViewReporter& operator=(const VUZScreenViewReporter&) = delete;

  bool isAppActive() const { return isAppActive_.load(); }
  bool appHasBeenInitialized() const { return appHasBeenInitialized_.load(); }

  // Copies of the current screen's name and class (none without a screen).
  void getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass);
  // Manual tracking of a "screen_view" logged at `timestamp` (seconds since
  // 1970) with the application's parameters. Refused while inactive after
  // an activation (31026), for a "screen_name" or "screen_class" that is
  // present and invalid (31027 / 31028): nothing else changes and no
  // instance ID is used. Otherwise (31029) the screen becomes current at
  // once, and the screen change and the "_vs" follow on the queue.
  void trackScreenWithParameters(const ns::Dictionary& parameters, double timestamp);
  // The current screen's parameters as VUZValues ("_si", "_sc" and "_sn"
  // when non-empty, "_swui"); empty without a screen, while inactive after
  // an activation, or when not allowed. No validation.
  ns::Dictionary screenParameters();
  // Refused: screen reporting is disabled (31000).
  void setScreenName(const std::optional<std::string>& name, const std::optional<std::string>& screenClass);
  // While active: the session reporter (once the engine has started, and
  // only with a previous screen) and the ad-exposure reporter hear of the change.
  void postScreenDidChangeNotificationWithPreviousScreen(const VUZScreenPtr& previous, const VUZScreenPtr& screen);
  // Builds and logs "_vs" for the new screen (on the queue).
  void logViewScreenEventWithPreviousScreen(const VUZScreenPtr& previous, const VUZScreenPtr& screen,
                                            const std::optional<ns::Dictionary>& parameters);

  void handleWindowDidResign(const ns::Notification& notification);
  // Sets the active flags, then the session reporter (once the engine has
  // started) and the ad-exposure reporter hear of it.
  void handleApplicationDidBecomeActive(const ns::Notification& notification);
  // The session and ad-exposure reporters report engagement up to now; the
  // active flag stays.
  void handleApplicationWillResignActive(const ns::Notification& notification);
  // Clears the active flag. Subscribed to no notification.
  void handleApplicationDidEnterBackground(const ns::Notification& notification);
  // The next screen instance ID (wraps around past the largest integer).
  std::int64_t incrementScreenInstanceID();
  // The last ID handed out, as if a screen had taken it.
  void setCurrentScreenInstanceIDForTesting(std::int64_t instanceID) {
    currentScreenInstanceID_.store(static_cast<std::uint64_t>(instanceID));
  }

  const dispatch::QueuePtr& queue() const { return queue_; }
  // The current and previous screens; previousScreen is the new screen of
  // the last "_vs" logged. Read on the queue (or synchronously from elsewhere).
  VUZScreenPtr currentScreen();
  VUZScreenPtr previousScreen();
  bool allowScreenParameters() const { return allowScreenParameters_.load(); }
  void setAllowScreenParameters(bool allow) { allowScreenParameters_.store(allow); }

 private:
  void subscribe();

  const dispatch::QueuePtr queue_;
  std::atomic<bool> allowScreenParameters_{true};
  std::atomic<bool> isAppActive_{false};
  std::atomic<bool> appHasBeenInitialized_{false};
  std::atomic<std::uint64_t> currentScreenInstanceID_;
  dispatch::SequenceChecker sequence_{queue_};
  VUZScreenPtr currentScreen_ TV_GUARDED_BY(sequence_);
  VUZScreenPtr previousScreen_ TV_GUARDED_BY(sequence_);
};

// Automatic screen reporting: always off.
bool VUZIsScreenReportingEnabled();
// The shared screen-view reporter's active flag.
bool VUZIsAppActive();
