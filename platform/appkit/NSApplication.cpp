/*
 * Runs the application: one shared object holds the delegate, the windows, the active state and
 * the main loop, and NSApplicationMain() builds everything around it and starts it. Main sets the
 * delegate, wakes and shows the window, and calls run(), which announces the launch and then loops
 * until terminate(). Windows report being shown, closed and focused, and the object turns that
 * into notifications and questions to the delegate. The state is changed under mutex_, but
 * notifications and delegate calls go out after it is released, so whoever hears them may call
 * back in.
 */
#include "appkit/NSApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

#include "appkit/DartScript.h"
#include "appkit/DisplayBackend.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterAppDelegate.h"
#include "flutter/FlutterViewController.h"
#include "foundation/FileManager.h"
#include "foundation/ProcessInfo.h"
#include "foundation/UserDefaults.h"
#include "objc/KeyValueObserving.h"
#include "objc/LoadAtStart.h"
#include "oslog/OSLog.h"

namespace {
constinit dispatch::Mutex gSharedMutex;
// Allocated and never deleted, so the slot is still there for code that runs while static objects
// are being destroyed. The caller must hold gSharedMutex.
std::shared_ptr<NSApplication>& sharedSlot() TV_REQUIRES(gSharedMutex) {
  static auto* slot = new std::shared_ptr<NSApplication>();
  return *slot;
}
}  // namespace

std::shared_ptr<NSApplication> NSApplication::sharedApplication() {
  dispatch::MutexLock lock(gSharedMutex);
  auto& slot = sharedSlot();
  // Made under the lock so that two threads cannot each make one. The constructor therefore runs
  // with gSharedMutex held and must not call sharedApplication() itself.
  if (!slot) slot = std::make_shared<NSApplication>(Passkey{});
  return slot;
}

// Takes the object out under the lock but drops it after, so a destructor that runs here does not
// run with gSharedMutex held. Anyone still holding the old application keeps it alive.
void NSApplication::resetForTest() {
  std::shared_ptr<NSApplication> old;
  {
    dispatch::MutexLock lock(gSharedMutex);
    old.swap(sharedSlot());
  }
}

// Builds the runtime class once, in a static's initialiser, so racing callers all wait for the
// same registration. Messages to an instance are forwarded to the C++ methods; sharedApplication
// goes on the metaclass, as it is sent to the class.
objc::Class* NSApplication::objcClass() {
  static objc::Class* cls = [] {
    objc::Class* c = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "NSApplication", 0);
    objc::class_addMethod(objc::objc_getMetaClass(c), "sharedApplication",
                          objc::imp_implementationWithBlock(
                              [](const objc::Id&, const objc::Args&) { return ns::Value(sharedApplication()); }),
                          "@16@0:8");
    objc::class_addMethod(c, "delegate", objc::imp_implementationWithBlock([](const objc::Id& self, const objc::Args&) {
                            return ns::Value(objc::receiverAs<NSApplication>(self, "delegate")->delegate());
                          }),
                          "@16@0:8");
    objc::class_addMethod(
        c, "setDelegate:", objc::imp_implementationWithBlock([](const objc::Id& self, const objc::Args& args) {
          objc::receiverAs<NSApplication>(self, "setDelegate:")->setDelegate(objc::idValue(args.at(0)));
          return ns::Value();
        }),
        "v24@0:8@16");
    objc::objc_registerClassPair(c);
    // Whoever finds the application finds its delegate protocol too.
    NSApplicationDelegateProtocol();
    return c;
  }();
  return cls;
}

// Like any class of a loaded library, "NSApplication" is known by name from
// the start, before the shared application is made.
OBJC_LOAD_AT_START(NSApplicationRegistration, NSApplication::objcClass());

// Whether there is a display is settled here. openDisplayBackend() gives null off the main thread,
// so a first sharedApplication() call from another thread makes an application that stays
// headless.
NSApplication::NSApplication(Passkey) : objc::Object(objcClass()), backend_(appkit_detail::openDisplayBackend()) {}

NSApplication::~NSApplication() { ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this); }

objc::Id NSApplication::delegate() const {
  dispatch::MutexLock lock(mutex_);
  return delegate_;
}

// Gives the delegate only if it answered the selector when it was set. Null thus means either no
// delegate or no such method, and callers treat both as "not handled".
objc::Id NSApplication::delegateAnswering(std::string_view selector) const {
  dispatch::MutexLock lock(mutex_);
  return delegateAnswers_.count(selector) ? delegate_ : nullptr;
}

namespace {
// The notifications the delegate hears through its methods.
struct DelegateNotification {
  std::string_view name;
  std::string_view selector;
};
// A selector listed here must also be in kDelegateSelectors: setDelegate() looks it up among the
// answers gathered from that list and adds no observer for one it does not find.
constexpr DelegateNotification kDelegateNotifications[] = {
    {NSApplicationDidFinishLaunchingNotification, kApplicationDidFinishLaunchingSelector},
    {NSApplicationDidBecomeActiveNotification, kApplicationDidBecomeActiveSelector},
    {NSApplicationWillResignActiveNotification, kApplicationWillResignActiveSelector},
};
// The methods the application asks of its delegate.
constexpr std::string_view kDelegateSelectors[] = {
    kApplicationDidFinishLaunchingSelector,
    kApplicationDidBecomeActiveSelector,
    kApplicationWillResignActiveSelector,
    kApplicationShouldTerminateAfterLastWindowClosedSelector,
    kApplicationSupportsSecureRestorableStateSelector,
    kApplicationContinueUserActivitySelector,
};
}  // namespace

// Removes the old delegate's observers first, so it stops hearing notifications, then asks the new
// one which methods it has before taking the lock. The answers are kept, so a method the delegate
// gains later goes unnoticed until it is set again.
void NSApplication::setDelegate(objc::Id delegate) {
  auto center = ns::NotificationCenter::defaultCenter();
  center->removeObserversWithOwner(this);
  std::set<std::string, std::less<>> answers;
  for (std::string_view selector : kDelegateSelectors) {
    if (objc::respondsToSelector(delegate, selector)) answers.emplace(selector);
  }
  objc::Id old;
  {
    dispatch::MutexLock lock(mutex_);
    old = delegate_;
    delegate_ = delegate;
    delegateAnswers_ = answers;
  }
  // Only a FlutterAppDelegate is registered; setting null or another kind of delegate leaves the
  // earlier registration as it is.
  if (auto flutter = std::dynamic_pointer_cast<FlutterAppDelegate>(delegate)) FlutterAppDelegate::setApplicationDelegate(flutter);
  auto self = shared_from_this();
  if (delegate) {
    // The delegate hears the application's notifications as an observer, like
    // any other, for the methods it answers.
    std::weak_ptr<objc::Object> weak = delegate;
    for (const auto& n : kDelegateNotifications) {
      if (!answers.count(n.selector)) continue;
      // Registered with this object as owner, which is how the next setDelegate() or the
      // destructor finds and removes it. The callback holds the delegate weakly and does nothing
      // once it is gone.
      center->addObserver(
          n.name, ns::Value(self),
          [weak, selector = n.selector](const ns::Notification& notification) {
            auto d = weak.lock();
            if (d) objc::objc_msgSend(d, selector, {ns::Value(std::make_shared<NSNotificationObject>(notification))});
          },
          this);
    }
  }
  // Comes last, so a key-value observer that reads the delegate already gets the new one, with its
  // notifications connected.
  objc::didChangeValueForKey(self, "delegate", ns::Value(old), ns::Value(delegate));
}

// False means the delegate cannot take the activity; otherwise the result is the delegate's own
// answer.
bool NSApplication::continueUserActivity(std::shared_ptr<NSUserActivity> activity,
                                         std::function<void(const ns::Array&)> restorationHandler) {
  auto delegate = delegateAnswering(kApplicationContinueUserActivitySelector);
  if (!delegate) return false;
  auto handler = objc::makeBlock([restorationHandler = std::move(restorationHandler)](const objc::Args& args) {
    if (restorationHandler) {
      // A delegate that calls back with no argument, or with something other than an array, still
      // reaches the handler, as an empty array.
      const ns::Array* objects = args.empty() ? nullptr : args[0].ifArray();
      restorationHandler(objects ? *objects : ns::Array{});
    }
    return ns::Value();
  });
  return objc::boolValue(objc::objc_msgSend(
      delegate, kApplicationContinueUserActivitySelector,
      {ns::Value(shared_from_this()), ns::Value(std::move(activity)), ns::Value(std::move(handler))}));
}

std::vector<std::shared_ptr<NSWindow>> NSApplication::windows() const {
  dispatch::MutexLock lock(mutex_);
  return windows_;
}

std::shared_ptr<NSWindow> NSApplication::keyWindow() const {
  dispatch::MutexLock lock(mutex_);
  return keyWindow_.lock();
}

bool NSApplication::isActive() const {
  dispatch::MutexLock lock(mutex_);
  return active_;
}

bool NSApplication::isRunning() const {
  dispatch::MutexLock lock(mutex_);
  return running_;
}

// Read without the lock, as the backend is opened when the object is made.
bool NSApplication::hasDisplay() const { return backend_ != nullptr; }

bool NSApplication::isTerminating() const {
  dispatch::MutexLock lock(mutex_);
  return stopRequested_;
}

void NSApplication::post(std::string_view name) {
  ns::NotificationCenter::defaultCenter()->postNotification(name, ns::Value(shared_from_this()));
}

// The flag is set before the notification is posted, so a repeated call returns at once, even one
// made by an observer of the launch.
void NSApplication::finishLaunching() {
  {
    dispatch::MutexLock lock(mutex_);
    if (launched_) return;
    launched_ = true;
  }
  post(NSApplicationDidFinishLaunchingNotification);
  activateIgnoringOtherApps(true);
}

void NSApplication::run() {
  if (!dispatch::isMainThread()) return;
  finishLaunching();
  {
    dispatch::MutexLock lock(mutex_);
    // An observer of the launch may already have called terminate(). Nothing was running then, so
    // no loop was stopped; the flag is what keeps the loop from starting.
    if (stopRequested_) return;
    running_ = true;
  }
  if (backend_) {
    backend_->run();
  } else {
    dispatch::runloop::runMain();
  }
  dispatch::MutexLock lock(mutex_);
  running_ = false;
}

// Only the first call acts. If the loop is not running yet, the flag alone is enough, because
// run() checks it before looping.
void NSApplication::terminate(const ns::Value&) {
  bool running;
  {
    dispatch::MutexLock lock(mutex_);
    if (stopRequested_) return;
    stopRequested_ = true;
    running = running_;
  }
  if (!running) return;
  if (!backend_) {
    dispatch::runloop::stopMain();
  } else if (dispatch::isMainThread()) {
    backend_->stop();
  } else {
    // GTK may be stopped only from its own thread, so the stop travels through the main queue,
    // which the loop drains. The weak reference lets the application go in the meantime.
    std::weak_ptr<NSApplication> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
      if (auto app = weak.lock()) app->backend_->stop();
    });
  }
}

// The argument makes no difference. Returning when already active keeps it to one notification per
// change.
void NSApplication::activateIgnoringOtherApps(bool) {
  {
    dispatch::MutexLock lock(mutex_);
    if (active_) return;
    active_ = true;
  }
  post(NSApplicationDidBecomeActiveNotification);
}

// active_ is cleared before the notification goes out, so an observer asking isActive() already
// hears false. The key window stays remembered, and only its resignation is announced.
void NSApplication::deactivate() {
  std::shared_ptr<NSWindow> key;
  {
    dispatch::MutexLock lock(mutex_);
    if (!active_) return;
    active_ = false;
    key = keyWindow_.lock();
  }
  post(NSApplicationWillResignActiveNotification);
  if (key) ns::NotificationCenter::defaultCenter()->postNotification(NSWindowDidResignKeyNotification, ns::Value(key));
}

// A window shown again keeps its place in the list but becomes the key window.
void NSApplication::windowOrderedIn(const std::shared_ptr<NSWindow>& window) {
  dispatch::MutexLock lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(window);
  keyWindow_ = window;
}

void NSApplication::windowClosed(const std::shared_ptr<NSWindow>& window) {
  bool last;
  {
    dispatch::MutexLock lock(mutex_);
    auto it = std::find(windows_.begin(), windows_.end(), window);
    // Closing a window that is not listed, or closing one twice, changes nothing, so the question
    // below is asked once for the last window.
    if (it == windows_.end()) return;
    windows_.erase(it);
    // The key role passes to the end of the list, which is in order of first showing. With A, B
    // and C shown and C key, closing C makes B key; closing A instead leaves C key.
    if (keyWindow_.lock() == window) keyWindow_ = windows_.empty() ? std::weak_ptr<NSWindow>() : windows_.back();
    last = windows_.empty();
  }
  if (!last) return;
  // Asked once the close has finished, from the run loop.
  std::weak_ptr<NSApplication> weak = weak_from_this();
  dispatch::Queue::main()->async([weak] {
    auto app = weak.lock();
    if (!app) return;
    auto delegate = app->delegateAnswering(kApplicationShouldTerminateAfterLastWindowClosedSelector);
    // Without a delegate that says yes, the application goes on running with no windows.
    if (delegate && objc::boolValue(objc::objc_msgSend(
                        delegate, kApplicationShouldTerminateAfterLastWindowClosedSelector, {ns::Value(app)}))) {
      app->terminate(ns::Value(app));
    }
  });
}

void NSApplication::windowActiveChanged(const std::shared_ptr<NSWindow>& window, bool active) {
  if (active) {
    {
      dispatch::MutexLock lock(mutex_);
      keyWindow_ = window;
    }
    activateIgnoringOtherApps(true);
    return;
  }
  // Only the key window's loss of focus deactivates the application. If focus moves from A to B
  // and B's gain is reported first, B is already key and A's loss is ignored; in the other order
  // the application resigns and becomes active again.
  if (keyWindow().get() == window.get()) deactivate();
}

// ---------------------------------------------------------------------------
// The application main

namespace {

os_log_t applicationLog() {
  static os_log_t log = os_log_create("com.tarvolen.appkit", "application");
  return log;
}

// SIGTERM and SIGINT end the application as closing its last window does:
// terminate() on the main queue, so the run loop returns and the application
// main answers 0. The handler only writes the signal's number to a pipe; a
// thread waiting on the pipe does the rest. A second signal that comes while
// the first is being handled ends the process at once, as the signal would
// without a handler.
int gSignalPipe[2] = {-1, -1};
// The type the language allows a signal handler to write, volatile so that each read sees the
// latest value.
volatile sig_atomic_t gSignalled = 0;

extern "C" void onTerminationSignal(int signal) {
  // The signal is blocked while its own handler runs, so the one raised here waits until the
  // handler returns and then meets the default action, which ends the process.
  if (gSignalled) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  gSignalled = signal;
  // The handler can interrupt code just before it reads errno, and write() may change it.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!::write(gSignalPipe[1], &number, 1);
  errno = saved;
}

// Turns each byte from the pipe into a terminate() on the main queue. Logging and queueing happen
// here because neither may be done inside a signal handler. Only an interrupted read is tried
// again; any other failure ends the thread.
void waitForTerminationSignals() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = ::read(gSignalPipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    os_log_info(applicationLog(), std::string("Terminating on ") + (number == SIGINT ? "SIGINT" : "SIGTERM") + ".");
    dispatch::Queue::main()->async([] { NSApplication::sharedApplication()->terminate(); });
  }
}

// Installs the handlers for the life of the object and puts the earlier ones back after.
class TerminationSignals {
 public:
  // The pipe and its thread are made once per process and stay, while the handlers come and go
  // with each object.
  TerminationSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
      // On failure the descriptors stay at -1, the check below leaves the handlers out, and the
      // signals keep their earlier effect.
      if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
      std::thread(waitForTerminationSignals).detach();
    });
    if (gSignalPipe[1] < 0) return;
    // Makes the next signal count as a first one, even if an earlier object already saw one.
    gSignalled = 0;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that the signal interrupts carry on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGTERM, &action, &previousTerm_) == 0 && ::sigaction(SIGINT, &action, &previousInt_) == 0;
  }
  ~TerminationSignals() {
    if (!installed_) return;
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGINT, &previousInt_, nullptr);
  }
  // A copy would put the earlier handlers back a second time, and too soon.
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  bool installed_ = false;
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
};

}  // namespace

// Answers 2 when the script option, the script itself or the view it needs is wrong, and 0 once
// the loop has ended. The signal object comes first, so its handlers cover everything below and
// are undone on every return.
int NSApplicationMain(int argc, const char* const* argv, const NSNib& mainNib) {
  TerminationSignals signals;
  ns::ProcessInfo::setArguments(argc, argv);
  std::string program = argc > 0 && argv[0] ? ns::FileManager::lastPathComponent(argv[0]) : "tarvolen-vpn";

  std::optional<std::string> scriptPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    // Other arguments are passed over. The path is consumed together with its option, so with
    // "--script a --script b" the last one, b, is loaded.
    if (arg != "--script") continue;
    if (i + 1 >= argc || !argv[i + 1]) {
      os_log_error(applicationLog(), program + ": --script needs a file");
      return 2;
    }
    scriptPath = argv[++i];
  }
  std::optional<DartScript> script;
  // Loaded before the application exists, so a bad script ends the process before any window
  // appears.
  if (scriptPath) {
    std::string error;
    script = DartScript::load(*scriptPath, &error);
    if (!script) {
      os_log_error(applicationLog(), program + ": " + error);
      return 2;
    }
  }

  auto app = NSApplication::sharedApplication();
  auto delegate = mainNib.makeDelegate ? mainNib.makeDelegate() : nullptr;
  auto window = mainNib.makeWindow ? mainNib.makeWindow() : nullptr;
  // As in loading a nib, the outlets (the application's delegate) are
  // connected before any object wakes, so plugins registering while the
  // window wakes already find the application's delegate.
  app->setDelegate(delegate);
  if (window) window->awakeFromNib();
  if (window) window->makeKeyAndOrderFront();

  std::shared_ptr<DartScriptRunner> runner;
  if (script) {
    auto controller = window ? window->contentViewController() : nullptr;
    if (!controller) {
      os_log_error(applicationLog(), program + ": the main window has no Flutter view to run the script against");
      return 2;
    }
    std::weak_ptr<NSApplication> weakApp = app;
    // Each line is flushed as it is printed, so a reader at the other end of a pipe sees it at
    // once. The end of the script terminates the application, which lets run() return.
    runner = DartScriptRunner::make(
        controller->engine(), std::move(*script),
        [](const std::string& line) { std::cout << line << '\n' << std::flush; },
        [weakApp] {
          if (auto a = weakApp.lock()) a->terminate();
        });
    // Runs once launching has finished: run() posts the launch notifications first.
    dispatch::Queue::main()->async([runner] { runner->start(); });
  } else if (!app->hasDisplay()) {
    // Nothing would show that the host is up.
    os_log(applicationLog(), program + ": no display; running headless until terminated (SIGTERM or SIGINT)");
  }
  // Blocks until terminate(), whether that comes from a signal, the end of the script or the last
  // window closing.
  app->run();
  // Observers end their work while everything they use is alive, before the
  // exit destroys static objects.
  ns::NotificationCenter::defaultCenter()->postNotification(std::string(NSApplicationWillTerminateNotification),
                                                            ns::Value(app));
  // Writes whatever a store still holds, as the application's termination does.
  ns::UserDefaults::standardUserDefaults()->synchronize();
  return 0;
}
