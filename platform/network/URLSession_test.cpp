/*
 * Drives URL loading end to end against HTTP and HTTPS servers started inside the test process,
 * comparing what the client reports with what the server recorded. Many tests hand the fixture's
 * run() a lambda that makes one task; run() resumes it, pumps the main queue until the delegate
 * hears completion, invalidates the session and returns the delegate, whose call log and captured
 * values are then asserted. Tests that must step in midway build their session by hand and do the
 * pumping themselves. Delegate calls queued on the main queue run only while the test thread pumps
 * it, so a delegate's plain fields can be read between pumps without a lock.
 */
#include "network/URLSession.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "services/LocalServer.h"
#include "services/TestCertificateAuthority.h"
#include "testsupport/TestHome.h"

namespace ns {
namespace {

using services::LocalServer;
using services::Reply;

// Copies the characters one for one and adds no terminator, so bytes("12345") is five bytes, the
// length the upload test expects on the wire.
Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

// Passes the method on as given, which lets a test build a malformed one such as "GE T" and watch
// the task reject it.
URLRequest requestFor(const std::string& url, std::string method = "GET") {
  URLRequest request(URL::URLWithString(url));
  request.setHTTPMethod(std::move(method));
  return request;
}

// Runs main-queue work until the condition holds and answers false if the limit of 20 passes
// first. Check the result: values read after a false one were never delivered.
bool pump(const std::function<bool()>& condition) { return dispatch::runloop::pumpMainUntil(condition, 20); }

// Records every delegate call; every call must arrive on the main thread.
class RecordingDelegate : public URLSessionDelegate {
 public:
  // The order of calls, by short name. Tests compare the whole vector, so an extra, missing or
  // misplaced call fails them.
  std::vector<std::string> calls;
  Data data;
  std::optional<Error> error;
  std::shared_ptr<URLResponse> response;
  bool completed = false;
  bool invalidated = false;
  // Sticky: one call off the main thread sets it for good, and run() checks it once all calls are
  // in.
  bool offMain = false;
  std::vector<std::int64_t> redirectStatuses;
  std::vector<URLRequest> proposedRedirects;
  std::vector<URLAuthenticationChallenge> challenges;
  // Stays empty when the file could not be read, which keeps that case apart from a file with no
  // content.
  std::optional<std::string> downloaded;
  std::string downloadPath;

  // Decides a redirect on the spot: its return value goes straight to the completion handler, and
  // nullopt refuses. Holding the answer back needs an override of the delegate method, as in
  // ShelvingDelegate.
  std::function<std::optional<URLRequest>(const HTTPURLResponse&, const URLRequest&)> onRedirect =
      [](const HTTPURLResponse&, const URLRequest& proposed) { return proposed; };
  // Receives the handler itself, unlike onRedirect, so a replacement can answer later, answer from
  // another thread or drop it unanswered.
  std::function<void(const URLAuthenticationChallenge&, URLSessionChallengeCompletionHandler)> onChallenge =
      [](const URLAuthenticationChallenge&, URLSessionChallengeCompletionHandler handler) {
        handler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
      };

  void note(const std::string& call) {
    if (!dispatch::isMainThread()) offMain = true;
    calls.push_back(call);
  }

  void URLSessionTaskDidReceiveChallenge(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                                         const URLAuthenticationChallenge& challenge,
                                         URLSessionChallengeCompletionHandler completionHandler) override {
    note("challenge");
    // Kept as a copy, so the protection space and its trust can still be inspected after the task
    // has ended.
    challenges.push_back(challenge);
    onChallenge(challenge, std::move(completionHandler));
  }
  void URLSessionTaskWillPerformHTTPRedirection(const std::shared_ptr<URLSession>&,
                                                const std::shared_ptr<URLSessionTask>&,
                                                const std::shared_ptr<HTTPURLResponse>& redirect,
                                                const URLRequest& request,
                                                URLSessionRedirectCompletionHandler completionHandler) override {
    note("redirect");
    redirectStatuses.push_back(redirect->statusCode());
    proposedRedirects.push_back(request);
    completionHandler(onRedirect(*redirect, request));
  }
  void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                                        const Data& chunk) override {
    // A body may arrive in any number of chunks, so a run of them is logged as one "data". Without
    // this the expected call lists would depend on how the bytes were split in transit.
    if (calls.empty() || calls.back() != "data") note("data");
    data.insert(data.end(), chunk.begin(), chunk.end());
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<URLSession>&,
                                                       const std::shared_ptr<URLSessionTask>&,
                                                       const URL& location) override {
    note("downloaded");
    downloadPath = location.path();
    // The content must be read here, because the file is deleted when this call returns. The path
    // is kept so that a test can check the deletion.
    if (auto content = FileManager::stringContentsAtPath(downloadPath, nullptr)) downloaded = *content;
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>&,
                                          const std::shared_ptr<URLSessionTask>& task,
                                          const std::optional<Error>& taskError) override {
    note("complete");
    // Raised before error and response are stored. The waiting test reads it on this same main
    // thread, so it sees the flag only once the whole call has returned.
    completed = true;
    error = taskError;
    // The callback carries only the error, so the response head is fetched from the task; it can
    // be present together with an error.
    response = task->response();
  }
  void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession>&, const std::optional<Error>&) override {
    note("invalid");
    invalidated = true;
  }
};

// The test framework builds a new fixture for each test, so each one starts with its own server
// and an empty request record.
class URLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { URLSession::setLoopbackOnlyForTesting(true); }
  // Undoes process-wide settings that outlive the fixture: the frozen clock and the default
  // anchors file. It also runs when a fatal assertion ended the test body early, so later tests do
  // not inherit them.
  void TearDown() override {
    Clock::useSystem();
    URLSessionConfiguration::setDefaultTrustedCertificatesFile(std::nullopt);
  }

  // Runs one task of a fresh delegate session to completion.
  std::shared_ptr<RecordingDelegate> run(const std::function<std::shared_ptr<URLSessionTask>(URLSession&)>& make,
                                         URLSessionConfiguration configuration =
                                             URLSessionConfiguration::defaultSessionConfiguration()) {
    // Shared between session and caller: the caller can still read the results after the
    // invalidated session has let go of it.
    auto delegate = std::make_shared<RecordingDelegate>();
    // With the main queue as delegate queue, the delegate's calls run inside pump(), on the test
    // thread.
    auto session = URLSession::sessionWithConfiguration(configuration, delegate, dispatch::Queue::main());
    auto task = make(*session);
    EXPECT_TRUE(task);
    // A null task could never complete, so pumping for it would only run into the limit. The
    // caller still gets a delegate it can read, with nothing recorded.
    if (!task) return delegate;
    task->resume();
    EXPECT_TRUE(pump([&] { return delegate->completed; }));
    // Invalidation is delivered after the task's last call, so waiting for it makes "invalid" the
    // final log entry and lets a stray late call show up before the caller looks at the log.
    session->finishTasksAndInvalidate();
    EXPECT_TRUE(pump([&] { return delegate->invalidated; }));
    EXPECT_FALSE(delegate->offMain);
    return delegate;
  }

  // As a fixture member it outlives the local variables of a test body, including sessions and
  // tasks declared there.
  LocalServer server_;
};

TEST_F(URLSessionTest, CompletionHandlerTaskOnTheSharedSession) {
  server_.setHandler("/json", [](const services::RecordedRequest& r) {
    Reply reply = Reply::text(201, "{\"ok\":true}");
    reply.contentType = "application/json";
    // Echoes a request field into the reply, so one exchange covers fields in both directions. A
    // field that never arrived reads "none" instead of leaving the value empty.
    reply.headers.emplace_back("X-Echo", r.header("X-Token").value_or("none"));
    return reply;
  });
  URLRequest request = requestFor(server_.url("/json"), "POST");
  request.setValue("application/json", "Content-Type");
  request.setValue("secret", "X-Token");
  request.setHTTPBody(bytes("{\"fid\":\"\"}"));

  std::atomic<bool> done{false};
  std::optional<Data> data;
  std::shared_ptr<URLResponse> response;
  std::optional<Error> error;
  // Starts at the value the check rejects, so the expectation passes only if the handler really
  // ran off the main thread.
  bool onMain = true;
  auto task = URLSession::sharedSession()->dataTaskWithRequest(
      request, [&](std::optional<Data> d, std::shared_ptr<URLResponse> r, std::optional<Error> e) {
        data = std::move(d);
        response = std::move(r);
        error = std::move(e);
        onMain = dispatch::isMainThread();
        // Must stay last. The handler runs on another thread, and this atomic store publishes the
        // plain writes above it to the test thread, which reads them only after seeing true.
        done = true;
      });
  ASSERT_TRUE(task);
  task->resume();
  ASSERT_TRUE(pump([&] { return done.load(); }));
  EXPECT_FALSE(onMain);  // the shared session calls back on its own queue
  EXPECT_FALSE(error);
  auto http = std::dynamic_pointer_cast<HTTPURLResponse>(response);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->statusCode(), 201);
  EXPECT_EQ(http->MIMEType(), "application/json");
  // Asks in lower case for a field sent as X-Echo: the lookup must ignore case.
  EXPECT_EQ(http->valueForHTTPHeaderField("x-echo"), "secret");
  EXPECT_EQ(text(*data), "{\"ok\":true}");
  // Read as soon as the handler has signalled, so the task has to count as completed before its
  // handler is called, not afterwards.
  EXPECT_EQ(task->state(), URLSessionTask::State::Completed);

  auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].body, "{\"fid\":\"\"}");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
}

TEST_F(URLSessionTest, OneContentLengthComputedFromTheBody) {
  server_.setReply("/up", Reply::text(204, ""));
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  // X-Both is set here and on the request with different values; the request's must win, while
  // X-Session, set only here, must be added.
  configuration.HTTPAdditionalHeaders = {{"X-Session", "s"}, {"X-Both", "from-session"}};
  URLRequest request = requestFor(server_.url("/up"), "POST");
  // Deliberately wrong: the body is the five bytes "12345", so the server must see a single length
  // of 5 and never 999.
  request.setValue("999", "Content-Length");
  request.setValue("chunked", "Transfer-Encoding");
  request.setValue("from-request", "X-Both");
  // Written out unchanged, this value would end its line and start a field of its own named
  // Injected. The whole field has to vanish, so both X-Bad and Injected are counted as 0 below.
  request.setValue("bad\r\nInjected: 1", "X-Bad");
  auto delegate = run([&](URLSession& s) { return s.uploadTaskWithRequest(request, bytes("12345")); }, configuration);
  EXPECT_FALSE(delegate->error);

  auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].headerCount("Content-Length"), 1u);
  EXPECT_EQ(recorded[0].header("Content-Length"), "5");
  EXPECT_EQ(recorded[0].headerCount("Transfer-Encoding"), 0u);
  EXPECT_EQ(recorded[0].headerCount("Expect"), 0u);
  EXPECT_EQ(recorded[0].headerCount("Injected"), 0u);
  EXPECT_EQ(recorded[0].headerCount("X-Bad"), 0u);
  EXPECT_EQ(recorded[0].header("X-Session"), "s");
  EXPECT_EQ(recorded[0].header("X-Both"), "from-request");
  EXPECT_EQ(recorded[0].body, "12345");

  // An empty body still says so, once.
  server_.clearRequests();
  run([&](URLSession& s) { return s.uploadTaskWithRequest(requestFor(server_.url("/up"), "POST"), Data{}); });
  recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].headerCount("Content-Length"), 1u);
  EXPECT_EQ(recorded[0].header("Content-Length"), "0");
}

TEST_F(URLSessionTest, UploadsFromDataAndFileDeliverOnTheMainThreadThenReleaseTheDelegate) {
  server_.setHandler("/echo", [](const services::RecordedRequest& r) { return Reply::text(200, "got " + r.body); });
  // Big enough that the echoed body need not arrive in one delegate call; the log must still show
  // a single "data".
  const std::string big(300000, 'b');

  // Watches the delegate without owning it. The inner block drops the test's own reference, so if
  // it has not expired afterwards, something in the session layer is still holding it.
  std::weak_ptr<RecordingDelegate> weak;
  {
    auto delegate =
        run([&](URLSession& s) { return s.uploadTaskWithRequest(requestFor(server_.url("/echo"), "POST"), bytes(big)); });
    // Compared inside EXPECT_TRUE so that a failure prints only the received size and not two
    // texts of about 300000 characters.
    EXPECT_TRUE(text(delegate->data) == "got " + big) << delegate->data.size();
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"data", "complete", "invalid"}));
    weak = delegate;
  }
  EXPECT_TRUE(weak.expired());  // the invalidated session let go of it

  const std::string file = temporaryDirectory() + "/upload-body";
  ASSERT_TRUE(FileManager::writeAtomically(file, std::string("from the file"), nullptr));
  auto delegate = run([&](URLSession& s) {
    return s.uploadTaskWithRequestFromFile(requestFor(server_.url("/echo"), "PUT"), URL::fileURLWithPath(file));
  });
  EXPECT_EQ(text(delegate->data), "got from the file");
  EXPECT_EQ(server_.requests().back().method, "PUT");

  // The file is opened only when the task runs, so making the task succeeds even though the path
  // does not exist, and the failure reaches the delegate as the task's error.
  auto missing = run([&](URLSession& s) {
    return s.uploadTaskWithRequestFromFile(requestFor(server_.url("/echo"), "POST"),
                                           URL::fileURLWithPath(file + ".missing"));
  });
  ASSERT_TRUE(missing->error);
  EXPECT_EQ(missing->error->code, NSURLErrorFileDoesNotExist);
}

TEST_F(URLSessionTest, DownloadFileLivesOnlyThroughTheCallback) {
  server_.setReply("/file", Reply::text(200, "downloaded body"));
  auto delegate = run([&](URLSession& s) { return s.downloadTaskWithRequest(requestFor(server_.url("/file"))); });
  // The file is offered before the task completes, and no "data" appears because a download's body
  // goes to the file instead.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"downloaded", "complete", "invalid"}));
  EXPECT_EQ(delegate->downloaded, "downloaded body");
  // Guards the next check: with an empty path, "does not exist" would prove nothing about the
  // deletion.
  EXPECT_FALSE(delegate->downloadPath.empty());
  EXPECT_FALSE(FileManager::fileExistsAtPath(delegate->downloadPath));
}

TEST_F(URLSessionTest, ResponsesAndTransportErrors) {
  Reply reset = Reply::text(200, std::string(50000, 'r'));
  // Sends 100 of the 50000 body bytes and then resets the connection, so the client has a complete
  // head but a broken body.
  reset.resetAfterBodyBytes = 100;
  server_.setReply("/reset", reset);
  server_.setReply("/500", Reply::text(500, "broken"));
  std::string gzipped;
  {
    const std::string plain(20000, 'z');
    // Zeroing the stream leaves its allocator fields null, which tells zlib to use its own.
    z_stream stream{};
    // A window size of 15 bits is zlib's largest; adding 16 asks for a gzip wrapper instead of the
    // zlib one, matching the Content-Encoding announced below.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case output size, so the single deflate call with Z_FINISH has
    // room to write everything.
    gzipped.resize(deflateBound(&stream, plain.size()) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(gzipped.data());
    stream.avail_out = static_cast<uInt>(gzipped.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer to the bytes actually written; otherwise unused zero bytes would be sent
    // after the gzip data. The total is read before deflateEnd releases the stream.
    gzipped.resize(stream.total_out);
    deflateEnd(&stream);
  }
  Reply encoded = Reply::text(200, gzipped);
  // This field is what makes the client decode. The delegate must then receive the 20000 plain
  // characters, not the compressed bytes.
  encoded.headers.emplace_back("Content-Encoding", "gzip");
  encoded.contentType = "application/octet-stream";
  server_.setReply("/gzip", encoded);
  server_.setReply("/big", Reply::text(200, std::string(5000, 'x')));

  struct Case {
    std::string path;
    std::int64_t status;  // 0: no response
    std::optional<std::int64_t> error;
    std::size_t maxBody = 64u * 1024 * 1024;
  };
  // An empty error means success, so a 500 is a normal completion. For /big, 5000 bytes meet a
  // limit of 1000: the task fails but keeps its 200 response. The other rows use the default limit
  // of 64 * 1024 * 1024 = 67108864 bytes.
  const Case cases[] = {
      {"/500", 500, std::nullopt},
      {"/reset", 200, NSURLErrorNetworkConnectionLost},  // the head arrived, the body broke off
      {"/gzip", 200, std::nullopt},
      {"/big", 200, NSURLErrorDataLengthExceedsMaximum, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
    configuration.maximumResponseBodyBytes = c.maxBody;
    auto delegate =
        run([&](URLSession& s) { return s.dataTaskWithRequest(requestFor(server_.url(c.path))); }, configuration);
    auto http = std::dynamic_pointer_cast<HTTPURLResponse>(delegate->response);
    // Fatal on a mismatch because the next line dereferences the response.
    ASSERT_EQ(static_cast<bool>(http), c.status != 0);
    EXPECT_EQ(http->statusCode(), c.status);
    // Reduces the error to an optional code, so one comparison covers success (both empty) and the
    // exact failure.
    EXPECT_EQ(delegate->error ? std::optional(delegate->error->code) : std::nullopt, c.error);
    if (delegate->error) {
      EXPECT_EQ(delegate->error->domain, NSURLErrorDomain);
      EXPECT_EQ(delegate->error->userInfo.at(NSURLErrorFailingURLStringErrorKey), Value(server_.url(c.path)));
    }
    if (c.path == "/gzip") EXPECT_EQ(text(delegate->data), std::string(20000, 'z'));
  }

  // Nothing listens: no response at all.
  const int closedPort = server_.port();
  server_.stop();
  auto refused = run([&](URLSession& s) {
    return s.dataTaskWithRequest(requestFor("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
  });
  EXPECT_FALSE(refused->response);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, NSURLErrorCannotConnectToHost);
}

TEST_F(URLSessionTest, RedirectsAreOfferedToTheDelegate) {
  server_.setHandler("/target", [](const services::RecordedRequest& r) {
    // Repeats the method and body it received, which shows the test whether they survived the
    // redirect.
    return Reply::text(200, "target " + r.method + " " + r.body);
  });
  struct Case {
    int status;
    std::string followedMethod;  // what the target sees when the redirect is followed
  };
  // The original request is a POST with a body in every row, so GET marks the codes that change
  // the method and drop the body.
  const Case cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.setReply("/from", Reply::redirect(c.status, "/target"));

    // Refused: the redirect response completes the task, with its body.
    auto refusing = std::make_shared<RecordingDelegate>();
    refusing->onRedirect = [](const HTTPURLResponse&, const URLRequest&) { return std::nullopt; };
    // Built by hand because run() creates its own delegate, and that one follows redirects.
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(),
                                                        refusing, dispatch::Queue::main());
    auto task = session->uploadTaskWithRequest(requestFor(server_.url("/from"), "POST"), bytes("payload"));
    task->resume();
    ASSERT_TRUE(pump([&] { return refusing->completed; }));
    EXPECT_EQ(refusing->redirectStatuses, std::vector<std::int64_t>{c.status});
    auto http = std::dynamic_pointer_cast<HTTPURLResponse>(refusing->response);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->statusCode(), c.status);
    EXPECT_FALSE(refusing->error);
    // The redirect's own body is delivered because nothing was followed. In the followed case
    // below the data equals the target's reply alone, so "moved" must not leak into it.
    EXPECT_EQ(text(refusing->data), "moved");

    // Followed.
    auto following =
        run([&](URLSession& s) { return s.uploadTaskWithRequest(requestFor(server_.url("/from"), "POST"), bytes("payload")); });
    EXPECT_EQ(following->redirectStatuses, std::vector<std::int64_t>{c.status});
    ASSERT_EQ(following->proposedRedirects.size(), 1u);
    EXPECT_EQ(following->proposedRedirects[0].url()->absoluteString(), server_.url("/target"));
    auto last = server_.requests().back();
    EXPECT_EQ(last.path, "/target");
    EXPECT_EQ(last.method, c.followedMethod);
    // For 302 the expected text is "target GET " with a trailing space, since the handler joins
    // the method, a space and an empty body; for 307 it is "target POST payload".
    EXPECT_EQ(text(following->data), "target " + c.followedMethod + (c.followedMethod == "POST" ? " payload" : " "));
    EXPECT_EQ(std::dynamic_pointer_cast<HTTPURLResponse>(following->response)->statusCode(), 200);
  }

  // A loop ends after a bounded number of hops.
  server_.setReply("/loop", Reply::redirect(302, "/loop"));
  // The default delegate approves each hop, so only the session layer's own bound can end this.
  auto looping = run([&](URLSession& s) { return s.dataTaskWithRequest(requestFor(server_.url("/loop"))); });
  ASSERT_TRUE(looping->error);
  EXPECT_EQ(looping->error->code, NSURLErrorHTTPTooManyRedirects);
}

// A delegate that drops the redirect's handler, or keeps it unanswered.
class ShelvingDelegate : public RecordingDelegate {
 public:
  // When false, the handler is destroyed as the delegate call returns, which counts as a refusal.
  // When true, it lives on in `kept` and the question stays open.
  bool keep = false;
  URLSessionRedirectCompletionHandler kept;
  void URLSessionTaskWillPerformHTTPRedirection(const std::shared_ptr<URLSession>&,
                                                const std::shared_ptr<URLSessionTask>&,
                                                const std::shared_ptr<HTTPURLResponse>& redirect, const URLRequest&,
                                                URLSessionRedirectCompletionHandler completionHandler) override {
    note("redirect");
    redirectStatuses.push_back(redirect->statusCode());
    if (keep) kept = std::move(completionHandler);
  }
};

TEST_F(URLSessionTest, RedirectsTheDelegateDoesNotAnswer) {
  server_.setReply("/from", Reply::redirect(302, "/target"));
  server_.setReply("/target", Reply::text(200, "target"));

  // A dropped handler refuses: the redirect response completes the task.
  auto dropping = std::make_shared<ShelvingDelegate>();
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), dropping,
                                                      dispatch::Queue::main());
  // The test keeps no reference to the task, which has to stay alive by itself while it runs.
  session->dataTaskWithRequest(requestFor(server_.url("/from")))->resume();
  ASSERT_TRUE(pump([&] { return dropping->completed; }));
  EXPECT_FALSE(dropping->error);
  ASSERT_TRUE(std::dynamic_pointer_cast<HTTPURLResponse>(dropping->response));
  EXPECT_EQ(std::dynamic_pointer_cast<HTTPURLResponse>(dropping->response)->statusCode(), 302);
  // There is no "invalid" entry because this session is not invalidated before the check.
  EXPECT_EQ(dropping->calls, (std::vector<std::string>{"redirect", "data", "complete"}));

  // A task cancelled while its delegate holds the question completes cancelled;
  // the answer that comes afterwards changes nothing.
  auto holding = std::make_shared<ShelvingDelegate>();
  holding->keep = true;
  auto holdingSession = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(),
                                                             holding, dispatch::Queue::main());
  auto task = holdingSession->dataTaskWithRequest(requestFor(server_.url("/from")));
  task->resume();
  // The cancel must hit a task that is already waiting for an answer, so the test goes on only
  // once the handler has been stored.
  ASSERT_TRUE(pump([&] { return static_cast<bool>(holding->kept); }));
  task->cancel();
  ASSERT_TRUE(pump([&] { return holding->completed; }));
  ASSERT_TRUE(holding->error);
  EXPECT_EQ(holding->error->code, NSURLErrorCancelled);
  // Had this late answer any effect, the server would record a request for /target; the last check
  // of the test expects /from to be the newest.
  holding->kept(requestFor(server_.url("/target")));
  holding->kept = nullptr;
  holdingSession->finishTasksAndInvalidate();
  ASSERT_TRUE(pump([&] { return holding->invalidated; }));
  // Checked after invalidation, so a second "complete" or a "data" caused by the late answer would
  // show up here.
  EXPECT_EQ(holding->calls, (std::vector<std::string>{"redirect", "complete", "invalid"}));
  EXPECT_EQ(server_.requests().back().path, "/from");
}

// Transfers in flight share the session layer's threads: held requests start
// no thread of their own.
TEST_F(URLSessionTest, TasksInFlightStartNoThreadEach) {
  // The threads of this process, without those of the local server, which
  // serves each connection on a thread of its own.
  auto threads = [] {
    std::size_t n = 0;
    // Linux lists one directory per thread of the process here, and its comm file holds that
    // thread's name.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // Linux cuts thread names to 15 characters, so the server's name constant must fit within
      // that for its threads to be left out. A thread that ends before its file is opened yields
      // an empty name and is still counted.
      if (name != services::kLocalServerThreadName) ++n;
    }
    return n;
  };
  constexpr std::size_t kTasks = 20;
  // Replies with this gate wait until it opens, which keeps the requests in flight together.
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server_.setReply("/held", held);
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
  std::atomic<std::size_t> done{0};
  // One request first, so that whatever the layer starts once is running.
  auto once = session->dataTaskWithRequest(requestFor(server_.url("/held")),
                                           [&](std::optional<Data>, std::shared_ptr<URLResponse>, std::optional<Error>) {
                                             ++done;
                                           });
  once->resume();
  ASSERT_TRUE(server_.waitForRequestCount(1, std::chrono::seconds(10)));
  const std::size_t before = threads();
  // Starts at 1 because the request above is the first of the 20.
  for (std::size_t i = 1; i < kTasks; ++i) {
    session
        ->dataTaskWithRequest(requestFor(server_.url("/held")),
                              [&](std::optional<Data>, std::shared_ptr<URLResponse>, std::optional<Error>) { ++done; })
        ->resume();
  }
  // All 20 requests must have reached the server before threads are counted, or the count would be
  // taken with fewer transfers in flight.
  ASSERT_TRUE(server_.waitForRequestCount(kTasks, std::chrono::seconds(10)));
  // 19 requests were added since the baseline. One thread each would add 19, while the bound
  // allows at most 9, leaving room for a few threads unrelated to the number of tasks.
  EXPECT_LT(threads(), before + kTasks / 2);
  gate->open();
  // Besides checking delivery, this keeps `done` in scope until all handlers have counted, since
  // they hold it by reference.
  ASSERT_TRUE(pump([&] { return done.load() == kTasks; }));
}

TEST_F(URLSessionTest, ServerTrust) {
  testsupport::TempDir dir;
  services::TestCertificateAuthority ca(dir.path());
  // Issued for both names the test connects by, the loopback address and localhost.
  LocalServer tls(ca.issueServerIdentity({"127.0.0.1", "localhost"}));
  tls.setReply("/", Reply::text(200, "secure"));
  // Signed by the same authority as the good identity, so with the test CA as anchor the host name
  // is the only thing wrong.
  LocalServer wrongName(ca.issueServerIdentity({"wrong.invalid"}, "wrong"));
  wrongName.setReply("/", Reply::text(200, "should not be reached"));

  auto withCA = URLSessionConfiguration::defaultSessionConfiguration();
  withCA.trustedCertificatesFile = ca.certificatePath();
  auto systemStore = URLSessionConfiguration::defaultSessionConfiguration();
  // A new configuration may start with an anchors file from the process-wide default or the
  // environment. Clearing it selects the system's store, which does not know the test CA.
  systemStore.trustedCertificatesFile = std::nullopt;

  // Default handling: trusted only when the test CA is the anchor.
  auto trusted = run([&](URLSession& s) { return s.dataTaskWithRequest(requestFor(tls.url("/"))); }, withCA);
  EXPECT_FALSE(trusted->error);
  EXPECT_EQ(text(trusted->data), "secure");
  ASSERT_EQ(trusted->challenges.size(), 1u);
  const auto& space = trusted->challenges[0].protectionSpace();
  EXPECT_EQ(space.authenticationMethod(), NSURLAuthenticationMethodServerTrust);
  EXPECT_EQ(space.host(), "127.0.0.1");
  EXPECT_EQ(space.port(), tls.port());
  // The trust counts the server's single certificate; the authority is supplied separately as
  // anchor.
  EXPECT_EQ(SecTrustGetCertificateCount(space.serverTrust()), 1);

  auto untrusted = run([&](URLSession& s) { return s.dataTaskWithRequest(requestFor(tls.url("/"))); }, systemStore);
  ASSERT_TRUE(untrusted->error);
  EXPECT_EQ(untrusted->error->code, NSURLErrorServerCertificateUntrusted);
  // The failure comes during the handshake, before a request is sent, so no response head can
  // exist.
  EXPECT_FALSE(untrusted->response);

  // The process-wide default applies to new configurations.
  URLSessionConfiguration::setDefaultTrustedCertificatesFile(ca.certificatePath());
  std::atomic<bool> done{false};
  // Begins as a placeholder error, so the check below passes only if the handler ran and replaced
  // it with none.
  std::optional<Error> sharedError{Error("unset", 0)};
  URLSession::sharedSession()
      ->dataTaskWithRequest(requestFor(tls.url("/", "localhost")),
                            [&](std::optional<Data>, std::shared_ptr<URLResponse>, std::optional<Error> e) {
                              sharedError = e;
                              done = true;
                            })
      ->resume();
  ASSERT_TRUE(pump([&] { return done.load(); }));
  EXPECT_FALSE(sharedError);

  // A delegate may accept a chain the anchors do not.
  auto accepting = std::make_shared<RecordingDelegate>();
  // Answers with a credential made from the challenge's own trust. The same server failed above
  // with the same configuration, so success here comes from this answer.
  auto accept = [](const URLAuthenticationChallenge& challenge, URLSessionChallengeCompletionHandler handler) {
    handler(URLSessionAuthChallengeDisposition::UseCredential,
            URLCredential::credentialForTrust(challenge.protectionSpace().serverTrust()));
  };
  {
    auto session = URLSession::sessionWithConfiguration(systemStore, accepting, dispatch::Queue::main());
    accepting->onChallenge = accept;
    session->dataTaskWithRequest(requestFor(tls.url("/")))->resume();
    ASSERT_TRUE(pump([&] { return accepting->completed; }));
    EXPECT_FALSE(accepting->error);
  }

  // A wrong host name: the challenge's trust fails to evaluate; cancelling
  // ends the task before the request is sent.
  std::optional<Error> evaluation;
  // Begins as true, so the check below needs an evaluation that ran and failed.
  bool evaluated = true;
  auto cancelling = std::make_shared<RecordingDelegate>();
  cancelling->onChallenge = [&](const URLAuthenticationChallenge& challenge,
                                URLSessionChallengeCompletionHandler handler) {
    // Answers from another thread, which the delegate's contract allows. The trust and the handler
    // are copied into the thread, but the two results are written by reference, so they must be
    // stored before the handler is called: that call lets the task complete and the test read them
    // and leave.
    std::thread([&, trust = challenge.protectionSpace().serverTrust(), handler] {
      evaluated = SecTrustEvaluateWithError(trust, &evaluation);
      handler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
    }).detach();
  };
  auto session = URLSession::sessionWithConfiguration(withCA, cancelling, dispatch::Queue::main());
  session->dataTaskWithRequest(requestFor(wrongName.url("/")))->resume();
  ASSERT_TRUE(pump([&] { return cancelling->completed; }));
  EXPECT_FALSE(evaluated);
  ASSERT_TRUE(evaluation);
  EXPECT_EQ(evaluation->code, errSecHostNameMismatch);
  ASSERT_TRUE(cancelling->error);
  EXPECT_EQ(cancelling->error->code, NSURLErrorCancelled);
  // The connection was given up during the handshake, so not even the request line reached the
  // server.
  EXPECT_EQ(wrongName.requestCount(), 0u);

  // A delegate that drops the handler unanswered cancels too.
  auto dropping = std::make_shared<RecordingDelegate>();
  // The handler is taken by value and destroyed on return, which is the dropped case under test.
  dropping->onChallenge = [](const URLAuthenticationChallenge&, URLSessionChallengeCompletionHandler) {};
  auto dropSession = URLSession::sessionWithConfiguration(withCA, dropping, dispatch::Queue::main());
  dropSession->dataTaskWithRequest(requestFor(tls.url("/")))->resume();
  ASSERT_TRUE(pump([&] { return dropping->completed; }));
  ASSERT_TRUE(dropping->error);
  EXPECT_EQ(dropping->error->code, NSURLErrorCancelled);
}

TEST_F(URLSessionTest, TimeoutsFollowTheSettableClock) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server_.setReply("/held", held);
  Clock::setNow(Clock::now());  // frozen: only advance() moves time

  for (double timeout : {-5.0, 0.0}) {  // not positive: the configuration's 60 s
    SCOPED_TRACE(timeout);
    // Each round waits for one request, so the previous round's must not be counted.
    server_.clearRequests();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(),
                                                        delegate, dispatch::Queue::main());
    URLRequest request = requestFor(server_.url("/held"));
    request.setTimeoutInterval(timeout);
    session->dataTaskWithRequest(request)->resume();
    // The request went out: the timeout did not fail it at once.
    ASSERT_TRUE(server_.waitForRequestCount(1, std::chrono::seconds(10)));
    EXPECT_FALSE(delegate->completed);
    // One second past the default of 60, reached without really waiting.
    Clock::advance(61);
    ASSERT_TRUE(pump([&] { return delegate->completed; }));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->code, NSURLErrorTimedOut);
  }
  // Lets the server finish the replies it still holds before the fixture takes it down.
  gate->open();
}

TEST_F(URLSessionTest, CancelAndInvalidation) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server_.setReply("/held", held);

  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), delegate,
                                                      dispatch::Queue::main());
  auto running = session->dataTaskWithRequest(requestFor(server_.url("/held")));
  running->resume();
  // Makes sure the request is really in flight, so that a running transfer is cancelled and not
  // one yet to start.
  ASSERT_TRUE(server_.waitForRequestCount(1, std::chrono::seconds(10)));
  session->invalidateAndCancel();
  EXPECT_FALSE(session->dataTaskWithRequest(requestFor(server_.url("/held"))));  // no new tasks
  ASSERT_TRUE(pump([&] { return delegate->invalidated; }));
  ASSERT_TRUE(delegate->error);
  EXPECT_EQ(delegate->error->code, NSURLErrorCancelled);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"complete", "invalid"}));
  gate->open();

  // A suspended task that is cancelled completes without being sent.
  auto other = std::make_shared<RecordingDelegate>();
  auto otherSession = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(),
                                                           other, dispatch::Queue::main());
  auto suspended = otherSession->dataTaskWithRequest(requestFor(server_.url("/held")));
  // Never resumed, yet the delegate still has to hear a completion with the cancelled error.
  suspended->cancel();
  ASSERT_TRUE(pump([&] { return other->completed; }));
  EXPECT_EQ(other->error->code, NSURLErrorCancelled);
  // The one request is the first session's; neither the task refused after invalidation nor the
  // suspended one was sent.
  EXPECT_EQ(server_.requestCount(), 1u);
}

// The outcome observer hears of the task on the thread that ended the
// transfer, before the delegate queue (here the main queue, not pumped until
// then) can run anything of it: a reply of any status, a body that broke off,
// no reply at all.
TEST_F(URLSessionTest, TheOutcomeObserverRunsBeforeTheDelegateQueueHearsOfTheTask) {
  Reply reset = Reply::text(200, std::string(50000, 'r'));
  reset.resetAfterBodyBytes = 100;
  server_.setReply("/observed-204", Reply::text(204, ""));
  server_.setReply("/observed-503", Reply::text(503, "busy"));
  server_.setReply("/observed-reset", reset);
  server_.setReply("/observed-none", Reply::closedConnection());
  struct Case {
    const char* path;
    std::int64_t status;  // 0: no response
    bool failed;
  };
  const Case cases[] = {
      {"/observed-204", 204, false},
      {"/observed-503", 503, false},
      {"/observed-reset", 200, true},
      {"/observed-none", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The status, onMain and delegateHadCompleted start at values the checks reject, so an
    // observer that never wrote them cannot pass.
    struct Seen {
      std::int64_t status = -1;
      bool failed = false;
      bool onMain = true;
      bool delegateHadCompleted = true;
      int calls = 0;
    };
    auto seen = std::make_shared<Seen>();
    // Wakes the test without pumping the main queue, which pump() could not do.
    std::promise<void> observed;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(),
                                                        delegate, dispatch::Queue::main());
    auto task = session->uploadTaskWithRequest(requestFor(server_.url(c.path), "POST"), bytes("batch"));
    ASSERT_TRUE(task);
    // Only the delegate queue writes `completed`, and it is not pumped
    // before the observer was heard: reading it there races with nothing.
    task->setOutcomeObserver([seen, delegate, &observed](const std::shared_ptr<HTTPURLResponse>& response,
                                                         const std::optional<Error>& error) {
      seen->status = response ? response->statusCode() : 0;
      seen->failed = error.has_value();
      seen->onMain = dispatch::isMainThread();
      seen->delegateHadCompleted = delegate->completed;
      // Setting a promise twice throws, so only the first call does it; a repeated call is merely
      // counted and fails the final check for exactly 1.
      if (++seen->calls == 1) observed.set_value();
    });
    task->resume();
    // Blocks the main thread, so no delegate call can run before the observer has. The ready
    // future also orders the observer's writes before the reads below.
    ASSERT_EQ(observed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(seen->onMain);
    EXPECT_FALSE(seen->delegateHadCompleted);
    EXPECT_EQ(seen->status, c.status);
    EXPECT_EQ(seen->failed, c.failed);
    ASSERT_TRUE(pump([&] { return delegate->completed; }));
    EXPECT_EQ(delegate->error.has_value(), c.failed);
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(pump([&] { return delegate->invalidated; }));
    EXPECT_EQ(seen->calls, 1);
  }
}

TEST_F(URLSessionTest, RequestsThisLayerCannotLoad) {
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
  // A default-built request has no URL.
  EXPECT_FALSE(session->dataTaskWithRequest(URLRequest()));
  EXPECT_FALSE(session->dataTaskWithRequest(requestFor("ftp://127.0.0.1/file")));
  // The request itself could be loaded; the task is refused because the body's URL is not a file
  // URL.
  EXPECT_FALSE(session->uploadTaskWithRequestFromFile(requestFor(server_.url("/")), *URL::URLWithString("http://x/")));

  // Test traffic never leaves the loopback: another address fails at once.
  // Every test program sets the process-wide switch, so the guard holds even
  // for a test that never asks for it.
  for (bool asked : {true, false}) {
    URLSession::setLoopbackOnlyForTesting(asked);
    // The target lies in a range reserved for documentation, so no real host is meant even if the
    // guard were off.
    auto delegate = run([&](URLSession& s) { return s.dataTaskWithRequest(requestFor("http://192.0.2.1/")); });
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->code, NSURLErrorCannotConnectToHost);
  }

  // The space makes this an invalid method name. The URL is fine, so a task is made and the error
  // arrives only when it runs.
  URLRequest badMethod = requestFor(server_.url("/"), "GE T");
  auto bad = run([&](URLSession& s) { return s.dataTaskWithRequest(badMethod); });
  ASSERT_TRUE(bad->error);
  EXPECT_EQ(bad->error->code, NSURLErrorBadURL);
  // Covers the whole test: none of the refused or failed requests reached the server.
  EXPECT_EQ(server_.requestCount(), 0u);
}

}  // namespace
}  // namespace ns
