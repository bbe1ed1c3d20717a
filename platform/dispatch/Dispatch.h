#pragma once
// Work queues on real threads, the main queue drained by the main run loop,
// groups, semaphores and timers. Delays are measured on ns::Clock::uptime(),
// so a test that freezes the clock decides when timers fire.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dispatch/Work.h"

namespace dispatch {

enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };

class Queue;
using QueuePtr = std::shared_ptr<Queue>;

// What closing a queue did (Queue::close).
struct CloseOutcome {
  std::size_t dropped = 0;     // items queued but not started, released unrun
  bool finishedInTime = true;  // what was queued before the close ran before the deadline
  bool heldInTime = true;      // the item running at the deadline ended before the hold deadline
};

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue();

  // A queue that runs one item at a time, in order.
  static QueuePtr serial(std::string_view label, QoS qos = QoS::Default);
  // A queue that runs items side by side (barriers run alone).
  static QueuePtr concurrent(std::string_view label, QoS qos = QoS::Default);
  // The process-wide concurrent queue of a priority. Barriers on it run as
  // plain items: it is shared by everyone, so nobody may stop it.
  static QueuePtr global(QoS qos = QoS::Default);
  // The queue drained by the main run loop on the main thread.
  static QueuePtr main();
  // The queue whose item is running on this thread, or null.
  static QueuePtr current();

  const std::string& label() const;
  bool isSerial() const;

  void async(Work work);
  // On a serial queue: runs the work before every item that is queued and has
  // not started (after the ahead items queued before it, in their order); the
  // item running now finishes first. On other queues: the same as async.
  // For work that must not wait behind a backlog, such as a reply whose
  // outcome should be recorded before anything else happens.
  void asyncAhead(Work work);
  // Whether work queued with asyncAhead waits to run, or the queue has been
  // closed (serial queues; false elsewhere). An item that does much in one go
  // checks it to make room, and so stops when the shutdown closes its queue.
  bool hasWorkAhead() const;
  // Runs the work and waits for it. A sync onto a serial queue from one of its
  // own items (or onto the main queue from the main thread) would wait forever:
  // it aborts the process with a message naming the queue instead. When the
  // queue is free the work runs on the calling thread (main queue work always
  // runs on the main thread). What the work throws is reported like an async
  // item's and does not reach the caller.
  void sync(Work work);
  // Runs the work no earlier than `seconds` of uptime from now.
  void after(double seconds, Work work);
  // On a concurrent queue: runs alone, after everything submitted before it.
  void barrierAsync(Work work);
  void barrierSync(Work work);

  // Ends a serial queue for good, for an ordered shutdown (other queues are
  // shared or run the main loop: nothing happens to them). What was queued
  // before the call runs until `deadline` (real time); the items that have not
  // started by then are released unrun, on the calling thread, and so is every
  // item queued from then on (async is dropped; a sync returns at once
  // without running its work; a timer firing onto the queue is dropped). An
  // item still running at the deadline cannot be stopped: the close waits for
  // it until `holdDeadline`. Called from one of the queue's own items it does
  // not wait at all. Dropped items are counted (droppedAfterClose).
  CloseOutcome close(std::chrono::steady_clock::time_point deadline,
                     std::chrono::steady_clock::time_point holdDeadline);
  bool isClosed() const;
  // The owner's last step after a close (closing what the queue's items
  // used): runs `work` on the calling thread holding the closed queue, as its
  // item would. False, without running it, when the queue is not closed or an
  // item still runs.
  bool syncClosed(Work work);
  // Items dropped by close() and after it.
  std::size_t droppedAfterClose() const;
  // Takes items again (tests that go on after a shutdown).
  void reopenForTesting();

 protected:
  Queue() = default;
};

// Tracks a set of work items.
class Group {
 public:
  Group();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  void enter();
  void leave();
  void async(const QueuePtr& queue, Work work);
  // Waits until every item has left; false when the timeout (seconds of real time) passed first.
  bool wait(double timeoutSeconds = std::numeric_limits<double>::infinity());
  // Runs `work` on `queue` once the group is empty (at once when it already is).
  void notify(const QueuePtr& queue, Work work);
  // Number of items currently inside.
  long count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  void signal();
  // False when the timeout (seconds of real time) passed first.
  bool wait(double timeoutSeconds = std::numeric_limits<double>::infinity());

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A repeating or one-shot timer on a queue, measured on ns::Clock::uptime().
// It fires while someone holds it: dropping the last reference cancels it, and
// cancelling releases the handler (and what it captured). Firings missed while
// the clock jumped, or while the handler was still busy, merge into one run;
// the handler never runs twice at once.
class Timer {
 public:
  // Fires first after `delay` seconds, then every `interval` seconds (0: once).
  static std::shared_ptr<Timer> make(QueuePtr queue, double delay, double interval, Work handler);
  virtual ~Timer();
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// The process's initial thread, the only one that drains the main queue.
bool isMainThread();

// Whether this thread runs an item of `queue`, directly or inside a sync that
// one of its items is waiting for (code there holds the queue as surely as the
// item does). For the main queue: whether this is the main thread.
bool isOnQueue(const QueuePtr& queue);
bool isOnQueue(const Queue& queue);

// The innermost serial queue this thread holds, through the items it runs and
// the syncs they wait for (concurrent queues are passed over); on the main
// thread outside any such item, the main queue; else null.
QueuePtr currentSerialQueue();

// Checks that the caller holds `queue`. In debug and sanitizer builds a call
// from anywhere else aborts the process with a message naming the expected and
// the current queue, so that a call from the wrong thread fails loudly in tests
// instead of racing; in release builds (NDEBUG) it does nothing. It complements
// checks that log and carry on, never replaces them.
[[noreturn]] void failQueueAssertion(const QueuePtr& expected, const char* file, int line);
#ifdef NDEBUG
#define TV_DISPATCH_ASSERT_ON_QUEUE(queue) ((void)0)
#else
#define TV_DISPATCH_ASSERT_ON_QUEUE(queue) \
  (::dispatch::isOnQueue(queue) ? (void)0 : ::dispatch::failQueueAssertion((queue), __FILE__, __LINE__))
#endif
inline void assertOnQueue([[maybe_unused]] const QueuePtr& queue) { TV_DISPATCH_ASSERT_ON_QUEUE(queue); }

// Runs `block` and answers whether it returned normally. Whatever it throws
// goes no further: `report` runs inside the handler, where
// std::current_exception() is what was thrown (to describe it, or to keep it
// and rethrow it elsewhere). What `report` itself throws is not caught. The one
// way work items here and in the queues' owners run "report and carry on".
template <class Block, class Report>
bool runReporting(Block&& block, Report&& report) {
  try {
    std::forward<Block>(block)();
    return true;
  } catch (...) {
    std::forward<Report>(report)();
    return false;
  }
}

// Once-only initialisation: the first caller runs `work`, racing callers wait
// for it to finish. When `work` throws, the exception reaches that caller and a
// later call runs it again.
using OnceFlag = std::once_flag;
void once(OnceFlag& flag, const Work& work);

// The main run loop: drains the main queue on the main thread.
namespace runloop {
// Runs until stopMain(); returns at once when called off the main thread.
void runMain();
// Ends the innermost runMain(), from any thread. A stop that comes while no
// runMain() is running ends the next one as soon as it has drained once.
void stopMain();
// A file descriptor that becomes readable when the main queue has work, so
// another event loop (the window toolkit's) can drive the main queue.
// It is an eventfd whose counter dispatch keeps at 1 exactly while the main
// queue holds items that have not started: level-triggered, readable (POLLIN)
// while work waits and not readable once the queue is empty. Its owner only
// watches it: on readable, call drainMain() on the main thread; never read or
// write it. drainMain() runs only what was queued when it began, so the
// descriptor stays readable when items queued more items, and the watcher
// is called again. -1 when the descriptor could not be made.
int mainWakeFd();
// Runs the main queue's items that are pending when it is called (not those
// they queue in turn); returns how many ran. Off the main thread it runs
// nothing and returns 0.
std::size_t drainMain();
// Test helper: drains the main queue until `condition` holds or `timeoutSeconds`
// of real time passed; answers whether the condition holds. The condition is
// checked after every drain and at least every millisecond. Off the main
// thread it only waits for the condition.
bool pumpMainUntil(const std::function<bool()>& condition, double timeoutSeconds = 10);
}  // namespace runloop

}  // namespace dispatch
