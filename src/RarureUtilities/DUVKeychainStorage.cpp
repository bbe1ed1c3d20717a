#include "RarureUtilities/DUVKeychainStorage.h"

#include <cstdint>
#include <exception>
#include <memory>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/KeyedArchiver.h"
#include "security/SecItem.h"

// ---- DUVKeychainStorageCache ----

std::size_t DUVKeychainStorageCache::countLimit() const {
  dispatch::MutexLock lock(mutex_);
  return countLimit_;
}

ns::Value DUVKeychainStorageCache::objectForKey(const std::string& key) {
  dispatch::MutexLock lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return ns::Value();
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void DUVKeychainStorageCache::setObject(ns::Value object, const std::string& key) {
  if (object.isNull()) return removeObjectForKey(key);
  dispatch::MutexLock lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(object);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.emplace_front(key, std::move(object));
  index_[key] = entries_.begin();
  while (countLimit_ != 0 && entries_.size() > countLimit_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

void DUVKeychainStorageCache::removeObjectForKey(const std::string& key) {
  dispatch::MutexLock lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  }
}

void DUVKeychainStorageCache::removeAllObjects() {
  dispatch::MutexLock lock(mutex_);
  index_.clear();
  entries_.clear();
}

std::size_t DUVKeychainStorageCache::count() const {
  dispatch::MutexLock lock(mutex_);
  return entries_.size();
}

// ---- DUVKeychainStorage ----

bool DUVKeychainStorageIsValidKey(const ns::Value& key) { return key.isString(); }

namespace {

ns::Error invalidKeyError() { return DUVKeychainStorageErrorWithReason("Key must be a non-nil string."); }

bool isError(const ns::Error& error) { return error != ns::Error(); }

// The text of whatever a coding call threw.
std::string exceptionText(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const ns::Exception& e) {
    return e.name() + ": " + e.reason();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  } catch (...) {
    return "unknown exception: ";
  }
}

}  // namespace

namespace {

// Operations called and not yet ended, over every store, for
// waitForQueuedWorkForTesting. Never destroyed: queued work may end while
// the exit destroys statics.
struct DUVKeychainOperationsInFlight {
  dispatch::Mutex mutex;
  dispatch::CondVar ended;
  std::size_t count TV_GUARDED_BY(mutex) = 0;

  static DUVKeychainOperationsInFlight& shared() {
    static auto* operations = new DUVKeychainOperationsInFlight();
    return *operations;
  }
  // Held by an operation's completion wrapper: the operation has ended when
  // the last copy of it (in its queued work) is gone.
  static std::shared_ptr<void> begin() {
    auto& operations = shared();
    {
      dispatch::MutexLock lock(operations.mutex);
      ++operations.count;
    }
    return std::shared_ptr<void>(nullptr, [&operations](void*) {
      dispatch::MutexLock lock(operations.mutex);
      if (--operations.count == 0) operations.ended.notify_all();
    });
  }
};

}  // namespace

void DUVKeychainStorage::waitForQueuedWorkForTesting() {
  auto& operations = DUVKeychainOperationsInFlight::shared();
  dispatch::MutexLock lock(operations.mutex);
  operations.ended.wait(operations.mutex, [&]() TV_REQUIRES(operations.mutex) { return operations.count == 0; });
}

struct DUVKeychainStorage::State {
  std::string service;
  dispatch::QueuePtr keychainQueue = dispatch::Queue::serial("com.duv.KeychainStorage.Keychain");
  dispatch::QueuePtr cacheQueue = dispatch::Queue::serial("com.duv.KeychainStorage.InMemoryCache");
  std::shared_ptr<DUVKeychainStorageCache> cache;

  // Which operations on a key are still on their way, and the ticket of the
  // last write or removal called for it. Tickets count calls in the order the
  // cache queue takes them. A key leaves the table when nothing of it is on
  // its way. The lock also makes "is this fill still current, then fill" one
  // step against the cache queue's invalidations.
  struct KeyActivity {
    std::uint64_t lastChange = 0;
    std::size_t inFlight = 0;
  };
  dispatch::Mutex mutex;
  std::uint64_t lastTicket TV_GUARDED_BY(mutex) = 0;
  std::map<std::string, KeyActivity> activity TV_GUARDED_BY(mutex);

  // On the cache queue, when the operation is taken: a write or removal
  // (`change`) takes the key's object out of the cache at once.
  std::uint64_t begin(const std::string& key, bool change) {
    dispatch::MutexLock lock(mutex);
    const std::uint64_t ticket = ++lastTicket;
    KeyActivity& a = activity[key];
    ++a.inFlight;
    if (change) {
      a.lastChange = ticket;
      cache->removeObjectForKey(key);
    }
    return ticket;
  }
  // When the operation is done: puts `object` (unless null) in the cache when
  // no write or removal of the key was called after the operation began.
  void end(const std::string& key, std::uint64_t ticket, const ns::Value& object = ns::Value()) {
    dispatch::MutexLock lock(mutex);
    auto it = activity.find(key);
    if (it == activity.end()) return;
    if (!object.isNull() && it->second.lastChange <= ticket) cache->setObject(object, key);
    if (--it->second.inFlight == 0) activity.erase(it);
  }
};

DUVKeychainStorage::DUVKeychainStorage(const std::string& service)
    : DUVKeychainStorage(service, std::make_shared<DUVKeychainStorageCache>(kDefaultCacheCountLimit)) {}

namespace {

// The process's ordered end: what was called before it (a registration's
// answer being saved, say) reaches the keychain file within the time bound,
// including operations that their completions call. The queues stay open: a
// caller waiting on an operation called later still gets its completion, and
// what such work touches (the keychain file, the operations' count) is never
// destroyed.
dispatch::shutdown::StepResult waitForOperationsCalledBeforeTheEnd(const dispatch::shutdown::Budget& budget) {
  auto& operations = DUVKeychainOperationsInFlight::shared();
  dispatch::MutexLock lock(operations.mutex);
  operations.ended.wait_until(operations.mutex, budget.deadline,
                              [&]() TV_REQUIRES(operations.mutex) { return operations.count == 0; });
  return {};
}

}  // namespace

DUVKeychainStorage::DUVKeychainStorage(const std::string& service, std::shared_ptr<DUVKeychainStorageCache> cache)
    : state_(std::make_shared<State>()) {
  state_->service = service;
  state_->cache = cache ? std::move(cache) : std::make_shared<DUVKeychainStorageCache>(kDefaultCacheCountLimit);
  // One step for every store, made with the first: after the queues that may
  // still save an item have drained.
  static const bool registered = [] {
    dispatch::shutdown::add(dispatch::shutdown::Stage::DrainQueues, dispatch::shutdown::rank::kKeychainStorage,
                            "DUVKeychainStorage", waitForOperationsCalledBeforeTheEnd);
    return true;
  }();
  (void)registered;
}

DUVKeychainStorage::~DUVKeychainStorage() = default;

const std::string& DUVKeychainStorage::service() const { return state_->service; }

ns::Dictionary DUVKeychainStorage::keychainQueryWithKey(const std::string& key,
                                                        const std::optional<std::string>& accessGroup) const {
  ns::Dictionary query{{kSecClass, kSecClassGenericPassword},
                       {kSecAttrService, state_->service},
                       {kSecAttrAccount, key},
                       {kSecUseDataProtectionKeychain, true}};
  if (accessGroup) query[kSecAttrAccessGroup] = *accessGroup;
  return query;
}

ns::Value DUVKeychainStorage::unarchivedObjectOfClass(const std::string& objectClass, const ns::Data& data,
                                                      ns::Error* error) {
  try {
    return ns::KeyedUnarchiver::unarchivedObjectOfClass(objectClass, data, error);
  } catch (...) {
    if (error) {
      *error = DUVKeychainStorageErrorWithReason("Failed to decode keychain item: " +
                                                 exceptionText(std::current_exception()));
    }
    return ns::Value();
  }
}

void DUVKeychainStorage::getObjectForKey(const ns::Value& key, const std::string& objectClass,
                                         const std::optional<std::string>& accessGroup, ObjectCompletion completion) {
  auto s = state_;
  const ns::Dictionary query = key.isString() ? keychainQueryWithKey(key.asString(), accessGroup) : ns::Dictionary();
  auto done = [completion = std::move(completion), inFlight = DUVKeychainOperationsInFlight::begin()](
                  ns::Value object, std::optional<ns::Error> error) {
    if (completion) completion(std::move(object), std::move(error));
  };
  s->cacheQueue->async([s, key, objectClass, query, done] {
    if (!DUVKeychainStorageIsValidKey(key)) return done(ns::Value(), invalidKeyError());
    const std::string k = key.asString();
    ns::Value cached = s->cache->objectForKey(k);
    if (!cached.isNull() && ns::valueMatchesCodingClasses(cached, {objectClass})) return done(cached, std::nullopt);

    const std::uint64_t ticket = s->begin(k, false);
    s->keychainQueue->async([s, k, objectClass, query, done, ticket] {
      ns::Error error;
      auto data = DUVKeychainUtils::getItemWithQuery(query, &error);
      if (!data) {
        s->end(k, ticket);
        return done(ns::Value(), isError(error) ? std::optional(error) : std::nullopt);
      }
      ns::Value object = unarchivedObjectOfClass(objectClass, *data, &error);
      if (isError(error)) {
        s->end(k, ticket);
        return done(ns::Value(), error);
      }
      s->end(k, ticket, object);
      s->cacheQueue->async([object, done] { done(object, std::nullopt); });
    });
  });
}

void DUVKeychainStorage::setObject(const ns::Value& object, const ns::Value& key,
                                   const std::optional<std::string>& accessGroup, ObjectCompletion completion) {
  auto s = state_;
  const ns::Dictionary query = key.isString() ? keychainQueryWithKey(key.asString(), accessGroup) : ns::Dictionary();
  auto done = [completion = std::move(completion), inFlight = DUVKeychainOperationsInFlight::begin()](
                  ns::Value result, std::optional<ns::Error> error) {
    if (completion) completion(std::move(result), std::move(error));
  };
  s->cacheQueue->async([s, object, key, query, done] {
    if (!DUVKeychainStorageIsValidKey(key)) return done(ns::Value(), invalidKeyError());
    if (object.isNull()) return done(ns::Value(), DUVKeychainStorageErrorWithReason("Object must not be nil."));
    const std::string k = key.asString();
    // Reads called from now on must not answer the old object: they wait for
    // this write in the keychain instead.
    const std::uint64_t ticket = s->begin(k, true);

    s->keychainQueue->async([s, object, k, query, done, ticket] {
      ns::Error error;
      std::optional<ns::Data> archive;
      try {
        archive = ns::KeyedArchiver::archivedDataWithRootObject(object, &error);
      } catch (...) {
        error = DUVKeychainStorageErrorWithReason("Failed to encode keychain item: " +
                                                  exceptionText(std::current_exception()));
      }
      if (!archive || !DUVKeychainUtils::setItem(*archive, query, &error)) {
        s->end(k, ticket);
        return done(ns::Value(), error);
      }
      s->end(k, ticket, object);
      done(object, std::nullopt);
    });
  });
}

void DUVKeychainStorage::removeObjectForKey(const ns::Value& key, const std::optional<std::string>& accessGroup,
                                            ErrorCompletion completion) {
  auto s = state_;
  const ns::Dictionary query = key.isString() ? keychainQueryWithKey(key.asString(), accessGroup) : ns::Dictionary();
  auto done = [completion = std::move(completion), inFlight = DUVKeychainOperationsInFlight::begin()](
                  std::optional<ns::Error> error) {
    if (completion) completion(std::move(error));
  };
  s->cacheQueue->async([s, key, query, done] {
    if (!DUVKeychainStorageIsValidKey(key)) return done(invalidKeyError());
    const std::string k = key.asString();
    const std::uint64_t ticket = s->begin(k, true);
    s->keychainQueue->async([s, k, query, done, ticket] {
      ns::Error error;
      const bool removed = DUVKeychainUtils::removeItemWithQuery(query, &error);
      s->end(k, ticket);
      done(removed ? std::nullopt : std::optional(error));
    });
  });
}

void DUVKeychainStorage::resetInMemoryCache() { state_->cache->removeAllObjects(); }
