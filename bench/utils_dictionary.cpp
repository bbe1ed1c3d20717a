// Contended reads of the guarded dictionary (request tables, counters read on
// every event) from 8 threads: the dictionary itself, a plain mutex around a
// map, and a serial queue that runs every read synchronously.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "RarureUtilities/DUVMutableDictionary.h"
#include "dispatch/Dispatch.h"

namespace {

// Times the lookup of a present key in one shared table per kind of guard. Each benchmark fetches
// its table before the timed loop and passes a lambda to the common read loop, so the order of
// keys is the same and the guard is what differs. The tables are filled on first use and only read
// afterwards.
constexpr int kEntries = 256;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kEntries; ++i) v.push_back("session-identifier-" + std::to_string(i));
    return v;
  }();
  return k;
}

DUVMutableDictionary& guarded() {
  // The first thread to arrive fills it while the others wait on the static's initialisation; it
  // is never deleted, so no destructor runs at exit.
  static DUVMutableDictionary* d = [] {
    auto* dict = new DUVMutableDictionary();
    for (int i = 0; i < kEntries; ++i) dict->setObject(i, keys()[static_cast<std::size_t>(i)]);
    return dict;
  }();
  return *d;
}

struct MutexMap {
  std::mutex mutex;
  ns::Dictionary map;
  ns::Value get(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = map.find(key);
    return it == map.end() ? ns::Value() : it->second;
  }
};

MutexMap& mutexMap() {
  static MutexMap* m = [] {
    auto* mm = new MutexMap();
    // Filled without the mutex: no other thread can reach the map until the initialisation ends.
    for (int i = 0; i < kEntries; ++i) mm->map[keys()[static_cast<std::size_t>(i)]] = i;
    return mm;
  }();
  return *m;
}

struct QueueMap {
  dispatch::QueuePtr queue = dispatch::Queue::serial("DUVMutableDictionary");
  ns::Dictionary map;
  ns::Value get(const std::string& key) {
    ns::Value out;
    // The call waits for the block, so capturing the key and the result by reference is sound; a
    // missing key leaves the default value.
    queue->sync([&] {
      auto it = map.find(key);
      if (it != map.end()) out = it->second;
    });
    return out;
  }
};

QueueMap& queueMap() {
  static QueueMap* q = [] {
    auto* qm = new QueueMap();
    for (int i = 0; i < kEntries; ++i) qm->map[keys()[static_cast<std::size_t>(i)]] = i;
    return qm;
  }();
  return *q;
}

template <class Read>
void readLoop(benchmark::State& state, Read read) {
  const auto& k = keys();
  // Threads start apart: thread 1 at key 31, thread 7 at 217.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(k[i % k.size()]));
    // 7 shares no factor with 256, so a thread reads all keys before repeating: after 252 comes
    // 259 % 256 = 3.
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GuardedDictionaryRead(benchmark::State& state) {
  auto& d = guarded();
  readLoop(state, [&](const std::string& key) { return d.objectForKey(key); });
}

void BM_PlainMutexRead(benchmark::State& state) {
  auto& m = mutexMap();
  readLoop(state, [&](const std::string& key) { return m.get(key); });
}

void BM_SerialQueueRead(benchmark::State& state) {
  auto& q = queueMap();
  readLoop(state, [&](const std::string& key) { return q.get(key); });
}

}  // namespace

// Wall time counts the waiting for the guard, which CPU time would miss.
BENCHMARK(BM_GuardedDictionaryRead)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainMutexRead)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SerialQueueRead)->Threads(1)->Threads(8)->UseRealTime();
