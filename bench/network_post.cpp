// The network client against the local server on 127.0.0.1: gzip POSTs of
// the sizes a large upload batch takes, and 50 requests in flight at once,
// through the network client, through a bare URL session, and through curl's
// multi interface (the pair to compare: the URL session and curl multi, by
// the CPU time of the whole process, server included, per batch of requests).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/Dispatch.h"
#include "network/URLSession.h"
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
BENCHMARK(BM_Concurrent)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_ConcurrentURLSession(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::defaultSessionConfiguration());
  const ns::URLRequest request(ns::URL::URLWithString(server().url("/config")));
  for (auto _ : state) {
    dispatch::Semaphore done;
    std::atomic<int> failed{0};
    for (int i = 0; i < count; ++i) {
      session
          ->dataTaskWithRequest(request,
                                [&](std::optional<ns::Data> body, std::shared_ptr<ns::URLResponse>,
                                    std::optional<ns::Error> error) {
                                  if (error || !body || body->size() != 2048) ++failed;
                                  done.signal();
                                })
          ->resume();
    }
    for (int i = 0; i < count; ++i) done.wait();
    if (failed > 0) state.SkipWithError("a request failed");
  }
  session->finishTasksAndInvalidate();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_ConcurrentURLSession)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The same requests on curl's multi interface, one multi handle kept for the whole run.
void BM_ConcurrentCurlMulti(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  const std::string url = server().url("/config");
  for (auto _ : state) {
    std::vector<CURL*> handles(count);
    std::vector<std::string> bodies(count);
    for (std::size_t i = 0; i < count; ++i) {
      handles[i] = curl_easy_init();
      curl_easy_setopt(handles[i], CURLOPT_URL, url.c_str());
      curl_easy_setopt(handles[i], CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(handles[i], CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(handles[i], CURLOPT_WRITEDATA, &bodies[i]);
      curl_multi_add_handle(multi, handles[i]);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) state.SkipWithError("a request failed");
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (bodies[i].size() != 2048) state.SkipWithError("a reply was cut short");
      curl_multi_remove_handle(multi, handles[i]);
      curl_easy_cleanup(handles[i]);
    }
  }
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_ConcurrentCurlMulti)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
