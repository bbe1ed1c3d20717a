#pragma once
// A window: its frame, style, minimum content size, appearance, title,
// restorable flag and frame autosave, kept in this model whether or not a
// display is present. With a display the model is mirrored by a real desktop
// window (see DisplayBackend.h), whose moves, resizes, focus changes and
// close button come back into the model; without one the model stands alone.
//
// The frame is the content rectangle in screen coordinates (origin at the
// top-left, y downwards); the desktop's decorations lie outside it. Every
// size the window takes, from code or from the desktop, is held to at least
// the minimum content size.
//
// Frame autosave: with an autosave name, the frame is kept in the standard
// user defaults under "NSWindow Frame <name>" as the string
// "x y w h sx sy sw sh": the frame, then the visible frame of the screen it
// was on, as decimal numbers separated by single spaces. Setting the name
// restores a saved frame (a value that is not four or eight finite numbers
// with a positive size is ignored) and otherwise saves the current one; every
// later move or resize saves it again.
//
// Main thread only for changes (as with the platform's own window classes);
// the getters may be read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "appkit/NSAppearance.h"
#include "appkit/NSView.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/ApplicationNotifications.h"
#include "foundation/NSGeometry.h"
#include "foundation/Value.h"

class FlutterViewController;
namespace appkit_detail {
class NativeWindow;
}

using NSWindowStyleMask = std::uint64_t;
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1 << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1 << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1 << 3;

enum class NSBackingStoreType : std::uint64_t { Retained = 0, Nonretained = 1, Buffered = 2 };

// NSWindowDidResignKeyNotification (foundation/ApplicationNotifications.h) is
// posted, object the window, when the window stops being the key window.

class NSWindow : public ns::Object, public std::enable_shared_from_this<NSWindow> {
 public:
  NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  ~NSWindow() override;
  NSWindow(const NSWindow&) = delete;
  NSWindow& operator=(const NSWindow&) = delete;

  std::string className() const override { return "NSWindow"; }

  // Called once by the application main after the window was made.
  virtual void awakeFromNib() {}

  // The content: a Flutter view controller, whose view becomes the window's content view.
  std::shared_ptr<FlutterViewController> contentViewController() const;
  void setContentViewController(std::shared_ptr<FlutterViewController> controller);
  std::shared_ptr<NSView> contentView() const;

  NSWindowStyleMask styleMask() const;
  void setStyleMask(NSWindowStyleMask mask);

  NSRect frame() const;
  // Sizes below the minimum content size grow to it. A size or origin that is
  // not finite, or a negative size, raises NSInvalidArgumentException.
  void setFrame(NSRect frame, bool display = true);
  void setFrameOrigin(NSPoint origin);
  void setContentSize(NSSize size);
  NSSize contentMinSize() const;
  // Takes effect at the next resize.
  void setContentMinSize(NSSize size);

  std::shared_ptr<NSAppearance> appearance() const;
  void setAppearance(std::shared_ptr<NSAppearance> appearance);

  std::string title() const;
  void setTitle(std::string title);

  // Centres the window horizontally on the main screen's visible frame, and a
  // little above the middle vertically (a third of the free space above it).
  void center();

  bool isRestorable() const;
  void setRestorable(bool restorable);

  // The defaults key of an autosave name: "NSWindow Frame " + name.
  static std::string frameDefaultsKey(const std::string& name);
  std::string frameAutosaveName() const;
  // False (and nothing changes) when another window uses the name. The empty
  // name turns autosave off.
  bool setFrameAutosaveName(const std::string& name);
  // Sets the frame saved under the name; false when there is none or it is malformed.
  bool setFrameUsingName(const std::string& name);
  void saveFrameUsingName(const std::string& name);
  // The saved form of the current frame, and the frame from such a string.
  std::string stringWithSavedFrame() const;
  bool setFrameFromString(const std::string& saved);
  static std::optional<NSRect> frameFromSavedString(const std::string& saved);

  // Shows the window and makes it the key window.
  void makeKeyAndOrderFront(const ns::Value& sender = {});
  bool isVisible() const;
  bool isKeyWindow() const;
  // What the close button does.
  void performClose(const ns::Value& sender = {});
  // Removes the window from the screen; when it was the application's last
  // window, the application asks its delegate whether to terminate.
  void close();
  // A real desktop window mirrors this one.
  bool hasNativeWindow() const;

 private:
  friend class NSApplication;
  struct State {
    NSRect frame;
    NSWindowStyleMask styleMask = 0;
    NSSize minSize;
    std::shared_ptr<NSAppearance> appearance;
    std::string title;
    bool restorable = true;
    std::string autosaveName;
    bool visible = false;
    bool closed = false;
    std::shared_ptr<FlutterViewController> controller;
    std::shared_ptr<NSView> contentView;
  };
  State snapshot() const;
  // Applies a frame (already checked); saves it when it changed and autosave is on.
  void changeFrame(NSRect frame, bool fromDesktop);
  void mirror();
  void desktopFrameChanged(const NSRect& frame);
  void desktopActiveChanged(bool active);

  mutable dispatch::Mutex mutex_;
  State state_ TV_GUARDED_BY(mutex_);
  std::unique_ptr<appkit_detail::NativeWindow> native_;
};
