#pragma once
// The remote settings' caches, shared by the two halves of VUZRemoteConfig
// (lookups and endpoints; the parse). Included by those two files only.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/KeyedHash.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/VUZRemoteConfig.h"

// A reader-writer lock for data read far more often than written: a reader
// locks one of several stripes, picked by its thread, so that readers on
// different threads touch different cache lines; a writer locks them all.
class TV_CAPABILITY("shared mutex") VUZStripedSharedMutex {
 public:
  // Holds it shared (one stripe, the calling thread's) for its scope.
  class TV_SCOPED_CAPABILITY ReaderLock {
   public:
    explicit ReaderLock(const VUZStripedSharedMutex& mutex) TV_ACQUIRE_SHARED(mutex)
        : stripe_(mutex.readerMutex()) {
      stripe_.lock();
    }
    ~ReaderLock() TV_RELEASE() { stripe_.unlock(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

   private:
    dispatch::Mutex& stripe_;
  };
  // Holds it exclusively (every stripe) for its scope.
  class TV_SCOPED_CAPABILITY WriterLock {
   public:
    explicit WriterLock(VUZStripedSharedMutex& mutex) TV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() TV_RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

   private:
    VUZStripedSharedMutex& mutex_;
  };

  void lock() TV_ACQUIRE() {
    for (auto& stripe : stripes_) stripe.mutex.lock();
  }
  void unlock() TV_RELEASE() {
    for (auto it = stripes_.rbegin(); it != stripes_.rend(); ++it) it->mutex.unlock();
  }

 private:
  // The stripe of the calling thread.
  dispatch::Mutex& readerMutex() const { return stripes_[threadIndex() % kStripes].mutex; }

  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    dispatch::Mutex mutex;
  };
  // Threads are numbered in the order they first read, so that up to
  // kStripes readers never share a stripe.
  static std::size_t threadIndex() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index;
  }
  mutable std::array<Stripe, kStripes> stripes_;
};

// Key -> the configuration's string, or the number a lookup made of it (or
// the default). Changes are conditional, so that a lookup racing a parse
// never puts a number made from the old text, or a default, over the new text.
class VUZRemoteConfig::SettingsCache {
 public:
  // The keys come from the server's reply: keyed per process.
  using Values = std::unordered_map<std::string, ns::Value, ns::KeyedTextHash, std::equal_to<>>;

  // Null when the key has no value.
  ns::Value valueForKey(const std::string& key) const {
    VUZStripedSharedMutex::ReaderLock lock(mutex_);
    const auto it = values_.find(key);
    return it == values_.end() ? ns::Value() : it->second;
  }
  // The value now under the key: the given one when the key had none.
  ns::Value insertIfAbsent(const std::string& key, const ns::Value& value) {
    VUZStripedSharedMutex::WriterLock lock(mutex_);
    return values_.try_emplace(key, value).first->second;
  }
  // Puts `replacement` in place of `expected`; answers the value now under the key.
  ns::Value replaceIfSame(const std::string& key, const ns::Value& expected, const ns::Value& replacement) {
    VUZStripedSharedMutex::WriterLock lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return ns::Value();
    if (it->second == expected) it->second = replacement;
    return it->second;
  }
  void setValue(const std::string& key, const ns::Value& value) {
    VUZStripedSharedMutex::WriterLock lock(mutex_);
    values_[key] = value;
  }
  // In one step; the old values are freed after the lock is let go.
  void replaceAll(Values values) {
    {
      VUZStripedSharedMutex::WriterLock lock(mutex_);
      values_.swap(values);
    }
  }

 private:
  mutable VUZStripedSharedMutex mutex_;
  Values values_ TV_GUARDED_BY(mutex_);
};

// What a parse makes of a configuration beside the settings, replaced whole.
struct VUZRemoteConfig::Parsed {
  // Event name (the internal one when the name has one) -> its config.
  std::map<std::string, std::shared_ptr<ANMPBEventConfig>> eventConfigs;
  std::vector<std::string> dataControls;
  std::map<std::string, std::string> consentDefaults;
  std::map<std::string, std::string> consentDelegations;
  std::map<std::string, std::string> regionalDefaults;
  std::set<std::string> corePlatformServices;
  bool isDMARegion = true;
};
