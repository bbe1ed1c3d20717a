#pragma once
// Views. The only view this platform draws is the Flutter view, the content
// of a window that has a FlutterViewController; it fills the window's content
// area.

#include <memory>

#include "foundation/NSGeometry.h"

class NSWindow;

class NSView {
 public:
  virtual ~NSView() = default;
  // The window that shows the view, or null once it is gone.
  std::shared_ptr<NSWindow> window() const { return window_.lock(); }
  // The view's rectangle in its own coordinates: the window's content size at the origin.
  NSRect bounds() const;

  explicit NSView(std::weak_ptr<NSWindow> window) : window_(std::move(window)) {}

 private:
  std::weak_ptr<NSWindow> window_;
};

// The view that shows the Dart side's frames (the embedding passes it to
// plugins through their registrar).
class FlutterView : public NSView {
 public:
  using NSView::NSView;
};
