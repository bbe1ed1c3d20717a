#pragma once
// The window layer's link to the desktop, used only inside platform/appkit.
// With a display, the toolkit's windows mirror the NSWindow models and the
// toolkit's loop is the main run loop; without one there is no backend and
// the models stand alone. No toolkit type appears here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/NSGeometry.h"

namespace appkit_detail {

// What a desktop window shows: a copy of the model's state.
struct NativeWindowState {
  std::string title;
  std::uint64_t styleMask = 0;
  NSRect frame;  // the content rectangle; the desktop's decorations lie outside it
  NSSize minSize;
  bool dark = false;
};

// What the desktop reports about a window, back to its model (main thread).
struct NativeWindowEvents {
  std::function<void(const NSRect& frame)> frameChanged;  // moved or resized by the user or the desktop
  std::function<void()> closeRequested;                   // the close button, or the desktop asking
  std::function<void()> destroyed;                        // the desktop window was destroyed from outside
  std::function<void(bool active)> activeChanged;         // gained or lost the keyboard focus
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Brings the desktop window in line with the state (only what changed).
  virtual void apply(const NativeWindowState& state) = 0;
  virtual void show() = 0;
};

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  virtual NSRect screenFrame() const = 0;
  // The part of the screen that windows may use (without panels and docks).
  virtual NSRect screenVisibleFrame() const = 0;
  virtual std::unique_ptr<NativeWindow> makeWindow(NativeWindowEvents events) = 0;
  // Runs the toolkit's loop, which also drains the main queue, until stop().
  virtual void run() = 0;
  virtual void stop() = 0;
};

// The desktop's backend, or null when there is no display (no DISPLAY or
// WAYLAND_DISPLAY, or the toolkit cannot open it). Main thread only.
std::unique_ptr<DisplayBackend> openDisplayBackend();

}  // namespace appkit_detail
