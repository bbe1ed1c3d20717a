/*
 * Keeps each object's list of observers and calls them when a change is announced. addObserver and
 * removeObserver edit the list under the object's own mutex; didChangeValueForKey copies the
 * matching entries under it and calls their blocks after letting go. The active flag links the two
 * sides: removal clears it, and an announcement reads it just before each call.
 */
#include "objc/KeyValueObserving.h"

#include <algorithm>
#include <atomic>

#include "objc/RuntimeDetail.h"

namespace objc {

struct Object::KVOObserver {
  KeyValueObserverToken token;
  std::string keyPath;
  NSKeyValueObservingOptions options;
  KeyValueObserverBlock block;
  std::atomic<bool> active{true};
};

namespace {
// Shared by all objects and starts at 1, so 0 stays free to mean that nothing was added.
std::atomic<KeyValueObserverToken> gNextToken{1};
}

KeyValueObserverToken addObserver(const Id& object, const std::string& keyPath, NSKeyValueObservingOptions options,
                                  KeyValueObserverBlock block) {
  if (!object || keyPath.empty() || !block) return 0;
  auto observer = std::make_shared<detail::Access::KVOObserver>();
  observer->token = gNextToken.fetch_add(1);
  observer->keyPath = keyPath;
  observer->options = options;
  observer->block = std::move(block);
  dispatch::MutexLock lock(detail::Access::mutex(*object));
  detail::Access::observers(*object).push_back(observer);
  return observer->token;
}

bool removeObserver(const Id& object, KeyValueObserverToken token) {
  if (!object) return false;
  std::shared_ptr<detail::Access::KVOObserver> removed;  // released outside the lock
  dispatch::MutexLock lock(detail::Access::mutex(*object));
  auto& observers = detail::Access::observers(*object);
  auto it = std::find_if(observers.begin(), observers.end(), [&](auto& o) { return o->token == token; });
  if (it == observers.end()) return false;
  removed = *it;
  // An announcement under way may hold this entry in its snapshot, where erasing it from the list
  // has no effect; the flag stops the call.
  removed->active = false;
  observers.erase(it);
  return true;
}

void didChangeValueForKey(const Id& object, const std::string& key, const ns::Value& oldValue,
                          const ns::Value& newValue) {
  if (!object) return;
  std::vector<std::shared_ptr<detail::Access::KVOObserver>> snapshot;
  {
    dispatch::MutexLock lock(detail::Access::mutex(*object));
    for (auto& o : detail::Access::observers(*object)) {
      // The key path is compared whole: "a.b" matches only an announcement of "a.b", not one of
      // "b".
      if (o->keyPath == key) snapshot.push_back(o);
    }
  }
  for (auto& o : snapshot) {
    if (!o->active) continue;
    ns::Dictionary change{{NSKeyValueChangeKindKey, NSKeyValueChangeSetting}};
    if (o->options & NSKeyValueObservingOptionNew) change[NSKeyValueChangeNewKey] = newValue;
    if (o->options & NSKeyValueObservingOptionOld) change[NSKeyValueChangeOldKey] = oldValue;
    o->block(key, object, change);
  }
}

}  // namespace objc
