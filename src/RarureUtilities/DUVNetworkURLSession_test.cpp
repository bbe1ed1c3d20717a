/*
 * Runs DUVNetworkURLSession against an HTTP server inside the test process and checks what its
 * callers, its log, its upload files and its class-wide map show at each stage. Most tests make a
 * worker, start one request with a closure that fills a shared SessionOutcome, and pump the main
 * run loop until that closure has run. To look at a transfer in flight, a test gives the server's
 * reply a closed gate, waits for the request to arrive, inspects, and then opens the gate. The
 * clock, the trusted certificates, the start hook and the shutdown state are process-wide, so the
 * fixtures reset them after each test.
 */
#include "RarureUtilities/DUVNetworkURLSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "services/LocalServer.h"
#include "services/TestCertificateAuthority.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

using services::LocalServer;
using services::Reply;

// One call to the logger, copied by value so a test can examine it after the worker that logged it
// is gone.
struct LogLine {
  DUVNetworkLogLevel level;
  std::int64_t code;
  std::string message;
  ns::Array contexts;
};

// Both methods that read and the one that writes take the mutex, so a worker may log from another
// thread while a test searches.
class RecordingLogger : public DUVNetworkLoggerDelegate {
 public:
  std::mutex mutex;
  std::vector<LogLine> lines;
  // The two shorter overloads end up here, so this is the one place that appends. They must not
  // lock for themselves: the mutex is not recursive, and holding it across the forwarded call
  // would deadlock.
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                               const ns::Array& contexts) override {
    std::lock_guard lock(mutex);
    lines.push_back({level, code, message, contexts});
  }
  // A lone context is stored as a one-element array, and a missing one as an empty array, so a
  // test reads contexts the same way whichever overload the worker called.
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                               const ns::Value& context) override {
    DUVNetwork_logWithLevel(level, code, message, ns::Array{context});
  }
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message) override {
    DUVNetwork_logWithLevel(level, code, message, ns::Array{});
  }
  std::vector<std::int64_t> codes() {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> out;
    for (const auto& line : lines) out.push_back(line.code);
    return out;
  }
  // Gives the earliest line with this code; later ones with the same code stay hidden. It returns
  // a copy because a push_back after the lock is released could move the vector's elements and
  // leave a reference dangling.
  std::optional<LogLine> find(std::int64_t code) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.code == code) return line;
    }
    return std::nullopt;
  }
};

// What the completion closure saw. The fields are plain, without a lock, which holds up because
// the completion runs on the main thread, the one that pumps and reads them; onMain records that
// this was so. A count is kept beside done because a flag alone could not show a second
// completion.
struct SessionOutcome {
  bool done = false;
  int calls = 0;
  std::shared_ptr<ns::HTTPURLResponse> response;
  std::optional<ns::Data> data;
  std::string sessionID;
  std::optional<ns::Error> error;
  bool onMain = false;
};

// The closure owns a share of the outcome. A test that a fatal assertion ends early can therefore
// leave a request behind, and its late completion still writes to live memory. A second call
// overwrites the fields and shows up in calls.
DUVNetworkURLSession::CompletionHandler recordInto(std::shared_ptr<SessionOutcome> outcome) {
  return [outcome](std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data> data, std::string sessionID,
                   std::optional<ns::Error> error) {
    outcome->done = true;
    ++outcome->calls;
    outcome->response = std::move(response);
    outcome->data = std::move(data);
    outcome->sessionID = std::move(sessionID);
    outcome->error = std::move(error);
    outcome->onMain = dispatch::isMainThread();
  };
}

// An empty body leaves the HTTP body unset instead of setting an empty one, which is what the GET
// tests rely on. The cache policy makes each request go to the server, so the server's count and
// recorded requests can be compared with what was sent.
ns::URLRequest requestFor(const std::string& url, std::string method, std::string body = {}) {
  ns::URLRequest request(ns::URL::URLWithString(url), ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 60);
  request.setHTTPMethod(std::move(method));
  if (!body.empty()) request.setHTTPBody(ns::Data(body.begin(), body.end()));
  return request;
}

// Completions are delivered through the main run loop, so a test has to run that loop while it
// waits; merely blocking would keep the completion from arriving. The result tells whether the
// condition came true before the limit, and callers must check it.
bool pump(const std::function<bool()>& condition) { return dispatch::runloop::pumpMainUntil(condition, 20); }

// Absent data becomes a marker instead of an empty string, so a comparison can tell a completion
// without data from one with an empty body.
std::string text(const std::optional<ns::Data>& data) { return data ? std::string(data->begin(), data->end()) : "<nil>"; }

// Sets access and modification time alike, in whole seconds: the cast drops the fraction, so
// 1000.7 becomes 1000. A failed assertion in here returns from this helper only; the calling test
// goes on, marked as failed.
void setModificationTime(const std::string& path, double secondsSince1970) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secondsSince1970);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each test gets a new fixture object, so the logger and the server start empty. Only the
// process-wide settings can carry over from one test to the next.
class DUVNetworkURLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ns::URLSession::setLoopbackOnlyForTesting(true); }
  // Also runs when a fatal assertion has cut the test short, so a test may move the clock or swap
  // the trusted certificates without undoing it on each way out.
  void TearDown() override {
    ns::Clock::useSystem();
    ns::URLSessionConfiguration::setDefaultTrustedCertificatesFile(std::nullopt);
  }

  // The flag is set before the worker is handed out because the start of a request depends on it:
  // a background POST goes through a file on disk, a foreground one is sent from memory.
  std::shared_ptr<DUVNetworkURLSession> worker(bool background = false) {
    auto w = DUVNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
    w->setBackgroundNetworkEnabled(background);
    return w;
  }

  // Runs one request to completion.
  std::shared_ptr<SessionOutcome> run(const std::shared_ptr<DUVNetworkURLSession>& w, const ns::URLRequest& request) {
    auto outcome = std::make_shared<SessionOutcome>();
    // Any method other than POST takes the GET path.
    auto id = request.HTTPMethod() == "POST" ? w->sessionIDFromAsyncPOSTRequest(request, recordInto(outcome))
                                             : w->sessionIDFromAsyncGETRequest(request, recordInto(outcome));
    EXPECT_TRUE(id);
    EXPECT_TRUE(pump([&] { return outcome->done; }));
    // The pump stops as soon as the first completion has run. Draining what is still queued gives
    // a wrongly repeated completion the chance to be counted before calls is checked.
    dispatch::runloop::drainMain();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(outcome->onMain);
    // The check above does not stop the function when the start returned no ID, and dereferencing
    // an empty optional is undefined, hence the guard.
    if (id) EXPECT_EQ(outcome->sessionID, *id);
    return outcome;
  }

  // Shared by the workers that worker() makes within a test, so lines pile up over several runs
  // and find() may answer with a line from an earlier one.
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  LocalServer server_;
};

TEST_F(DUVNetworkURLSessionTest, SessionIDsCarryTheBackgroundPrefix) {
  // The tail is an upper-case version 4 UUID: the third group starts with the version digit 4, and
  // the fourth with 8, 9, A or B, the variant bits. A tail group pair such as 4F2A-9C01 matches,
  // while 1F2A-9C01 does not.
  const std::regex form("com\\.duv\\.network\\.background-upload-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                        "[0-9A-F]{12}");
  auto a = worker();
  auto b = worker();
  EXPECT_TRUE(std::regex_match(a->sessionID(), form)) << a->sessionID();
  EXPECT_TRUE(std::regex_match(b->sessionID(), form)) << b->sessionID();
  EXPECT_NE(a->sessionID(), b->sessionID());
  EXPECT_TRUE(a->networkDirectoryPath().ends_with("/Library/Application Support/DUV/Network/DUVNetworkTemporaryDirectory"));
}

TEST_F(DUVNetworkURLSessionTest, BackgroundPostGoesThroughATemporaryFile) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "stored");
  held.gate = gate;
  server_.setReply("/upload", held);
  auto w = worker(true);
  const std::string id = w->sessionID();
  const std::string file = w->networkDirectoryPath() + "/DUVUpload_temp_" + id;

  auto outcome = std::make_shared<SessionOutcome>();
  ASSERT_EQ(w->sessionIDFromAsyncPOSTRequest(requestFor(server_.url("/upload"), "POST", "the body"),
                                             recordInto(outcome)),
            id);
  // From here until the gate opens the transfer is known to be in flight, which is the only time
  // the file, the identifier and the map entry can be seen together.
  ASSERT_TRUE(server_.waitForRequestCount(1, std::chrono::seconds(10)));
  EXPECT_EQ(ns::FileManager::stringContentsAtPath(file, nullptr), "the body");
  // An identifier in the configuration marks a background session. The test without a usable
  // folder checks the opposite, that it is missing.
  EXPECT_EQ(w->sessionConfig()->identifier, id);
  EXPECT_EQ(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(id), w);
  EXPECT_EQ(server_.requests()[0].body, "the body");

  gate->open();
  ASSERT_TRUE(pump([&] { return outcome->done; }));
  EXPECT_EQ(outcome->response->statusCode(), 200);
  EXPECT_EQ(text(outcome->data), "stored");
  EXPECT_FALSE(outcome->error);
  // The upload file has to be gone by the time the caller learns of the end; otherwise request
  // bodies would gather on disk.
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(file));
  EXPECT_FALSE(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(id));  // unregistered at completion
}

// The body on disk is what the upload sends (measurement bundles among
// them): the user's alone, like the database it came from, whatever the umask.
TEST_F(DUVNetworkURLSessionTest, TheTemporaryFileIsTheUsersAloneWhateverTheUmask) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "stored");
  held.gate = gate;
  server_.setReply("/upload", held);
  auto w = worker(true);
  const std::string file = w->networkDirectoryPath() + "/DUVUpload_temp_" + w->sessionID();
  auto outcome = std::make_shared<SessionOutcome>();
  // A mask of 0 removes no permission bits, so the 0600 checked below can come only from the mode
  // the worker asks for itself, not from a strict mask in the environment that runs the tests.
  const mode_t previous = umask(0);
  const auto id =
      w->sessionIDFromAsyncPOSTRequest(requestFor(server_.url("/upload"), "POST", "the body"), recordInto(outcome));
  // The mask belongs to the whole process, so it is put back right after the start and before the
  // first assertion that could leave the function.
  umask(previous);
  ASSERT_TRUE(id);
  ASSERT_TRUE(server_.waitForRequestCount(1, std::chrono::seconds(10)));
  const auto attributes = ns::FileManager::attributesOfItemAtPath(file, nullptr);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->permissions, 0600u);
  EXPECT_EQ(ns::FileManager::attributesOfItemAtPath(w->networkDirectoryPath(), nullptr)->permissions, 0700u);
  gate->open();
  ASSERT_TRUE(pump([&] { return outcome->done; }));
}

// A background POST whose temporary folder cannot be made still goes out,
// from memory, as a foreground upload; the failure is only logged.
TEST_F(DUVNetworkURLSessionTest, ABackgroundPostWithoutItsFolderGoesOutFromMemory) {
  // Made before the worker, so that the file put in the folder's place below stays out of the home
  // other tests use for their uploads.
  testsupport::ScopedHome home;
  server_.setHandler("/upload", [](const services::RecordedRequest& r) { return Reply::text(200, "got " + r.body); });
  auto w = worker(true);
  // Cutting the path at its last slash gives the parent, .../DUV/Network. The parent must exist so
  // that the plain file can take the name of the folder itself, and creating a directory under a
  // name held by a file fails.
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(
      w->networkDirectoryPath().substr(0, w->networkDirectoryPath().rfind('/')), true, nullptr));
  ASSERT_TRUE(ns::FileManager::writeAtomically(w->networkDirectoryPath(), std::string("a file in the way"), nullptr));

  auto outcome = run(w, requestFor(server_.url("/upload"), "POST", "the body"));
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(text(outcome->data), "got the body");
  EXPECT_FALSE(w->sessionConfig()->identifier);  // the default configuration
  auto line = logger_->find(901015);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kDUVNetworkLogLevelError);
  EXPECT_EQ(line->message, "Cannot create temporary directory. Error");
  EXPECT_FALSE(logger_->find(901000));
}

// Old files are cleared away when another worker starts a request. Age alone must not decide: the
// file of a request still under way has to survive, however old it looks.
TEST_F(DUVNetworkURLSessionTest, ExpiryKeepsRecentFilesAndTheUploadFileOfALiveRequest) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server_.setReply("/held", held);
  server_.setReply("/quick", Reply::text(204, ""));

  // A live background request with its upload file.
  auto live = worker(true);
  const std::string liveFile = live->networkDirectoryPath() + "/DUVUpload_temp_" + live->sessionID();
  auto liveOutcome = std::make_shared<SessionOutcome>();
  ASSERT_TRUE(live->sessionIDFromAsyncPOSTRequest(requestFor(server_.url("/held"), "POST", "live"),
                                                  recordInto(liveOutcome)));
  ASSERT_TRUE(server_.waitForRequestCount(1, std::chrono::seconds(10)));
  ASSERT_TRUE(ns::FileManager::fileExistsAtPath(liveFile));

  const std::string dir = live->networkDirectoryPath();
  const double now = ns::Clock::now();
  const std::string stale = dir + "/DUVUpload_temp_com.duv.network.background-upload-GONE";
  const std::string recent = dir + "/DUVUpload_temp_recent";
  const std::string future = dir + "/from-the-future";
  for (const auto& path : {stale, recent, future}) ASSERT_TRUE(ns::FileManager::writeAtomically(path, std::string("x"), nullptr));
  // Seen from the moved clock at now + 7200, stale and liveFile are 7200 s old, recent is 600 s
  // old, and future lies 3700 s ahead, just over the 3600 s of an hour. stale and liveFile share
  // the same age, so only the live request can explain why one goes and the other stays.
  setModificationTime(stale, now);
  setModificationTime(liveFile, now);
  setModificationTime(recent, now + 7200 - 600);
  setModificationTime(future, now + 7200 + 3700);  // more than an hour ahead counts too
  ns::Clock::setNow(now + 7200);  // two hours later

  // A second worker's request triggers the clearing. It is a foreground POST, so it adds no upload
  // file of its own to the folder.
  run(worker(), requestFor(server_.url("/quick"), "POST", "next"));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(stale));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(future));
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(recent));
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(liveFile));

  gate->open();
  ASSERT_TRUE(pump([&] { return liveOutcome->done; }));
  // Being spared by the expiry does not change the normal end: the request's own completion still
  // removes its file.
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(liveFile));
}

TEST_F(DUVNetworkURLSessionTest, CompletionCarriesResponseAndTransportError) {
  // The connection is reset after 200 of the 40000 body bytes. The status line has arrived by
  // then, so the client holds a 200 response and a transport error at once.
  Reply reset = Reply::text(200, std::string(40000, 'r'));
  reset.resetAfterBodyBytes = 200;
  server_.setReply("/reset", reset);
  server_.setReply("/500", Reply::text(500, "server error"));
  server_.setReply("/big", Reply::text(200, std::string(1500000, 'b')));
  server_.setReply("/get", Reply::text(200, "got"));

  // An HTTP error status is a completed exchange: the caller gets the response and its body, and
  // no error.
  auto failed = run(worker(), requestFor(server_.url("/500"), "POST", "x"));
  EXPECT_EQ(failed->response->statusCode(), 500);
  EXPECT_FALSE(failed->error);
  EXPECT_EQ(text(failed->data), "server error");

  for (bool background : {false, true}) {
    auto broken = run(worker(background), requestFor(server_.url("/reset"), "POST", "x"));
    ASSERT_TRUE(broken->response);
    EXPECT_EQ(broken->response->statusCode(), 200);
    ASSERT_TRUE(broken->error);  // never a truncated success
    EXPECT_EQ(broken->error->domain, ns::NSURLErrorDomain);
    EXPECT_EQ(broken->error->code, ns::NSURLErrorNetworkConnectionLost);
  }
  // find() gives the first such line, which here comes from the foreground pass of the loop, since
  // both passes share the logger.
  ASSERT_TRUE(logger_->find(901017));
  EXPECT_EQ(logger_->find(901017)->message, "Encounter network error. Code, error");
  EXPECT_EQ(logger_->find(901017)->contexts[0], ns::Value(ns::NSURLErrorNetworkConnectionLost));

  // Many chunks gather in order.
  auto big = run(worker(), requestFor(server_.url("/big"), "POST", "x"));
  EXPECT_TRUE(big->data && *big->data == ns::Data(1500000, 'b'));

  // A background GET has no body to put into a file and must still reach the server as a GET, so
  // the method is read from the server's own record.
  for (bool background : {false, true}) {
    auto got = run(worker(background), requestFor(server_.url("/get"), "GET"));
    EXPECT_EQ(text(got->data), "got");
    EXPECT_EQ(server_.requests().back().method, "GET");
  }
}

// Calls the delegate method by hand to reach a state the server cannot easily produce, and then
// lets the real transfer end to show that the completion closure is used up by the first of the
// two.
TEST_F(DUVNetworkURLSessionTest, NoResponseAndNoErrorIsCodeFive) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server_.setReply("/held", held);
  auto w = worker();
  auto outcome = std::make_shared<SessionOutcome>();
  // The closed gate keeps the real completion from getting in before the one made by hand.
  ASSERT_TRUE(w->sessionIDFromAsyncPOSTRequest(requestFor(server_.url("/held"), "POST", "x"), recordInto(outcome)));
  // A task that ended without response or error.
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::defaultSessionConfiguration());
  // This task is never resumed, so it has no response to offer, and the call below passes no error
  // either.
  auto empty = session->dataTaskWithRequest(requestFor(server_.url("/held"), "GET"));
  w->URLSessionTaskDidCompleteWithError(session, empty, std::nullopt);
  ASSERT_TRUE(pump([&] { return outcome->done; }));
  EXPECT_FALSE(outcome->response);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, kDUVNetworkErrorDomain);
  EXPECT_EQ(outcome->error->code, 5);
  EXPECT_EQ(outcome->error->userInfo.at(kDUVNetworkErrorContext), ns::Value("Network Error: Empty network response"));
  gate->open();
  ASSERT_TRUE(server_.waitForRequestCount(1, std::chrono::seconds(10)));
  // Waits for the worker to let go of its session, the sign that the real transfer has ended.
  // Checking the count sooner would pass even if a second completion were still on its way.
  dispatch::runloop::pumpMainUntil([&] { return !w->URLSession(); }, 10);
  EXPECT_EQ(outcome->calls, 1);  // the real completion found the closure already used
}

TEST_F(DUVNetworkURLSessionTest, RedirectsRefusedOrFollowed) {
  // The reply echoes method and body, so the text the caller receives shows how the redirected
  // request was rewritten.
  server_.setHandler("/target", [](const services::RecordedRequest& r) { return Reply::text(200, r.method + " " + r.body); });
  struct Case {
    int status;
    bool followed;
    std::string targetSees;
  };
  // A refused redirect is handed to the caller as the final response, with its own status and the
  // body "moved". 303 turns the POST into a GET without a body, so the target echoes "GET " with
  // nothing after the space; 308 repeats method and body, giving "POST payload".
  const Case cases[] = {{300, false, ""}, {301, false, ""}, {302, false, ""}, {307, false, ""},
                        {303, true, "GET "}, {308, true, "POST payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.setReply("/from", Reply::redirect(c.status, "/target"));
    auto outcome = run(worker(), requestFor(server_.url("/from"), "POST", "payload"));
    ASSERT_TRUE(outcome->response);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->response->statusCode(), c.followed ? 200 : c.status);
    EXPECT_EQ(text(outcome->data), c.followed ? c.targetSees : "moved");
  }
}

TEST_F(DUVNetworkURLSessionTest, ServerTrustChallenge) {
  testsupport::TempDir dir;
  services::TestCertificateAuthority ca(dir.path());
  LocalServer tls(ca.issueServerIdentity({"127.0.0.1"}));
  tls.setReply("/", Reply::text(200, "secure"));
  // Signed by the same authority as the first server but issued for another host name, so the name
  // is the only thing that can make the evaluation fail.
  LocalServer wrong(ca.issueServerIdentity({"wrong.invalid"}, "wrong"));
  wrong.setReply("/", Reply::text(200, "never"));
  // Set before the first worker is made, since it changes the default that new session
  // configurations start from.
  ns::URLSessionConfiguration::setDefaultTrustedCertificatesFile(ca.certificatePath());

  auto trusted = run(worker(), requestFor(tls.url("/"), "POST", "x"));
  EXPECT_FALSE(trusted->error);
  EXPECT_EQ(text(trusted->data), "secure");
  EXPECT_TRUE(logger_->find(901006));

  auto refused = run(worker(), requestFor(wrong.url("/"), "POST", "x"));
  ASSERT_TRUE(refused->error);
  // A refused challenge reaches the caller as a cancelled request, not as a certificate error; the
  // actual reason is found only in the log.
  EXPECT_EQ(refused->error->code, ns::NSURLErrorCancelled);
  EXPECT_FALSE(refused->response);
  // The refusal comes during the TLS handshake, before any HTTP request, and so before the body
  // could leave the client.
  EXPECT_EQ(wrong.requestCount(), 0u);
  auto evaluation = logger_->find(901008);
  ASSERT_TRUE(evaluation);
  EXPECT_EQ(evaluation->contexts[0], ns::Value(static_cast<std::int64_t>(errSecHostNameMismatch)));
  EXPECT_EQ(evaluation->contexts[1], ns::Value(wrong.url("/")));
  EXPECT_TRUE(logger_->find(901007));

  // Without the test CA as anchor, the same server is not trusted.
  ns::URLSessionConfiguration::setDefaultTrustedCertificatesFile(std::nullopt);
  auto untrusted = run(worker(), requestFor(tls.url("/"), "GET"));
  ASSERT_TRUE(untrusted->error);
  EXPECT_EQ(untrusted->error->code, ns::NSURLErrorCancelled);
}

// A start that fails returns no ID, yet still calls the completion, so a caller can handle this
// failure in the same place as the others. The POST carries a body and the worker is in background
// mode, so the test can also check that neither an upload file nor a map entry is left behind.
TEST_F(DUVNetworkURLSessionTest, ARequestThatCannotHaveASession) {
  auto outcome = std::make_shared<SessionOutcome>();
  auto w = worker(true);
  EXPECT_FALSE(w->sessionIDFromAsyncPOSTRequest(requestFor("ftp://127.0.0.1/x", "POST", "x"), recordInto(outcome)));
  ASSERT_TRUE(pump([&] { return outcome->done; }));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, kDUVNetworkErrorDomain);
  EXPECT_EQ(outcome->error->code, 2);
  EXPECT_EQ(outcome->error->userInfo.at(kDUVNetworkErrorContext), ns::Value("Cannot create network session"));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(w->temporaryFilePathWithSessionID(w->sessionID())));
  EXPECT_FALSE(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(w->sessionID()));
}

TEST_F(DUVNetworkURLSessionTest, TheMapDiscardsAReplacedWorkerAndForgetsDeadOnes) {
  auto gate = std::make_shared<services::Gate>();
  Reply held = Reply::text(200, "late");
  held.gate = gate;
  server_.setReply("/held", held);

  auto first = worker();
  const std::string id = first->sessionID();
  auto outcome = std::make_shared<SessionOutcome>();
  ASSERT_TRUE(first->sessionIDFromAsyncGETRequest(requestFor(server_.url("/held"), "GET"), recordInto(outcome)));
  auto firstSession = first->URLSession();
  ASSERT_TRUE(firstSession);
  EXPECT_EQ(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(id), first);

  auto secondLogger = std::make_shared<RecordingLogger>();
  auto second = DUVNetworkURLSession::initWithNetworkLoggerDelegate(secondLogger);
  // Enters a second worker under the first one's ID while the first still has a request under way.
  // The replaced worker's session is invalidated, but its request is still allowed to finish, as
  // the wait for its outcome shows.
  DUVNetworkURLSession::setSessionInFetcherMap(second, id);
  auto discarding = logger_->find(901019);
  ASSERT_TRUE(discarding);
  EXPECT_EQ(discarding->level, kDUVNetworkLogLevelInfo);
  EXPECT_EQ(discarding->message, "Discarding session: <DUVNetworkURLSession: " + id + ">");
  EXPECT_TRUE(firstSession->isInvalidated());
  EXPECT_EQ(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(id), second);

  // The first worker's end leaves the new entry alone.
  std::weak_ptr<DUVNetworkURLSession> weakFirst = first;
  // The test gives up its own references first; while it held them the worker could not expire and
  // the wait below would run into its limit.
  first.reset();
  firstSession.reset();
  gate->open();
  ASSERT_TRUE(pump([&] { return outcome->done && weakFirst.expired(); }));
  // If the dying worker removed whatever stands under its ID, it would take out its successor
  // here. An entry may go only when it still belongs to the worker that is leaving.
  EXPECT_EQ(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(id), second);

  // A worker's death removes its own entry.
  second.reset();
  EXPECT_FALSE(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(id));
  DUVNetworkURLSession::setSessionInFetcherMap(nullptr, std::nullopt);  // nothing
}

TEST_F(DUVNetworkURLSessionTest, BackgroundEvents) {
  // A tally that tells the handlers apart: the ignored one and the first one for the live ID add 1
  // each, the replacement adds 10. A final 10 means the replacement ran once and the others not at
  // all.
  int called = 0;
  DUVNetworkURLSession::handleEventsForBackgroundURLSessionID("other.prefix-1", [&] { ++called; });  // ignored

  auto live = worker();
  const std::string id = live->sessionID();
  DUVNetworkURLSession::setSessionInFetcherMap(live, id);
  EXPECT_EQ(DUVNetworkURLSession::fetcherWithSessionIdentifier(id), live);
  DUVNetworkURLSession::handleEventsForBackgroundURLSessionID(id, [&] { ++called; });
  DUVNetworkURLSession::handleEventsForBackgroundURLSessionID(id, [&] { called += 10; });
  auto twice = logger_->find(901011);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->contexts, ns::Array{ns::Value(id)});
  live->callSystemCompletionHandler(id);
  live->callSystemCompletionHandler(id);  // taken out already: nothing
  ASSERT_TRUE(pump([&] { return called > 0; }));
  // A second run of the handler would bring the tally to 20, so whatever is still queued gets its
  // turn before the check.
  dispatch::runloop::drainMain();
  EXPECT_EQ(called, 10);  // the replacement

  live->addSystemCompletionHandler(nullptr, id);
  live->addSystemCompletionHandler([] {}, "");
  EXPECT_TRUE(logger_->find(901009));
  EXPECT_TRUE(logger_->find(901010));

  // An unknown background ID gets a fresh worker, registered under it while it lives.
  const std::string unknown = std::string(kDUVNetworkBackgroundSessionConfigIDPrefix) + "-UNKNOWN";
  auto made = DUVNetworkURLSession::fetcherWithSessionIdentifier(unknown);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sessionID(), unknown);
  EXPECT_EQ(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(unknown), made);
  made.reset();
  EXPECT_FALSE(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(unknown));
  // An ID without the background prefix gets no worker made for it.
  EXPECT_FALSE(DUVNetworkURLSession::fetcherWithSessionIdentifier("plain-id"));
}

// ---- the process's end ----

// Where a start that the process's end overtakes is caught: the end begins
// on the starting thread at the point of start() a case names (see
// DUVNetworkURLSession::setStartHookForTesting). The end's cancel step walks
// the map once, at the end's beginning; a worker that passed the first check
// before and then entered the map, or resumed a task the step passed over,
// kept its transfer going after the end, and under a frozen clock it never
// timed out. The server holds its reply, so a transfer that escaped never
// completes and the wait for the outcome fails.
class DUVNetworkURLSessionOvertakenStartTest : public DUVNetworkURLSessionTest {
 protected:
  using Point = DUVNetworkURLSession::StartPointForTesting;

  // Once the end has run, later starts are refused, as the first case of the table shows, so
  // without the reset the tests that follow in this process would fail. The hook goes first, so
  // that nothing can begin another end after the reset.
  void TearDown() override {
    DUVNetworkURLSession::setStartHookForTesting(nullptr);
    dispatch::shutdown::resetForTesting();
    DUVNetworkURLSessionTest::TearDown();
  }

  // The end begins at the next start that reaches `point`, once.
  static void endAt(Point point) {
    // Stored before the hook is installed, because the hook reads it as soon as a start reaches
    // it.
    endPoint() = point;
    DUVNetworkURLSession::setStartHookForTesting([](Point reached) {
      if (reached != endPoint()) return;
      // Taken out before the shutdown runs, which is what makes the hook fire once.
      DUVNetworkURLSession::setStartHookForTesting(nullptr);
      dispatch::shutdown::run();
    });
  }
  // Lives outside endAt because the hook captures nothing and is called after endAt has returned.
  static std::atomic<Point>& endPoint() {
    static std::atomic<Point> point{Point::BeforeEnteringTheMap};
    return point;
  }
};

TEST_F(DUVNetworkURLSessionOvertakenStartTest, IsRefusedOrCancelled) {
  struct Case {
    const char* name;
    std::optional<DUVNetworkURLSession::StartPointForTesting> endsAt;  // none: before the call
    bool refused;  // else it started, and the end cancelled it
  };
  // In the first case the first check refuses the start. In the second that check has passed and
  // the cancel step has walked a map without this worker, so only a further check on entering can
  // refuse it. In the third the worker is in the map, where the cancel step finds it: the start
  // returns its ID and the completion reports the cancellation.
  const Case cases[] = {
      {"the end began before the start", std::nullopt, true},
      {"the end began between the first check and the map entry", Point::BeforeEnteringTheMap, true},
      {"the end began between the map entry and the resume", Point::BeforeResuming, false},
  };
  ns::Clock::setNow(ns::Clock::now());  // frozen: no time-out ends an escaped transfer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<services::Gate>();
    Reply held = Reply::text(200, "never");
    held.gate = gate;
    server_.setReply("/held", held);
    [&] {  // a failed assertion ends the case, not the table
      auto w = worker(true);  // a background POST: its upload file must not outlive it
      const std::string file = w->temporaryFilePathWithSessionID(w->sessionID());
      auto outcome = std::make_shared<SessionOutcome>();
      if (c.endsAt) {
        endAt(*c.endsAt);
      } else {
        dispatch::shutdown::run();
      }
      const auto id =
          w->sessionIDFromAsyncPOSTRequest(requestFor(server_.url("/held"), "POST", "x"), recordInto(outcome));
      EXPECT_TRUE(pump([&] { return outcome->done; }));
      ASSERT_TRUE(outcome->error);
      if (c.refused) {
        EXPECT_FALSE(id);
        EXPECT_EQ(outcome->error->domain, kDUVNetworkErrorDomain);
        EXPECT_EQ(outcome->error->code, kDUVNetworkErrorCodeSessionCreation);
        EXPECT_EQ(outcome->error->userInfo.at(kDUVNetworkErrorContext), ns::Value("Cannot create network session"));
        EXPECT_EQ(server_.requestCount(), 0u);
      } else {
        // The error domains keep the two ends apart: a refused start reports in the worker's own
        // domain, a cancelled transfer in that of URL errors.
        EXPECT_EQ(id, w->sessionID());
        EXPECT_EQ(outcome->error->domain, ns::NSURLErrorDomain);
        EXPECT_EQ(outcome->error->code, ns::NSURLErrorCancelled);
      }
      EXPECT_FALSE(outcome->response);
      EXPECT_FALSE(ns::FileManager::fileExistsAtPath(file));
      EXPECT_FALSE(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(w->sessionID()));
    }();
    // These steps stand outside the lambda so that they run even when the case failed. The next
    // case then finds no waiting reply, no hook and no finished shutdown, and its request count
    // starts from zero.
    gate->open();
    DUVNetworkURLSession::setStartHookForTesting(nullptr);
    dispatch::shutdown::resetForTesting();
    server_.clearRequests();
  }
}

// The shutdown's cancel step is registered when a process's first worker
// enters the class-wide map. A process whose first worker enters it while its
// end is draining the queues (a transfer started by the worker item the drain
// waits for) has that step run at once, in the caller: it must not need what
// the caller holds. Only a fresh process uses the map for the first time, so
// the case runs in a child started for it; the wait for the child is bounded
// only so that a deadlocked child fails the test instead of hanging it.
TEST(DUVNetworkURLSessionEndTest, TheFirstSessionEnteredWhileTheProcessEndsDoesNotDeadlock) {
  testsupport::SpawnOptions options;
  options.environment = {{"DUV_NETWORK_TEST_CHILD", "first-session-while-ending"}};
  const auto status = testsupport::runTestProgramWithin("DUVNetworkURLSessionEndChild.Run", options, 120);
  // No status means that the child did not end within the bound.
  ASSERT_TRUE(status) << "the child deadlocked entering its first session while its end drained the queues";
  // A gtest program exits with a nonzero status when a check fails, so the child's own assertions
  // count here as well.
  EXPECT_EQ(*status, 0);
}

// Runs in the child that TheFirstSessionEnteredWhileTheProcessEndsDoesNotDeadlock
// starts; skipped otherwise.
TEST(DUVNetworkURLSessionEndChild, Run) {
  const char* role = std::getenv("DUV_NETWORK_TEST_CHILD");
  if (!role) GTEST_SKIP() << "runs only as the child of another test";
  // An unknown role fails instead of skipping, so a string changed in only one of the two tests is
  // noticed.
  ASSERT_EQ(std::string(role), "first-session-while-ending");
  // Declared outside the step so that the worker outlives it; the map would lose the entry as soon
  // as the last reference went.
  std::shared_ptr<DUVNetworkURLSession> entered;
  std::string id;
  // A step of the drain stage stands for the worker item the drain waits for.
  dispatch::shutdown::add(dispatch::shutdown::Stage::DrainQueues, 0, "DUVNetworkURLSessionEndChild",
                          [&](const dispatch::shutdown::Budget&) {
                            entered = DUVNetworkURLSession::initWithNetworkLoggerDelegate({});
                            id = entered->sessionID();
                            // The first entry into the map registers the cancel step while the end
                            // is already under way, so that step runs inside this call. If it
                            // waited for something held here, run() below would never return.
                            DUVNetworkURLSession::setSessionInFetcherMap(entered, id);
                            return dispatch::shutdown::StepResult{};
                          });
  const auto report = dispatch::shutdown::run();
  // The step refers to this function's locals, so it must be taken out before they go.
  dispatch::shutdown::remove("DUVNetworkURLSessionEndChild");
  EXPECT_TRUE(report.ranNow);
  ASSERT_TRUE(entered);
  EXPECT_EQ(DUVNetworkURLSession::sessionFromFetcherMapForSessionID(id), entered);
}

}  // namespace
