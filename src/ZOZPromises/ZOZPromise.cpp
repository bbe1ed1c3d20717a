#include "ZOZPromises/ZOZPromise.h"

#include <cstdio>

namespace {

struct DefaultQueue {
  dispatch::Mutex mutex;
  dispatch::QueuePtr queue TV_GUARDED_BY(mutex);
};

DefaultQueue& defaultQueue() {
  static DefaultQueue* state = new DefaultQueue();  // never destroyed: queues may outlive static destruction
  return *state;
}

}  // namespace

namespace zoz_detail {

std::string describePointer(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

}  // namespace zoz_detail

ZOZPromiseBase::ZOZPromiseBase(State initial) : state_(initial) {
  if (initial == State::Pending) dispatchGroup().enter();
}

ZOZPromiseBase::ZOZPromiseBase(ns::Error error) : state_(State::Rejected), error_(std::move(error)) {}

ZOZPromiseBase::~ZOZPromiseBase() {
  // An abandoned pending promise must not hold the group open; its observers are never called.
  if (state_ == State::Pending) dispatchGroup().leave();
  if (!observers_.empty() || !pendingObjects_.empty()) releaseIteratively(std::move(observers_), std::move(pendingObjects_));
}

// The observers of a pending promise hold the next promise of its chain, whose
// observers hold the next one, and so on: released recursively, an abandoned
// chain of many thousand links would overflow the stack. The outermost release
// on a thread takes them one at a time; releases they cause only queue up.
void ZOZPromiseBase::releaseIteratively(std::vector<Observer> observers, std::vector<std::shared_ptr<const void>> objects) {
  struct Released {
    std::vector<Observer> observers;
    std::vector<std::shared_ptr<const void>> objects;
  };
  // The outermost release's list lives on its stack: a thread_local list
  // would be destroyed before the exit hooks run on a thread that calls
  // exit(), and the ordered end they run releases promises too.
  thread_local std::vector<Released>* queued = nullptr;
  if (queued) {
    queued->push_back(Released{std::move(observers), std::move(objects)});
    return;
  }
  std::vector<Released> list;
  list.push_back(Released{std::move(observers), std::move(objects)});
  queued = &list;
  while (!list.empty()) {
    Released next = std::move(list.back());
    list.pop_back();
  }
  queued = nullptr;
}

dispatch::QueuePtr ZOZPromiseBase::defaultDispatchQueue() {
  auto& state = defaultQueue();
  dispatch::MutexLock lock(state.mutex);
  if (!state.queue) state.queue = dispatch::Queue::main();
  return state.queue;
}

void ZOZPromiseBase::setDefaultDispatchQueue(dispatch::QueuePtr queue) {
  requireParameter(queue != nullptr, "queue");
  auto& state = defaultQueue();
  dispatch::MutexLock lock(state.mutex);
  state.queue = std::move(queue);
}

dispatch::Group& ZOZPromiseBase::dispatchGroup() {
  static dispatch::Group* group = new dispatch::Group();  // never destroyed, like the queues that use it
  return *group;
}

bool ZOZPromiseBase::isPending() const {
  dispatch::MutexLock lock(mutex_);
  return state_ == State::Pending;
}

bool ZOZPromiseBase::isFulfilled() const {
  dispatch::MutexLock lock(mutex_);
  return state_ == State::Fulfilled;
}

bool ZOZPromiseBase::isRejected() const {
  dispatch::MutexLock lock(mutex_);
  return state_ == State::Rejected;
}

std::optional<ns::Error> ZOZPromiseBase::error() const {
  dispatch::MutexLock lock(mutex_);
  if (state_ != State::Rejected) return std::nullopt;
  return error_;
}

void ZOZPromiseBase::reject(ns::Error error) {
  resolveOnce(State::Rejected, [&] {
    mutex_.assertHeld();
    error_ = std::move(error);
  });
}

void ZOZPromiseBase::addPendingObject(std::shared_ptr<const void> object) {
  requireParameter(object != nullptr, "object");
  dispatch::MutexLock lock(mutex_);
  if (state_ == State::Pending) pendingObjects_.push_back(std::move(object));
}

void ZOZPromiseBase::addObserver(Observer observer) {
  dispatch::MutexLock lock(mutex_);
  if (state_ == State::Pending) {
    observers_.push_back(std::move(observer));
  } else {
    observer(state_, *this);
  }
}

void ZOZPromiseBase::settle(State state, Settled& settled) {
  state_ = state;
  settled.observers.swap(observers_);
  settled.objects.swap(pendingObjects_);
  // Dispatched under the lock, so an observer added after this point is queued after these.
  for (auto& observer : settled.observers) observer(state, *this);
}

std::string ZOZPromiseBase::description() const {
  std::string head = "<ZOZPromise " + zoz_detail::describePointer(this) + "> ";
  dispatch::MutexLock lock(mutex_);
  switch (state_) {
    case State::Fulfilled:
      return head + "Fulfilled: " + valueDescription();
    case State::Rejected:
      return head + "Rejected: " + error_.description();
    case State::Pending:
      break;
  }
  return head + "Pending";
}

void ZOZPromiseBase::requireParameter(bool satisfied, const char* name) {
  if (!satisfied) raiseInconsistency(std::string("Invalid parameter not satisfying: ") + name);
}

void ZOZPromiseBase::raiseInconsistency(const std::string& reason) {
  throw ns::Exception(ns::NSInternalInconsistencyException, reason);
}
