/*
 * Keeps a window's state under one mutex and copies it to a desktop window when there is one.
 * Setters whose value the desktop shows change the state inside a short lock and call mirror()
 * after releasing it, since mirror() takes the same mutex. Frame changes from code and from the
 * desktop meet in changeFrame(), which applies the minimum size, mirrors and autosaves. The
 * desktop window is made by makeKeyAndOrderFront() and dropped by close(), after which the window
 * cannot be shown again. The object must be owned by a shared_ptr, because showing and closing
 * call shared_from_this().
 */
#include "appkit/NSWindow.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include "appkit/DisplayBackend.h"
#include "appkit/NSApplication.h"
#include "appkit/NSScreen.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterViewController.h"
#include "foundation/Error.h"
#include "foundation/UserDefaults.h"
#include "oslog/OSLog.h"

namespace {

os_log_t windowLog() {
  static os_log_t log = os_log_create("com.tarvolen.appkit", "window");
  return log;
}

// Frames beyond these are not windows of any screen: a saved string that holds one is ignored.
constexpr double kMaxCoordinate = 1e6;
constexpr double kMaxExtent = 1e5;

bool finite(const NSRect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

// The finite test comes first because a NaN compares false with 0 and would pass the sign test. A
// zero size is accepted here.
void checkFrame(const NSRect& r) {
  if (!finite(r)) throw ns::Exception(ns::NSInvalidArgumentException, "window frame is not finite: " + NSStringFromRect(r));
  if (r.size.width < 0 || r.size.height < 0)
    throw ns::Exception(ns::NSInvalidArgumentException, "window size is negative: " + NSStringFromRect(r));
}

NSSize atLeast(NSSize size, NSSize minimum) {
  return NSSize{std::max(size.width, minimum.width), std::max(size.height, minimum.height)};
}

// std::to_chars writes the shortest text that reads back as the same double, whatever the locale:
// 900.5 gives "900.5". That is at most 24 characters, so the buffer suffices.
std::string number(double v) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// Autosave names in use, each by one window.
constinit dispatch::Mutex gNamesMutex;
// The map is never destroyed, so it stays valid during static destruction. Its pointers are weak:
// an entry does not keep its window alive, and an expired one counts as a free name.
std::map<std::string, std::weak_ptr<NSWindow>>& namesInUse() TV_REQUIRES(gNamesMutex) {
  static auto* names = new std::map<std::string, std::weak_ptr<NSWindow>>();
  return *names;
}

}  // namespace

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType, bool) {
  checkFrame(contentRect);
  state_.frame = contentRect;
  state_.styleMask = style;
}

// Defined here rather than in the header, where NativeWindow is only declared and the unique_ptr
// could not delete it.
NSWindow::~NSWindow() = default;

NSWindow::State NSWindow::snapshot() const {
  dispatch::MutexLock lock(mutex_);
  return state_;
}

std::shared_ptr<FlutterViewController> NSWindow::contentViewController() const {
  dispatch::MutexLock lock(mutex_);
  return state_.controller;
}

void NSWindow::setContentViewController(std::shared_ptr<FlutterViewController> controller) {
  std::shared_ptr<FlutterView> view;
  // The view refers to its window weakly; a strong pointer would form a cycle, as the window owns
  // the view through its state.
  if (controller) view = std::make_shared<FlutterView>(weak_from_this());
  {
    dispatch::MutexLock lock(mutex_);
    state_.controller = controller;
    state_.contentView = view;
  }
  // Called after the lock is released, so that the controller can call back into the window's
  // getters.
  if (controller) controller->setView(view);
}

std::shared_ptr<NSView> NSWindow::contentView() const {
  dispatch::MutexLock lock(mutex_);
  return state_.contentView;
}

NSRect NSView::bounds() const {
  auto w = window();
  // A view may outlive its window; it then reports a default rectangle.
  if (!w) return NSRect{};
  return NSRect{{0, 0}, w->frame().size};
}

NSWindowStyleMask NSWindow::styleMask() const {
  dispatch::MutexLock lock(mutex_);
  return state_.styleMask;
}

void NSWindow::setStyleMask(NSWindowStyleMask mask) {
  {
    dispatch::MutexLock lock(mutex_);
    state_.styleMask = mask;
  }
  mirror();
}

NSRect NSWindow::frame() const {
  dispatch::MutexLock lock(mutex_);
  return state_.frame;
}

void NSWindow::setFrame(NSRect frame, bool) {
  checkFrame(frame);
  changeFrame(frame, false);
}

void NSWindow::setFrameOrigin(NSPoint origin) {
  // Reads the frame, replaces one part and goes through setFrame(), so the checks, minimum size,
  // mirroring and autosave apply here too.
  NSRect f = frame();
  f.origin = origin;
  setFrame(f);
}

void NSWindow::setContentSize(NSSize size) {
  NSRect f = frame();
  f.size = size;
  setFrame(f);
}

NSSize NSWindow::contentMinSize() const {
  dispatch::MutexLock lock(mutex_);
  return state_.minSize;
}

void NSWindow::setContentMinSize(NSSize size) {
  // Borrows the frame check with a zero origin, so a negative or non-finite minimum throws before
  // anything is stored.
  checkFrame(NSRect{{0, 0}, size});
  {
    dispatch::MutexLock lock(mutex_);
    state_.minSize = size;
  }
  mirror();
}

// The minimum wins over the requested size: with a minimum of 400x600, a request for 100x700 is
// stored as 400x700. The origin is kept as given.
void NSWindow::changeFrame(NSRect frame, bool fromDesktop) {
  std::string autosave;
  bool changed;
  bool grew;
  {
    dispatch::MutexLock lock(mutex_);
    NSSize held = atLeast(frame.size, state_.minSize);
    // Kept apart from changed: if the model is at 400x600 and the desktop shrinks to 300x600, the
    // held size equals the stored one, yet the desktop still has to be corrected.
    grew = !(held == frame.size);
    frame.size = held;
    changed = !(frame == state_.frame);
    state_.frame = frame;
    autosave = state_.autosaveName;
  }
  // A desktop resize below the minimum is answered by growing the desktop window back.
  if ((changed && !fromDesktop) || grew) mirror();
  // Must run outside the lock, because saving reads the frame back through frame(), which takes
  // mutex_ again.
  if (changed && !autosave.empty()) saveFrameUsingName(autosave);
}

std::shared_ptr<NSAppearance> NSWindow::appearance() const {
  dispatch::MutexLock lock(mutex_);
  return state_.appearance;
}

void NSWindow::setAppearance(std::shared_ptr<NSAppearance> appearance) {
  {
    dispatch::MutexLock lock(mutex_);
    state_.appearance = std::move(appearance);
  }
  mirror();
}

std::string NSWindow::title() const {
  dispatch::MutexLock lock(mutex_);
  return state_.title;
}

void NSWindow::setTitle(std::string title) {
  {
    dispatch::MutexLock lock(mutex_);
    state_.title = std::move(title);
  }
  mirror();
}

void NSWindow::center() {
  NSRect screen = NSScreen::mainScreen()->visibleFrame();
  NSRect f = frame();
  // The free space is negative when the window is larger than the screen; the clamp to 0 below
  // then puts it at the screen's top-left corner instead of beyond it.
  double freeX = screen.size.width - f.size.width;
  double freeY = screen.size.height - f.size.height;
  f.origin.x = screen.origin.x + std::floor(std::max(0.0, freeX) / 2);
  f.origin.y = screen.origin.y + std::floor(std::max(0.0, freeY) / 3);
  setFrame(f);
}

bool NSWindow::isRestorable() const {
  dispatch::MutexLock lock(mutex_);
  return state_.restorable;
}

void NSWindow::setRestorable(bool restorable) {
  dispatch::MutexLock lock(mutex_);
  state_.restorable = restorable;
}

// ---------------------------------------------------------------------------
// Frame autosave

std::string NSWindow::frameDefaultsKey(const std::string& name) { return "NSWindow Frame " + name; }

std::string NSWindow::frameAutosaveName() const {
  dispatch::MutexLock lock(mutex_);
  return state_.autosaveName;
}

bool NSWindow::setFrameAutosaveName(const std::string& name) {
  {
    // Held over both the lookup and the registration, so two windows cannot claim one name at
    // once. The lock order is gNamesMutex, then mutex_ (inside frameAutosaveName()).
    dispatch::MutexLock names(gNamesMutex);
    auto& used = namesInUse();
    if (!name.empty()) {
      auto it = used.find(name);
      if (it != used.end()) {
        auto owner = it->second.lock();
        // An expired owner does not block the name, and a window may set its own name again.
        if (owner && owner.get() != this) return false;
      }
    }
    std::string previous = frameAutosaveName();
    if (!previous.empty()) used.erase(previous);
    if (!name.empty()) used[name] = weak_from_this();
  }
  {
    dispatch::MutexLock lock(mutex_);
    // Stored before the restore below, so that a restored frame which changes the window, perhaps
    // after growing to the minimum, is saved again in its final form.
    state_.autosaveName = name;
  }
  if (name.empty()) return true;
  if (!setFrameUsingName(name)) saveFrameUsingName(name);
  return true;
}

bool NSWindow::setFrameUsingName(const std::string& name) {
  auto saved = ns::UserDefaults::standardUserDefaults()->objectForKey(frameDefaultsKey(name));
  auto text = saved.ifString();
  // A missing value is the normal first run and is not logged; a value of another type is. Both
  // return false, which makes setFrameAutosaveName() write the current frame over it.
  if (!text) {
    if (!saved.isNull()) os_log_error(windowLog(), "Ignoring the saved frame of window \"" + name + "\": not a string");
    return false;
  }
  if (!setFrameFromString(*text)) {
    os_log_error(windowLog(), "Ignoring the saved frame of window \"" + name + "\": malformed");
    return false;
  }
  return true;
}

void NSWindow::saveFrameUsingName(const std::string& name) {
  if (name.empty()) return;
  ns::Error error;
  if (!ns::UserDefaults::standardUserDefaults()->setObject(stringWithSavedFrame(), frameDefaultsKey(name), &error))
    os_log_error(windowLog(), "Could not save the frame of window \"" + name + "\": " + error.localizedDescription());
}

std::string NSWindow::stringWithSavedFrame() const {
  NSRect f = frame();
  NSRect s = NSScreen::mainScreen()->visibleFrame();
  std::string out;
  for (double v : {f.origin.x, f.origin.y, f.size.width, f.size.height, s.origin.x, s.origin.y, s.size.width, s.size.height}) {
    if (!out.empty()) out += ' ';
    out += number(v);
  }
  return out;
}

std::optional<NSRect> NSWindow::frameFromSavedString(const std::string& saved) {
  // Bounds the parsing work; eight numbers written by stringWithSavedFrame() stay well below this
  // length.
  if (saved.size() > 512) return std::nullopt;
  std::vector<double> values;
  const char* p = saved.data();
  const char* end = p + saved.size();
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    double v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // A number must end at a space or at the end of the text, so "10x" and "0,0" are refused.
    // Out-of-range text such as "1e400" fails through ec.
    if (ec != std::errc() || (next < end && *next != ' ')) return std::nullopt;
    // std::from_chars accepts "nan" and "inf" as numbers, so they have to be refused separately.
    if (!std::isfinite(v)) return std::nullopt;
    values.push_back(v);
    p = next;
  }
  if (values.size() != 4 && values.size() != 8) return std::nullopt;
  // With eight values the last four, the screen, are parsed but do not affect the result.
  NSRect r = NSMakeRect(values[0], values[1], values[2], values[3]);
  if (std::fabs(r.origin.x) > kMaxCoordinate || std::fabs(r.origin.y) > kMaxCoordinate) return std::nullopt;
  if (!(r.size.width > 0) || !(r.size.height > 0) || r.size.width > kMaxExtent || r.size.height > kMaxExtent)
    return std::nullopt;
  return r;
}

bool NSWindow::setFrameFromString(const std::string& saved) {
  auto r = frameFromSavedString(saved);
  if (!r) return false;
  setFrame(*r);
  return true;
}

// ---------------------------------------------------------------------------
// Showing, focus and closing

void NSWindow::makeKeyAndOrderFront(const ns::Value&) {
  {
    dispatch::MutexLock lock(mutex_);
    if (state_.closed) return;
    state_.visible = true;
  }
  auto app = NSApplication::sharedApplication();
  auto self = shared_from_this();
  if (!native_ && app->backend() && dispatch::isMainThread()) {
    // The callbacks hold the window weakly, since it owns the desktop window they are handed to.
    // An event that arrives after the window is gone does nothing.
    std::weak_ptr<NSWindow> weak = self;
    appkit_detail::NativeWindowEvents events;
    events.frameChanged = [weak](const NSRect& f) {
      if (auto w = weak.lock()) w->desktopFrameChanged(f);
    };
    events.closeRequested = [weak] {
      if (auto w = weak.lock()) w->performClose();
    };
    events.destroyed = [weak] {
      if (auto w = weak.lock()) w->close();
    };
    events.activeChanged = [weak](bool active) {
      if (auto w = weak.lock()) w->desktopActiveChanged(active);
    };
    native_ = app->backend()->makeWindow(std::move(events));
    // Applied before show(), so that the desktop window first appears with its title, frame and
    // style.
    mirror();
    if (native_) native_->show();
  }
  // Reached with or without a desktop window, so the application tracks headless windows too.
  app->windowOrderedIn(self);
}

bool NSWindow::isVisible() const {
  dispatch::MutexLock lock(mutex_);
  return state_.visible;
}

bool NSWindow::isKeyWindow() const { return NSApplication::sharedApplication()->keyWindow().get() == this; }

bool NSWindow::hasNativeWindow() const { return native_ != nullptr; }

void NSWindow::performClose(const ns::Value&) {
  // As with the close button: a window without one does not close this way.
  if ((styleMask() & NSWindowStyleMaskClosable) == 0) return;
  close();
}

void NSWindow::close() {
  {
    dispatch::MutexLock lock(mutex_);
    if (state_.closed) return;
    // Set before the desktop window is dropped: if that leads to a destroyed event, the nested
    // close() returns at the check above and windowClosed() is called once.
    state_.closed = true;
    state_.visible = false;
  }
  native_.reset();
  NSApplication::sharedApplication()->windowClosed(shared_from_this());
}

void NSWindow::mirror() {
  if (!native_) return;
  if (!dispatch::isMainThread()) {
    std::weak_ptr<NSWindow> weak = weak_from_this();
    // Off the main thread the call is queued, and the state is copied only when it runs, so it
    // applies the newest values. The weak pointer lets the window die meanwhile.
    dispatch::Queue::main()->async([weak] {
      if (auto w = weak.lock()) w->mirror();
    });
    return;
  }
  State s = snapshot();
  appkit_detail::NativeWindowState n;
  n.title = s.title;
  n.styleMask = s.styleMask;
  n.frame = s.frame;
  n.minSize = s.minSize;
  n.dark = s.appearance && s.appearance->isDark();
  native_->apply(n);
}

void NSWindow::desktopFrameChanged(const NSRect& frame) {
  // Bad frames from the desktop are dropped silently; checkFrame() would throw into the backend's
  // event code.
  if (!finite(frame) || frame.size.width < 0 || frame.size.height < 0) return;
  changeFrame(frame, true);
}

void NSWindow::desktopActiveChanged(bool active) {
  NSApplication::sharedApplication()->windowActiveChanged(shared_from_this(), active);
}
