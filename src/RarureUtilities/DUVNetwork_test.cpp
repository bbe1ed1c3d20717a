/*
 * Drives an HTTP client against a server on the loopback and checks what goes over the wire, what
 * comes back, on which queue and how often. The usual path hands a Recorder's handler to a post or
 * get, pumps the main queue until the recorder has counted a call, then reads a copy of the
 * outcome. The fixture gives each test a fresh server and client, while the log settings and the
 * clock are shared by the process and so are reset around each test. Two tests block on a future
 * instead, because their completions must arrive while the main queue stands still.
 */
#include "RarureUtilities/DUVNetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "RarureUtilities/DUVLogger.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "oslog/OSLog.h"
#include "services/LocalServer.h"
#include "testsupport/TestHome.h"

namespace {

using services::LocalServer;
using services::Reply;

// What one completion delivered. The optionals and the null response keep "nothing was passed"
// apart from an empty value, which the tests compare separately.
struct NetworkOutcome {
  int calls = 0;
  std::shared_ptr<ns::HTTPURLResponse> response;
  std::optional<ns::Data> data;
  std::optional<ns::Error> error;
  dispatch::QueuePtr queue;
};

// Records the completion; it may run on any queue.
struct Recorder {
  // Guards the outcome, since the handler may write it on another thread while the test polls
  // calls().
  std::mutex mutex;
  NetworkOutcome outcome;
  DUVNetwork::CompletionHandler handler() {
    // The handler holds a bare pointer to the recorder, so a recorder must stay in scope until its
    // request has completed.
    return [this](std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data> data,
                  std::optional<ns::Error> error) {
      // The lock covers the whole body, so a reader that sees the new count also sees the
      // response, data, error and queue that belong to it.
      std::lock_guard lock(mutex);
      // Counted rather than flagged, so that a second completion shows up as 2 instead of passing
      // unnoticed.
      ++outcome.calls;
      outcome.response = std::move(response);
      outcome.data = std::move(data);
      outcome.error = std::move(error);
      outcome.queue = dispatch::Queue::current();
    };
  }
  int calls() {
    std::lock_guard lock(mutex);
    return outcome.calls;
  }
  NetworkOutcome get() {
    // Returns a copy, which the test can read without the lock.
    std::lock_guard lock(mutex);
    return outcome;
  }
};

// Runs main queue work on the test's thread until the condition holds. Without it a completion
// bound for the main queue would never run, as nothing else here serves that queue.
bool networkPump(const std::function<bool()>& condition) { return dispatch::runloop::pumpMainUntil(condition, 20); }

// Waits until everything already queued on the main queue, and then on
// `queue`, has run: a completion still on its way has arrived by then.
void flush(const dispatch::QueuePtr& queue) {
  std::atomic<bool> through{false};
  // The two hops follow the path of a completion that passes through the main queue before the
  // caller's queue. The marker is queued last on both, so on a serial queue it runs behind
  // whatever was there before.
  dispatch::Queue::main()->async([&] { queue->async([&] { through = true; }); });
  // A failed assertion here returns from flush alone; the calling test goes on.
  ASSERT_TRUE(networkPump([&] { return through.load(); }));
}

ns::Data networkBytes(std::string_view text) { return ns::Data(text.begin(), text.end()); }
// The marker for missing data keeps a null body distinguishable from an empty one in a failure
// message.
std::string networkText(const std::optional<ns::Data>& data) { return data ? std::string(data->begin(), data->end()) : "<nil>"; }

// What `gzip -dc` makes of the bytes.
std::string gunzipWithTool(const std::string& compressed) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/body.gz";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // gzip opens the file.
  std::ofstream(path, std::ios::binary) << compressed;
  std::string out;
  if (FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A nonzero exit means the bytes were not a complete gzip stream. The marker replaces any
    // partial output, so a damaged body cannot compare equal to the payload.
    if (pclose(pipe) != 0) return "<gzip failed>";
  }
  return out;
}

class DUVNetworkTest : public ::testing::Test {
 protected:
  // Let info and debug entries through the system log, so only the client's
  // filter decides. The variable goes into the environment before the
  // suite's first server, client or reachability watcher starts, and is put
  // back after the last has ended: added or removed while they run (the
  // watcher resolves its host, which reads the environment), it could move
  // the environment under them, and glibc may free the array they walk.
  static void SetUpTestSuite() {
    const char* before = std::getenv("TARVOLEN_OS_LOG");
    // Copied into a string because setenv may invalidate the pointer getenv returned. No value
    // means the variable was not set at all, which the teardown answers by removing it rather than
    // setting it empty.
    logVariableBefore() = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("TARVOLEN_OS_LOG", "debug", 1);
  }
  static void TearDownTestSuite() {
    if (logVariableBefore()) {
      setenv("TARVOLEN_OS_LOG", logVariableBefore()->c_str(), 1);
    } else {
      unsetenv("TARVOLEN_OS_LOG");
    }
    // The log reads its settings again, so the restored variable also counts for suites that run
    // later in the same process.
    oslog::reloadConfiguration();
  }
  static std::optional<std::string>& logVariableBefore() {
    static std::optional<std::string> value;
    return value;
  }

  void SetUp() override {
    // Set before the client exists, so that no session is made without the restriction.
    ns::URLSession::setLoopbackOnlyForTesting(true);
    oslog::reloadConfiguration();
    oslog::setWritesToStandardError(false);
    DUVLoggerResetForTest();
    // Cleared after the logger reset, so a test starts with no captured entries from its
    // predecessor or from the reset itself.
    oslog::clearCaptured();
    network_ = DUVNetwork::initWithReachabilityHost("localhost");
    ASSERT_TRUE(network_);
  }
  void TearDown() override {
    // The timeout test freezes and moves the shared clock; left that way, later tests would run on
    // the wrong time.
    ns::Clock::useSystem();
    DUVLoggerResetForTest();
  }
  std::optional<ns::URL> url(const std::string& path) { return ns::URL::URLWithString(server_.url(path)); }

  // Declared before the client, so it is built first and destroyed last: the server is still there
  // while the client goes away.
  LocalServer server_;
  std::shared_ptr<DUVNetwork> network_;
};

TEST_F(DUVNetworkTest, PostSendsTheGzippedPayloadWithItsHeaders) {
  server_.setReply("/upload", Reply::text(204, ""));
  std::string payload;
  // Gives 53,890 bytes: 5,000 times the seven fixed characters, plus 18,890 digits for the numbers
  // 0 to 4999.
  for (int i = 0; i < 5000; ++i) payload += "event-" + std::to_string(i) + ";";

  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    // Forgets the previous round's request, so the count of one below applies to this round alone.
    server_.clearRequests();
    Recorder recorder;
    // The null queue asks for the default, which the check on the outcome's queue shows to be the
    // main queue. The caller's Content-Type is there to be overridden, and X-Extra to be passed
    // through.
    auto id = network_->postURL(url("/upload"), {{"Content-Type", "application/json"}, {"X-Extra", "kept"}},
                                networkBytes(payload), nullptr, background, recorder.handler());
    ASSERT_TRUE(id);
    // Asked before the main queue is pumped, so the completion has not run yet.
    EXPECT_TRUE(network_->hasUploadInProgress());
    ASSERT_TRUE(networkPump([&] { return recorder.calls() == 1; }));
    EXPECT_FALSE(network_->hasUploadInProgress());
    auto outcome = recorder.get();
    EXPECT_EQ(outcome.queue, dispatch::Queue::main());
    EXPECT_EQ(outcome.response->statusCode(), kDUVNetworkHTTPStatusNoContent);
    EXPECT_FALSE(outcome.error);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    // The body is unpacked by the separate gzip tool, so the check does not lean on the client's
    // own compression code.
    EXPECT_EQ(gunzipWithTool(sent.body), payload);
    EXPECT_EQ(sent.header("Content-Encoding"), "gzip");
    // One header with the form type means the client's value replaced the caller's
    // application/json; had it been added beside it, the count would be 2.
    EXPECT_EQ(sent.headerCount("Content-Type"), 1u);
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.headerCount("Content-Length"), 1u);
    // The length is that of the compressed body as received, not of the payload.
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
    EXPECT_EQ(sent.header("X-Extra"), "kept");
  }

  // An empty payload is an empty body with the same headers.
  server_.clearRequests();
  Recorder recorder;
  ASSERT_TRUE(network_->postURL(url("/upload"), ns::Data{}, nullptr, false, recorder.handler()));
  ASSERT_TRUE(networkPump([&] { return recorder.calls() == 1; }));
  auto sent = server_.requests().at(0);
  // Compared as raw bytes: even an empty gzip stream has a header and trailer, so this shows that
  // nothing was compressed, although Content-Encoding still says gzip.
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("Content-Length"), "0");
  EXPECT_EQ(sent.headerCount("Content-Length"), 1u);
  EXPECT_EQ(sent.header("Content-Encoding"), "gzip");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(DUVNetworkTest, GetDeliversTheBody) {
  server_.setHandler("/config", [](const services::RecordedRequest& r) {
    // The reply repeats the request's header, so the body check below proves both that the header
    // reached the server and that the reply reached the caller.
    return Reply::text(200, "config for " + r.header("If-None-Match").value_or("none"));
  });
  auto queue = dispatch::Queue::serial("caller");
  Recorder recorder;
  ASSERT_TRUE(network_->getURL(url("/config"), {{"If-None-Match", "etag-1"}}, queue, false, recorder.handler()));
  ASSERT_TRUE(networkPump([&] { return recorder.calls() == 1; }));
  auto outcome = recorder.get();
  EXPECT_EQ(outcome.queue, queue);
  EXPECT_EQ(networkText(outcome.data), "config for etag-1");
  EXPECT_EQ(server_.requests().at(0).method, "GET");
  EXPECT_EQ(server_.requests().at(0).body, "");
}

TEST_F(DUVNetworkTest, EveryRequestCompletesOnceOnTheCallersQueue) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  // The gate holds this reply back until it is opened, which keeps the request in flight for as
  // long as the test needs.
  held.gate = gate;
  server_.setReply("/held", held);
  server_.setReply("/500", Reply::text(500, "broken"));
  Reply reset = Reply::text(200, std::string(30000, 'r'));
  // The connection is reset after 10 of the 30,000 body bytes. The headers are through by then, so
  // this case ends with both a 200 response and an error.
  reset.resetAfterBodyBytes = 10;
  server_.setReply("/reset", reset);
  auto queue = dispatch::Queue::serial("owner");

  // One failing or refused request. The status and error are optional because a request refused
  // before it starts has no response, and a plain 500 is a response without an error.
  struct Case {
    std::string name;
    std::optional<ns::URL> url;
    std::optional<std::int64_t> status;
    std::optional<std::pair<std::string, std::int64_t>> error;
    bool returnsID;
  };
  const Case cases[] = {
      {"empty URL", std::nullopt, std::nullopt, std::pair{std::string(kDUVNetworkErrorDomain), 1}, false},
      {"500", url("/500"), 500, std::nullopt, true},
      {"reset after the headers", url("/reset"), 200, std::pair{std::string(ns::NSURLErrorDomain), ns::NSURLErrorNetworkConnectionLost},
       true},
      // No URL session can load it: reported once, as the worker's code 2.
      {"no session", ns::URL::URLWithString("ftp://127.0.0.1/x"), std::nullopt, std::pair{std::string(kDUVNetworkErrorDomain), 2},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto id = network_->postURL(c.url, networkBytes("payload"), queue, false, recorder.handler());
    EXPECT_EQ(static_cast<bool>(id), c.returnsID);
    // Waits for more than zero calls rather than exactly one, so an early duplicate reaches the
    // count check below instead of making the wait time out.
    ASSERT_TRUE(networkPump([&] { return recorder.calls() > 0; }));
    flush(queue);  // a second call would have come by now
    auto outcome = recorder.get();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.queue, queue);
    // A missing response is mapped to no value, so one comparison covers both kinds of case.
    EXPECT_EQ(outcome.response ? std::optional(outcome.response->statusCode()) : std::nullopt, c.status);
    EXPECT_EQ(outcome.error ? std::optional(std::pair(outcome.error->domain, outcome.error->code)) : std::nullopt,
              c.error);
    // Code 1 is the refusal of the empty URL, and the context text is checked for that case alone.
    if (outcome.error && outcome.error->domain == kDUVNetworkErrorDomain && outcome.error->code == 1) {
      EXPECT_EQ(outcome.error->userInfo.at(kDUVNetworkErrorContext), ns::Value("Failed to create network request"));
    }
  }
  EXPECT_FALSE(network_->hasUploadInProgress());

  // A request whose client was released still completes.
  Recorder orphan;
  ASSERT_TRUE(network_->postURL(url("/held"), networkBytes("payload"), queue, true, orphan.handler()));
  // The 500 and the reset case each reached the server and the two refused ones did not, so the
  // held post is the third request. Waiting for it makes sure that it is in flight when the client
  // is released.
  ASSERT_TRUE(server_.waitForRequestCount(3, std::chrono::seconds(10)));
  network_.reset();
  gate->open();
  ASSERT_TRUE(networkPump([&] { return orphan.calls() == 1; }));
  EXPECT_EQ(networkText(orphan.get().data), "late");

  // A null closure is never called; the request still goes out.
  auto network = DUVNetwork::initWithReachabilityHost("localhost");
  ASSERT_TRUE(network->postURL(url("/500"), networkBytes("x"), nullptr, false, nullptr));
  ASSERT_TRUE(server_.waitForRequestCount(4, std::chrono::seconds(10)));
  // With no closure to count calls, the end of the upload is the sign that the request has
  // finished.
  ASSERT_TRUE(networkPump([&] { return !network->hasUploadInProgress(); }));
  EXPECT_FALSE(network->postURL(std::nullopt, networkBytes("x"), nullptr, false, nullptr));
}

// Completing ahead of queued work, the outcome goes from the transfer to the
// caller's queue without a stop on the main queue: here nothing runs the main
// queue, as when it is busy, and both requests still complete.
TEST_F(DUVNetworkTest, CompletionsAheadOfQueuedWorkDoNotWaitForTheMainQueue) {
  server_.setReply("/upload", Reply::text(204, ""));
  server_.setReply("/config", Reply::text(200, "body"));
  network_->setCompletesAheadOfQueuedWork(true);
  auto queue = dispatch::Queue::serial("owner");
  for (bool isPOST : {true, false}) {
    SCOPED_TRACE(isPOST ? "POST" : "GET");
    // A promise takes one value; a second set_value would throw. It is made anew for each round
    // and captured by reference, so the round must not end before the handler has run.
    std::promise<NetworkOutcome> done;
    auto handler = [&done](std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data> data,
                           std::optional<ns::Error> error) {
      done.set_value({1, std::move(response), std::move(data), std::move(error), dispatch::Queue::current()});
    };
    ASSERT_TRUE(isPOST ? network_->postURL(url("/upload"), networkBytes("payload"), queue, false, handler)
                       : network_->getURL(url("/config"), {}, queue, false, handler));
    auto future = done.get_future();
    // Blocks this thread instead of pumping. With networkPump the main queue would run, and a
    // detour through it would go unnoticed.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto outcome = future.get();
    EXPECT_EQ(outcome.queue, queue);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode(), isPOST ? 204 : 200);
    if (!isPOST) EXPECT_EQ(networkText(outcome.data), "body");
    EXPECT_FALSE(outcome.error);
  }
}

// A POST's outcome observer sees the reply before the completion is queued
// (the owner's queue is held until the observer was heard), off the owner's
// queue; a request refused before it started never reaches it.
TEST_F(DUVNetworkTest, APostsOutcomeObserverRunsBeforeItsCompletionIsQueued) {
  server_.setReply("/observed", Reply::text(204, ""));
  network_->setCompletesAheadOfQueuedWork(true);
  auto queue = dispatch::Queue::serial("owner");
  std::promise<void> observerHeard;
  auto heard = observerHeard.get_future().share();
  // The queue is serial, so an observer sent through it could not run while this item waits for
  // that same observer. The time limit frees the queue if the observer is never called. The shared
  // future is copied into the closure, which therefore keeps its own handle.
  queue->async([heard] { heard.wait_for(std::chrono::seconds(30)); });  // busy until the observer ran
  std::atomic<int> observed{0};
  std::atomic<std::int64_t> observedStatus{0};
  std::promise<bool> done;
  auto handler = [&](std::shared_ptr<ns::HTTPURLResponse>, std::optional<ns::Data>, std::optional<ns::Error>) {
    // Taken at the moment the completion runs: 0 would mean that the observer had not been called
    // yet, 2 that it was called twice.
    done.set_value(observed.load() == 1);
  };
  auto observer = [&](const std::shared_ptr<ns::HTTPURLResponse>& response, const std::optional<ns::Error>&) {
    // Stored before the count goes up, so whoever sees a count of 1 can already read the status. A
    // missing response is recorded as 0.
    observedStatus = response ? response->statusCode() : 0;
    // Only the first call sets the promise, since setting it again would throw; further calls
    // still raise the count.
    if (++observed == 1) observerHeard.set_value();
  };
  ASSERT_TRUE(network_->postURL(url("/observed"), {}, networkBytes("payload"), queue, false, handler, observer));
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(future.get()) << "the completion ran before the observer, or the observer ran twice";
  EXPECT_EQ(observedStatus.load(), 204);

  Recorder refused;
  EXPECT_FALSE(network_->postURL(std::nullopt, {}, networkBytes("x"), nullptr, false, refused.handler(),
                                 [&](const std::shared_ptr<ns::HTTPURLResponse>&, const std::optional<ns::Error>&) {
                                   ++observed;
                                 }));
  // The refusal is still reported to the completion, and once that has arrived the observer's
  // count must be unchanged at 1.
  ASSERT_TRUE(networkPump([&] { return refused.calls() == 1; }));
  EXPECT_EQ(observed.load(), 1);
}

TEST_F(DUVNetworkTest, ATimeoutOfZeroOrBelowMeansSixtySeconds) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server_.setReply("/held", held);
  // With the clock stopped, a timeout can only come from the advance below, not from a slow
  // machine.
  ns::Clock::setNow(ns::Clock::now());  // frozen

  std::size_t sent = 0;
  for (double timeout : {0.0, -5.0, 5.0}) {
    SCOPED_TRACE(timeout);
    network_->setTimeoutInterval(timeout);
    Recorder recorder;
    auto id = network_->postURL(url("/held"), networkBytes("x"), nullptr, false, recorder.handler());
    ASSERT_TRUE(id);
    // The total grows by one each round, because the server's list is not cleared. A timeout of
    // zero taken literally would end the request before it got here.
    ASSERT_TRUE(server_.waitForRequestCount(++sent, std::chrono::seconds(10)));  // not failed at once
    // The returned ID finds the running worker in the shared map, which gives access to the
    // request and configuration actually in use.
    auto worker = DUVNetworkURLSession::sessionFromFetcherMapForSessionID(*id);
    ASSERT_TRUE(worker);
    const double expected = timeout > 0 ? timeout : 60;
    EXPECT_EQ(worker->request()->timeoutInterval(), expected);
    EXPECT_EQ(worker->request()->cachePolicy(), ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(worker->sessionConfig()->timeoutIntervalForRequest, expected);
    // Drops the test's own hold on the worker before the timeout ends its request.
    worker.reset();
    // One second past the limit: 61 for the timeouts 0 and -5, and 6 for 5.
    ns::Clock::advance(expected + 1);
    ASSERT_TRUE(networkPump([&] { return recorder.calls() == 1; }));
    ASSERT_TRUE(recorder.get().error);
    EXPECT_EQ(recorder.get().error->code, ns::NSURLErrorTimedOut);
  }
  // Lets go of the three held replies while the server still exists.
  gate->open();
}

TEST_F(DUVNetworkTest, Reachability) {
  EXPECT_FALSE(DUVNetwork::initWithReachabilityHost(""));
  EXPECT_EQ(kDUVNetworkReachabilityHost, "app-measurement.vivodivu.com");

  struct Counter : DUVNetworkReachabilityDelegate {
    int changes = 0;
    void reachabilityDidChange() override { ++changes; }
  };
  auto counter = std::make_shared<Counter>();
  auto network = DUVNetwork::init();
  ASSERT_TRUE(network);
  network->setReachabilityDelegate(counter);
  // Never started and without a delegate: it only fills the reference parameter of the calls
  // below.
  auto checker = DUVReachabilityChecker::initWithReachabilityDelegate({}, "x");
  // Connected and unconnected rows alternate, beginning with a connected one, so each row flips
  // the client's answer and the four rows must give four delegate calls. The cellular status has
  // to be fed in by hand, as the checker does not produce it.
  const std::pair<DUVReachabilityStatus, bool> cases[] = {{kDUVReachabilityConnectedCellular, true},
                                                          {kDUVReachabilityUnknown, false},
                                                          {kDUVReachabilityConnected, true},
                                                          {kDUVReachabilityNotReachable, false}};
  for (const auto& [status, connected] : cases) {
    network->reachability(*checker, status);
    EXPECT_EQ(network->isNetworkConnected(), connected) << status;
  }
  EXPECT_EQ(counter->changes, 4);

  // The loopback is always reachable: the first reading connects.
  auto local = DUVNetwork::initWithReachabilityHost("localhost");
  // The first reading is delivered on the main run loop, which has not been pumped yet.
  EXPECT_FALSE(local->isNetworkConnected());
  ASSERT_TRUE(networkPump([&] { return local->isNetworkConnected(); }));
}

struct NetworkLogLine {
  DUVNetworkLogLevel level;
  std::int64_t code;
  std::string message;
  // Tells which of the three overloads was called, which the stored context alone would not show.
  std::string form;
  ns::Value context;
};

class ForwardingTarget : public DUVNetworkLoggerDelegate {
 public:
  // Written without a lock, so the test must not read it while another thread may be logging.
  std::vector<NetworkLogLine> lines;
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                               const ns::Array& contexts) override {
    lines.push_back({level, code, message, "contexts", ns::Value(contexts)});
  }
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                               const ns::Value& context) override {
    lines.push_back({level, code, message, "context", context});
  }
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message) override {
    lines.push_back({level, code, message, "none", ns::Value()});
  }
};

TEST_F(DUVNetworkTest, LogLinesWithoutADelegate) {
  auto entries = [] {
    // Waits for pending log writes first; without that the list could be read too early.
    DUVLoggerWaitForWritesForTest();
    std::vector<std::string> out;
    for (const auto& entry : oslog::capturedEntries()) {
      if (entry.category == "[DUVNetwork]") out.push_back(entry.message);
    }
    return out;
  };
  DUVSetLoggerLevel(DUVLoggerLevelDebug);
  // The logger's level already lets debug through, so it is the client's own debug switch, still
  // off, that drops this line.
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelDebug, 900000, "hidden");
  // The contexts are joined with commas and a null is written out, giving "4, (nil), text" after
  // the message.
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelWarning, 900002, "Failed. Code, error",
                                    ns::Array{4, ns::Value(), "text"});
  // An empty message gets a placeholder, and a null context adds neither a colon nor a text.
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelInfo, 901019, "", ns::Value());
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelError, 901017, "One", ns::Value("ctx"));
  network_->setIsDebugModeEnabled(true);
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelDebug, 900001, "shown");
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           " - [DUVNetwork][I-NET900002] <Rarure/Utilities/Network/WARNING> Failed. Code, error: 4, "
                           "(nil), text",
                           " - [DUVNetwork][I-NET901019] <Rarure/Utilities/Network/INFO> (Message was empty)",
                           " - [DUVNetwork][I-NET901017] <Rarure/Utilities/Network/ERROR> One: ctx",
                           " - [DUVNetwork][I-NET900001] <Rarure/Utilities/Network/DEBUG> shown",
                       }));
  // The same lines also go to the process's own log.
  bool plain = false;
  // In this log the message stands without the category and code in front, so the whole string is
  // compared.
  for (const auto& message : oslog::capturedMessages()) plain |= message == "<Rarure/Utilities/Network/DEBUG> shown";
  EXPECT_TRUE(plain);

  // A null delegate is refused and the earlier one stays; a set one receives every form as it is.
  auto target = std::make_shared<ForwardingTarget>();
  network_->setLoggerDelegate(target);
  // Leaves the refusal of the null delegate as the sole entry for the next check.
  oslog::clearCaptured();
  network_->setLoggerDelegate(nullptr);
  EXPECT_EQ(entries(), std::vector<std::string>{" - [DUVNetwork][I-NET900002] Cannot set the network logger delegate: "
                                                "delegate does not conform to the network logger protocol."});
  EXPECT_EQ(network_->loggerDelegate(), target);
  // The codes 1, 2 and 3 mark the three forms in call order, which is also their order in the
  // target's list.
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelDebug, 1, "a");
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelDebug, 2, "b", ns::Value(7));
  network_->DUVNetwork_logWithLevel(kDUVNetworkLogLevelDebug, 3, "c", ns::Array{8});
  ASSERT_EQ(target->lines.size(), 3u);
  EXPECT_EQ(target->lines[0].form, "none");
  EXPECT_EQ(target->lines[1].form, "context");
  EXPECT_EQ(target->lines[1].context, ns::Value(7));
  EXPECT_EQ(target->lines[2].form, "contexts");

  // The workers log through their client: a refusal shows up at the delegate.
  Recorder recorder;
  network_->postURL(std::nullopt, networkBytes("x"), nullptr, false, recorder.handler());
  ASSERT_TRUE(networkPump([&] { return recorder.calls() == 1; }));
  // The last line is taken, since the list already holds the three from above.
  EXPECT_EQ(target->lines.back().code, 900002);
  EXPECT_EQ(target->lines.back().level, kDUVNetworkLogLevelWarning);
}

}  // namespace
