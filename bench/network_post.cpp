// The network client against the local server on 127.0.0.1: gzip POSTs of
// the sizes a large upload batch takes, and 50 requests in flight at once,
// through the network client, through a bare URL session, and through curl's
// multi interface (the pair to compare: the URL session and curl multi, by
// the CPU time of the process per batch of requests). The server runs in a
// child process, so that the process time is the client's alone. Every
// client asks for compressed replies, as the URL session does.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/Dispatch.h"
#include "network/URLSession.h"
#include "services/LocalServer.h"

namespace {

int gServerPort = 0;

// A URL of the server.
std::string serverURL(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(gServerPort) + path;
}

// The server listens with a backlog of 5 connections: 50 clients connecting
// at once would measure the kernel's SYN retries (a second and more) rather
// than the client. Listening again on the same socket sets a larger backlog.
void widenBacklog(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening == 0) {
      continue;
    }
    listen(fd, SOMAXCONN);
  }
}

// In the child: serves until the parent goes (its end of `alive` closes).
[[noreturn]] void serve(int portOut, int alive) {
  {
    services::LocalServer server;
    server.setReply("/upload", services::Reply::text(204, ""));
    server.setReply("/config", services::Reply::text(200, std::string(2048, 'c')));
    int port = server.port();
    widenBacklog(port);
    if (write(portOut, &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    while (read(alive, &byte, 1) > 0) {
    }
  }
  _exit(0);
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
  const auto url = ns::URL::URLWithString(serverURL("/upload"));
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
  const auto url = ns::URL::URLWithString(serverURL("/config"));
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
  const ns::URLRequest request(ns::URL::URLWithString(serverURL("/config")));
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
  const std::string url = serverURL("/config");
  for (auto _ : state) {
    std::vector<CURL*> handles(count);
    std::vector<std::string> bodies(count);
    for (std::size_t i = 0; i < count; ++i) {
      handles[i] = curl_easy_init();
      curl_easy_setopt(handles[i], CURLOPT_URL, url.c_str());
      curl_easy_setopt(handles[i], CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(handles[i], CURLOPT_ACCEPT_ENCODING, "");  // as the URL session asks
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

// Starts the server in a child process before any thread exists, then runs the benchmarks.
int main(int argc, char** argv) {
  int port[2], alive[2];
  if (pipe(port) != 0 || pipe(alive) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(port[0]);
    close(alive[1]);
    serve(port[1], alive[0]);
  }
  close(port[1]);
  close(alive[0]);
  if (read(port[0], &gServerPort, sizeof gServerPort) != sizeof gServerPort) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(alive[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
