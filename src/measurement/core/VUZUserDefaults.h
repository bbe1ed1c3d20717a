#pragma once
// A preference store of one suite (or of the application's own preferences):
// a thin key-value layer over the platform's user defaults with the key and
// value checks of the measurement SDK.
//
// Keys are non-empty strings. Values are strings, numbers, arrays,
// dictionaries, dates and data (property-list values all the way down); a null
// value removes the key. A refused key or value is reported as a warning
// through the utilities logger ("I-ACS041001" to "I-ACS041003") and nothing is
// read or written.
//
// Every write is on disk when the call returns: callers rely on values
// surviving a restart, or the process being killed, without synchronize().
// A write the disk refused (full, read-only) is kept, pending, and written
// again on its own by the platform, at most kVUZUserDefaultsWriteRetryCeiling
// seconds apart: what the SDK keeps here (the opt-out, consent, the reset's
// state) is on disk within a second and a half of the disk taking writes
// again, with no other call. A store sees what any other store over the same suite wrote,
// at once. synchronize() forces out a write the platform could not finish
// (reporting "I-ACS041004" when it still fails) and excludes the suite's file
// from backup once it exists.
//
// Thread-safety: every operation may be called from any thread; the platform's
// defaults are thread-safe, and the backup step of synchronize() runs under the
// store's own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

// The longest wait between two attempts at a write the disk refused, for
// every store (the platform's default is longer): with the attempt itself,
// a choice reaches the disk within 1.5 s of the disk taking writes again.
// Writes made meanwhile wait for the attempts rather than make their own,
// so a store written often still tries the disk once a second.
inline constexpr double kVUZUserDefaultsWriteRetryCeiling = 1.0;

class VUZUserDefaults {
 public:
  // The process-wide store over the application's own preferences; it never
  // touches backup flags.
  static std::shared_ptr<VUZUserDefaults> sharedUserDefaults();

  // A store over the suite; none or the empty name: the application's own
  // preferences. A suite name the platform refuses (a reserved domain name, or
  // one that cannot be a file name) gives a store that holds nothing: it
  // reports "I-ACS041005" once, reads answer nothing and writes are dropped.
  explicit VUZUserDefaults(std::optional<std::string_view> suiteName = std::nullopt);
  VUZUserDefaults(const VUZUserDefaults&) = delete;
  VUZUserDefaults& operator=(const VUZUserDefaults&) = delete;

  const std::optional<std::string>& suiteName() const { return suiteName_; }

  // The stored value, or null.
  ns::Value objectForKey(std::string_view key) const;
  void setObject(const ns::Value& value, std::string_view key);
  void removeObjectForKey(std::string_view key) { setObject(ns::Value(), key); }
  // Sets each key to its value and removes the keys whose value is null, as
  // one change: on disk together when the call returns, or not at all. Each
  // refused key or value is reported as setObject reports it, and then
  // nothing of the call is written; so is a change past the platform's size
  // limit (silently, as setObject's).
  void setObjects(const ns::Dictionary& values);
  // setObjects in two steps: made (every reader sees it) when this returns,
  // on disk once the answer's wait() returns. For a caller that orders its
  // changes under a lock of its own and waits for the disk outside it, so
  // that callers coming together share one write of the file.
  ns::UserDefaults::PendingChange beginSetObjects(const ns::Dictionary& values);

  // Numbers only (bools, integers and doubles convert; strings never do); 0
  // when absent or of another kind. A double out of the integer range
  // saturates, NaN gives 0.
  std::int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  // The value when it is of that kind; none otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  ns::Value numberForKey(std::string_view key) const;  // a number, or null
  std::optional<ns::Array> arrayForKey(std::string_view key) const;
  std::optional<ns::Dictionary> dictionaryForKey(std::string_view key) const;

  void setInteger(std::int64_t value, std::string_view key) { setObject(ns::Value(value), key); }
  void setFloat(float value, std::string_view key) { setObject(ns::Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(ns::Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(ns::Value(value), key); }

  // Removes every key of the suite (the application's own preferences for the
  // shared store); an empty suite is left alone.
  void clearAllData();
  // Flushes the suite and marks its file, once it exists, as not to be
  // backed up (the platform's marking never fails).
  void synchronize();

  // The file the suite is kept in, below the sandbox home:
  // "Library/Preferences/<suite>.plist"; empty for an empty name or no home.
  // It only computes the path and reports nothing: the store stays below the
  // monitor, which keeps its sample in a store (VUZFilePathForPreferencesName
  // is this plus the monitor's report).
  static std::string preferenceFilePathForSuiteName(std::string_view suiteName);

  bool isPreferenceFileExcluded() const { return isPreferenceFileExcluded_.load(); }
  void setIsPreferenceFileExcluded(bool excluded) { isPreferenceFileExcluded_.store(excluded); }

 private:
  static bool isAcceptedChange(std::string_view key, const ns::Value& value);

  std::optional<std::string> suiteName_;
  std::shared_ptr<ns::UserDefaults> defaults_;  // null when the suite was refused
  std::atomic<bool> isPreferenceFileExcluded_{false};
  // Makes the check and the marking of the file one step.
  dispatch::Mutex backupMutex_;
};
