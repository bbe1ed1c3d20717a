#pragma once
// Dates and the one settable clock behind every reading of "now" and of the uptime.

#include <cstdint>
#include <functional>
#include <string>

namespace ns {

// Seconds since 1970-01-01T00:00:00Z.
struct Date {
  double timeIntervalSince1970 = 0;

  static Date now();
  static Date distantFuture() { return Date{64092211200.0}; }
  static Date distantPast() { return Date{-62135769600.0}; }
  double timeIntervalSinceDate(Date other) const { return timeIntervalSince1970 - other.timeIntervalSince1970; }
  double timeIntervalSinceNow() const;
  Date dateByAddingTimeInterval(double seconds) const { return Date{timeIntervalSince1970 + seconds}; }
  // ISO 8601 in UTC with milliseconds, for logs and descriptions.
  std::string iso8601() const;
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// The process clock. By default it follows the system; a test can freeze it
// and move it by hand, and every timer that waits on it wakes up when it moves.
// A frozen uptime starts from the system's rounded up, by less than a
// microsecond, to a binary grid: moves by whole seconds (or halves, quarters,
// ...) then add without rounding, so moves that add up to a timer's delay
// reach its deadline exactly, however many they are.
class Clock {
 public:
  // Wall time, seconds since 1970.
  static double now();
  // Monotonic seconds since an arbitrary start; never goes back on its own.
  static double uptime();

  // Freeze the clock at the given wall time (uptime freezes where it stands).
  static void setNow(double secondsSince1970);
  // Move a frozen clock (wall time and uptime) forward; negative moves wall time back only.
  static void advance(double seconds);
  // Move only the wall time of a frozen clock, as a user changing the date would.
  static void setWallTimeOnly(double secondsSince1970);
  // Back to the system clock.
  static void useSystem();
  static bool isManual();

  // Called, on the thread that moved the clock, after every change; returns a token for removal.
  static std::uint64_t addListener(std::function<void()> listener);
  static void removeListener(std::uint64_t token);
};

}  // namespace ns
