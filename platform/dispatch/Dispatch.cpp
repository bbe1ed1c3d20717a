#include "dispatch/Dispatch.h"
#include "dispatch/NumberedAsync.h"
#include "dispatch/ThreadSafety.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Error.h"
#include "oslog/OSLog.h"

// Everything process-wide here (the worker pool, the timer thread, the main and
// global queues) is created on first use and never destroyed: work may still be
// queued from static destructors while the process exits.

namespace dispatch {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long jobs may wait without any starting before the pool adds a worker.
constexpr auto kStallTime = std::chrono::milliseconds(5);

// A timeout this long or longer counts as "forever", so that converting it to
// clock ticks cannot overflow.
constexpr double kForeverSeconds = 1e7;

// A deadline `seconds` of real time from now; nullopt means never.
std::optional<SteadyClock::time_point> realDeadline(double seconds) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  if (seconds >= kForeverSeconds) return std::nullopt;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

SteadyClock::duration boundedWait(double seconds) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  seconds = std::min(seconds, 3600.0);
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Reports go to the system log, which keeps each on one line whatever the
// labels and exception texts hold. Faults are written before the abort.
os_log_t dispatchLog() {
  static os_log_t log = os_log_create("com.tarvolen.dispatch", "queue");
  return log;
}

void reportThrow(const std::string& label, const std::string& what) {
  os_log_error(dispatchLog(), "a work item on queue \"" + label + "\" threw " + what + "; the queue goes on");
}

// Inside a handler: what is being handled, in words.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const ns::Exception& e) {
    return "ns::Exception " + e.name() + ": " + e.reason();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// Runs one work item; whatever it throws is reported and goes no further.
void runGuarded(const std::string& label, const Work& work) {
  runReporting(work, [&] { reportThrow(label, describeCurrentException()); });
}

[[noreturn]] void dieDeadlock(const std::string& label) {
  os_log_fault(dispatchLog(), "sync onto the queue that is running: \"" + label + "\" would deadlock");
  std::abort();
}

// ---------------------------------------------------------------------------
// The worker pool. Up to one worker per core starts at once when jobs wait.
// Beyond that a watchdog adds a worker whenever jobs wait and none has started
// for a short while: workers blocked in a sync or on a semaphore never starve
// the jobs behind them, and a burst of short jobs does not start hundreds of
// threads. A worker idle for a while ends. The same watchdog looks after
// concurrent queues whose items wait (see below).

class Pool {
 public:
  static Pool& shared() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // A check the watchdog runs about every millisecond, on its own thread and
  // without the pool's lock, until it answers false.
  using Watch = std::function<bool(SteadyClock::time_point now)>;
  void watch(Watch check) {
    {
      MutexLock lock(mutex_);
      watches_.push_back(std::move(check));
      if (!watchdogRunning_) watchdogRunning_ = spawn([this] { watchdogLoop(); });
    }
    watchdogWake_.notify_one();
  }

  void submit(std::function<void()> job) {
    UniqueLock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    if (threads_ < eagerThreads_) {
      startWorker();
      return;
    }
    if (!watchdogRunning_) {
      watchdogRunning_ = spawn([this] { watchdogLoop(); });
    } else {
      lock.unlock();
      watchdogWake_.notify_one();
    }
  }

 private:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr auto kWatchPeriod = std::chrono::milliseconds(1);
  static constexpr auto kIdleTime = std::chrono::seconds(10);

  Pool() : eagerThreads_(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {}

  void startWorker() TV_REQUIRES(mutex_) {
    if (!spawn([this] { workerLoop(); })) return;  // the jobs wait for a worker that is free
    ++threads_;
    ++idle_;  // a starting worker looks for jobs before it first waits
  }

  // A thread the system refuses is not an error of the caller that queued work.
  static bool spawn(std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error& e) {
      os_log_error(dispatchLog(), std::string("cannot start a thread: ") + e.what());
      return false;
    }
  }

  bool starving() const TV_REQUIRES(mutex_) { return jobs_.size() > idle_; }

  void workerLoop() {
    pthread_setname_np(pthread_self(), "dispatch-worker");
    UniqueLock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
        ++started_;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        ++idle_;
        continue;
      }
      if (wake_.wait_for(lock, kIdleTime) == std::cv_status::timeout && jobs_.empty()) {
        --idle_;
        --threads_;
        return;
      }
    }
  }

  void watchdogLoop() {
    pthread_setname_np(pthread_self(), "dispatch-watch");
    UniqueLock lock(mutex_);
    for (;;) {
      watchdogWake_.wait(lock, [&]() TV_REQUIRES(mutex_) { return starving() || !watches_.empty(); });
      if (watches_.empty()) {
        std::uint64_t seen = started_;
        watchdogWake_.wait_for(lock, kStallTime, [&]() TV_REQUIRES(mutex_) { return !starving(); });
        if (starving() && started_ == seen && threads_ < kMaxThreads) startWorker();
        continue;
      }
      // Queues being watched: look at them every millisecond; the pool's own
      // stall is judged over its usual time all the same.
      std::uint64_t seen = started_;
      auto since = SteadyClock::now();
      while (!watches_.empty()) {
        watchdogWake_.wait_for(lock, kWatchPeriod);
        if (started_ != seen || !starving()) {
          seen = started_;
          since = SteadyClock::now();
        } else if (SteadyClock::now() - since >= kStallTime && threads_ < kMaxThreads) {
          startWorker();
          since = SteadyClock::now();
        }
        std::vector<Watch> checks;
        checks.swap(watches_);
        lock.unlock();
        const auto now = SteadyClock::now();
        std::vector<Watch> kept;
        for (auto& check : checks) {
          if (check(now)) kept.push_back(std::move(check));
        }
        checks.clear();
        lock.lock();
        for (auto& check : kept) watches_.push_back(std::move(check));
      }
    }
  }

  const std::size_t eagerThreads_;
  Mutex mutex_;
  CondVar wake_;
  CondVar watchdogWake_;
  std::deque<std::function<void()>> jobs_ TV_GUARDED_BY(mutex_);
  std::size_t idle_ TV_GUARDED_BY(mutex_) = 0;
  std::size_t threads_ TV_GUARDED_BY(mutex_) = 0;
  std::uint64_t started_ TV_GUARDED_BY(mutex_) = 0;
  bool watchdogRunning_ TV_GUARDED_BY(mutex_) = false;
  std::vector<Watch> watches_ TV_GUARDED_BY(mutex_);
};

// ---------------------------------------------------------------------------
// Queues


class QueueImpl;

// One frame per work item running on a thread. A sync item's frame links to
// the frames of the thread waiting for it, so a chain of syncs that comes back
// to a queue it is waiting on is recognised as the deadlock it is.
struct Frame {
  QueueImpl* queue;
  const Frame* parent;
  bool mainThreadWaiting;  // the main thread waits, somewhere down the chain
};
thread_local const Frame* tlsTop = nullptr;

struct SyncWaiter {
  Mutex mutex;
  CondVar cv;
  bool done TV_GUARDED_BY(mutex) = false;
  void wait() {
    MutexLock lock(mutex);
    cv.wait(mutex, [&]() TV_REQUIRES(mutex) { return done; });
  }
  // Whether it was signalled by `deadline`.
  bool waitUntil(SteadyClock::time_point deadline) {
    MutexLock lock(mutex);
    return cv.wait_until(mutex, deadline, [&]() TV_REQUIRES(mutex) { return done; });
  }
  void signal() {
    MutexLock lock(mutex);  // notify holding it: the waiter owns this object
    done = true;
    cv.notify_all();
  }
};

struct Item {
  Work work;
  bool barrier = false;
  bool ahead = false;  // serial: queued in front of the items queued plainly
  const Frame* parent = nullptr;
  bool mainThreadWaiting = false;
  SyncWaiter* waiter = nullptr;
  bool closeMarker = false;  // serial: Queue::close's own end of the drain, not work of anyone's
};

enum class Kind { Serial, Concurrent, Main };

class QueueImpl final : public Queue {
 public:
  QueueImpl(std::string label, QoS qos, Kind kind, bool ignoresBarriers = false)
      : label_(std::move(label)), qos_(qos), kind_(kind), ignoresBarriers_(ignoresBarriers) {
    if (kind_ == Kind::Main) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~QueueImpl() override {
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  QoS qos() const { return qos_; }  // kept for descriptions; every queue's workers share one pool
  int wakeFd() const { return wakeFd_; }

  // Answers the item's number (0 when nothing was queued).
  std::uint64_t submitAsync(Work work, bool barrier, bool ahead = false) {
    if (!work) return 0;
    Item item;
    item.work = std::move(work);
    item.barrier = barrier;
    item.ahead = ahead && kind_ == Kind::Serial;
    return enqueue(std::move(item));
  }

  void submitSync(Work work, bool barrier) {
    if (!work) return;
    if (kind_ == Kind::Serial && refuseIfClosed()) return;
    checkDeadlock(barrier);
    Item item;
    item.work = std::move(work);
    item.barrier = barrier;
    item.parent = tlsTop;
    item.mainThreadWaiting = isMainThread() || (tlsTop != nullptr && tlsTop->mainThreadWaiting);
    if (tryRunInline(item)) return;
    SyncWaiter waiter;
    item.waiter = &waiter;
    enqueue(std::move(item));
    waiter.wait();
  }

  // Main queue only: runs what was pending when it started.
  std::size_t drainMain() {
    std::size_t limit;
    {
      MutexLock lock(mutex_);
      limit = items_.size();
    }
    std::size_t ran = 0;
    while (ran < limit) {
      Item item;
      {
        MutexLock lock(mutex_);
        if (items_.empty()) break;
        item = std::move(items_.front());
        items_.pop_front();
        if (items_.empty()) resetWake();
      }
      runItem(item);
      ++ran;
    }
    return ran;
  }

  void runMain() {
    for (;;) {
      drainMain();
      MutexLock lock(mutex_);
      mainCv_.wait(mutex_, [&]() TV_REQUIRES(mutex_) { return stopRequested_ || !items_.empty(); });
      if (stopRequested_) {
        stopRequested_ = false;
        return;
      }
    }
  }

  void stopMain() {
    {
      MutexLock lock(mutex_);
      stopRequested_ = true;
    }
    mainCv_.notify_all();
  }

  // Serial queues only (Queue::close).
  CloseOutcome close(SteadyClock::time_point deadline, SteadyClock::time_point holdDeadline) {
    CloseOutcome outcome;
    const bool fromInside = inChain();
    if (!fromInside && !isClosed()) {
      // Everything queued before now runs ahead of the marker.
      auto done = std::make_shared<SyncWaiter>();
      Item marker;
      marker.work = [done] { done->signal(); };
      marker.closeMarker = true;
      enqueue(std::move(marker));
      outcome.finishedInTime = done->waitUntil(deadline);
    }
    std::deque<Item> dropped;
    {
      MutexLock lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      aheadQueued_ = 0;
      // The marker left unrun (the deadline passed first) was nobody's work.
      outcome.dropped = static_cast<std::size_t>(
          std::count_if(dropped.begin(), dropped.end(), [](const Item& item) { return !item.closeMarker; }));
      droppedAfterClose_ += outcome.dropped;
    }
    releaseDropped(dropped);
    if (!fromInside) {
      // An item already running cannot be stopped: the close waits for it.
      MutexLock lock(mutex_);
      outcome.heldInTime = idleCv_.wait_until(mutex_, holdDeadline, [&]() TV_REQUIRES(mutex_) { return !draining_; });
    }
    return outcome;
  }

  bool syncClosed(Work& work) {
    {
      MutexLock lock(mutex_);
      if (!closed_ || draining_) return false;
      draining_ = true;
    }
    Item item;
    item.work = std::move(work);
    item.parent = tlsTop;
    item.mainThreadWaiting = isMainThread() || (tlsTop != nullptr && tlsTop->mainThreadWaiting);
    runItem(item);
    MutexLock lock(mutex_);
    draining_ = false;
    idleCv_.notify_all();
    return true;
  }

  std::size_t droppedAfterClose() const {
    MutexLock lock(mutex_);
    return droppedAfterClose_;
  }

  bool isClosed() const {
    MutexLock lock(mutex_);
    return closed_;
  }

  // Also true once the queue is closed: the item still running when the
  // shutdown's time bound passed is the one thing left that keeps the exit
  // waiting, and an item that does much in one go (checking this to make
  // room) stops and leaves the rest, which counts as dropped with the items
  // that were to take it up. Past the hold bound the exit would go on under it.
  bool hasWorkAhead() const {
    MutexLock lock(mutex_);
    return aheadQueued_ > 0 || closed_;
  }

  void reopen() {
    MutexLock lock(mutex_);
    closed_ = false;
    droppedAfterClose_ = 0;
  }

  // Waits (real time) until the main queue has work or `until` passes.
  void waitForMainWork(SteadyClock::time_point until) {
    MutexLock lock(mutex_);
    mainCv_.wait_until(mutex_, until, [&]() TV_REQUIRES(mutex_) { return !items_.empty(); });
  }

 private:
  void checkDeadlock(bool barrier) {
    if (kind_ == Kind::Main) {
      if (isMainThread() || (tlsTop != nullptr && tlsTop->mainThreadWaiting)) dieDeadlock(label_);
    }
    bool blocksOnRunning = kind_ != Kind::Concurrent || (barrier && !ignoresBarriers_);
    if (blocksOnRunning && inChain()) dieDeadlock(label_);
  }

  // A sync onto a queue that could start the item at once runs it on the
  // calling thread, holding the queue as its drainer would: no hand-over to a
  // worker and back. The main queue's items run only on the main thread.
  bool tryRunInline(Item& item) {
    switch (kind_) {
      case Kind::Main:
        return false;
      case Kind::Serial: {
        {
          MutexLock lock(mutex_);
          if (draining_) return false;  // not draining: nothing is queued either
          draining_ = true;
          ++taken_;
        }
        runItem(item);
        bool more;
        {
          MutexLock lock(mutex_);
          more = !items_.empty();
          if (!more) {
            draining_ = false;
            idleCv_.notify_all();
          }
        }
        if (more) startSerialDrain();
        return true;
      }
      case Kind::Concurrent: {
        bool barrier = isBarrier(item);
        {
          MutexLock lock(mutex_);
          if (barrierRunning_ || barriersQueued_ > 0) {
            // It would wait behind a barrier, which waits for the item that
            // waits for this sync.
            if (inChain()) dieDeadlock(label_);
            return false;
          }
          if (barrier && (running_ > 0 || !items_.empty())) return false;
          ++running_;
          ++inlineRunning_;
          ++started_;
          ++taken_;
          if (barrier) barrierRunning_ = true;
        }
        runItem(item);
        Help help;
        {
          MutexLock lock(mutex_);
          --running_;
          --inlineRunning_;
          if (barrier) barrierRunning_ = false;
          help = helpWanted();
        }
        provide(help);
        return true;
      }
    }
    return false;
  }

  // Whether an item of this queue waits on this thread, directly or through syncs.
  bool inChain() const {
    for (const Frame* f = tlsTop; f != nullptr; f = f->parent) {
      if (f->queue == this) return true;
    }
    return false;
  }

  // A sync caller waiting for a dropped item returns without it having run.
  static void releaseDropped(std::deque<Item>& dropped) {
    for (Item& item : dropped) {
      item.work = nullptr;
      if (item.waiter != nullptr) item.waiter->signal();
    }
  }

  // Serial queues: a closed queue drops what is queued on it (counted).
  bool refuseIfClosed() {
    MutexLock lock(mutex_);
    if (!closed_) return false;
    ++droppedAfterClose_;
    return true;
  }

  void runItem(Item& item) {
    Frame frame{this, item.parent, item.mainThreadWaiting};
    const Frame* saved = tlsTop;
    tlsTop = &frame;
    runGuarded(label_, item.work);
    tlsTop = saved;
    item.work = nullptr;  // captures go before the caller of a sync moves on
    if (item.waiter != nullptr) item.waiter->signal();
  }

  // Answers the item's number among every item the queue has taken.
  std::uint64_t enqueue(Item item) {
    std::uint64_t number = 0;
    switch (kind_) {
      case Kind::Serial: {
        bool start = false;
        {
          UniqueLock lock(mutex_);
          if (closed_) {
            ++droppedAfterClose_;
            lock.unlock();
            std::deque<Item> dropped;
            dropped.push_back(std::move(item));
            releaseDropped(dropped);
            return 0;
          }
          if (item.ahead) {
            items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(aheadQueued_), std::move(item));
            ++aheadQueued_;
          } else {
            items_.push_back(std::move(item));
          }
          number = ++taken_;
          if (!draining_) draining_ = start = true;
        }
        if (start) startSerialDrain();
        break;
      }
      case Kind::Concurrent: {
        Help help;
        {
          MutexLock lock(mutex_);
          if (isBarrier(item)) ++barriersQueued_;
          items_.push_back(std::move(item));
          number = ++taken_;
          queued_.store(items_.size(), std::memory_order_relaxed);
          help = helpWanted();
        }
        provide(help);
        break;
      }
      case Kind::Main: {
        {
          MutexLock lock(mutex_);
          items_.push_back(std::move(item));
          number = ++taken_;
          if (items_.size() == 1) setWake();
        }
        mainCv_.notify_all();
        break;
      }
    }
    return number;
  }

  void startSerialDrain() {
    auto self = std::static_pointer_cast<QueueImpl>(shared_from_this());
    Pool::shared().submit([self] { self->drainSerial(); });
  }

  void drainSerial() {
    for (;;) {
      Item item;
      {
        MutexLock lock(mutex_);
        if (items_.empty()) {
          draining_ = false;
          idleCv_.notify_all();
          return;
        }
        item = std::move(items_.front());
        items_.pop_front();
        if (item.ahead) --aheadQueued_;
      }
      runItem(item);
    }
  }

  // Concurrent queues run their items on drainers: pool jobs that each take
  // one item at a time while one may start. The first drainer starts with the
  // first item; while items wait and none has started for a moment (the
  // items running block or take long), the pool's watchdog adds another, so
  // items that block one another still run side by side, while a stream of
  // short items runs on one drainer instead of being fought over by many. A
  // barrier waiting at the front is started by the drainer whose item
  // finishes last.

  bool isBarrier(const Item& item) const { return item.barrier && !ignoresBarriers_; }

  // Whether the front item may start now.
  bool frontMayStart() const TV_REQUIRES(mutex_) {
    if (items_.empty() || barrierRunning_) return false;
    return !isBarrier(items_.front()) || running_ == 0;
  }

  // More items may start than there are drainers about to take one.
  bool needsDrainer() const TV_REQUIRES(mutex_) {
    std::size_t takingSoon = drainers_ - (running_ - inlineRunning_);
    return drainers_ < kMaxDrainers && frontMayStart() && items_.size() > takingSoon;
  }

  enum class Help { None, Start, Watch };

  // What waiting items need, counted in (a drainer to start is counted at
  // once).
  Help helpWanted() TV_REQUIRES(mutex_) {
    if (!needsDrainer()) return Help::None;
    if (drainers_ == 0) {
      ++drainers_;
      return Help::Start;
    }
    if (watched_) return Help::None;
    watched_ = true;
    stallSeen_ = started_;
    stallSince_ = SteadyClock::now();
    return Help::Watch;
  }

  // Without the lock.
  void provide(Help help) {
    if (help == Help::Start) {
      startDrainer();
    } else if (help == Help::Watch) {
      std::weak_ptr<QueueImpl> weak = std::static_pointer_cast<QueueImpl>(shared_from_this());
      Pool::shared().watch([weak](SteadyClock::time_point now) {
        auto self = weak.lock();
        return self != nullptr && self->checkStall(now);
      });
    }
  }

  // On the pool's watchdog: adds a drainer when items wait and none has
  // started for a while. False once no more drainers are wanted.
  bool checkStall(SteadyClock::time_point now) {
    {
      MutexLock lock(mutex_);
      if (!needsDrainer()) {
        watched_ = false;
        return false;
      }
      if (started_ != stallSeen_) {
        stallSeen_ = started_;
        stallSince_ = now;
        return true;
      }
      if (now - stallSince_ < kQueueStallTime) return true;
      stallSince_ = now;
      ++drainers_;
    }
    startDrainer();
    return true;
  }

  void startDrainer() {
    auto self = std::static_pointer_cast<QueueImpl>(shared_from_this());
    Pool::shared().submit([self] { self->drainConcurrent(); });
  }

  // A moment's look for new items without a system call: an emptied queue is
  // often refilled at once, and a drainer that stays saves a wake-up per item.
  void linger() const {
    const auto until = SteadyClock::now() + kLingerTime;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (queued_.load(std::memory_order_relaxed) != 0) return;
        cpuRelax();
      }
      if (SteadyClock::now() >= until) return;
    }
  }

  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
  }

  void drainConcurrent() {
    UniqueLock lock(mutex_);
    bool lingered = false;
    for (;;) {
      if (!frontMayStart()) {
        // Look again for a moment before giving the thread back.
        if (!lingered && items_.empty()) {
          lingered = true;
          lock.unlock();
          linger();
          lock.lock();
          continue;
        }
        --drainers_;
        return;
      }
      lingered = false;
      Item item = std::move(items_.front());
      items_.pop_front();
      queued_.store(items_.size(), std::memory_order_relaxed);
      bool barrier = isBarrier(item);
      ++running_;
      ++started_;
      if (barrier) {
        barrierRunning_ = true;
        --barriersQueued_;
      }
      Help help = helpWanted();
      lock.unlock();
      provide(help);
      runItem(item);
      lock.lock();
      --running_;
      if (barrier) barrierRunning_ = false;
    }
  }

  // The wake descriptor's counter is 1 exactly while the main queue holds
  // items.
  void setWake() TV_REQUIRES(mutex_) {
    if (wakeFd_ < 0) return;
    std::uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
  }
  void resetWake() TV_REQUIRES(mutex_) {
    if (wakeFd_ < 0) return;
    std::uint64_t value = 0;
    ssize_t n = read(wakeFd_, &value, sizeof value);
    (void)n;
  }

  const std::string label_;
  const QoS qos_;
  const Kind kind_;
  const bool ignoresBarriers_;

  mutable Mutex mutex_;
  std::deque<Item> items_ TV_GUARDED_BY(mutex_);
  bool draining_ TV_GUARDED_BY(mutex_) = false;  // serial: a drain job is queued or running
  CondVar idleCv_;                                 // serial: draining_ went false
  bool closed_ TV_GUARDED_BY(mutex_) = false;      // serial: close() ran; items are dropped
  // Serial: items dropped by and after close().
  std::size_t droppedAfterClose_ TV_GUARDED_BY(mutex_) = 0;
  std::uint64_t taken_ TV_GUARDED_BY(mutex_) = 0;  // items queued or run inline so far
  std::size_t running_ TV_GUARDED_BY(mutex_) = 0;  // concurrent: items running
  bool barrierRunning_ TV_GUARDED_BY(mutex_) = false;  // concurrent: a barrier is running
  std::size_t drainers_ TV_GUARDED_BY(mutex_) = 0;     // concurrent: drainers queued or running
  // Concurrent: syncs running on their callers' threads.
  std::size_t inlineRunning_ TV_GUARDED_BY(mutex_) = 0;
  std::size_t barriersQueued_ TV_GUARDED_BY(mutex_) = 0;  // concurrent: barriers in items_
  std::size_t aheadQueued_ TV_GUARDED_BY(mutex_) = 0;     // serial: ahead items at the front of items_
  // Concurrent: items_.size(), written holding mutex_ and read without it by
  // a lingering drainer.
  std::atomic<std::size_t> queued_{0};
  std::uint64_t started_ TV_GUARDED_BY(mutex_) = 0;  // concurrent: items started so far
  bool watched_ TV_GUARDED_BY(mutex_) = false;       // concurrent: the pool's watchdog looks for stalls
  // Concurrent: started_ when the watchdog last saw it change, and when.
  std::uint64_t stallSeen_ TV_GUARDED_BY(mutex_) = 0;
  SteadyClock::time_point stallSince_ TV_GUARDED_BY(mutex_);
  static constexpr std::size_t kMaxDrainers = 512;
  static constexpr auto kLingerTime = std::chrono::microseconds(50);
  static constexpr auto kQueueStallTime = std::chrono::milliseconds(1);

  // The main queue only.
  CondVar mainCv_;
  int wakeFd_ = -1;
  bool stopRequested_ TV_GUARDED_BY(mutex_) = false;
};

QueueImpl& impl(Queue* q) { return *static_cast<QueueImpl*>(q); }
const QueueImpl& impl(const Queue* q) { return *static_cast<const QueueImpl*>(q); }

QueueImpl& mainImpl() { return impl(Queue::main().get()); }

// ---------------------------------------------------------------------------
// The timer thread: one ordered table of deadlines on Clock::uptime(). With the
// system clock it sleeps until the earliest deadline; with a frozen clock it
// sleeps until the clock moves.

class TimerThread {
 public:
  using Key = std::pair<double, std::uint64_t>;

  static TimerThread& shared() {
    static TimerThread* thread = new TimerThread();
    return *thread;
  }

  Key schedule(double deadline, Work fire) {
    Key key;
    {
      MutexLock lock(mutex_);
      key = Key{deadline, nextSeq_++};
      entries_.emplace(key, std::move(fire));
    }
    cv_.notify_all();
    return key;
  }

  void cancel(const Key& key) {
    Work dropped;
    MutexLock lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      dropped = std::move(it->second);
      entries_.erase(it);
    }
  }

 private:
  TimerThread() {
    ns::Clock::addListener([this] {
      MutexLock lock(mutex_);
      cv_.notify_all();
    });
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    pthread_setname_np(pthread_self(), "dispatch-timer");
    UniqueLock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Read under our lock: a clock listener needs it to notify, so no move
      // of the clock can slip between this reading and the wait below.
      bool manual = ns::Clock::isManual();
      double now = ns::Clock::uptime();
      std::vector<Work> due;
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& fire : due) fire();
        due.clear();
        lock.lock();
        continue;
      }
      if (manual) {
        cv_.wait(lock);
      } else {
        cv_.wait_for(lock, boundedWait(entries_.begin()->first.first - now));
      }
    }
  }

  Mutex mutex_;
  CondVar cv_;
  std::map<Key, Work> entries_ TV_GUARDED_BY(mutex_);
  std::uint64_t nextSeq_ TV_GUARDED_BY(mutex_) = 0;
};

// A delay as given by a caller: NaN and negative mean at once.
double sanitizeDelay(double seconds) { return (std::isnan(seconds) || seconds < 0) ? 0 : seconds; }

class TimerImpl final : public Timer, public std::enable_shared_from_this<TimerImpl> {
 public:
  TimerImpl(QueuePtr queue, double interval, Work handler)
      : queue_(std::move(queue)), interval_(interval), handler_(std::make_shared<Work>(std::move(handler))) {}

  ~TimerImpl() override {
    if (armed_) TimerThread::shared().cancel(key_);
  }

  void arm(double deadline) TV_REQUIRES(mutex_) {
    std::weak_ptr<TimerImpl> weak = weak_from_this();
    key_ = TimerThread::shared().schedule(deadline, [weak, deadline] {
      if (auto self = weak.lock()) self->fire(deadline);
    });
    armed_ = true;
  }

  void cancel() override {
    std::shared_ptr<Work> dropped;
    std::optional<TimerThread::Key> key;
    {
      MutexLock lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      dropped = std::move(handler_);  // a running handler keeps its own reference
      if (armed_) key = key_;
      armed_ = false;
    }
    if (key) TimerThread::shared().cancel(*key);
  }

  bool isCancelled() const override {
    MutexLock lock(mutex_);
    return cancelled_;
  }

  void armFirst(double delay) {
    MutexLock lock(mutex_);
    arm(ns::Clock::uptime() + delay);
  }

 private:
  // On the timer thread. The next firing is armed at once, on the timer's
  // grid: firings missed while the clock jumped merge into this one. A firing
  // while the handler is still queued or running merges into one more run.
  void fire(double deadline) {
    {
      MutexLock lock(mutex_);
      armed_ = false;
      if (cancelled_) return;
      if (interval_ > 0) {
        double now = ns::Clock::uptime();
        double next = deadline + interval_;
        if (next <= now) next = deadline + (std::floor((now - deadline) / interval_) + 1) * interval_;
        if (next <= now) next = now + interval_;
        arm(next);
      }
      if (inFlight_) {
        again_ = true;
        return;
      }
      inFlight_ = true;
    }
    post();
  }

  void post() {
    std::weak_ptr<TimerImpl> weak = weak_from_this();
    queue_->async([weak] {
      if (auto self = weak.lock()) self->run();
    });
  }

  // On the timer's queue; never two at once for one timer.
  void run() {
    std::shared_ptr<Work> handler;
    {
      MutexLock lock(mutex_);
      if (cancelled_ || !handler_) {
        inFlight_ = again_ = false;
        return;
      }
      handler = handler_;
    }
    runGuarded(impl(queue_.get()).label(), *handler);
    handler.reset();
    std::shared_ptr<Work> dropped;
    {
      MutexLock lock(mutex_);
      if (again_ && !cancelled_) {
        again_ = false;
      } else {
        inFlight_ = again_ = false;
        if (interval_ <= 0) dropped = std::move(handler_);  // a one-shot timer lets its captures go
        return;
      }
    }
    post();
  }

  const QueuePtr queue_;
  const double interval_;
  mutable Mutex mutex_;
  std::shared_ptr<Work> handler_ TV_GUARDED_BY(mutex_);
  bool cancelled_ TV_GUARDED_BY(mutex_) = false;
  bool armed_ TV_GUARDED_BY(mutex_) = false;
  bool inFlight_ TV_GUARDED_BY(mutex_) = false;  // a run is queued or running
  bool again_ TV_GUARDED_BY(mutex_) = false;     // it fired again meanwhile
  TimerThread::Key key_ TV_GUARDED_BY(mutex_){};
};

QueuePtr makeGlobal(QoS qos, const char* name) {
  return std::make_shared<QueueImpl>(std::string("dispatch.global.") + name, qos, Kind::Concurrent,
                                     /*ignoresBarriers=*/true);
}

}  // namespace

// ---------------------------------------------------------------------------

Queue::~Queue() = default;

QueuePtr Queue::serial(std::string_view label, QoS qos) {
  return std::make_shared<QueueImpl>(std::string(label), qos, Kind::Serial);
}

QueuePtr Queue::concurrent(std::string_view label, QoS qos) {
  return std::make_shared<QueueImpl>(std::string(label), qos, Kind::Concurrent);
}

QueuePtr Queue::global(QoS qos) {
  static auto* queues = new std::array<QueuePtr, 5>{
      makeGlobal(QoS::Background, "background"), makeGlobal(QoS::Utility, "utility"),
      makeGlobal(QoS::Default, "default"), makeGlobal(QoS::UserInitiated, "user-initiated"),
      makeGlobal(QoS::UserInteractive, "user-interactive")};
  auto index = static_cast<std::size_t>(qos);
  return index < queues->size() ? (*queues)[index] : (*queues)[2];
}

QueuePtr Queue::main() {
  static auto* queue = new QueuePtr(std::make_shared<QueueImpl>("dispatch.main", QoS::UserInteractive, Kind::Main));
  return *queue;
}

QueuePtr Queue::current() {
  if (tlsTop == nullptr) return nullptr;
  return tlsTop->queue->shared_from_this();
}

bool isOnQueue(const QueuePtr& queue) { return queue && isOnQueue(*queue); }

bool isOnQueue(const Queue& queue) {
  static const Queue* const mainQueue = Queue::main().get();
  if (&queue == mainQueue && isMainThread()) return true;
  for (const Frame* f = tlsTop; f != nullptr; f = f->parent) {
    if (static_cast<const Queue*>(f->queue) == &queue) return true;
  }
  return false;
}

QueuePtr currentSerialQueue() {
  for (const Frame* f = tlsTop; f != nullptr; f = f->parent) {
    if (f->queue->kind() != Kind::Concurrent) return f->queue->shared_from_this();
  }
  return isMainThread() ? Queue::main() : nullptr;
}

void failQueueAssertion(const QueuePtr& expected, const char* file, int line) {
  std::string current = "no queue";
  if (tlsTop != nullptr) {
    current = "\"" + tlsTop->queue->label() + "\"";
  } else if (isMainThread()) {
    current = "the main thread outside any queue item";
  }
  std::string expectedName = expected ? "\"" + expected->label() + "\"" : "a null queue";
  os_log_fault(dispatchLog(), std::string(file) + ":" + std::to_string(line) + ": expected to run on " + expectedName +
                                  ", running on " + current);
  std::abort();
}

const std::string& Queue::label() const { return impl(this).label(); }

bool Queue::isSerial() const { return impl(this).kind() != Kind::Concurrent; }

void Queue::async(Work work) { impl(this).submitAsync(std::move(work), false); }

void Queue::asyncAhead(Work work) { impl(this).submitAsync(std::move(work), false, true); }

bool Queue::hasWorkAhead() const { return impl(this).hasWorkAhead(); }

std::uint64_t asyncNumbered(const QueuePtr& queue, Work work) {
  return impl(queue.get()).submitAsync(std::move(work), false);
}

void Queue::sync(Work work) { impl(this).submitSync(std::move(work), false); }

void Queue::barrierAsync(Work work) { impl(this).submitAsync(std::move(work), true); }

CloseOutcome Queue::close(std::chrono::steady_clock::time_point deadline,
                          std::chrono::steady_clock::time_point holdDeadline) {
  if (impl(this).kind() != Kind::Serial) return CloseOutcome{};
  return impl(this).close(deadline, holdDeadline);
}

bool Queue::syncClosed(Work work) {
  if (impl(this).kind() != Kind::Serial || !work) return false;
  return impl(this).syncClosed(work);
}

std::size_t Queue::droppedAfterClose() const { return impl(this).droppedAfterClose(); }

bool Queue::isClosed() const { return impl(this).kind() == Kind::Serial && impl(this).isClosed(); }

void Queue::reopenForTesting() {
  if (impl(this).kind() == Kind::Serial) impl(this).reopen();
}

void Queue::barrierSync(Work work) { impl(this).submitSync(std::move(work), true); }

void Queue::after(double seconds, Work work) {
  if (!work) return;
  seconds = sanitizeDelay(seconds);
  if (seconds == 0) {
    async(std::move(work));
    return;
  }
  if (std::isinf(seconds)) return;  // never due
  auto self = shared_from_this();
  TimerThread::shared().schedule(ns::Clock::uptime() + seconds,
                                 [self, work = std::move(work)]() mutable { self->async(std::move(work)); });
}

// ---------------------------------------------------------------------------

// The count is atomic so that entering and leaving take no lock; the
// transition to empty is made holding the lock, and that is what waiters
// and notifications see.
struct Group::State {
  Mutex mutex;
  CondVar cv;
  std::atomic<long> count{0};
  std::vector<std::pair<QueuePtr, Work>> notifications TV_GUARDED_BY(mutex);

  void leave() {
    long before = count.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) {
      os_log_fault(dispatchLog(), "Group::leave without a matching enter");
      std::abort();
    }
    if (before != 1) return;
    std::vector<std::pair<QueuePtr, Work>> due;
    {
      MutexLock lock(mutex);
      due.swap(notifications);
      cv.notify_all();
    }
    for (auto& [queue, work] : due) queue->async(std::move(work));
  }
};

Group::Group() : state_(std::make_shared<State>()) {}
Group::~Group() = default;

void Group::enter() { state_->count.fetch_add(1, std::memory_order_relaxed); }

// The last leave wakes a waiter that may destroy the group at once, while this
// thread is still handing out the notifications: it keeps the state alive.
void Group::leave() {
  const auto state = state_;
  state->leave();
}

void Group::async(const QueuePtr& queue, Work work) {
  if (!queue || !work) return;
  enter();
  queue->async([state = state_, work = std::move(work)] {
    struct Leave {  // the item leaves even when its work throws
      State& state;
      ~Leave() { state.leave(); }
    } leave{*state};
    work();
  });
}

bool Group::wait(double timeoutSeconds) {
  auto empty = [&] { return state_->count.load(std::memory_order_acquire) == 0; };
  if (empty()) return true;
  auto deadline = realDeadline(timeoutSeconds);
  MutexLock lock(state_->mutex);
  if (!deadline) {
    state_->cv.wait(state_->mutex, empty);
    return true;
  }
  return state_->cv.wait_until(state_->mutex, *deadline, empty);
}

void Group::notify(const QueuePtr& queue, Work work) {
  if (!queue || !work) return;
  {
    // Holding the lock: a leave that empties the group takes the lock after
    // its decrement, so it either is seen here or sees this notification.
    MutexLock lock(state_->mutex);
    if (state_->count.load(std::memory_order_acquire) != 0) {
      state_->notifications.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

long Group::count() const { return state_->count.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------

struct Semaphore::State {
  Mutex mutex;
  CondVar cv;
  long value TV_GUARDED_BY(mutex) = 0;
};

Semaphore::Semaphore(long value) : state_(std::make_unique<State>()) { state_->value = value; }
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  // Notify holding the lock: the waiter may destroy the semaphore as soon as it returns.
  MutexLock lock(state_->mutex);
  ++state_->value;
  state_->cv.notify_one();
}

bool Semaphore::wait(double timeoutSeconds) {
  MutexLock lock(state_->mutex);
  auto available = [&]() TV_REQUIRES(state_->mutex) { return state_->value > 0; };
  auto deadline = realDeadline(timeoutSeconds);
  if (!deadline) {
    state_->cv.wait(state_->mutex, available);
  } else if (!state_->cv.wait_until(state_->mutex, *deadline, available)) {
    return false;
  }
  --state_->value;
  return true;
}

// ---------------------------------------------------------------------------

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::make(QueuePtr queue, double delay, double interval, Work handler) {
  if (!queue) queue = Queue::global();
  if (std::isnan(interval) || interval < 0 || std::isinf(interval)) interval = 0;
  bool empty = !handler;
  auto timer = std::make_shared<TimerImpl>(std::move(queue), interval, std::move(handler));
  delay = sanitizeDelay(delay);
  if (empty) {
    timer->cancel();  // nothing to run
  } else if (!std::isinf(delay)) {
    timer->armFirst(delay);
  }
  return timer;
}

namespace {
// Whether this thread is the main one, worked out once per thread (two system
// calls otherwise): -1 unknown, 0 no, 1 yes. A forked child's only thread is
// its main thread, so fork forgets the answer: the hook that makes it forget
// is set before any thread keeps an answer.
thread_local int tlsIsMain = -1;
}  // namespace

bool isMainThread() {
  if (tlsIsMain < 0) {
    [[maybe_unused]] static const int forgetOnFork = pthread_atfork(nullptr, nullptr, [] { tlsIsMain = -1; });
    tlsIsMain = gettid() == getpid() ? 1 : 0;
  }
  return tlsIsMain == 1;
}

void once(OnceFlag& flag, const Work& work) { std::call_once(flag, work); }

namespace runloop {

void runMain() {
  if (!isMainThread()) return;
  mainImpl().runMain();
}

void stopMain() { mainImpl().stopMain(); }

int mainWakeFd() { return mainImpl().wakeFd(); }

std::size_t drainMain() {
  if (!isMainThread()) return 0;
  return mainImpl().drainMain();
}

bool pumpMainUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  if (!condition) return false;
  auto deadline = realDeadline(timeoutSeconds);
  bool onMain = isMainThread();
  for (;;) {
    if (condition()) return true;
    if (onMain && drainMain() > 0 && condition()) return true;
    auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return condition();
    // The condition may turn true through work on other queues, so look again
    // every millisecond even while the main queue stays empty.
    auto until = now + std::chrono::milliseconds(1);
    if (deadline) until = std::min(until, *deadline);
    if (onMain) {
      mainImpl().waitForMainWork(until);
    } else {
      std::this_thread::sleep_until(until);
    }
  }
}

}  // namespace runloop

}  // namespace dispatch
