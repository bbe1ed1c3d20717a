/*
 * Keeps the counters in one mutable dictionary behind one mutex. Copying, comparing, hashing and
 * describing all start from allCounts(), which holds the lock only while it takes the dictionary
 * out, so the rest of their work runs unlocked.
 */
#include "measurement/core/VUZDiagnosticsCounts.h"

#include <limits>
#include <typeinfo>

#include "dispatch/ThreadSafety.h"

void VUZDiagnosticsCounts::incrementCountBy(std::int64_t increment, const std::string& name) {
  dispatch::MutexLock lock(mutex_);
  const ns::Value current = counts_.objectForKey(name);
  const std::int64_t count = current.isInteger() ? current.asInteger() : 0;
  std::int64_t sum = 0;
  // An addition can overflow only in the direction of the increment, so its sign picks the limit:
  // the 64-bit maximum plus 1 stays at the maximum.
  if (__builtin_add_overflow(count, increment, &sum)) {
    sum = increment > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  counts_.setObject(sum, name);
}

std::int64_t VUZDiagnosticsCounts::countForName(const std::string& name) const {
  dispatch::MutexLock lock(mutex_);
  const ns::Value current = counts_.objectForKey(name);
  return current.isInteger() ? current.asInteger() : 0;
}

void VUZDiagnosticsCounts::resetCountForName(const std::string& name) {
  dispatch::MutexLock lock(mutex_);
  counts_.setObject(std::int64_t{0}, name);
}

ns::Dictionary VUZDiagnosticsCounts::allCounts() const {
  dispatch::MutexLock lock(mutex_);
  return counts_.dictionary();
}

std::shared_ptr<VUZDiagnosticsCounts> VUZDiagnosticsCounts::copy() const {
  auto copy = std::make_shared<VUZDiagnosticsCounts>();
  for (const auto& [name, count] : allCounts()) copy->incrementCountBy(count.asInteger(), name);
  return copy;
}

std::string VUZDiagnosticsCounts::description() const { return ns::Value(allCounts()).description(); }

bool VUZDiagnosticsCounts::isEqual(const ns::Object& other) const {
  if (this == &other) return true;
  if (typeid(other) != typeid(*this)) return false;
  // The two locks are taken one after the other, not nested, so a.isEqual(b) and b.isEqual(a) on
  // two threads cannot deadlock.
  return allCounts() == static_cast<const VUZDiagnosticsCounts&>(other).allCounts();
}

std::size_t VUZDiagnosticsCounts::hash() const { return ns::Value(allCounts()).hash(); }
