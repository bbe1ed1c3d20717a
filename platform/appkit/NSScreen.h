#pragma once
// The screen windows are placed on. With a display it is the desktop's
// primary monitor; without one, a 1920 by 1080 screen.

#include <memory>

#include "foundation/NSGeometry.h"

class NSScreen {
 public:
  static std::shared_ptr<NSScreen> mainScreen();

  NSRect frame() const { return frame_; }
  // The part that windows may use (without panels and docks).
  NSRect visibleFrame() const { return visibleFrame_; }

  NSScreen(NSRect frame, NSRect visibleFrame) : frame_(frame), visibleFrame_(visibleFrame) {}

  static constexpr double kHeadlessWidth = 1920;
  static constexpr double kHeadlessHeight = 1080;

 private:
  NSRect frame_;
  NSRect visibleFrame_;
};
