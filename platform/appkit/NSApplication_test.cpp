/*
 * Exercises the headless application and the application main: launch and focus notifications, how
 * the delegate is asked, observed and reached through the runtime, what ends the run loop, and
 * what a script argument does. The tests share process-wide state (the shared application, the
 * default notification centre, the main queue, user defaults), so the fixture resets it around
 * each test. Order is checked by letting observers, delegate and window append strings to one log
 * and comparing the whole sequence. Runtime class names are process-wide too, so each test that
 * registers a class picks its own name.
 */
#include "appkit/NSApplication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterAppDelegate.h"
#include "flutter/FlutterViewController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "objc/KeyValueObserving.h"
#include "oslog/OSLog.h"
#include "testsupport/TestHome.h"

namespace {

class NSApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without these variables no display is found and sharedApplication() gives the headless
    // model, so they must go before anything makes the application.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    NSApplication::resetForTest();
    ns::UserDefaults::resetForTest();
    auto center = ns::NotificationCenter::defaultCenter();
    for (const auto& name : {NSApplicationDidFinishLaunchingNotification, NSApplicationDidBecomeActiveNotification,
                             NSApplicationWillResignActiveNotification, NSWindowDidResignKeyNotification}) {
      // The empty object argument hears a notification from any sender, and the kind of sender is
      // written into the log instead. Passing this as owner lets TearDown remove all the observers
      // in one call.
      center->addObserver(
          name, {},
          [this](const ns::Notification& n) {
            std::string sender = n.object.ifObject<NSApplication>() ? "app" : n.object.ifObject<NSWindow>() ? "window" : "?";
            posted.push_back(n.name + " " + sender);
          },
          this);
    }
  }
  void TearDown() override {
    // The observers write into this fixture, so they go first. Blocks still queued then run while
    // the application exists, and only after that is it forgotten.
    ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this);
    dispatch::runloop::drainMain();
    NSApplication::resetForTest();
    FlutterAppDelegate::setApplicationDelegate(nullptr);
    ns::UserDefaults::resetForTest();
  }
  std::vector<std::string> posted;
  testsupport::ScopedHome home;
};

// A delegate that writes down what it hears and quits after the last window.
class RecordingDelegate : public objc::Object {
 public:
  // The static keeps the class to one registration per process, since its name can be taken only
  // once, however many delegates the tests make.
  static objc::Class* objcClass() {
    static objc::Class* cls = [] {
      objc::Class* c = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RecordingDelegate", 0);
      objc::class_addProtocol(c, NSApplicationDelegateProtocol());
      // Adds a method that checks its argument is a notification object and logs a fixed text. The
      // block copies the selector because the class outlives this call; text may stay a pointer
      // because it is given string literals.
      auto record = [c](const std::string& selector, const char* text) {
        objc::class_addMethod(
            c, selector,
            objc::imp_implementationWithBlock([selector, text](const objc::Id& self, const objc::Args& args) {
              EXPECT_NE(args.at(0).ifObject<NSNotificationObject>(), nullptr);
              // The class is shared by its instances, so the log is found through the receiver and
              // not captured when the method is added.
              objc::receiverAs<RecordingDelegate>(self, selector)->log_.push_back(text);
              return ns::Value();
            }),
            "v24@0:8@16");
      };
      record(std::string(kApplicationDidFinishLaunchingSelector), "delegate finished launching");
      record(std::string(kApplicationDidBecomeActiveSelector), "delegate became active");
      record(std::string(kApplicationWillResignActiveSelector), "delegate will resign");
      // Answering true is what lets the application main return once the last window has closed.
      objc::class_addMethod(
          c, kApplicationShouldTerminateAfterLastWindowClosedSelector,
          objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args&) { return ns::Value(true); }),
          "c24@0:8@16");
      objc::objc_registerClassPair(c);
      return c;
    }();
    return cls;
  }
  explicit RecordingDelegate(std::vector<std::string>& log) : objc::Object(objcClass()), log_(log) {}

 private:
  // Not owned: the vector must live as long as the delegate can still be sent messages. A
  // reference lets the delegate and other writers share one sequence.
  std::vector<std::string>& log_;
};

TEST_F(NSApplicationTest, LaunchAndFocusChangesPostTheirNotifications) {
  auto app = NSApplication::sharedApplication();
  EXPECT_EQ(app, NSApplication::sharedApplication());
  EXPECT_FALSE(app->hasDisplay());
  app->setDelegate(std::make_shared<RecordingDelegate>(posted));
  auto window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 10, 10), NSWindowStyleMaskClosable, NSBackingStoreType::Buffered, false);
  // Makes this the key window, so that deactivate() has a window to post did-resign-key for.
  // Showing it does not activate the application, as the next check confirms.
  window->makeKeyAndOrderFront();
  EXPECT_FALSE(app->isActive());

  app->finishLaunching();
  app->finishLaunching();  // once only
  EXPECT_TRUE(app->isActive());
  app->activateIgnoringOtherApps(true);  // already active: nothing
  app->deactivate();
  app->deactivate();  // already inactive: nothing
  EXPECT_FALSE(app->isActive());
  app->activateIgnoringOtherApps(true);
  // The delegate hears each notification as an observer added after this test's own.
  EXPECT_EQ(posted, (std::vector<std::string>{
                        "NSApplicationDidFinishLaunchingNotification app",
                        "delegate finished launching",
                        "NSApplicationDidBecomeActiveNotification app",
                        "delegate became active",
                        "NSApplicationWillResignActiveNotification app",
                        "delegate will resign",
                        "NSWindowDidResignKeyNotification window",
                        "NSApplicationDidBecomeActiveNotification app",
                        "delegate became active",
                    }));
  // Another delegate takes over; the first hears nothing more.
  posted.clear();
  app->setDelegate(nullptr);
  // The application is active again from the last activation, so this posts anew. The log gets two
  // entries where the earlier deactivation gave three, because no delegate adds its line.
  app->deactivate();
  EXPECT_EQ(posted, (std::vector<std::string>{"NSApplicationWillResignActiveNotification app",
                                              "NSWindowDidResignKeyNotification window"}));
}

// Joins the embedding's C++ delegate interface with an object of the runtime, so setDelegate can
// accept it as an objc::Id and also recognise it as a FlutterAppDelegate.
class FlutterDelegate : public FlutterAppDelegate, public objc::Object {
 public:
  FlutterDelegate() : objc::Object(FlutterAppDelegateClass()) {}
};

TEST_F(NSApplicationTest, AFlutterDelegateBecomesTheEmbeddingsApplicationDelegate) {
  auto delegate = std::make_shared<FlutterDelegate>();
  NSApplication::sharedApplication()->setDelegate(delegate);
  EXPECT_EQ(FlutterAppDelegate::applicationDelegate(), delegate);
}

// A class of the runtime only, made afresh by each test that wants one.
objc::Class* makeDelegateClass(const std::string& name, objc::Class* superclass = objc::objc_getClass("NSObject")) {
  objc::Class* c = objc::objc_allocateClassPair(superclass, name, 0);
  objc::class_addProtocol(c, NSApplicationDelegateProtocol());
  objc::objc_registerClassPair(c);
  return c;
}

// Makes an implementation that logs the activity type with its answer, calls the restoration
// handler with one object and returns the answer. The arguments leave out the receiver: 0 is the
// application, 1 the activity, 2 the handler block. The log is held by reference and must outlive
// every send.
objc::IMP continuing(bool answer, std::vector<std::string>& log) {
  return objc::imp_implementationWithBlock([answer, &log](const objc::Id&, const objc::Args& args) {
    EXPECT_EQ(args.at(0).ifObject<NSApplication>(), NSApplication::sharedApplication());
    log.push_back(args.at(1).ifObject<NSUserActivity>()->activityType() + (answer ? " yes" : " no"));
    // Invoked without a null check, so the application has to pass a block even when its caller
    // gave no restoration handler.
    args.at(2).ifObject<objc::Block>()->invoke(objc::Args{ns::Value(ns::Array{"restored"})});
    return ns::Value(answer);
  });
}

TEST_F(NSApplicationTest, TheDelegateIsAskedWhatItAnsweredWhenItWasSet) {
  auto app = NSApplication::sharedApplication();
  auto activity = std::make_shared<NSUserActivity>(NSUserActivityTypeBrowsingWeb);
  std::vector<std::string> log;
  ns::Array restored;
  auto handler = [&](const ns::Array& objects) { restored = objects; };
  EXPECT_FALSE(app->continueUserActivity(activity, handler));  // no delegate

  objc::Class* plain = makeDelegateClass("ContinuingDelegate");
  auto delegate = objc::class_createInstance(plain);
  app->setDelegate(delegate);
  // The class adopts the protocol but implements none of its methods, so there is nothing to ask
  // and the answer is false.
  EXPECT_FALSE(app->continueUserActivity(activity, handler));
  // A method added later is seen once the delegate is set again.
  objc::class_addMethod(plain, kApplicationContinueUserActivitySelector, continuing(true, log), "c40@0:8@16@24@?32");
  // Still false although the class now has the method: the answered selectors were noted when the
  // delegate was set.
  EXPECT_FALSE(app->continueUserActivity(activity, handler));
  app->setDelegate(delegate);
  EXPECT_TRUE(app->continueUserActivity(activity, handler));
  EXPECT_EQ(restored, (ns::Array{"restored"}));
  EXPECT_TRUE(app->continueUserActivity(activity));  // without a handler, calling it does nothing

  // The delegate's class decides at the time of the call.
  objc::Class* sub = makeDelegateClass("RefusingDelegate", plain);
  objc::class_addMethod(sub, kApplicationContinueUserActivitySelector, continuing(false, log), "c40@0:8@16@24@?32");
  // The delegate is not set again here. The selector is already noted as answered, and the send
  // looks the method up in the object's present class, so the subclass's override runs.
  objc::object_setClass(delegate, sub);
  EXPECT_FALSE(app->continueUserActivity(activity, handler));
  // The last entry shows that the final false came from the override being called and not from the
  // delegate being skipped. The calls that found no method left no entry.
  EXPECT_EQ(log, (std::vector<std::string>{"NSUserActivityTypeBrowsingWeb yes", "NSUserActivityTypeBrowsingWeb yes",
                                           "NSUserActivityTypeBrowsingWeb no"}));
}

TEST_F(NSApplicationTest, SettingTheDelegateIsAnnouncedToItsObservers) {
  auto app = NSApplication::sharedApplication();
  std::vector<ns::Dictionary> changes;
  // Asks for both values, so the three sets below give the pairs (null, a), (a, b) and (b, null).
  auto token = objc::addObserver(
      app, "delegate", objc::NSKeyValueObservingOptionNew | objc::NSKeyValueObservingOptionOld,
      [&](const std::string&, const objc::Id&, const ns::Dictionary& change) { changes.push_back(change); });
  objc::Class* cls = makeDelegateClass("ObservedDelegate");
  auto a = objc::class_createInstance(cls);
  auto b = objc::class_createInstance(cls);
  app->setDelegate(a);
  app->setDelegate(b);
  app->setDelegate(nullptr);
  // The set after this must go unannounced, which is why three changes are expected from four
  // sets.
  objc::removeObserver(app, token);
  app->setDelegate(a);
  ASSERT_EQ(changes.size(), 3u);
  auto object = [](const ns::Dictionary& change, const std::string& key) { return objc::idValue(change.at(key)); };
  EXPECT_EQ(object(changes[0], "old"), nullptr);
  EXPECT_EQ(object(changes[0], "new"), a);
  EXPECT_EQ(object(changes[1], "old"), a);
  EXPECT_EQ(object(changes[1], "new"), b);
  EXPECT_EQ(object(changes[2], "old"), b);
  EXPECT_EQ(object(changes[2], "new"), nullptr);
}

TEST_F(NSApplicationTest, TheApplicationAndItsDelegateAreReachedThroughTheRuntime) {
  objc::Class* cls = objc::objc_getClass("NSApplication");
  ASSERT_NE(cls, nullptr);
  // A class method is sent to the class object. The result must be the very same object the C++
  // accessor returns, as the pointer comparison below checks.
  auto app = objc::idValue(objc::objc_msgSend(objc::classObject(cls), "sharedApplication"));
  EXPECT_EQ(app, NSApplication::sharedApplication());
  EXPECT_EQ(app->className(), "NSApplication");
  auto delegate = objc::class_createInstance(makeDelegateClass("ReachedDelegate"));
  objc::objc_msgSend(app, "setDelegate:", {ns::Value(delegate)});
  EXPECT_EQ(objc::idValue(objc::objc_msgSend(app, "delegate")), delegate);
  EXPECT_EQ(NSApplication::sharedApplication()->delegate(), delegate);
  EXPECT_NE(objc::objc_getProtocol("NSApplicationDelegate"), nullptr);
}

TEST_F(NSApplicationTest, RunDrainsTheMainQueueUntilTerminate) {
  auto app = NSApplication::sharedApplication();
  int ran = 0;
  // The main queue is serial and first in, first out, so this block has run before the next one
  // terminates the loop. Capturing locals by reference works because run() returns only after
  // both.
  dispatch::Queue::main()->async([&] { ++ran; });
  dispatch::Queue::main()->async([&] {
    EXPECT_TRUE(app->isRunning());
    app->terminate();
    // A second terminate while the first is pending must change nothing.
    app->terminate();
  });
  app->run();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(app->isRunning());
  EXPECT_TRUE(app->isTerminating());
  // Terminated before it runs: run returns at once.
  NSApplication::resetForTest();
  auto second = NSApplication::sharedApplication();
  // The request is remembered, so the following run() sees it and returns; were it lost, the test
  // would hang.
  second->terminate();
  second->run();
  EXPECT_FALSE(second->isRunning());
}

TEST_F(NSApplicationTest, TerminateFromAnotherThreadEndsTheRun) {
  auto app = NSApplication::sharedApplication();
  // The outer block runs only once the loop is draining the main queue, so terminate() comes from
  // a worker thread while run() is under way and has to wake the main thread.
  dispatch::Queue::main()->async([app] { dispatch::Queue::global()->async([app] { app->terminate(); }); });
  app->run();
  EXPECT_TRUE(app->isTerminating());
}

// The nib of these tests: a delegate and a window that record the order of events.
struct NibLog {
  std::vector<std::string> events;
};

// A window that logs when it wakes, puts a Flutter view with an echo channel in place and, if
// asked, closes itself after launch.
class NibWindow : public NSWindow {
 public:
  NibWindow(NibLog& log, bool closeAfterLaunch)
      : NSWindow(NSMakeRect(0, 0, 300, 200), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable, NSBackingStoreType::Buffered,
                 false),
        log_(log),
        closeAfterLaunch_(closeAfterLaunch) {}
  void awakeFromNib() override {
    log_.events.push_back(std::string("awake, delegate set: ") + (NSApplication::sharedApplication()->delegate() ? "yes" : "no"));
    auto controller = std::make_shared<FlutterViewController>();
    setContentViewController(controller);
    auto channel = FlutterBasicMessageChannel::messageChannelWithName("test/echo", controller->engine()->binaryMessenger());
    // The channel object is local, yet the handler stays registered with the engine's messenger,
    // which is how the script test gets its reply. A message m is answered with the array ["echo",
    // m].
    channel->setMessageHandler([](const ns::Value& message, FlutterReply reply) { reply(ns::Array{"echo", message}); });
    if (closeAfterLaunch_) {
      // A weak reference keeps the queued block from prolonging the window's life; if the window
      // has gone by then, nothing is closed.
      std::weak_ptr<NSWindow> weak = weak_from_this();
      ns::NotificationCenter::defaultCenter()->addObserver(
          NSApplicationDidFinishLaunchingNotification, {},
          [weak, this](const ns::Notification&) {
            log_.events.push_back(std::string("launched, visible: ") + (isVisible() ? "yes" : "no"));
            // Closing is put off to the main queue so that launching completes first. That is why
            // "delegate became active" still follows this entry in the log.
            dispatch::Queue::main()->async([weak] {
              if (auto w = weak.lock()) w->performClose();
            });
          },
          this);
    }
  }
  // The observer's block uses this directly, so it must be removed before the window goes.
  ~NibWindow() override { ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this); }

 private:
  NibLog& log_;
  bool closeAfterLaunch_;
};

// Delegate and window are made only when the application main calls these functions. Both write to
// the same log, which must outlive that call.
NSNib testNib(NibLog& log, bool closeAfterLaunch) {
  return NSNib{[&log]() -> objc::Id { return std::make_shared<RecordingDelegate>(log.events); },
               [&log, closeAfterLaunch] { return std::make_shared<NibWindow>(log, closeAfterLaunch); }};
}

TEST_F(NSApplicationTest, TheApplicationMainRunsUntilTheLastWindowCloses) {
  NibLog log;
  const char* argv[] = {"tarvolen-vpn", nullptr};
  EXPECT_EQ(NSApplicationMain(1, argv, testNib(log, true)), 0);
  // The delegate is connected before the window wakes (so plugins registering
  // then find it), and it hears the launch before the window's own observer.
  EXPECT_EQ(log.events, (std::vector<std::string>{"awake, delegate set: yes", "delegate finished launching",
                                                  "launched, visible: yes", "delegate became active"}));
  EXPECT_TRUE(NSApplication::sharedApplication()->isTerminating());
}

// SIGTERM and SIGINT end the application main as closing the last window
// does; headless and without a script, the application says once that it
// runs until terminated.
TEST_F(NSApplicationTest, ATerminationSignalEndsTheApplicationMain) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    NSApplication::resetForTest();
    oslog::clearCaptured();
    struct sigaction before {};
    // A null new action only reads the present handling, kept for comparison after the application
    // main returns.
    ASSERT_EQ(sigaction(signal, nullptr, &before), 0);
    NibLog log;
    // The signal is sent from a main queue block after launch, when the application main has its
    // own handling in place; under the default action it would kill the test process. The window
    // does not close itself here, so the signal alone ends the run.
    ns::NotificationCenter::defaultCenter()->addObserver(
        NSApplicationDidFinishLaunchingNotification, {},
        [signal](const ns::Notification&) { dispatch::Queue::main()->async([signal] { kill(getpid(), signal); }); },
        &log);
    const char* argv[] = {"tarvolen-vpn", nullptr};
    EXPECT_EQ(NSApplicationMain(1, argv, testNib(log, false)), 0);
    ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(&log);
    EXPECT_TRUE(NSApplication::sharedApplication()->isTerminating());
    // The captured log was cleared at the top of this round, so the count covers one run of the
    // application main and must be exactly one.
    int headless = 0;
    for (const auto& e : oslog::capturedEntries()) headless += e.message.find("headless") != std::string::npos;
    EXPECT_EQ(headless, 1);
    // The process's own handling is back once the application main has returned.
    struct sigaction after {};
    ASSERT_EQ(sigaction(signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

class ScriptFile {
 public:
  // The stream is a temporary, so the text is flushed and the file closed before the constructor
  // returns.
  explicit ScriptFile(const std::string& text) : path_(dir_.path() + "/script.json") { std::ofstream(path_) << text; }
  const std::string& path() const { return path_; }

 private:
  // Declared before path_ because members are initialised in this order and the path is built from
  // the directory.
  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(NSApplicationTest, TheApplicationMainRunsAScriptAndTerminates) {
  NibLog log;
  // Three entries give two output lines: the comment prints nothing, the echo channel returns the
  // message with 2.0 still written as a double, and the channel without a handler reports
  // notImplemented.
  ScriptFile script(R"([{"comment": "hello"}, {"channel": "test/echo", "message": {"a": [1, 2.0]}},
                        {"channel": "test/none", "method": "m"}])");
  const char* argv[] = {"tarvolen-vpn", "--script", script.path().c_str(), nullptr};
  testing::internal::CaptureStdout();
  // The count of 3 leaves out the closing null. The window stays open, so it is the end of the
  // script that ends the run.
  int status = NSApplicationMain(3, argv, testNib(log, false));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "{\"channel\":\"test/echo\",\"reply\":[\"echo\",{\"a\":[1,2.0]}]}\n"
            "{\"channel\":\"test/none\",\"method\":\"m\",\"notImplemented\":true}\n");
}

TEST_F(NSApplicationTest, AScriptThatCannotBeUsedStopsTheApplicationMainBeforeLaunch) {
  // Well-formed JSON, but the entry names a channel without saying what to send, so it fails when
  // the script is checked and not when it is read.
  ScriptFile bad(R"([{"channel": "x"}])");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--script"}, "--script needs a file"},
      {{"--script", "/nonexistent/script.json"}, "cannot read the script /nonexistent/script.json"},
      {{"--script", bad.path()}, "entry 1: a channel entry needs exactly one of"},
  };
  for (const auto& c : cases) {
    NibLog log;
    std::vector<const char*> argv{"tarvolen-vpn"};
    // These pointers lead into the strings of the case, which outlive the call.
    for (auto& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int status = NSApplicationMain(static_cast<int>(argv.size() - 1), argv.data(), testNib(log, false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The window logs as soon as it wakes, so an empty log shows that the application main gave up
    // before that.
    EXPECT_TRUE(log.events.empty());
  }
}

}  // namespace
