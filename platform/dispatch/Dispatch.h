#pragma once
// Work queues on real threads, the main queue drained by the main run loop,
// groups, semaphores and timers. Delays are measured on ns::Clock::uptime(),
// so a test that freezes the clock decides when timers fire.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace dispatch {

enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };

class Queue;
using QueuePtr = std::shared_ptr<Queue>;
using Work = std::function<void()>;

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue();

  // A queue that runs one item at a time, in order.
  static QueuePtr serial(std::string label, QoS qos = QoS::Default);
  // A queue that runs items side by side (barriers run alone).
  static QueuePtr concurrent(std::string label, QoS qos = QoS::Default);
  // The process-wide concurrent queue of a priority.
  static QueuePtr global(QoS qos = QoS::Default);
  // The queue drained by the main run loop on the main thread.
  static QueuePtr main();
  // The queue whose item is running on this thread, or null.
  static QueuePtr current();

  const std::string& label() const;
  bool isSerial() const;

  void async(Work work);
  // Runs the work and waits for it. A sync onto a serial queue from one of its
  // own items (or onto the main queue from the main thread) would wait forever:
  // it aborts the process with a message naming the queue instead.
  void sync(Work work);
  // Runs the work no earlier than `seconds` of uptime from now.
  void after(double seconds, Work work);
  // On a concurrent queue: runs alone, after everything submitted before it.
  void barrierAsync(Work work);
  void barrierSync(Work work);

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

// Once-only initialisation: the first caller runs `work`, racing callers wait
// for it to finish. When `work` throws, the exception reaches that caller and a
// later call runs it again.
using OnceFlag = std::once_flag;
void once(OnceFlag& flag, const Work& work);

// The main run loop: drains the main queue on the main thread.
namespace runloop {
// Runs until stopMain(); returns at once when called off the main thread.
void runMain();
void stopMain();
// A file descriptor that becomes readable when the main queue has work, so
// another event loop (the window toolkit's) can drive the main queue.
int mainWakeFd();
// Runs the main queue's pending items; returns how many ran.
std::size_t drainMain();
// Test helper: drains the main queue until `condition` holds or `timeoutSeconds`
// of real time passed; answers whether the condition holds.
bool pumpMainUntil(const std::function<bool()>& condition, double timeoutSeconds = 10);
}  // namespace runloop

}  // namespace dispatch
