#pragma once
// VUZPersistentDictionary: a string-keyed dictionary kept in memory and
// mirrored to one property-list file (VUZFilePathForPersistentDictionaryName).
//
// Reading the file: a missing file is an empty dictionary. A file that is not
// a property list, holds something else than a dictionary or is larger than
// kMaxFileBytes is kept aside as "<file>.corrupt" (replacing an earlier one;
// error "I-ACS043005") and the store starts empty; it is never overwritten.
// When it cannot be read at all (no permission, an input/output error: it
// may be whole; "I-ACS043006") or cannot even be moved aside
// ("I-ACS043007"), it stays in place, the store starts empty and works in
// memory only, and every write is refused ("I-ACS043000").
//
// Temporary files of writes that were killed half way are removed when a
// store over the file is made, once old enough that no write of another
// process (nor of another store of this one) can still be using them.
//
// Writing: a change arms one write of the whole dictionary on the store's
// serial queue "VUZPersistentDictionary", one second (of ns::Clock uptime)
// after the first change that found none armed; changes made until the write
// starts go with it. synchronize() writes at once, on the calling thread. A
// store released with changes not yet written writes them at once. A write
// replaces the file atomically: after a crash the file holds the last whole
// write. A failed write ("I-ACS043000") keeps the changes in memory; the next
// change or synchronize() tries again. The measurement shutdown
// (measurement/core/VUZShutdown.h) writes what every store still holds, after
// the queues whose work changes them have drained; from then on no write
// starts (what the exit destroys, a write would read).
//
// Values: strings, numbers, arrays, dictionaries, dates and data, property-list
// values all the way down (a nested value of another kind would make every
// later write of the file fail). Another value is refused with a warning
// ("I-ACS043003") and the key keeps what it held; an empty key is refused too
// ("I-ACS043001" reading, "I-ACS043002" writing). A null value removes the key.
// Setting a key to what it holds, or removing an absent key, arms nothing.
//
// Logs go straight to the utilities logger (subsystem
// "com.rarure.vivodivu.analytics", category "<ZadIvuredozuro>").
//
// Thread-safety: every operation may be called from any thread. File writes
// run outside the dictionary's mutex, one at a time, each on a snapshot at
// least as new as the previous one's.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"

// Writes the dictionary as an XML property list, replacing the file
// atomically. False (after "I-ACS043000") when it could not.
bool VUZWriteDictionaryToURL(const ns::Dictionary& dictionary, const std::string& path);

// A number's value as a signed 64-bit integer: a bool is 0 or 1, a double is
// cut toward zero and saturates at the integer range, NaN is 0; anything else 0.
std::int64_t VUZInt64FromNumber(const ns::Value& value);

class VUZPersistentDictionary : public std::enable_shared_from_this<VUZPersistentDictionary> {
 public:
  static constexpr std::size_t kMaxFileBytes = ns::limits::kPersistedStateBytes;
  static constexpr double kPersistDelaySeconds = 1.0;

  // Null for an empty name or path, or when the folder cannot be made
  // ("I-ACS043004").
  static std::shared_ptr<VUZPersistentDictionary> initWithFileName(const std::string& fileName);
  ~VUZPersistentDictionary();
  VUZPersistentDictionary(const VUZPersistentDictionary&) = delete;
  VUZPersistentDictionary& operator=(const VUZPersistentDictionary&) = delete;

  const std::string& filePath() const { return filePath_; }

  // The stored value, or null.
  ns::Value objectForKey(std::string_view key) const;
  // False when the key or value was refused.
  bool setObject(const ns::Value& value, std::string_view key);
  void removeObjectForKey(std::string_view key) { setObject(ns::Value(), key); }

  // A number's value (VUZInt64FromNumber for integers); 0 / false otherwise.
  std::int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  // The value when it is of that kind, none (null) otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  ns::Value numberForKey(std::string_view key) const;
  std::optional<ns::Array> arrayForKey(std::string_view key) const;
  std::optional<ns::Dictionary> dictionaryForKey(std::string_view key) const;

  void setInteger(std::int64_t value, std::string_view key) { setObject(ns::Value(value), key); }
  void setFloat(float value, std::string_view key) { setObject(ns::Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(ns::Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(ns::Value(value), key); }

  void clearAllData();
  // Writes what changed since the last write, now. True when the file holds
  // every change (also when there was nothing to write).
  bool synchronize();
  // Arms the write-behind (nothing when one is armed already).
  void schedulePersistToDisk();
  // The armed write: the same as synchronize().
  bool persistToDisk() { return synchronize(); }

  bool hasPendingPersistence() const;
  // Waits for a write running on any thread.
  void waitForRunningWrite();
  // The shutdown's step: writes what changed, and drops the armed write.
  void finishForShutdown();
  // Test-only: how many times the file was written.
  std::uint64_t fileWritesForTesting() const;

 private:
  explicit VUZPersistentDictionary(std::string path);
  void load() TV_EXCLUDES(mutex_, writeMutex_);
  void scheduleLocked() TV_REQUIRES(mutex_);

  const std::string filePath_;
  const dispatch::QueuePtr serialQueue_;

  mutable dispatch::Mutex mutex_;
  ns::Dictionary content_ TV_GUARDED_BY(mutex_);
  bool hasPendingPersistence_ TV_GUARDED_BY(mutex_) = false;
  std::uint64_t version_ TV_GUARDED_BY(mutex_) = 0;         // changes made
  std::uint64_t writtenVersion_ TV_GUARDED_BY(mutex_) = 0;  // changes the file holds
  std::uint64_t fileWrites_ TV_GUARDED_BY(mutex_) = 0;

  // Held across a whole file write, so that writes never overtake each other.
  dispatch::Mutex writeMutex_;
  bool writable_ TV_GUARDED_BY(writeMutex_) = true;
  std::atomic<bool> finished_{false};  // the shutdown wrote last: no write starts any more
};
