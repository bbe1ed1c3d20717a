// The network client against the local server on 127.0.0.1: gzip POSTs of
// the sizes a large upload batch takes, and 50 requests in flight at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/Dispatch.h"
#include "services/LocalServer.h"

namespace {

services::LocalServer& server() {
  static services::LocalServer* local = [] {
    auto* s = new services::LocalServer();
    s->setReply("/upload", services::Reply::text(204, ""));
    s->setReply("/config", services::Reply::text(200, std::string(2048, 'c')));
    return s;
  }();
  return *local;
}

// Text-like input with the redundancy of serialised events.
ns::Data payload(std::size_t size) {
  static const std::string words[] = {"\"name\":\"screen_view\",", "\"timestamp\":1712345678901,",
                                      "\"origin\":\"app\",", "\"value\":42.5,", "\"session_id\":\"s-",
                                      "0123456789abcdef"};
  std::mt19937 rng(7);
  ns::Data d;
  d.reserve(size);
  while (d.size() < size) {
    for (char c : words[rng() % std::size(words)]) {
      if (d.size() == size) break;
      d.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return d;
}

void BM_Post(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const ns::Data body = payload(size);
  auto network = DUVNetwork::initWithReachabilityHost("localhost");
  const auto url = ns::URL::URLWithString(server().url("/upload"));
  for (auto _ : state) {
    std::atomic<bool> done{false};
    network->postURL(url, body, nullptr, false,
                     [&](std::shared_ptr<ns::HTTPURLResponse>, std::optional<ns::Data>, std::optional<ns::Error> error) {
                       if (error) state.SkipWithError("request failed");
                       done = true;
                     });
    dispatch::runloop::pumpMainUntil([&] { return done.load(); }, 120);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Post)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Concurrent(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  auto network = DUVNetwork::initWithReachabilityHost("localhost");
  const auto url = ns::URL::URLWithString(server().url("/config"));
  for (auto _ : state) {
    std::atomic<int> done{0};
    for (int i = 0; i < count; ++i) {
      network->getURL(url, {}, nullptr, false,
                      [&](std::shared_ptr<ns::HTTPURLResponse>, std::optional<ns::Data>, std::optional<ns::Error>) {
                        ++done;
                      });
    }
    dispatch::runloop::pumpMainUntil([&] { return done.load() == count; }, 120);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_Concurrent)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
