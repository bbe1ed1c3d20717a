#include "network/SCNetworkReachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/route.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"

namespace network_detail {

namespace {

std::string readSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  // Routing tables are small; a bound keeps a strange file from costing much.
  while (in && text.size() < (1u << 20)) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

bool parseHex(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 8) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *value = std::stoul(text, nullptr, 16);
  return true;
}

}  // namespace

bool ipv4TableHasDefaultRoute(const char* text) {
  if (!text) return false;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    unsigned long flagBits = 0;
    if (destination == "00000000" && mask == "00000000" && parseHex(flags, &flagBits) && (flagBits & RTF_UP) &&
        !(flagBits & RTF_REJECT)) {
      return true;
    }
  }
  return false;
}

bool ipv6TableHasDefaultRoute(const char* text) {
  if (!text) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refCount, use, flags, iface;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refCount >> use >> flags >>
          iface)) {
      continue;
    }
    unsigned long flagBits = 0;
    if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" && parseHex(flags, &flagBits) &&
        (flagBits & RTF_UP) && !(flagBits & RTF_REJECT)) {
      return true;
    }
  }
  return false;
}

bool systemHasDefaultRoute() {
  return ipv4TableHasDefaultRoute(readSmallFile("/proc/net/route").c_str()) ||
         ipv6TableHasDefaultRoute(readSmallFile("/proc/net/ipv6_route").c_str());
}

bool isLoopbackHost(const char* host) {
  if (!host) return false;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace network_detail

namespace {

SCNetworkReachabilityFlags flagsForHost(const std::string& host) {
  if (network_detail::isLoopbackHost(host.c_str())) {
    return kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsLocalAddress |
           kSCNetworkReachabilityFlagsIsDirect;
  }
  return network_detail::systemHasDefaultRoute() ? kSCNetworkReachabilityFlagsReachable : 0;
}

// The state of one reference, shared with its watcher thread and with the
// deliveries queued on the main queue, so neither outlives what it uses.
struct State {
  // Set when the reference is made, before any other thread sees it.
  std::string host;
  SCNetworkReachabilityRef target = nullptr;  // valid while scheduled (the owner waits for deliveries)

  dispatch::Mutex mutex;
  dispatch::CondVar idle;
  SCNetworkReachabilityCallBack callback TV_GUARDED_BY(mutex) = nullptr;
  SCNetworkReachabilityContext context TV_GUARDED_BY(mutex){};
  bool scheduled TV_GUARDED_BY(mutex) = false;
  // Scheduled, but the process's end has stopped the watch (or came before
  // it could start): no watcher runs and nothing is delivered any more.
  bool ended TV_GUARDED_BY(mutex) = false;
  std::uint64_t watchID TV_GUARDED_BY(mutex) = 0;  // which watcher may post
  std::uint64_t epoch TV_GUARDED_BY(mutex) = 0;    // deliveries queued before a change of this are dropped
  int running TV_GUARDED_BY(mutex) = 0;            // deliveries inside the callback now
  std::optional<SCNetworkReachabilityFlags> lastFlags TV_GUARDED_BY(mutex);
  std::thread watcher TV_GUARDED_BY(mutex);
  int wakeFd TV_GUARDED_BY(mutex) = -1;

  // Waits until no delivery runs on another thread. A delivery on the main
  // thread, when the caller is the main thread, is the caller's own (it
  // called in from the callback): nothing to wait for.
  void waitIdle() TV_REQUIRES(mutex) {
    if (dispatch::isMainThread()) return;
    idle.wait(mutex, [&]() TV_REQUIRES(mutex) { return running == 0; });
  }
};

void deliver(const std::shared_ptr<State>& state, SCNetworkReachabilityFlags flags, std::uint64_t epoch) {
  dispatch::UniqueLock lock(state->mutex);
  if (!state->scheduled || state->ended || state->epoch != epoch || !state->callback) return;
  auto callback = state->callback;
  void* info = state->context.info;
  SCNetworkReachabilityRef target = state->target;
  ++state->running;
  lock.unlock();
  callback(target, flags, info);
  lock.lock();
  --state->running;
  state->idle.notify_all();
}

// Queues a delivery of `flags` on the main queue.
void post(const std::shared_ptr<State>& state, SCNetworkReachabilityFlags flags) TV_REQUIRES(state->mutex) {
  state->lastFlags = flags;
  const std::uint64_t epoch = state->epoch;
  dispatch::Queue::main()->async([state, flags, epoch] { deliver(state, flags, epoch); });
}

void watch(const std::shared_ptr<State>& state, std::uint64_t watchID, int wakeFd) {
  int routes = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (routes >= 0) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (bind(routes, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(routes);
      routes = -1;  // no notifications: the first reading stays
    }
  }
  auto report = [&] {
    const SCNetworkReachabilityFlags flags = flagsForHost(state->host);
    dispatch::MutexLock lock(state->mutex);
    if (!state->scheduled || state->ended || state->watchID != watchID) return;
    if (state->lastFlags == flags) return;
    post(state, flags);
  };
  report();
  for (;;) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {routes, POLLIN, 0}};
    const int ready = poll(fds, routes >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (routes >= 0 && fds[1].revents) {
      char buffer[8192];
      // Drain the burst (an overrun, ENOBUFS, also just means "look again").
      for (int i = 0; i < 4096; ++i) {
        const ssize_t n = recv(routes, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) continue;
        break;
      }
      report();
    }
  }
  if (routes >= 0) close(routes);
}

// The watches of the process, so that its end can stop them: a watcher thread
// waits in poll() for as long as its reference stays scheduled, which for a
// reference nobody releases is for good. The shutdown's step and a schedule
// both decide holding `mutex`, so a schedule racing the end either starts a
// watcher the step then finds, or sees the end begun and starts none.
// Lock order: a state's mutex, then this one; the step holds neither while
// taking the other.
struct Watches {
  dispatch::Mutex mutex;
  std::unordered_map<const State*, std::weak_ptr<State>> live TV_GUARDED_BY(mutex);  // while a watcher runs
};

// Never destroyed: the step runs from the exit hook, while statics are destroyed.
Watches& watches() {
  static auto* made = new Watches();
  return *made;
}

// Ends the watch and drops queued deliveries. The watcher thread and its
// wake descriptor are handed back for joining without the lock.
void stopWatching(State& state, std::thread* watcher, int* wakeFd) TV_REQUIRES(state.mutex) {
  state.scheduled = false;
  state.ended = false;
  ++state.epoch;
  *watcher = std::move(state.watcher);
  *wakeFd = std::exchange(state.wakeFd, -1);
  Watches& all = watches();
  dispatch::MutexLock lock(all.mutex);
  all.live.erase(&state);
}

void joinWatcher(std::thread watcher, int wakeFd) {
  if (wakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
  }
  if (watcher.joinable()) watcher.join();
  if (wakeFd >= 0) close(wakeFd);
}

// The shutdown's step: ends every watch and joins its thread. It waits for no
// delivery: those run on the main queue, whose thread may itself be waiting
// for the end (a callback that ends the process); a delivery queued and not
// started is dropped. The reference stays scheduled for its owner, who
// unschedules and releases it as before.
dispatch::shutdown::StepResult endWatchesForShutdown(const dispatch::shutdown::Budget&) {
  std::vector<std::shared_ptr<State>> live;
  {
    Watches& all = watches();
    dispatch::MutexLock lock(all.mutex);
    for (const auto& [key, weak] : all.live) {
      if (auto state = weak.lock()) live.push_back(std::move(state));
    }
    all.live.clear();
  }
  for (const auto& state : live) {
    std::thread watcher;
    int wakeFd = -1;
    {
      dispatch::MutexLock lock(state->mutex);
      if (!state->scheduled || state->ended) continue;
      state->ended = true;
      ++state->epoch;
      watcher = std::move(state->watcher);
      wakeFd = std::exchange(state->wakeFd, -1);
    }
    joinWatcher(std::move(watcher), wakeFd);
  }
  return {};
}

// Registers the step above once, before the process's first watch; called
// without any lock, since a step registered after the end has passed its
// place runs at once in the caller.
void registerEndOfWatches() {
  static const bool registered = [] {
    dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTimers, dispatch::shutdown::rank::kTimers,
                            "SCNetworkReachability", &endWatchesForShutdown);
    return true;
  }();
  (void)registered;
}

}  // namespace

struct SCNetworkReachabilityOpaque final : cf_detail::RuntimeBase {
  std::shared_ptr<State> state = std::make_shared<State>();

  ~SCNetworkReachabilityOpaque() override {
    std::thread watcher;
    int wakeFd = -1;
    SCNetworkReachabilityContext context;
    {
      dispatch::MutexLock lock(state->mutex);
      stopWatching(*state, &watcher, &wakeFd);
      state->callback = nullptr;
      state->waitIdle();
      context = std::exchange(state->context, SCNetworkReachabilityContext{});
    }
    joinWatcher(std::move(watcher), wakeFd);
    if (context.release && context.info) context.release(context.info);
  }
};

SCNetworkReachabilityRef SCNetworkReachabilityCreateWithName(CFAllocatorRef, const char* nodename) {
  if (!nodename || !*nodename) return nullptr;
  auto* target = new SCNetworkReachabilityOpaque();
  target->state->host = nodename;
  target->state->target = target;
  return target;
}

bool SCNetworkReachabilitySetCallback(SCNetworkReachabilityRef target, SCNetworkReachabilityCallBack callout,
                                      SCNetworkReachabilityContext* context) {
  if (!target) return false;
  SCNetworkReachabilityContext fresh;
  if (callout && context) {
    fresh = *context;
    if (fresh.retain && fresh.info) fresh.retain(fresh.info);
  }
  SCNetworkReachabilityContext old;
  {
    State& state = *target->state;
    dispatch::MutexLock lock(state.mutex);
    ++state.epoch;  // queued deliveries were meant for the old callback
    state.waitIdle();
    state.callback = callout;
    old = std::exchange(state.context, callout ? fresh : SCNetworkReachabilityContext{});
  }
  if (old.release && old.info) old.release(old.info);
  return true;
}

bool SCNetworkReachabilityScheduleWithRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop, CFRunLoopMode) {
  if (!target || runLoop != CFRunLoopGetMain()) return false;
  registerEndOfWatches();
  const std::shared_ptr<State>& state = target->state;
  dispatch::MutexLock lock(state->mutex);
  if (state->scheduled) return false;
  Watches& all = watches();
  dispatch::MutexLock watchesLock(all.mutex);
  if (dispatch::shutdown::hasBegun()) {
    // The process is ending: the owner gets its scheduled reference, but no
    // watcher starts that nothing would stop.
    state->scheduled = true;
    state->ended = true;
    ++state->epoch;
    return true;
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) return false;
  state->scheduled = true;
  state->lastFlags.reset();
  const std::uint64_t watchID = ++state->watchID;
  try {
    state->watcher = std::thread([state, watchID, wakeFd] { watch(state, watchID, wakeFd); });
    // Named here rather than by the thread itself, so that it carries its
    // name from the moment the schedule returns.
    pthread_setname_np(state->watcher.native_handle(), "reachability");
  } catch (const std::system_error&) {
    state->scheduled = false;
    close(wakeFd);
    return false;
  }
  state->wakeFd = wakeFd;
  all.live[state.get()] = state;
  return true;
}

bool SCNetworkReachabilityUnscheduleFromRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop,
                                                CFRunLoopMode) {
  if (!target || runLoop != CFRunLoopGetMain()) return false;
  std::thread watcher;
  int wakeFd = -1;
  {
    State& state = *target->state;
    dispatch::MutexLock lock(state.mutex);
    if (!state.scheduled) return false;
    stopWatching(state, &watcher, &wakeFd);
    state.waitIdle();
  }
  joinWatcher(std::move(watcher), wakeFd);
  return true;
}

bool SCNetworkReachabilityGetFlags(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags* flags) {
  if (!target || !flags) return false;
  *flags = flagsForHost(target->state->host);
  return true;
}

void SCNetworkReachabilityDeliverFlagsForTesting(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags flags) {
  if (!target) return;
  dispatch::MutexLock lock(target->state->mutex);
  if (!target->state->scheduled || target->state->ended) return;
  post(target->state, flags);
}
