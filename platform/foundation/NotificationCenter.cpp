/*
 * Keeps a list of observers under one mutex and delivers each post to those that match, in the
 * order they were added. A post collects shared pointers to the matching observers under the
 * mutex, then releases it before running their blocks, so a block may call back into the centre.
 * Removal both erases an observer and clears its active flag, which a post already under way
 * checks before each call.
 */
#include "foundation/NotificationCenter.h"

#include <algorithm>

namespace ns {

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
  // Never destroyed: other threads may still post while the process exits.
  static auto* center = new std::shared_ptr<NotificationCenter>(std::make_shared<NotificationCenter>());
  return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string_view name, const Value& sender,
                                                                  Block block, const void* owner) {
  auto o = std::make_shared<Observer>();
  o->name = name;
  o->anySender = sender.isNull();
  o->senderIsObject = sender.isObject();
  if (o->senderIsObject) {
    o->senderObject = sender.asObject();
    // The raw address is only compared, never dereferenced, so it may outlive the object.
    o->senderIdentity = sender.asObject().get();
  } else {
    o->senderIdentity = nullptr;
    o->senderValue = sender;
  }
  o->block = std::move(block);
  o->owner = owner;
  dispatch::MutexLock lock(mutex_);
  o->token = nextToken_++;
  observers_.push_back(o);
  return o->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  dispatch::MutexLock lock(mutex_);
  auto it = std::find_if(observers_.begin(), observers_.end(), [&](auto& o) { return o->token == token; });
  // An unknown token, or one already removed, is ignored.
  if (it == observers_.end()) return;
  (*it)->active = false;
  observers_.erase(it);
}

void NotificationCenter::removeObserversWithOwner(const void* owner) {
  // Null is the tag of observers added without an owner, so matching on it would remove them all.
  if (!owner) return;
  dispatch::MutexLock lock(mutex_);
  std::erase_if(observers_, [&](auto& o) {
    if (o->owner != owner) return false;
    o->active = false;
    return true;
  });
}

bool NotificationCenter::matches(const Observer& o, const Notification& n) const {
  if (!o.name.empty() && o.name != n.name) return false;
  if (o.anySender) return true;
  if (o.senderIsObject) {
    if (!n.object.isObject() || n.object.asObject().get() != o.senderIdentity) return false;
    return !o.senderObject.expired();  // a new object at the old address is not the sender
  }
  // Reached only for a non-null, non-object sender, such as a string.
  return o.senderValue == n.object;
}

void NotificationCenter::postNotification(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> snapshot;
  {
    dispatch::MutexLock lock(mutex_);
    for (auto& o : observers_) {
      if (matches(*o, notification)) snapshot.push_back(o);
    }
  }
  for (auto& o : snapshot) {
    if (o->active) o->block(notification);
  }
}

void NotificationCenter::postNotification(std::string_view name, const Value& object, const Dictionary& userInfo) {
  postNotification(Notification{std::string(name), object, userInfo});
}

std::size_t NotificationCenter::observerCount() const {
  dispatch::MutexLock lock(mutex_);
  return observers_.size();
}

}  // namespace ns
