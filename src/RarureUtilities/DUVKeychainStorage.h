#pragma once
// DUVKeychainStorage keeps small secure-coded objects in the keychain: one
// generic-password item per key under one service name (account = the key),
// its data the object's keyed archive (foundation/KeyedArchiver.h). An
// in-memory cache sits in front, and every operation is asynchronous.
//
// Queues: each store has two serial queues, "com.duv.KeychainStorage.Keychain"
// (every keychain call) and "com.duv.KeychainStorage.InMemoryCache" (every
// cache access). Every completion is called exactly once, on one of them,
// never on the caller's thread: argument errors, cache hits and successful
// reads on the cache queue; writes, removals, failed reads and reads that
// find nothing on the keychain queue. The cache queue hands keychain work on
// in call order, so writes and removals of one key reach the keychain in the
// order of the calls, and a read that misses the cache waits behind them.
//
// The cache never answers with something the keychain would not:
//  - a cached object of another class than the one asked for is a miss (the
//    read goes to the keychain and decodes with the class asked for);
//  - a write takes the key's old object out of the cache at once and caches
//    the new one only once the keychain holds it: a failed write leaves
//    nothing cached, and the next read answers what the keychain has;
//  - a read (or write) that finishes after a later write or removal of the
//    same key was called does not put its older object back in the cache.
//
// Failures reach the caller only through the completion's error (domain
// kDUVKeychainErrorDomain, code 0, text under NSLocalizedFailureReasonErrorKey,
// see DUVKeychainUtils.h), except that errors of the archiver and unarchiver
// are passed on unchanged. Nothing is logged: the objects are secrets.
//
// The process's ordered end (dispatch/Shutdown.h) waits, in its DrainQueues
// stage after the queues that may still save an item, for every operation
// called before it (and those their completions call) within its time bound:
// an item saved just before the process ends is in the keychain file. The
// queues stay open, so an operation called later still completes.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "RarureUtilities/DUVKeychainUtils.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

// A thread-safe in-memory cache of objects by key. When a count limit is set
// (0: none), adding past it evicts the least recently used entries.
class DUVKeychainStorageCache {
 public:
  explicit DUVKeychainStorageCache(std::size_t countLimit = 0) : countLimit_(countLimit) {}
  std::size_t countLimit() const;
  ns::Value objectForKey(const std::string& key);            // null when absent
  void setObject(ns::Value object, const std::string& key);  // a null object removes
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  std::size_t count() const;

 private:
  mutable dispatch::Mutex mutex_;
  std::size_t countLimit_ TV_GUARDED_BY(mutex_);
  std::list<std::pair<std::string, ns::Value>> entries_ TV_GUARDED_BY(mutex_);  // most recently used first
  std::map<std::string, std::list<std::pair<std::string, ns::Value>>::iterator> index_ TV_GUARDED_BY(mutex_);
};

// Yes when the key is a string (the empty string included).
bool DUVKeychainStorageIsValidKey(const ns::Value& key);

class DUVKeychainStorage {
 public:
  using ObjectCompletion = std::function<void(ns::Value object, std::optional<ns::Error> error)>;
  using ErrorCompletion = std::function<void(std::optional<ns::Error> error)>;

  static constexpr std::size_t kDefaultCacheCountLimit = 5;

  // A store with a cache of at most kDefaultCacheCountLimit objects.
  explicit DUVKeychainStorage(const std::string& service);
  DUVKeychainStorage(const std::string& service, std::shared_ptr<DUVKeychainStorageCache> cache);
  // Work already handed to the queues still runs and completes.
  ~DUVKeychainStorage();
  DUVKeychainStorage(const DUVKeychainStorage&) = delete;
  DUVKeychainStorage& operator=(const DUVKeychainStorage&) = delete;

  const std::string& service() const;

  // The object stored under the key, decoded as `objectClass` (a coding class
  // name, ns::CodingClass or a registered class); (null, none) when no item exists.
  void getObjectForKey(const ns::Value& key, const std::string& objectClass,
                       const std::optional<std::string>& accessGroup, ObjectCompletion completion);
  // Archives and stores the object (adding or updating the item); completes
  // with the object on success.
  void setObject(const ns::Value& object, const ns::Value& key, const std::optional<std::string>& accessGroup,
                 ObjectCompletion completion);
  // Deletes the item; removing an absent one succeeds.
  void removeObjectForKey(const ns::Value& key, const std::optional<std::string>& accessGroup,
                          ErrorCompletion completion);
  // Empties the cache at once, on the caller's thread.
  void resetInMemoryCache();

  // Tests that switch the process's home between them: waits until every
  // operation called so far, on any store, has ended and its completion has
  // returned, including operations those completions called. Queued work of
  // a store that is gone still runs and reads the home.
  static void waitForQueuedWorkForTesting();

  // The item's base query: class, service, account, access group when given,
  // data-protection keychain.
  ns::Dictionary keychainQueryWithKey(const std::string& key, const std::optional<std::string>& accessGroup) const;

  // The unarchiver for that one class; what the decoding throws becomes the
  // error "Failed to decode keychain item: <name>: <reason>" and a null result.
  static ns::Value unarchivedObjectOfClass(const std::string& objectClass, const ns::Data& data, ns::Error* error);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
