/*
 * Keeps the screen the application last reported, logs a "_vs" event for it and passes application
 * state changes to the session and ad exposure reporters. trackScreenWithParameters checks the
 * input, makes the screen current synchronously on queue_, then queues a block that tells the
 * reporters and logs the event. currentScreen_ and previousScreen_ are reached through
 * VUZSyncOnQueue, so the same methods work from inside the queue and from outside it. The active
 * flags are read without the queue.
 */
#include "measurement/reporters/VUZScreenViewReporter.h"

#include <utility>

#include "dispatch/Shutdown.h"
#include "measurement/consent/VUZEngineCalls.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZApplicationNotifications.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZNumericUtil.h"
#include "measurement/core/VUZParameterNormalization.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZValue.h"
#include "measurement/reporters/VUZAdExposureReporter.h"
#include "measurement/reporters/VUZReporterSupport.h"
#include "measurement/reporters/VUZSessionReporter.h"

namespace {

bool isValidScreenValue(const std::string& value, std::int64_t* failureCode = nullptr) {
  return VUZDataTypeValidator::isValidScreenParameterValue(ns::Value(value), failureCode);
}

// A parameter of the application's "screen_view": a plain value, or one
// already made a VUZValue.
ns::Value plainParameter(const ns::Dictionary& parameters, const std::string& key) {
  const auto found = parameters.find(key);
  if (found == parameters.end()) return ns::Value();
  // Unwrapped here so that the validity checks and textOf see the same plain value whichever way
  // the caller passed it.
  if (const auto value = found->second.ifObject<VUZValue>()) return value->value();
  return found->second;
}

std::optional<std::string> textOf(const ns::Value& value) {
  if (const std::string* text = value.ifString()) return *text;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Screen parameters

ns::Dictionary VUZScreenParameters(const VUZScreen& screen) {
  auto& monitor = VUZMeasurementMonitor();
  ns::Dictionary parameters{{"_si", screen.instanceID()}};
  const auto& className = screen.className();
  // An absent class and an empty one both log 31014, but the empty one still goes on to the
  // validity check below, while the absent one falls through to the name.
  if (!className || className->empty()) monitor.logWithLevel(3, 31014, "Screen class name is empty");
  if (className) {
    std::int64_t failureCode = 0;
    if (!isValidScreenValue(*className, &failureCode)) {
      monitor.logWithLevel(3, 31015, "Screen class name is invalid. Error code", failureCode);
      return parameters;
    }
    parameters["_sc"] = *className;
  }
  if (screen.name() && isValidScreenValue(*screen.name())) parameters["_sn"] = *screen.name();
  if (screen.isSwiftUI()) parameters["_swui"] = std::int64_t{1};
  return parameters;
}

ns::Dictionary VUZPreviousScreenParameters(const VUZScreen& screen) {
  ns::Dictionary parameters{{"_pi", screen.instanceID()}};
  const auto& className = screen.className();
  // Unlike in VUZScreenParameters, a bad class does not end the work: the name can still go out as
  // "_pn".
  if (className && !className->empty() && isValidScreenValue(*className)) parameters["_pc"] = *className;
  if (screen.name() && isValidScreenValue(*screen.name())) parameters["_pn"] = *screen.name();
  return parameters;
}

bool VUZIsScreenReportingEnabled() { return false; }

bool VUZIsAppActive() { return VUZScreenViewReporter::sharedInstance()->isAppActive(); }

// ---------------------------------------------------------------------------
// Creation

std::shared_ptr<VUZScreenViewReporter> VUZScreenViewReporter::sharedInstance() {
  return VUZSharedObservingInstance<VUZScreenViewReporter>("VUZScreenViewReporter", &VUZScreenViewReporter::init);
}

std::shared_ptr<VUZScreenViewReporter> VUZScreenViewReporter::init() {
  auto reporter = std::make_shared<VUZScreenViewReporter>(Token{});
  // Subscribing uses weak_from_this, which is empty until a shared_ptr owns the object, so this
  // step cannot move into the constructor.
  reporter->subscribe();
  dispatch::shutdown::addQueue(dispatch::shutdown::rank::kMeasurementReporters, "VUZScreenViewReporter",
                               reporter->queue());
  return reporter;
}

VUZScreenViewReporter::VUZScreenViewReporter(Token)
    : queue_(dispatch::Queue::serial(VUZScreenViewReporterQueueLabel)),
      currentScreenInstanceID_(static_cast<std::uint64_t>(VUZNumericUtil::randomInt64())) {}

VUZScreenViewReporter::~VUZScreenViewReporter() {
  ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this);
}

void VUZScreenViewReporter::subscribe() {
  const auto center = ns::NotificationCenter::defaultCenter();
  const std::weak_ptr<VUZScreenViewReporter> weakSelf = weak_from_this();
  const auto observe = [&](std::string_view name,
                           void (VUZScreenViewReporter::*handler)(const ns::Notification&)) {
    // The closure holds the reporter weakly, so the notification centre does not keep it alive.
    // `this` is the owner key by which the destructor and the shared-instance reset remove the
    // observers, so it must stay the reporter's own address.
    center->addObserver(
        name, ns::Value(),
        [weakSelf, handler](const ns::Notification& notification) {
          if (const auto self = weakSelf.lock()) ((*self).*handler)(notification);
        },
        this);
  };
  observe(VUZApplicationWindowDidResignKeyNotification(), &VUZScreenViewReporter::handleWindowDidResign);
  observe(VUZApplicationDidBecomeActiveNotification(), &VUZScreenViewReporter::handleApplicationDidBecomeActive);
  observe(VUZApplicationWillResignActiveNotification(), &VUZScreenViewReporter::handleApplicationWillResignActive);
}

// ---------------------------------------------------------------------------
// Screens

std::int64_t VUZScreenViewReporter::incrementScreenInstanceID() {
  // fetch_add answers the value before the addition, so a counter at 41 yields ID 42 and is left
  // at 42. The unsigned sum wraps past its largest value instead of overflowing, and the cast can
  // make an ID negative.
  return static_cast<std::int64_t>(currentScreenInstanceID_.fetch_add(1) + 1);
}

VUZScreenPtr VUZScreenViewReporter::currentScreen() {
  VUZScreenPtr screen;
  // Capturing by reference is sound because the hop waits for the block. The copied shared_ptr
  // keeps the screen alive even if another becomes current straight afterwards.
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    screen = currentScreen_;
  });
  return screen;
}

VUZScreenPtr VUZScreenViewReporter::previousScreen() {
  VUZScreenPtr screen;
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    screen = previousScreen_;
  });
  return screen;
}

void VUZScreenViewReporter::getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass) {
  if (!name && !screenClass) return;
  // One read serves both results, so name and class belong to the same screen. With no current
  // screen, both outputs are overwritten with none.
  const auto screen = currentScreen();
  if (name) *name = screen ? screen->name() : std::nullopt;
  if (screenClass) *screenClass = screen ? screen->className() : std::nullopt;
}

void VUZScreenViewReporter::trackScreenWithParameters(const ns::Dictionary& parameters, double timestamp) {
  auto& monitor = VUZMeasurementMonitor();
  // Both halves matter: while appHasBeenInitialized() is false, a screen view is accepted although
  // the app is not active yet. The same test guards screenParameters and the logging of the event.
  if (!isAppActive() && appHasBeenInitialized()) {
    monitor.logWithLevel(3, 31026, "Cannot log screen view event when the app is not active");
    return;
  }
  const ns::Value nameValue = plainParameter(parameters, "screen_name");
  const ns::Value classValue = plainParameter(parameters, "screen_class");
  // A missing name or class is allowed; one that is present but invalid rejects the whole view,
  // before an ID is used up or the current screen changes.
  if (!nameValue.isNull() && !VUZDataTypeValidator::isValidScreenParameterValue(nameValue)) {
    monitor.logWithLevel(3, 31027, "Received invalid name for screen", nameValue);
    return;
  }
  if (!classValue.isNull() && !VUZDataTypeValidator::isValidScreenParameterValue(classValue)) {
    monitor.logWithLevel(3, 31028, "Received invalid class for screen", classValue);
    return;
  }
  const auto name = textOf(nameValue);
  const auto screenClass = textOf(classValue);
  monitor.logWithLevel(7, 31029, "Logging screen view with screen name and screen class", nameValue, classValue);

  // The previous screen is read, the ID handed out and the new screen made
  // current in one block: a screen view racing this one on another thread
  // comes wholly before or wholly after it.
  VUZScreenPtr previous;
  VUZScreenPtr screen;
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    auto made = std::make_shared<VUZScreen>(name, screenClass, incrementScreenInstanceID());
    made->setIsManuallyTracked(true);
    made->setEventTimestamp(timestamp);
    // The old current screen is taken out and the new one put in as one step; `previous` is null
    // for the first screen.
    previous = std::exchange(currentScreen_, made);
    screen = std::move(made);
  });

  // The caller does not wait for the reporters or the logging. The block carries its own pair of
  // screens, because currentScreen_ may have moved on by the time it runs, and it does nothing if
  // the reporter is gone.
  queue_->async([weakSelf = weak_from_this(), previous, screen, parameters] {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    auto normalized = VUZNormalizedParametersForParametersAndEventName(parameters, "screen_view", true, false, nullptr);
    if (normalized) {
      // Name and class travel as "_sn" and "_sc", taken from the screen, so the application's own
      // keys are removed to keep them from going out twice. Without a normalized result the event
      // is built from the screens alone.
      normalized->erase("screen_name");
      normalized->erase("screen_class");
    }
    self->logViewScreenEventWithPreviousScreen(previous, screen, normalized);
  });
}

ns::Dictionary VUZScreenViewReporter::screenParameters() {
  if (!isAppActive() && appHasBeenInitialized()) return {};
  ns::Dictionary parameters;
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    // This return leaves the block, not the method: the caller then gets the empty dictionary.
    if (!currentScreen_ || !allowScreenParameters()) return;
    const VUZScreen& screen = *currentScreen_;
    // Values are wrapped as VUZValue here, whereas VUZScreenParameters gives plain ones, so the
    // two results are not interchangeable. Testing for empty text is enough, since
    // trackScreenWithParameters has already turned invalid text away.
    parameters["_si"] = ns::Value(VUZValue::initWithInt64(screen.instanceID()));
    if (screen.className() && !screen.className()->empty()) {
      parameters["_sc"] = ns::Value(VUZValue::initWithString(ns::Value(*screen.className())));
    }
    if (screen.name() && !screen.name()->empty()) {
      parameters["_sn"] = ns::Value(VUZValue::initWithString(ns::Value(*screen.name())));
    }
    if (screen.isSwiftUI()) parameters["_swui"] = ns::Value(VUZValue::initWithInt64(1));
  });
  return parameters;
}

void VUZScreenViewReporter::setScreenName(const std::optional<std::string>& /*name*/,
                                          const std::optional<std::string>& /*screenClass*/) {
  VUZMeasurementMonitor().logWithLevel(3, 31000,
                                       "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
}

void VUZScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(const VUZScreenPtr& previous,
                                                                             const VUZScreenPtr& screen) {
  // Stricter than the test for the event: a view accepted before the app first became active can
  // be logged, yet the reporters are not told of it.
  if (!isAppActive()) return;
  // The session reporter hears of a change only when there was a screen to leave. The ad exposure
  // reporter below is told of the first screen too, with a null previous one.
  if (previous) {
    if (const auto sessionReporter = VUZEngineSessionReporter()) {
      sessionReporter->handleScreenDidChangeFromScreen(previous.get(), screen.get());
    }
  }
  VUZAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previous.get(), screen.get());
}

void VUZScreenViewReporter::logViewScreenEventWithPreviousScreen(const VUZScreenPtr& previous,
                                                                const VUZScreenPtr& screen,
                                                                const std::optional<ns::Dictionary>& parameters) {
  if (!screen) return;
  // Tested again because this runs later on the queue, and the app may have stopped being active
  // since the view was accepted.
  if (!isAppActive() && appHasBeenInitialized()) {
    VUZMeasurementMonitor().logWithLevel(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  ns::Dictionary event = parameters.value_or(ns::Dictionary{});
  // Screen keys are written over the application's parameters, so a parameter that happens to be
  // called "_si" cannot replace the real ID. The dictionary looped over is a temporary, which is
  // why its values can be moved out.
  for (auto& [key, value] : VUZScreenParameters(*screen)) event.insert_or_assign(key, std::move(value));
  if (previous) {
    for (auto& [key, value] : VUZPreviousScreenParameters(*previous)) event.insert_or_assign(key, std::move(value));
    // The switch is the engine's, read where the session reporter keeps it.
    if (const auto sessionReporter = VUZEngineSessionReporter();
        sessionReporter && sessionReporter->remoteSettings()->efficientEngagementReportingEnabled()) {
      const std::int64_t engagement = sessionReporter->cutFreerideEngagementTimeMillis();
      // A span under one millisecond adds nothing: 0 leaves "_et" out, 250 sends 250. Without a
      // previous screen the time is not asked for at all.
      if (engagement >= 1) event.insert_or_assign("_et", engagement);
    }
  }
  event.insert_or_assign("_mst", std::int64_t{1});
  const std::string origin = screen->isManuallyTracked() ? "app" : "auto";
  VUZSyncOnQueue(queue_, [&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    // This stores the screen being logged, not `previous`, so previousScreen() answers the last
    // screen whose event got this far.
    previousScreen_ = screen;
  });
  if (screen->isManuallyTracked()) {
    // A manually tracked screen passes the time its "screen_view" was logged, so waiting on the
    // queue does not shift the event.
    VUZEngineCalls::logInternalEventWithOrigin(origin, "_vs", screen->eventTimestamp(), event);
  } else {
    VUZEngineCalls::logInternalEventWithOrigin(origin, "_vs", event);
  }
}

// ---------------------------------------------------------------------------
// Application notifications

void VUZScreenViewReporter::handleWindowDidResign(const ns::Notification& /*notification*/) {}

void VUZScreenViewReporter::handleApplicationDidBecomeActive(const ns::Notification& /*notification*/) {
  // The flags are set before the reporters are told, so code they run in answer already sees the
  // app as active.
  isAppActive_.store(true);
  appHasBeenInitialized_.store(true);
  if (const auto sessionReporter = VUZEngineSessionReporter()) sessionReporter->handleAppDidBecomeActive();
  VUZAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
}

void VUZScreenViewReporter::handleApplicationWillResignActive(const ns::Notification& /*notification*/) {
  // There is no session reporter until the engine has started its components, so it is looked up
  // at each notification rather than kept. Both reporters get a null screen, which needs no hop
  // onto queue_.
  if (const auto sessionReporter = VUZEngineSessionReporter()) {
    sessionReporter->handleAppWillResignActiveWithScreen(nullptr);
  }
  VUZAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(nullptr);
}

void VUZScreenViewReporter::handleApplicationDidEnterBackground(const ns::Notification& /*notification*/) {
  isAppActive_.store(false);
}
