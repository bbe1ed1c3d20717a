#include "foundation/Date.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "dispatch/ThreadSafety.h"

namespace ns {

namespace {
struct ClockState {
  dispatch::Mutex mutex;
  bool manual TV_GUARDED_BY(mutex) = false;
  double wall TV_GUARDED_BY(mutex) = 0;
  double up TV_GUARDED_BY(mutex) = 0;
  std::uint64_t nextToken TV_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::function<void()>> listeners TV_GUARDED_BY(mutex);
};
ClockState& state() {
  static ClockState* s = new ClockState();  // never destroyed: threads may read the clock during exit
  return *s;
}
double systemWall() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
double systemUptime() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
// A reading of the system clock as the start of a frozen one: rounded up (it
// never goes back) to a binary grid of about a microsecond. A timer's deadline
// is the uptime it was armed at plus its delay, in one addition; a test that
// moves the clock there in several steps adds one at a time. From a reading
// with all its bits in use the two sums can round differently, and land the
// clock an ulp short of the deadline (only at some uptimes of the machine,
// when a step crosses a power of two): the timer never fires. On the grid,
// whole seconds and binary fractions of them add without rounding.
double onFrozenGrid(double seconds) {
  constexpr double kSteps = 1 << 20;
  return std::ceil(seconds * kSteps) / kSteps;
}
void notifyListeners() {
  std::vector<std::function<void()>> copy;
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mutex);
    for (auto& [token, fn] : s.listeners) copy.push_back(fn);
  }
  for (auto& fn : copy) fn();
}
}  // namespace

double Clock::now() {
  auto& s = state();
  dispatch::MutexLock lock(s.mutex);
  return s.manual ? s.wall : systemWall();
}

double Clock::uptime() {
  auto& s = state();
  dispatch::MutexLock lock(s.mutex);
  return s.manual ? s.up : systemUptime();
}

void Clock::setNow(double secondsSince1970) {
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mutex);
    if (!s.manual) s.up = onFrozenGrid(systemUptime());
    s.manual = true;
    s.wall = secondsSince1970;
  }
  notifyListeners();
}

void Clock::advance(double seconds) {
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mutex);
    if (!s.manual) {
      s.manual = true;
      s.wall = systemWall();
      s.up = onFrozenGrid(systemUptime());
    }
    s.wall += seconds;
    if (seconds > 0) s.up += seconds;
  }
  notifyListeners();
}

void Clock::setWallTimeOnly(double secondsSince1970) {
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mutex);
    if (!s.manual) {
      s.manual = true;
      s.up = onFrozenGrid(systemUptime());
    }
    s.wall = secondsSince1970;
  }
  notifyListeners();
}

void Clock::useSystem() {
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mutex);
    s.manual = false;
  }
  notifyListeners();
}

bool Clock::isManual() {
  auto& s = state();
  dispatch::MutexLock lock(s.mutex);
  return s.manual;
}

std::uint64_t Clock::addListener(std::function<void()> listener) {
  auto& s = state();
  dispatch::MutexLock lock(s.mutex);
  auto token = s.nextToken++;
  s.listeners.emplace(token, std::move(listener));
  return token;
}

void Clock::removeListener(std::uint64_t token) {
  auto& s = state();
  dispatch::MutexLock lock(s.mutex);
  s.listeners.erase(token);
}

Date Date::now() { return Date{Clock::now()}; }

double Date::timeIntervalSinceNow() const { return timeIntervalSince1970 - Clock::now(); }

std::string Date::iso8601() const {
  double t = timeIntervalSince1970;
  if (!std::isfinite(t) || t < -62135596800.0 || t > 253402300799.0) return "<date out of range>";
  double whole = std::floor(t);
  auto secs = static_cast<std::time_t>(whole);
  int millis = static_cast<int>(std::floor((t - whole) * 1000.0));
  if (millis > 999) millis = 999;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

}  // namespace ns
