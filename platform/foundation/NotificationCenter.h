#pragma once
// In-process notifications. Delivery is synchronous, on the posting thread,
// over a snapshot of the observers taken when the post starts: an observer may
// add or remove observers (itself included) while it is being called. An
// observer removed during a post is not called afterwards; one added during a
// post first hears the next post.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"

namespace ns {

struct Notification {
  std::string name;
  Value object;  // the sender: usually an ns::Object, any value or null
  Dictionary userInfo;
};

class NotificationCenter {
 public:
  using ObserverToken = std::uint64_t;
  using Block = std::function<void(const Notification&)>;

  static std::shared_ptr<NotificationCenter> defaultCenter();
  NotificationCenter() = default;

  // name: the notification to hear; empty hears every name.
  // sender: null hears every sender. An ns::Object sender is matched by
  // identity and held weakly (once it is gone the observer hears nothing
  // more); any other value is matched by equality.
  // owner: an optional tag, for removeObserversWithOwner.
  ObserverToken addObserver(std::string_view name, const Value& sender, Block block, const void* owner = nullptr);
  void removeObserver(ObserverToken token);
  void removeObserversWithOwner(const void* owner);

  void postNotification(const Notification& notification);
  void postNotification(std::string_view name, const Value& object = Value(), const Dictionary& userInfo = {});

  std::size_t observerCount() const;

 private:
  struct Observer {
    ObserverToken token;
    std::string name;
    bool anySender;
    bool senderIsObject;
    std::weak_ptr<Object> senderObject;
    const Object* senderIdentity;
    Value senderValue;
    Block block;
    const void* owner;
    std::atomic<bool> active{true};
  };
  bool matches(const Observer& o, const Notification& n) const;

  mutable dispatch::Mutex mutex_;
  std::vector<std::shared_ptr<Observer>> observers_ TV_GUARDED_BY(mutex_);
  ObserverToken nextToken_ TV_GUARDED_BY(mutex_) = 1;
};

}  // namespace ns
