// One preference set, which reaches the file before it returns: the domain is
// locked, its file read and merged with this process's change, and written
// anew atomically. Beside it, the physical limit: an atomic rewrite of the
// same bytes (temporary file, write, fsync, rename, fsync of the folder, as
// the defaults' own write does), in the same folder, in the same run. Each
// pair runs on the disk (/tmp) and, where the machine has one, in memory
// (/dev/shm), where the fsync costs nothing and what the set adds shows.
//
// Contended: 8 threads set keys of one domain at once for two seconds, each
// its own key or all the same key; each call still returns only once its
// change is on disk. Counters: the median and 99th percentile of one call
// over every call of every thread, the calls made and the flushes that
// wrote them; the bare atomic rewrite above is the limit of one write.
//
// A large value pending on a full disk: a domain holds a change of 25 MiB
// that the disk refused (the store's test hook refuses the folder's writes
// as a full disk does), and for five seconds the main thread alternates a
// set of a small key and a change past the budget (8 MiB more), while a
// reader reads a small key of the same domain, and the domain's attempts
// (each writes the whole domain, and fails) come on their back-off.
// Counters: the median and the longest of each call, the reader's longest
// wait and 99th percentile, and beside them their floors in the same run:
// for the refusal, counting the change's own cost and copying it once; for
// the reader, its longest wait in a second alone before the writes begin
// (what the machine's scheduling makes it wait).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"

namespace {

// A home of its own under `parent`, so that the bench never touches real files.
void useHome(const std::string& parent) {
  static std::map<std::string, std::string> homes;
  auto it = homes.find(parent);
  if (it == homes.end()) {
    std::string dir = parent + "/user-defaults-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    it = homes.emplace(parent, dir).first;
  }
  setenv("TARVOLEN_HOME", it->second.c_str(), 1);
  ns::UserDefaults::resetForTest();
}

const char* parentOf(const benchmark::State& state) { return state.range(1) ? "/dev/shm" : "/tmp"; }

// A domain of `keys` keys of about the size preferences have.
ns::Dictionary domainOf(std::int64_t keys) {
  ns::Dictionary d;
  for (std::int64_t i = 0; i < keys; ++i) {
    d["flutter.preference." + std::to_string(i)] = i % 2 ? ns::Value(i) : ns::Value("value of " + std::to_string(i));
  }
  return d;
}

bool usable(benchmark::State& state) {
  if (access(parentOf(state), W_OK) == 0) return true;
  state.SkipWithError("no such folder");
  return false;
}

void BM_SetAndFlush(benchmark::State& state) {
  if (!usable(state)) return;
  useHome(parentOf(state));
  auto defaults = ns::UserDefaults::initWithSuiteName("bench." + std::to_string(state.range(0)));
  if (!defaults->setPersistentDomain(domainOf(state.range(0)), defaults->persistentDomainName())) std::abort();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!defaults->setInteger(++n, "flutter.preference.0")) std::abort();
  }
}
BENCHMARK(BM_SetAndFlush)->ArgsProduct({{10, 1000}, {0, 1}})->ArgNames({"keys", "memory"})->Unit(benchmark::kMicrosecond);

// The same bytes as the set above writes, rewritten atomically.
void BM_AtomicRewrite(benchmark::State& state) {
  if (!usable(state)) return;
  useHome(parentOf(state));
  auto bytes = ns::PropertyList::write(ns::Value(domainOf(state.range(0))), ns::PropertyList::Format::Binary, nullptr);
  if (!bytes) std::abort();
  const std::string dir = ns::preferencesDirectory();
  const std::string path = dir + "/rewrite." + std::to_string(state.range(0)) + ".plist";
  const std::string temporary = dir + "/.rewrite.tmp";
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
      std::abort();
    }
    int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) std::abort();
    ::close(folder);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_AtomicRewrite)->ArgsProduct({{10, 1000}, {0, 1}})->ArgNames({"keys", "memory"})->Unit(benchmark::kMicrosecond);

constexpr int kThreads = 8;

// The flushes of the contended runs, counted through the defaults' test hook:
// calls over flushes is how many changes a flush wrote on average.
std::atomic<std::int64_t> flushes{0};
void countFlush(const std::string&) { flushes.fetch_add(1, std::memory_order_relaxed); }

// Every call time of one contended run, from all its threads: the last thread
// to hand its own in reports the percentiles over all of them.
struct ContendedTimes {
  std::mutex mutex;
  std::vector<double> microseconds;
  int handedIn = 0;
};

ContendedTimes& contendedTimes() {
  static auto* times = new ContendedTimes();  // never destroyed: read by the benchmark's threads
  return *times;
}

void BM_ContendedSet(benchmark::State& state) {
  if (!usable(state)) return;
  const std::string suite = "bench.contended";
  if (state.thread_index() == 0) {
    useHome(parentOf(state));
    auto defaults = ns::UserDefaults::initWithSuiteName(suite);
    if (!defaults->setPersistentDomain(domainOf(10), suite)) std::abort();
    auto& times = contendedTimes();
    std::lock_guard lock(times.mutex);
    times.microseconds.clear();
    times.handedIn = 0;
    flushes = 0;
    ns::UserDefaults::setFileLockedHookForTesting(countFlush);
  }
  const std::string key = state.range(0) ? std::string("flutter.preference.shared")
                                         : "flutter.preference.thread" + std::to_string(state.thread_index());
  std::vector<double> mine;
  std::int64_t n = 0;
  for (auto _ : state) {  // the threads start together: thread 0 has set the domain up
    auto defaults = ns::UserDefaults::initWithSuiteName(suite);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto begin = std::chrono::steady_clock::now();
      if (!defaults->setInteger(++n, key)) std::abort();
      mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  auto& times = contendedTimes();
  std::lock_guard lock(times.mutex);
  times.microseconds.insert(times.microseconds.end(), mine.begin(), mine.end());
  if (++times.handedIn < state.threads()) return;
  auto& all = times.microseconds;
  std::sort(all.begin(), all.end());
  auto at = [&](std::size_t percent) { return all.empty() ? 0.0 : all[(all.size() - 1) * percent / 100]; };
  // Counters add up over the threads: only this one sets them.
  state.counters["median_us"] = at(50);
  state.counters["p99_us"] = at(99);
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["flushes"] = static_cast<double>(flushes.load());
  ns::UserDefaults::setFileLockedHookForTesting(nullptr);
}
BENCHMARK(BM_ContendedSet)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"same_key", "memory"})
    ->Threads(kThreads)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The median and the longest of a run's times.
struct Spread {
  double median = 0;
  double longest = 0;
  double p99 = 0;
};
Spread spreadOf(std::vector<double> times) {
  if (times.empty()) return {};
  std::sort(times.begin(), times.end());
  return {times[(times.size() - 1) / 2], times.back(), times[(times.size() - 1) * 99 / 100]};
}

double millisecondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

void BM_LargeValuePendingOnAFullDisk(benchmark::State& state) {
  if (!usable(state)) return;
  useHome(parentOf(state));
  const std::string suite = "bench.pending";
  auto defaults = ns::UserDefaults::initWithSuiteName(suite);
  if (!defaults->setPersistentDomain(domainOf(10), suite)) std::abort();
  ns::setAtomicWriteRefusalForTesting(ns::preferencesDirectory(), ENOSPC);
  const ns::Value large(std::string(std::size_t{25} << 20, 'p'));
  if (defaults->setObject(large, "large")) std::abort();  // refused by the disk: pending
  const ns::Value past(std::string(std::size_t{8} << 20, 'q'));

  // The reader alone for a second first: what the machine's scheduling
  // alone makes it wait.
  std::atomic<int> phase{0};  // 0: alone, 1: beside the writes, 2: done
  std::vector<double> quietWaits, waits;
  std::thread reader([&] {
    auto mine = ns::UserDefaults::initWithSuiteName(suite);
    for (int now; (now = phase.load(std::memory_order_relaxed)) < 2;) {
      const auto begin = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(mine->objectForKey("flutter.preference.1"));
      (now == 0 ? quietWaits : waits).push_back(millisecondsSince(begin));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  phase = 1;
  std::vector<double> sets, refusals, floors;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      ns::Error error;
      auto begin = std::chrono::steady_clock::now();
      if (defaults->setInteger(++n, "flutter.preference.0", &error) || error.code == ns::NSPropertyListWriteInvalidError) {
        std::abort();  // joins what waits for the disk
      }
      sets.push_back(millisecondsSince(begin));
      begin = std::chrono::steady_clock::now();
      if (defaults->setObject(past, "past", &error) || error.code != ns::NSPropertyListWriteInvalidError) std::abort();
      refusals.push_back(millisecondsSince(begin));
      begin = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ns::PropertyList::budgetCost(past));
      ns::Value copy = past;
      benchmark::DoNotOptimize(copy);
      floors.push_back(millisecondsSince(begin));
    }
  }
  phase = 2;
  reader.join();
  const auto retry = ns::UserDefaults::writeRetryForTesting(suite);
  ns::setAtomicWriteRefusalForTesting("", 0);
  ns::UserDefaults::resetForTest();

  const Spread set = spreadOf(sets), refusal = spreadOf(refusals), floor = spreadOf(floors), wait = spreadOf(waits),
               quiet = spreadOf(quietWaits);
  state.counters["set_median_ms"] = set.median;
  state.counters["set_longest_ms"] = set.longest;
  state.counters["refusal_median_ms"] = refusal.median;
  state.counters["refusal_longest_ms"] = refusal.longest;
  state.counters["refusal_floor_median_ms"] = floor.median;
  state.counters["refusal_floor_longest_ms"] = floor.longest;
  state.counters["read_p99_ms"] = wait.p99;
  state.counters["read_longest_ms"] = wait.longest;
  state.counters["read_alone_longest_ms"] = quiet.longest;
  state.counters["calls"] = static_cast<double>(sets.size() + refusals.size());
  state.counters["attempts"] = retry ? retry->attempts : 0;
}
BENCHMARK(BM_LargeValuePendingOnAFullDisk)
    ->ArgsProduct({{0}, {0, 1}})
    ->ArgNames({"", "memory"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
