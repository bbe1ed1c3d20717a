#pragma once
// ZOZPromise<T>: a value that is pending until it is fulfilled with a T or
// rejected with an ns::Error, exactly once, and whose observers run later on
// dispatch queues (the main queue unless a queue is given or the default
// queue is changed).
//
// Promises live in std::shared_ptr (ZOZPromisePtr<T>). T is the value type:
// ns::Value, a std::shared_ptr to a class, or any copyable type whose default
// value stands for "nil". A fulfilment value that carries an error (an
// ns::Value or shared_ptr holding an ns::ErrorObject) rejects instead.
//
// Where a closure answers the next outcome it may answer a plain value
// (fulfils), an ns::Error (rejects), a promise (the result follows it), a
// ZOZOutcome<U> holding any of those, or nothing (fulfils with nil).
// `then` is the one continuation that may change the value type: its result is
// ZOZPromise<U> for an answer of type U, ZOZPromisePtr<U> or ZOZOutcome<U>, and
// keeps T for an ns::Error or no answer (so on ZOZPromise<ns::Value>, write
// `-> ns::Value` or `-> ZOZOutcome<ns::Value>` to stay with values). Every other
// continuation keeps T.
//
// Every operation but observeOnQueue and chainOnQueue (which always take the
// queue) has a short form on defaultDispatchQueue() and a form whose first
// argument is the queue:
//   create   pendingPromise, resolvedWith, async, do_, the wrap...Completion family
//   continue then, catch_, recover, validate, always, chainOnQueue, observeOnQueue
//   time     delay, timeout
//   retry    retry, attempts
//   combine  all, any, race, reduce
// A null queue or closure is a programming error: ns::Exception
// NSInternalInconsistencyException "Invalid parameter not satisfying: <name>".
// Intervals (delay, timeout, retry) are seconds of ns::Clock::uptime(); NaN and
// negative ones mean at once, an infinite one never.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

inline constexpr std::string_view ZOZPromiseErrorDomain = "com.rarure.ZOZPromises.Error";
inline constexpr std::int64_t ZOZPromiseErrorCodeTimedOut = 1;
inline constexpr std::int64_t ZOZPromiseErrorCodeValidationFailure = 2;

template <class T>
class ZOZPromise;
template <class T>
class ZOZOutcome;
template <class T>
using ZOZPromisePtr = std::shared_ptr<ZOZPromise<T>>;

namespace zoz_detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class X>
struct IsSharedPtr<std::shared_ptr<X>> : std::true_type {
  using element = X;
};

template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

// The error a fulfilment value carries, if it is one.
template <class T>
std::optional<ns::Error> errorIn(const T& value) {
  if constexpr (std::is_same_v<T, ns::Value>) {
    if (value.isObject())
      if (auto* e = dynamic_cast<const ns::ErrorObject*>(value.asObject().get())) return e->error;
  } else if constexpr (IsSharedPtr<T>::value) {
    using X = typename IsSharedPtr<T>::element;
    if constexpr (std::is_polymorphic_v<X> && (std::is_base_of_v<X, ns::ErrorObject> || std::is_base_of_v<ns::ErrorObject, X>)) {
      if (auto* e = dynamic_cast<const ns::ErrorObject*>(value.get())) return e->error;
    }
  }
  return std::nullopt;
}

// A closure argument that can be null (std::function, pointers) and is.
template <class F>
bool isNull(const F& f) {
  if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) return f == nullptr;
  else if constexpr (IsStdFunction<F>::value) return !f;
  else return false;
}

std::string describePointer(const void* p);

template <class T>
std::string describe(const T& value);
template <class U>
std::string describe(const ZOZOutcome<U>& outcome);

}  // namespace zoz_detail

// What a closure may answer: a value, an error, or a promise to follow.
// Also the element type of all/any/race inputs and of any's result.
template <class T>
class ZOZOutcome {
 public:
  ZOZOutcome() = default;  // nil value
  ZOZOutcome(ns::Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  ZOZOutcome(ZOZPromisePtr<T> promise) {
    if (promise) v_.template emplace<2>(std::move(promise));
  }
  template <class V>
    requires(std::is_convertible_v<V &&, T> && !std::is_same_v<std::remove_cvref_t<V>, ZOZOutcome> &&
             !std::is_same_v<std::remove_cvref_t<V>, ns::Error> && !std::is_same_v<std::remove_cvref_t<V>, ZOZPromisePtr<T>>)
  ZOZOutcome(V&& value) : v_(std::in_place_index<0>, std::forward<V>(value)) {
    if (auto error = zoz_detail::errorIn(std::get<0>(v_))) v_.template emplace<1>(std::move(*error));
  }

  bool isValue() const { return v_.index() == 0; }
  bool isError() const { return v_.index() == 1; }
  bool isPromise() const { return v_.index() == 2; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ns::Error& error() const { return std::get<1>(v_); }
  const ZOZPromisePtr<T>& promise() const { return std::get<2>(v_); }

  friend bool operator==(const ZOZOutcome&, const ZOZOutcome&) = default;

 private:
  static_assert(!std::is_same_v<T, ns::Error>, "a promise's value type cannot be the error type");
  std::variant<T, ns::Error, ZOZPromisePtr<T>> v_;
};

namespace zoz_detail {

// The value type of the promise that a closure answering R leads to.
template <class R, class T>
struct ChainValue {
  using type = R;
};
template <class T>
struct ChainValue<void, T> {
  using type = T;
};
template <class T>
struct ChainValue<ns::Error, T> {
  using type = T;
};
template <class U, class T>
struct ChainValue<ZOZOutcome<U>, T> {
  using type = U;
};
template <class U, class T>
struct ChainValue<std::shared_ptr<ZOZPromise<U>>, T> {
  using type = U;
};
template <class F, class T>
using ThenValue = typename ChainValue<std::remove_cvref_t<std::invoke_result_t<F&, const T&>>, T>::type;

// Calls f and turns its answer (nothing included) into an outcome.
template <class U, class F, class... A>
ZOZOutcome<U> callToOutcome(F& f, const A&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, const A&...>>) {
    f(args...);
    return ZOZOutcome<U>();
  } else {
    return ZOZOutcome<U>(f(args...));
  }
}

}  // namespace zoz_detail

// State and machinery shared by every value type: the lock, the state, the
// error, observers, pending objects, the process-wide default queue and the
// promise dispatch group.
class ZOZPromiseBase {
 public:
  ZOZPromiseBase(const ZOZPromiseBase&) = delete;
  ZOZPromiseBase& operator=(const ZOZPromiseBase&) = delete;
  virtual ~ZOZPromiseBase();

  // The queue of every short form; the main queue until replaced.
  static dispatch::QueuePtr defaultDispatchQueue();
  static void setDefaultDispatchQueue(dispatch::QueuePtr queue);
  // Every pending promise is inside it, and every observer's work while queued:
  // waiting for it to be empty waits until no promise is pending and no
  // observer work is left.
  static dispatch::Group& dispatchGroup();

  bool isPending() const;
  bool isFulfilled() const;
  bool isRejected() const;
  // The rejection error; empty unless rejected.
  std::optional<ns::Error> error() const;

  // Resolves a pending promise as rejected; does nothing once resolved.
  void reject(ns::Error error);
  // Keeps the object alive while the promise is pending; does nothing after.
  void addPendingObject(std::shared_ptr<const void> object);

  // "<ZOZPromise 0x...> Fulfilled: <value>", "... Rejected: <error>" or "... Pending".
  std::string description() const;

 protected:
  enum class State : int { Pending = 0, Fulfilled = 1, Rejected = 2 };
  // Called once, with the promise's mutex_ held (the promise says so with
  // mutex_.assertHeld()), with the final state; it must only dispatch.
  using Observer = std::function<void(State, const ZOZPromiseBase&)>;
  explicit ZOZPromiseBase(State initial);
  // Rejected from the start.
  explicit ZOZPromiseBase(ns::Error error);
  // Keeps the observer until resolution, or calls it at once when resolved.
  void addObserver(Observer observer) TV_EXCLUDES(mutex_);
  // Resolves a pending promise: `store` keeps the outcome (run with mutex_
  // held, it says so with mutex_.assertHeld()), then the state is set and the
  // observers called in order; what the promise held is let go of after the
  // lock. Does nothing once resolved.
  template <class Store>
  void resolveOnce(State state, Store&& store) TV_EXCLUDES(mutex_) {
    Settled settled;
    {
      dispatch::MutexLock lock(mutex_);
      if (state_ != State::Pending) return;
      store();
      settle(state, settled);
    }
    dispatchGroup().leave();
  }
  virtual std::string valueDescription() const TV_REQUIRES(mutex_) = 0;

  static void requireParameter(bool satisfied, const char* name);
  [[noreturn]] static void raiseInconsistency(const std::string& reason);
  static ns::Error timedOutError() { return ns::Error(ZOZPromiseErrorDomain, ZOZPromiseErrorCodeTimedOut); }
  static ns::Error validationError() { return ns::Error(ZOZPromiseErrorDomain, ZOZPromiseErrorCodeValidationFailure); }

  mutable dispatch::Mutex mutex_;
  State state_ TV_GUARDED_BY(mutex_);
  ns::Error error_ TV_GUARDED_BY(mutex_);

 private:
  // What a resolution takes out of the promise: let go of after the lock,
  // since what it holds may own other promises (or this one).
  struct Settled {
    std::vector<Observer> observers;
    std::vector<std::shared_ptr<const void>> objects;
  };
  // Sets the state and calls the observers in order; hands them and the
  // pending objects to `settled`.
  void settle(State state, Settled& settled) TV_REQUIRES(mutex_);
  static void releaseIteratively(std::vector<Observer> observers, std::vector<std::shared_ptr<const void>> objects);

  std::vector<std::shared_ptr<const void>> pendingObjects_ TV_GUARDED_BY(mutex_);
  std::vector<Observer> observers_ TV_GUARDED_BY(mutex_);
};

template <class T>
class ZOZPromise final : public ZOZPromiseBase, public std::enable_shared_from_this<ZOZPromise<T>> {
  struct Token {
    explicit Token() = default;
  };
  template <class>
  friend class ZOZPromise;

 public:
  using Ptr = ZOZPromisePtr<T>;
  using ValueType = T;
  using QueuePtr = dispatch::QueuePtr;
  // The closures `async` hands its work; either may be called from any thread,
  // and only the first call that resolves the promise counts.
  using FulfillBlock = std::function<void(ZOZOutcome<T>)>;
  using RejectBlock = std::function<void(ns::Error)>;
  using RetryCondition = std::function<bool(std::int64_t remainingAttempts, const ns::Error& error)>;

  explicit ZOZPromise(Token) : ZOZPromiseBase(State::Pending) {}
  ZOZPromise(Token, T value) : ZOZPromiseBase(State::Fulfilled), value_(std::move(value)) {}
  ZOZPromise(Token, ns::Error error) : ZOZPromiseBase(std::move(error)) {}

  // ---- creation ----

  static Ptr pendingPromise() { return std::make_shared<ZOZPromise>(Token{}); }
  // Fulfilled with the value (nil included), or rejected when it carries an error.
  static Ptr resolvedWith(T value) {
    if (auto error = zoz_detail::errorIn(value)) return resolvedWith(std::move(*error));
    return std::make_shared<ZOZPromise>(Token{}, std::move(value));
  }
  static Ptr resolvedWith(ns::Error error) { return std::make_shared<ZOZPromise>(Token{}, std::move(error)); }
  static std::function<Ptr()> pending() {
    return [] { return pendingPromise(); };
  }
  static std::function<Ptr(T)> resolved() {
    return [](T value) { return resolvedWith(std::move(value)); };
  }

  // ---- resolution and state ----

  // Fulfils a pending promise; a value carrying an error rejects it instead.
  // Does nothing once resolved.
  void fulfill(T value) {
    if (auto error = zoz_detail::errorIn(value)) {
      reject(std::move(*error));
      return;
    }
    resolveOnce(State::Fulfilled, [&] {
      mutex_.assertHeld();
      value_ = std::move(value);
    });
  }
  void fulfill(ns::Error error) { reject(std::move(error)); }
  using ZOZPromiseBase::reject;

  // The fulfilment value; nil unless fulfilled.
  T value() const {
    dispatch::MutexLock lock(mutex_);
    return state_ == State::Fulfilled ? value_ : T{};
  }

  // ---- observing and chaining ----

  // Calls onFulfill or onReject later, on the queue, once the promise is resolved
  // (never inside this call or inside fulfill/reject).
  void observeOnQueue(QueuePtr queue, std::function<void(const T&)> onFulfill, std::function<void(const ns::Error&)> onReject) {
    requireParameter(queue != nullptr, "queue");
    requireParameter(static_cast<bool>(onFulfill), "onFulfill");
    requireParameter(static_cast<bool>(onReject), "onReject");
    addObserver([queue = std::move(queue), onFulfill = std::move(onFulfill), onReject = std::move(onReject)](
                    State state, const ZOZPromiseBase& base) mutable {
      const auto& self = static_cast<const ZOZPromise&>(base);
      self.mutex_.assertHeld();
      if (state == State::Fulfilled) {
        dispatchGroup().async(queue, [fn = std::move(onFulfill), value = self.value_] { fn(value); });
      } else if (state == State::Rejected) {
        dispatchGroup().async(queue, [fn = std::move(onReject), error = self.error_] { fn(error); });
      }
    });
  }

  // A new promise that takes the answer of chainedFulfill (on fulfilment) or of
  // chainedReject (on rejection); a missing closure passes the outcome through.
  template <class U = T>
  ZOZPromisePtr<U> chainOnQueue(QueuePtr queue, std::type_identity_t<std::function<ZOZOutcome<U>(const T&)>> chainedFulfill,
                                std::type_identity_t<std::function<ZOZOutcome<U>(const ns::Error&)>> chainedReject) {
    requireParameter(queue != nullptr, "queue");
    if constexpr (!std::is_constructible_v<U, const T&>) requireParameter(static_cast<bool>(chainedFulfill), "chainedFulfill");
    auto result = ZOZPromise<U>::pendingPromise();
    observeOnQueue(
        queue,
        [queue, result, fn = std::move(chainedFulfill)](const T& value) {
          if (fn) {
            ZOZPromise<U>::resolve(result, queue, fn(value));
          } else if constexpr (std::is_constructible_v<U, const T&>) {
            result->fulfill(U(value));
          }
        },
        [queue, result, fn = std::move(chainedReject)](const ns::Error& error) {
          if (fn) ZOZPromise<U>::resolve(result, queue, fn(error));
          else result->reject(error);
        });
    return result;
  }

  // On fulfilment the result takes the work's answer; a rejection passes through.
  template <class F>
  ZOZPromisePtr<zoz_detail::ThenValue<F, T>> then(QueuePtr queue, F work) {
    using U = zoz_detail::ThenValue<F, T>;
    requireParameter(!zoz_detail::isNull(work), "work");
    return chainOnQueue<U>(
        std::move(queue),
        [work = std::move(work)](const T& value) mutable { return zoz_detail::callToOutcome<U>(work, value); }, nullptr);
  }
  template <class F>
  auto then(F work) {
    return then(defaultDispatchQueue(), std::move(work));
  }

  // On rejection calls reject(error); the result keeps the receiver's outcome.
  template <class F>
  Ptr catch_(QueuePtr queue, F reject) {
    requireParameter(!zoz_detail::isNull(reject), "reject");
    return chainOnQueue<T>(std::move(queue), nullptr, [reject = std::move(reject)](const ns::Error& error) mutable {
      reject(error);
      return ZOZOutcome<T>(error);
    });
  }
  template <class F>
  Ptr catch_(F reject) {
    return catch_(defaultDispatchQueue(), std::move(reject));
  }

  // On rejection the result takes recovery(error)'s answer; a fulfilment passes through.
  template <class F>
  Ptr recover(QueuePtr queue, F recovery) {
    requireParameter(!zoz_detail::isNull(recovery), "recovery");
    return chainOnQueue<T>(std::move(queue), nullptr, [recovery = std::move(recovery)](const ns::Error& error) mutable {
      return zoz_detail::callToOutcome<T>(recovery, error);
    });
  }
  template <class F>
  Ptr recover(F recovery) {
    return recover(defaultDispatchQueue(), std::move(recovery));
  }

  // A fulfilment passes when predicate(value) answers true; otherwise the result is
  // rejected with ZOZPromiseErrorDomain code 2.
  template <class F>
  Ptr validate(QueuePtr queue, F predicate) {
    requireParameter(!zoz_detail::isNull(predicate), "predicate");
    return chainOnQueue<T>(
        std::move(queue),
        [predicate = std::move(predicate)](const T& value) mutable {
          return predicate(value) ? ZOZOutcome<T>(value) : ZOZOutcome<T>(validationError());
        },
        nullptr);
  }
  template <class F>
  Ptr validate(F predicate) {
    return validate(defaultDispatchQueue(), std::move(predicate));
  }

  // Runs the work after either outcome; the result keeps the receiver's outcome.
  template <class F>
  Ptr always(QueuePtr queue, F work) {
    requireParameter(!zoz_detail::isNull(work), "work");
    return chainOnQueue<T>(
        std::move(queue),
        [work](const T& value) mutable {
          work();
          return ZOZOutcome<T>(value);
        },
        [work](const ns::Error& error) mutable {
          work();
          return ZOZOutcome<T>(error);
        });
  }
  template <class F>
  Ptr always(F work) {
    return always(defaultDispatchQueue(), std::move(work));
  }

  // ---- timing ----

  // A fulfilment is passed on `interval` seconds later; a rejection at once.
  Ptr delay(QueuePtr queue, double interval) {
    requireParameter(queue != nullptr, "queue");
    auto result = pendingPromise();
    observeOnQueue(
        queue,
        [queue, result, interval](const T& value) {
          queue->after(interval, [result, value] { result->fulfill(value); });
        },
        [result](const ns::Error& error) { result->reject(error); });
    return result;
  }
  Ptr delay(double interval) { return delay(defaultDispatchQueue(), interval); }

  // Takes the receiver's outcome, unless `interval` seconds pass first: then it is
  // rejected with ZOZPromiseErrorDomain code 1.
  Ptr timeout(QueuePtr queue, double interval) {
    requireParameter(queue != nullptr, "queue");
    auto result = pendingPromise();
    observeOnQueue(
        queue, [result](const T& value) { result->fulfill(value); }, [result](const ns::Error& error) { result->reject(error); });
    std::weak_ptr<ZOZPromise> weakResult = result;
    queue->after(interval, [weakResult] {
      if (auto strong = weakResult.lock()) strong->reject(timedOutError());
    });
    return result;
  }
  Ptr timeout(double interval) { return timeout(defaultDispatchQueue(), interval); }

  // ---- creating from work ----

  // Runs work(fulfill, reject) asynchronously on the queue; the first resolving
  // call settles the result (fulfil with a promise follows that promise).
  static Ptr async(QueuePtr queue, std::function<void(FulfillBlock, RejectBlock)> work) {
    requireParameter(queue != nullptr, "queue");
    requireParameter(static_cast<bool>(work), "work");
    auto result = pendingPromise();
    dispatchGroup().async(queue, [queue, result, work = std::move(work)] {
      work([queue, result](ZOZOutcome<T> outcome) { resolve(result, queue, std::move(outcome)); },
           [result](ns::Error error) { result->reject(std::move(error)); });
    });
    return result;
  }
  static Ptr async(std::function<void(FulfillBlock, RejectBlock)> work) { return async(defaultDispatchQueue(), std::move(work)); }

  // Runs the work asynchronously on the queue; the result takes its answer.
  template <class F>
  static Ptr do_(QueuePtr queue, F work) {
    requireParameter(!zoz_detail::isNull(work), "work");
    return async(std::move(queue), [work = std::move(work)](FulfillBlock fulfill, RejectBlock) mutable {
      fulfill(zoz_detail::callToOutcome<T>(work));
    });
  }
  template <class F>
  static Ptr do_(F work) {
    return do_(defaultDispatchQueue(), std::move(work));
  }

  // ---- retrying ----

  // Calls the work at once on the calling thread; while its answer is an error,
  // `count` further attempts remain and the condition (if any) agrees, calls it
  // again on the queue `delay` seconds later. The result takes the last answer.
  static Ptr attempts(QueuePtr queue, std::int64_t count, double delay, RetryCondition condition,
                      std::function<ZOZOutcome<T>()> work) {
    requireParameter(queue != nullptr, "queue");
    requireParameter(static_cast<bool>(work), "work");
    auto state = std::make_shared<RetryState>(RetryState{std::move(queue), delay, std::move(condition), std::move(work), pendingPromise()});
    retryAttempt(state, count);
    return state->result;
  }
  static Ptr attempts(std::int64_t count, double delay, RetryCondition condition, std::function<ZOZOutcome<T>()> work) {
    return attempts(defaultDispatchQueue(), count, delay, std::move(condition), std::move(work));
  }
  static Ptr attempts(QueuePtr queue, std::int64_t count, std::function<ZOZOutcome<T>()> work) {
    return attempts(std::move(queue), count, 1.0, nullptr, std::move(work));
  }
  static Ptr attempts(std::int64_t count, std::function<ZOZOutcome<T>()> work) {
    return attempts(defaultDispatchQueue(), count, 1.0, nullptr, std::move(work));
  }
  static Ptr retry(QueuePtr queue, std::function<ZOZOutcome<T>()> work) { return attempts(std::move(queue), 1, 1.0, nullptr, std::move(work)); }
  static Ptr retry(std::function<ZOZOutcome<T>()> work) { return attempts(defaultDispatchQueue(), 1, 1.0, nullptr, std::move(work)); }

  // ---- combining ----

  // Fulfils with every value in input order once all are fulfilled; rejects with
  // the first error (an error element rejects at once). Plain values count as
  // fulfilled promises.
  static ZOZPromisePtr<std::vector<T>> all(QueuePtr queue, std::vector<ZOZOutcome<T>> items) {
    using Values = std::vector<T>;
    requireParameter(queue != nullptr, "queue");
    if (items.empty()) return ZOZPromise<Values>::resolvedWith(Values{});
    return ZOZPromise<Values>::async(queue, [queue, items = std::move(items)](auto fulfill, auto reject) {
      std::vector<Ptr> promises;
      promises.reserve(items.size());
      for (const auto& item : items) {
        if (item.isError()) {
          reject(item.error());
          return;
        }
        promises.push_back(item.isPromise() ? item.promise() : resolvedWith(item.value()));
      }
      struct Gather {
        Values values;
        std::atomic<std::size_t> remaining;
      };
      auto gather = std::make_shared<Gather>();
      gather->values.resize(promises.size());
      gather->remaining = promises.size();
      for (std::size_t i = 0; i < promises.size(); ++i) {
        promises[i]->observeOnQueue(
            queue,
            [gather, i, fulfill](const T& value) {
              gather->values[i] = value;
              if (gather->remaining.fetch_sub(1) == 1) fulfill(std::move(gather->values));
            },
            [reject](const ns::Error& error) { reject(error); });
      }
    });
  }
  static ZOZPromisePtr<std::vector<T>> all(std::vector<ZOZOutcome<T>> items) { return all(defaultDispatchQueue(), std::move(items)); }

  // Waits for every element to settle; fulfils with each one's value or error in
  // input order when at least one is fulfilled, else rejects with the error of
  // the one that settled last.
  static ZOZPromisePtr<std::vector<ZOZOutcome<T>>> any(QueuePtr queue, std::vector<ZOZOutcome<T>> items) {
    using Results = std::vector<ZOZOutcome<T>>;
    requireParameter(queue != nullptr, "queue");
    if (items.empty()) return ZOZPromise<Results>::resolvedWith(Results{});
    return ZOZPromise<Results>::async(queue, [queue, items = std::move(items)](auto fulfill, auto reject) {
      struct Gather {
        Results results;
        std::atomic<std::size_t> remaining;
        std::atomic<std::size_t> fulfilled{0};
      };
      auto gather = std::make_shared<Gather>();
      gather->results.resize(items.size());
      gather->remaining = items.size();
      auto settled = [gather, fulfill, reject](const ns::Error* lastError) {
        if (gather->remaining.fetch_sub(1) != 1) return;
        if (gather->fulfilled.load() > 0) fulfill(std::move(gather->results));
        else reject(*lastError);
      };
      for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        Ptr promise = item.isPromise() ? item.promise() : item.isError() ? resolvedWith(item.error()) : resolvedWith(item.value());
        promise->observeOnQueue(
            queue,
            [gather, i, settled](const T& value) {
              gather->results[i] = ZOZOutcome<T>(value);
              gather->fulfilled.fetch_add(1);
              settled(nullptr);
            },
            [gather, i, settled](const ns::Error& error) {
              gather->results[i] = ZOZOutcome<T>(error);
              settled(&error);
            });
      }
    });
  }
  static ZOZPromisePtr<std::vector<ZOZOutcome<T>>> any(std::vector<ZOZOutcome<T>> items) {
    return any(defaultDispatchQueue(), std::move(items));
  }

  // Takes the outcome of the first element to settle; a plain value or error
  // (the first in input order) settles it at once. The list must not be empty.
  static Ptr race(QueuePtr queue, std::vector<ZOZOutcome<T>> items) {
    requireParameter(queue != nullptr, "queue");
    if (items.empty()) raiseInconsistency("No promises to observe");
    return async(queue, [queue, items = std::move(items)](FulfillBlock fulfill, RejectBlock reject) {
      for (const auto& item : items) {
        if (!item.isPromise()) {
          fulfill(item);
          return;
        }
      }
      for (const auto& item : items) {
        item.promise()->observeOnQueue(
            queue, [fulfill](const T& value) { fulfill(value); }, [reject](const ns::Error& error) { reject(error); });
      }
    });
  }
  static Ptr race(std::vector<ZOZOutcome<T>> items) { return race(defaultDispatchQueue(), std::move(items)); }

  // Chains reducer(partial value, item) for each item in order, starting from
  // this promise's value; a rejection passes to the end. No items: this promise.
  template <class Item, class F>
  Ptr reduce(QueuePtr queue, std::vector<Item> items, F reducer) {
    requireParameter(queue != nullptr, "queue");
    requireParameter(!zoz_detail::isNull(reducer), "reducer");
    Ptr promise = this->shared_from_this();
    for (auto& item : items) {
      promise = promise->template chainOnQueue<T>(
          queue,
          [reducer, item = std::move(item)](const T& partial) mutable { return zoz_detail::callToOutcome<T>(reducer, partial, item); },
          nullptr);
    }
    return promise;
  }
  template <class Item, class F>
  Ptr reduce(std::vector<Item> items, F reducer) {
    return reduce(defaultDispatchQueue(), std::move(items), std::move(reducer));
  }

  // ---- wrapping completion-style work ----
  // Each runs work(completion) asynchronously on the queue; only the completion's
  // first call counts. An error given to the completion rejects the result.

  using Completion = std::function<void()>;
  using ObjectCompletion = std::function<void(T)>;
  using ErrorCompletion = std::function<void(std::optional<ns::Error>)>;
  using ObjectOrErrorCompletion = std::function<void(T, std::optional<ns::Error>)>;
  using ErrorOrObjectCompletion = std::function<void(std::optional<ns::Error>, T)>;
  using TwoObjectsOrErrorCompletion = std::function<void(T, T, std::optional<ns::Error>)>;
  using BoolCompletion = std::function<void(bool)>;
  using BoolOrErrorCompletion = std::function<void(bool, std::optional<ns::Error>)>;
  using IntegerCompletion = std::function<void(std::int64_t)>;
  using IntegerOrErrorCompletion = std::function<void(std::int64_t, std::optional<ns::Error>)>;
  using DoubleCompletion = std::function<void(double)>;
  using DoubleOrErrorCompletion = std::function<void(double, std::optional<ns::Error>)>;

  // Fulfilled with nil.
  static Ptr wrapCompletion(QueuePtr queue, std::function<void(Completion)> work) {
    return wrap<Completion>(std::move(queue), std::move(work), [](FulfillBlock fulfill, RejectBlock) -> Completion {
      return [fulfill] { fulfill(ZOZOutcome<T>()); };
    });
  }
  static Ptr wrapCompletion(std::function<void(Completion)> work) { return wrapCompletion(defaultDispatchQueue(), std::move(work)); }

  // Fulfilled with the object.
  static Ptr wrapObjectCompletion(QueuePtr queue, std::function<void(ObjectCompletion)> work) {
    return wrap<ObjectCompletion>(std::move(queue), std::move(work), [](FulfillBlock fulfill, RejectBlock) -> ObjectCompletion {
      return [fulfill](T object) { fulfill(std::move(object)); };
    });
  }
  static Ptr wrapObjectCompletion(std::function<void(ObjectCompletion)> work) {
    return wrapObjectCompletion(defaultDispatchQueue(), std::move(work));
  }

  // Rejected with the error if any, else fulfilled with nil.
  static Ptr wrapErrorCompletion(QueuePtr queue, std::function<void(ErrorCompletion)> work) {
    return wrap<ErrorCompletion>(std::move(queue), std::move(work), [](FulfillBlock fulfill, RejectBlock reject) -> ErrorCompletion {
      return [fulfill, reject](std::optional<ns::Error> error) {
        if (error) reject(std::move(*error));
        else fulfill(ZOZOutcome<T>());
      };
    });
  }
  static Ptr wrapErrorCompletion(std::function<void(ErrorCompletion)> work) {
    return wrapErrorCompletion(defaultDispatchQueue(), std::move(work));
  }

  // Rejected with the error if any, else fulfilled with the object.
  static Ptr wrapObjectOrErrorCompletion(QueuePtr queue, std::function<void(ObjectOrErrorCompletion)> work) {
    return wrap<ObjectOrErrorCompletion>(std::move(queue), std::move(work),
                                         [](FulfillBlock fulfill, RejectBlock reject) -> ObjectOrErrorCompletion {
                                           return [fulfill, reject](T object, std::optional<ns::Error> error) {
                                             if (error) reject(std::move(*error));
                                             else fulfill(std::move(object));
                                           };
                                         });
  }
  static Ptr wrapObjectOrErrorCompletion(std::function<void(ObjectOrErrorCompletion)> work) {
    return wrapObjectOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }

  // Rejected with the error if any, else fulfilled with the object.
  static Ptr wrapErrorOrObjectCompletion(QueuePtr queue, std::function<void(ErrorOrObjectCompletion)> work) {
    return wrap<ErrorOrObjectCompletion>(std::move(queue), std::move(work),
                                         [](FulfillBlock fulfill, RejectBlock reject) -> ErrorOrObjectCompletion {
                                           return [fulfill, reject](std::optional<ns::Error> error, T object) {
                                             if (error) reject(std::move(*error));
                                             else fulfill(std::move(object));
                                           };
                                         });
  }
  static Ptr wrapErrorOrObjectCompletion(std::function<void(ErrorOrObjectCompletion)> work) {
    return wrapErrorOrObjectCompletion(defaultDispatchQueue(), std::move(work));
  }

  // Rejected with the error if any, else fulfilled with both objects (nil kept in place).
  static ZOZPromisePtr<std::vector<T>> wrap2ObjectsOrErrorCompletion(QueuePtr queue, std::function<void(TwoObjectsOrErrorCompletion)> work) {
    using Pair = ZOZPromise<std::vector<T>>;
    return Pair::template wrap<TwoObjectsOrErrorCompletion>(
        std::move(queue), std::move(work),
        [](typename Pair::FulfillBlock fulfill, typename Pair::RejectBlock reject) -> TwoObjectsOrErrorCompletion {
          return [fulfill, reject](T first, T second, std::optional<ns::Error> error) {
            if (error) reject(std::move(*error));
            else fulfill(std::vector<T>{std::move(first), std::move(second)});
          };
        });
  }
  static ZOZPromisePtr<std::vector<T>> wrap2ObjectsOrErrorCompletion(std::function<void(TwoObjectsOrErrorCompletion)> work) {
    return wrap2ObjectsOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }

  // Fulfilled with the flag / integer / double as a value (T must be able to hold it).
  static Ptr wrapBoolCompletion(QueuePtr queue, std::function<void(BoolCompletion)> work)
    requires std::is_constructible_v<T, bool>
  {
    return wrapNumber<bool, BoolCompletion>(std::move(queue), std::move(work));
  }
  static Ptr wrapBoolCompletion(std::function<void(BoolCompletion)> work)
    requires std::is_constructible_v<T, bool>
  {
    return wrapBoolCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr wrapBoolOrErrorCompletion(QueuePtr queue, std::function<void(BoolOrErrorCompletion)> work)
    requires std::is_constructible_v<T, bool>
  {
    return wrapNumberOrError<bool, BoolOrErrorCompletion>(std::move(queue), std::move(work));
  }
  static Ptr wrapBoolOrErrorCompletion(std::function<void(BoolOrErrorCompletion)> work)
    requires std::is_constructible_v<T, bool>
  {
    return wrapBoolOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr wrapIntegerCompletion(QueuePtr queue, std::function<void(IntegerCompletion)> work)
    requires std::is_constructible_v<T, std::int64_t>
  {
    return wrapNumber<std::int64_t, IntegerCompletion>(std::move(queue), std::move(work));
  }
  static Ptr wrapIntegerCompletion(std::function<void(IntegerCompletion)> work)
    requires std::is_constructible_v<T, std::int64_t>
  {
    return wrapIntegerCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr wrapIntegerOrErrorCompletion(QueuePtr queue, std::function<void(IntegerOrErrorCompletion)> work)
    requires std::is_constructible_v<T, std::int64_t>
  {
    return wrapNumberOrError<std::int64_t, IntegerOrErrorCompletion>(std::move(queue), std::move(work));
  }
  static Ptr wrapIntegerOrErrorCompletion(std::function<void(IntegerOrErrorCompletion)> work)
    requires std::is_constructible_v<T, std::int64_t>
  {
    return wrapIntegerOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr wrapDoubleCompletion(QueuePtr queue, std::function<void(DoubleCompletion)> work)
    requires std::is_constructible_v<T, double>
  {
    return wrapNumber<double, DoubleCompletion>(std::move(queue), std::move(work));
  }
  static Ptr wrapDoubleCompletion(std::function<void(DoubleCompletion)> work)
    requires std::is_constructible_v<T, double>
  {
    return wrapDoubleCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr wrapDoubleOrErrorCompletion(QueuePtr queue, std::function<void(DoubleOrErrorCompletion)> work)
    requires std::is_constructible_v<T, double>
  {
    return wrapNumberOrError<double, DoubleOrErrorCompletion>(std::move(queue), std::move(work));
  }
  static Ptr wrapDoubleOrErrorCompletion(std::function<void(DoubleOrErrorCompletion)> work)
    requires std::is_constructible_v<T, double>
  {
    return wrapDoubleOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }

 private:
  // Settles `result` with an outcome: a value fulfils, an error rejects, a
  // promise is observed on the queue and its outcome passed on.
  static void resolve(const Ptr& result, const QueuePtr& queue, ZOZOutcome<T> outcome) {
    if (outcome.isPromise()) {
      outcome.promise()->observeOnQueue(
          queue, [result](const T& value) { result->fulfill(value); }, [result](const ns::Error& error) { result->reject(error); });
    } else if (outcome.isError()) {
      result->reject(outcome.error());
    } else {
      result->fulfill(std::move(outcome.value()));
    }
  }

  struct RetryState {
    QueuePtr queue;
    double delay;
    RetryCondition condition;
    std::function<ZOZOutcome<T>()> work;
    Ptr result;
  };

  static void retryAttempt(const std::shared_ptr<RetryState>& state, std::int64_t remaining) {
    ZOZOutcome<T> outcome = state->work();
    if (outcome.isPromise()) {
      outcome.promise()->observeOnQueue(
          state->queue, [state, remaining](const T& value) { retryHandle(state, remaining, ZOZOutcome<T>(value)); },
          [state, remaining](const ns::Error& error) { retryHandle(state, remaining, ZOZOutcome<T>(error)); });
    } else {
      retryHandle(state, remaining, std::move(outcome));
    }
  }

  static void retryHandle(const std::shared_ptr<RetryState>& state, std::int64_t remaining, ZOZOutcome<T> outcome) {
    if (!outcome.isError()) {
      state->result->fulfill(std::move(outcome.value()));
    } else if (remaining > 0 && (!state->condition || state->condition(remaining, outcome.error()))) {
      state->queue->after(state->delay, [state, remaining] { retryAttempt(state, remaining - 1); });
    } else {
      state->result->reject(outcome.error());
    }
  }

  template <class C, class MakeCompletion>
  static Ptr wrap(QueuePtr queue, std::function<void(C)> work, MakeCompletion makeCompletion) {
    requireParameter(queue != nullptr, "queue");
    requireParameter(static_cast<bool>(work), "work");
    return async(std::move(queue), [work = std::move(work), makeCompletion](FulfillBlock fulfill, RejectBlock reject) {
      work(makeCompletion(std::move(fulfill), std::move(reject)));
    });
  }

  template <class N, class C>
  static Ptr wrapNumber(QueuePtr queue, std::function<void(C)> work) {
    return wrap<C>(std::move(queue), std::move(work), [](FulfillBlock fulfill, RejectBlock) -> C {
      return [fulfill](N number) { fulfill(T(number)); };
    });
  }

  template <class N, class C>
  static Ptr wrapNumberOrError(QueuePtr queue, std::function<void(C)> work) {
    return wrap<C>(std::move(queue), std::move(work), [](FulfillBlock fulfill, RejectBlock reject) -> C {
      return [fulfill, reject](N number, std::optional<ns::Error> error) {
        if (error) reject(std::move(*error));
        else fulfill(T(number));
      };
    });
  }

  std::string valueDescription() const override TV_REQUIRES(mutex_) { return zoz_detail::describe(value_); }

  T value_ TV_GUARDED_BY(mutex_){};
};

namespace zoz_detail {

template <class T>
std::string describe(const T& value) {
  if constexpr (std::is_same_v<T, ns::Value>) {
    return value.description();
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!value) return "(null)";
    if constexpr (std::is_base_of_v<ns::Object, typename IsSharedPtr<T>::element>) return value->description();
    else return describePointer(value.get());
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string>) {
    return value;
  } else if constexpr (IsVector<T>::value) {
    std::string out = "(";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + describe(value[i]);
    return out + ")";
  } else {
    return describePointer(&value);
  }
}

template <class U>
std::string describe(const ZOZOutcome<U>& outcome) {
  if (outcome.isError()) return outcome.error().description();
  if (outcome.isPromise()) return outcome.promise()->description();
  return describe(outcome.value());
}

}  // namespace zoz_detail
