#pragma once
// Points, sizes and rectangles, in points. Screen
// coordinates have their origin at the top-left corner of the screen, with y
// growing downwards, as the desktop's own coordinates do.

#include <string>

struct NSPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const NSPoint&, const NSPoint&) = default;
};

struct NSSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const NSSize&, const NSSize&) = default;
};

struct NSRect {
  NSPoint origin;
  NSSize size;
  friend bool operator==(const NSRect&, const NSRect&) = default;
};

inline NSRect NSMakeRect(double x, double y, double width, double height) { return NSRect{{x, y}, {width, height}}; }
inline NSSize NSMakeSize(double width, double height) { return NSSize{width, height}; }
inline NSPoint NSMakePoint(double x, double y) { return NSPoint{x, y}; }

// "{{x, y}, {w, h}}", for logs and test messages.
std::string NSStringFromRect(const NSRect& rect);
