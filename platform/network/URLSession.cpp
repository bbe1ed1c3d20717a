/*
 * Runs HTTP and HTTPS loads over curl and reports their outcome on the session's delegate queue. A
 * task does nothing until resume(), which wraps it in a URLSessionTransfer and posts that to the
 * TransferLoop thread. There start() opens files, nextAttempt() sends one request, attemptDone()
 * turns the result into an error, a further attempt or completion, and finish() hands the outcome
 * over. Task fields that change while it runs are guarded by the task's mutex, and the session
 * counts running tasks so that its invalidation is reported after they have finished.
 */
#include "network/URLSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "foundation/Date.h"
#include "foundation/Home.h"
#include "foundation/NoDestroy.h"
#include "network/HTTPResponseHead.h"
#include "network/SCNetworkReachability.h"

namespace ns {

namespace {

// Atomic because a test may change it while the loop's thread is preparing an attempt.
std::atomic<bool> gLoopbackOnly{false};
// Shared by every session, so a task's identifier is unique in the process and not just in its
// session.
std::atomic<std::uint64_t> gNextTaskIdentifier{1};

// Whether this process may reach only the loopback: set for the process by
// TARVOLEN_LOOPBACK_ONLY (read once; test programs set it before any test
// runs), or by setLoopbackOnlyForTesting.
bool loopbackOnly() {
  static const bool fromEnvironment = [] {
    const char* value = std::getenv("TARVOLEN_LOOPBACK_ONLY");
    // The value "0" leaves the restriction off; other text such as "1" or "no" turns it on.
    return value && *value && std::string_view(value) != "0";
  }();
  // Either source is enough, so setLoopbackOnlyForTesting(false) does not lift a restriction that
  // came from the environment.
  return fromEnvironment || gLoopbackOnly.load();
}

constinit dispatch::Mutex gDefaultAnchorsMutex;
// Tells "set to nullopt" from "never set". After an explicit nullopt,
// defaultTrustedCertificatesFile() returns nullopt and does not look at TARVOLEN_CA_FILE.
bool gDefaultAnchorsSet TV_GUARDED_BY(gDefaultAnchorsMutex) = false;
// Read by sessions made on any thread until the end.
std::optional<std::string>& defaultAnchors() TV_REQUIRES(gDefaultAnchorsMutex) {
  static ns::NoDestroy<std::optional<std::string>> anchors;
  return *anchors;
}

// Counted over the whole task: 16 redirects are followed, so up to 17 requests go out, and the
// 17th redirect fails the task.
constexpr int kMaxRedirects = 16;

// curl's global setup has to be complete before any handle is made; call_once also makes a second
// thread wait until the first has finished it.
void ensureTransferLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rejects zero, negative, infinite and NaN values. With a fallback of 60, a value of 0 gives 60
// and a value of 5 gives 5.
double positiveOr(double value, double fallback) { return std::isfinite(value) && value > 0 ? value : fallback; }

// Transfers may end while the process exits, after the exit has destroyed
// the namespace-level key strings: the errors they end with read copies
// that are never destroyed.
struct URLErrorNames {
  std::string domain = std::string(NSURLErrorDomain);
  std::string description = NSLocalizedDescriptionKey;
  std::string failingURL = NSURLErrorFailingURLStringErrorKey;
  std::string underlying = NSUnderlyingErrorKey;
};
const URLErrorNames& urlErrorNames() {
  static const auto* names = new URLErrorNames();
  return *names;
}

Error makeURLError(std::int64_t code, const std::string& description, const std::optional<URL>& url,
                   std::optional<Error> underlying = std::nullopt) {
  const URLErrorNames& names = urlErrorNames();
  Dictionary info{{names.description, description}};
  if (url) info[names.failingURL] = url->absoluteString();
  if (underlying) info[names.underlying] = std::make_shared<ErrorObject>(std::move(*underlying));
  return Error(names.domain, code, std::move(info));
}

// The gate for new tasks and for redirect targets. The transfer code dereferences request.url()
// without a check because every request it runs has passed here.
bool isHTTPScheme(const std::optional<URL>& url) {
  return url && (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty();
}

// Fields the transfer layer owns: it computes the body's length itself and
// never asks the server for a 100-continue.
bool isTransportField(std::string_view name) {
  return HTTPHeaderNameEquals(name, "Content-Length") || HTTPHeaderNameEquals(name, "Transfer-Encoding") ||
         HTTPHeaderNameEquals(name, "Expect");
}

bool isRedirectStatus(std::int64_t status) {
  // 304 is absent because it names no new location to load; it completes the task like an ordinary
  // response.
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A one-time answer that a delegate gives from any thread. When every copy of
// the handler is gone without an answer, the answer is "abandoned".
template <class T>
struct AnswerState {
  dispatch::Mutex mutex;
  dispatch::CondVar changed;
  std::optional<T> value TV_GUARDED_BY(mutex);
  bool abandoned TV_GUARDED_BY(mutex) = false;

  // The first answer wins. A second one, or one that comes after the question was abandoned, is
  // dropped without an error.
  void give(T answer) {
    dispatch::MutexLock lock(mutex);
    if (!value && !abandoned) value = std::move(answer);
    changed.notify_all();
  }
  // Has no effect once an answer is there, so AnswerGuard's destructor can call it
  // unconditionally.
  void abandon() {
    dispatch::MutexLock lock(mutex);
    if (!value) abandoned = true;
    changed.notify_all();
  }
};

// Shared by whoever may still answer: when the last shared_ptr to the guard goes, its destructor
// marks the question abandoned and wakes the waiter. Copying is disabled because destroying a copy
// would abandon a question that is still open.
template <class T>
struct AnswerGuard {
  explicit AnswerGuard(std::shared_ptr<AnswerState<T>> s) : state(std::move(s)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() { state->abandon(); }
  std::shared_ptr<AnswerState<T>> state;
};

struct ChallengeAnswer {
  URLSessionAuthChallengeDisposition disposition;
  std::shared_ptr<URLCredential> credential;
};

// Encodes in two passes, first for the length and then into the buffer; i2d_X509 advances p, which
// is why der.data() is not passed directly. A certificate that cannot be encoded gives empty data.
Data derOf(X509* cert) {
  Data der;
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return der;
  der.resize(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration, credential, delegate defaults

URLSessionConfiguration::URLSessionConfiguration() : trustedCertificatesFile(defaultTrustedCertificatesFile()) {}

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() { return URLSessionConfiguration(); }

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() { return URLSessionConfiguration(); }

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::string identifier) {
  URLSessionConfiguration configuration;
  configuration.identifier = std::move(identifier);
  return configuration;
}

// An explicitly set path comes first, then TARVOLEN_CA_FILE, then nullopt. The lock covers only
// the copy of the set value, not the environment lookup.
std::optional<std::string> URLSessionConfiguration::defaultTrustedCertificatesFile() {
  {
    dispatch::MutexLock lock(gDefaultAnchorsMutex);
    if (gDefaultAnchorsSet) return defaultAnchors();
  }
  if (const char* file = std::getenv("TARVOLEN_CA_FILE"); file && *file) return std::string(file);
  return std::nullopt;
}

// Configurations that already exist keep the path their constructor copied. The shared session
// differs: serverTrustAccepted() asks for the default again at every handshake, so it follows
// later changes.
void URLSessionConfiguration::setDefaultTrustedCertificatesFile(std::optional<std::string> path) {
  dispatch::MutexLock lock(gDefaultAnchorsMutex);
  gDefaultAnchorsSet = true;
  defaultAnchors() = std::move(path);
}

// A null trust gives a null credential. If a delegate passes that on with UseCredential,
// serverTrustAccepted() falls back to the default evaluation.
std::shared_ptr<URLCredential> URLCredential::credentialForTrust(const SecTrustRef& trust) {
  return trust ? std::make_shared<URLCredential>(trust) : nullptr;
}

URLSessionDelegate::~URLSessionDelegate() = default;

// A delegate that does not override this gets the same evaluation as a session without a delegate.
// The handler has to be called, since dropping it counts as cancelling the challenge.
void URLSessionDelegate::URLSessionTaskDidReceiveChallenge(const std::shared_ptr<URLSession>&,
                                                           const std::shared_ptr<URLSessionTask>&,
                                                           const URLAuthenticationChallenge&,
                                                           URLSessionChallengeCompletionHandler completionHandler) {
  completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
}

// Returning the proposed request unchanged follows the redirect. An override that passes nullopt
// completes the task with the redirect response itself.
void URLSessionDelegate::URLSessionTaskWillPerformHTTPRedirection(const std::shared_ptr<URLSession>&,
                                                                  const std::shared_ptr<URLSessionTask>&,
                                                                  const std::shared_ptr<HTTPURLResponse>&,
                                                                  const URLRequest& request,
                                                                  URLSessionRedirectCompletionHandler completionHandler) {
  completionHandler(request);
}

void URLSessionDelegate::URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession>&,
                                                          const std::shared_ptr<URLSessionTask>&, const Data&) {}

void URLSessionDelegate::URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<URLSession>&,
                                                                         const std::shared_ptr<URLSessionTask>&,
                                                                         const URL&) {}

void URLSessionDelegate::URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>&,
                                                            const std::shared_ptr<URLSessionTask>&,
                                                            const std::optional<Error>&) {}

void URLSessionDelegate::URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession>&,
                                                             const std::optional<Error>&) {}

// ---------------------------------------------------------------------------
// The transfers: one process-wide thread drives every transfer through one
// curl multi handle (see TransferLoop below). The one exception is an HTTPS
// attempt of a session with a delegate: the delegate decides on the server's
// trust in the middle of the handshake, so that attempt waits for it on a
// worker of the dispatch pool instead of holding up every other transfer.

class TransferLoop;

// Carries one task through all its attempts. Its steps run on the loop's thread, except that
// curl's callbacks run on a pool worker for HTTPS with a delegate. During such an attempt the
// transfer is in neither of the loop's lists, so the two threads do not work on it at once; the
// worker posts attemptDone() back when curl returns.
struct URLSessionTransfer : std::enable_shared_from_this<URLSessionTransfer> {
  // Records why our own code stopped a transfer. curl would report just a generic write or
  // callback failure, so errorFor() looks at this before curl's code.
  enum class Abort { None, Cancelled, TimedOut, TooLarge, Untrusted, ChallengeCancelled, BadResponse, FileWrite };
  enum class Wait { Answered, Cancelled, TimedOut };

  // Takes its own references and copies, so the load does not depend on later changes to the
  // session. The handler's presence and the observer are read here once, which means both must be
  // set before resume().
  explicit URLSessionTransfer(std::shared_ptr<URLSessionTask> t)
      : task(std::move(t)),
        session(task->session_),
        delegate(session->delegate()),
        configuration(session->configuration_),
        request(task->originalRequest_) {
    dispatch::MutexLock lock(task->mutex_);
    hasCompletionHandler = static_cast<bool>(task->completionHandler_);
    outcomeObserver = task->outcomeObserver_;
  }

  // After finish() none of these conditions holds, because it releases or hands over each
  // resource. They matter for a transfer that is destroyed without having finished.
  ~URLSessionTransfer() {
    if (easy) curl_easy_cleanup(easy);
    if (connections) curl_share_cleanup(connections);
    if (uploadFd >= 0) close(uploadFd);
    if (downloadFd >= 0) close(downloadFd);
    if (!downloadPath.empty()) unlink(downloadPath.c_str());
  }

  std::shared_ptr<URLSessionTask> task;
  std::shared_ptr<URLSession> session;
  std::shared_ptr<URLSessionDelegate> delegate;
  const URLSessionConfiguration configuration;
  // The request of the current attempt; follow() replaces it between attempts, never while curl is
  // reading from it.
  URLRequest request;
  bool hasCompletionHandler = false;
  URLSessionTaskOutcomeObserver outcomeObserver;

  CURL* easy = nullptr;
  // The task's own connections: its attempts (after a redirect) may use them
  // again, no other task does; they close when the task completes.
  CURLSH* connections = nullptr;
  // curl keeps this pointer and does not copy the list, so the list must live until the handle is
  // reset or cleaned up.
  curl_slist* fields = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  // Set once in start(), so the resource timeout spans every redirect. lastProgress starts afresh
  // with each attempt and moves with the traffic: with an idle timeout of 60 and progress last
  // seen at 100, the task is late once the clock passes 160.
  double started = 0;
  double lastProgress = 0;
  double idleTimeout = 60;
  double resourceTimeout = 7 * 24 * 3600;
  // -1 matches no real byte count, so the first progress report of an attempt always counts as
  // progress.
  curl_off_t lastDown = -1, lastUp = -1;

  Abort abort = Abort::None;
  std::optional<Error> trustError;

  http::ResponseHeadReader head;
  std::shared_ptr<HTTPURLResponse> response;
  bool redirectCandidate = false;
  // Body bytes that are not streamed: those for a completion handler, those of a redirect that may
  // yet be followed, and those of a task with no delegate to receive them.
  Data held;
  std::size_t bodyBytes = 0;

  int downloadFd = -1;
  // Set once the file exists. Whoever holds a non-empty path must remove the file; finish() passes
  // that duty to the block on the delegate queue.
  std::string downloadPath;

  // Borrowed from the task's upload data or from the request's body, both of which stay unchanged
  // while an attempt runs.
  const Data* memoryBody = nullptr;
  int uploadFd = -1;
  curl_off_t uploadSize = 0;
  curl_off_t uploadOffset = 0;

  // ----- callbacks (on the transfer's thread)

  static size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<URLSessionTransfer*>(context);
    const size_t length = size * count;
    self->lastProgress = Clock::uptime();
    if (self->head.isComplete()) return length;  // trailers
    switch (self->head.feed(std::string_view(data, length))) {
      case http::ResponseHeadReader::Step::Invalid:
        self->abort = Abort::BadResponse;
        return 0;
      case http::ResponseHeadReader::Step::Complete:
        self->headComplete();
        break;
      default:
        break;
    }
    return length;
  }

  // Sends body bytes to one of three places: the download file, held, or straight to the delegate.
  // As with onHeader, returning 0 stops the transfer with the reason in abort.
  static size_t onWrite(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<URLSessionTransfer*>(context);
    const size_t length = size * count;
    self->lastProgress = Clock::uptime();
    if (!self->response) {
      self->abort = Abort::BadResponse;
      return 0;
    }
    // Compared by subtraction so that the sum cannot overflow; bodyBytes never exceeds the
    // maximum. With a maximum of 10 and 7 bytes received, a chunk of 3 is taken and a chunk of 4
    // ends the transfer.
    if (length > self->configuration.maximumResponseBodyBytes - self->bodyBytes) {
      self->abort = Abort::TooLarge;
      return 0;
    }
    self->bodyBytes += length;
    if (self->task->kind_ == URLSessionTask::Kind::Download) {
      size_t done = 0;
      // write() may take fewer bytes than offered, so it is repeated from where it stopped; an
      // interrupted call is simply tried again.
      while (done < length) {
        const ssize_t n = write(self->downloadFd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          self->abort = Abort::FileWrite;
          return 0;
        }
        done += static_cast<size_t>(n);
      }
    } else if (self->hasCompletionHandler || self->redirectCandidate || !self->delegate) {
      // A redirect's body must not reach the delegate yet: if the redirect is followed,
      // prepareAttempt() discards it, and if not, completeWithResponse() delivers it.
      self->held.insert(self->held.end(), data, data + length);
    } else {
      self->postData(Data(data, data + length));
    }
    return length;
  }

  // Supplies the request body piece by piece; returning 0 tells curl that the body has ended. A
  // body in memory is tracked by uploadOffset, while a file relies on its descriptor's own
  // position.
  static size_t onRead(char* buffer, size_t size, size_t count, void* context) {
    auto* self = static_cast<URLSessionTransfer*>(context);
    const size_t wanted = size * count;
    self->lastProgress = Clock::uptime();
    if (self->memoryBody) {
      const auto offset = static_cast<size_t>(self->uploadOffset);
      // The inner min keeps the subtraction from wrapping. With a body of 10 bytes and an offset
      // of 8, a request for 4096 copies 2, and the next call returns 0.
      const size_t n = std::min(wanted, self->memoryBody->size() - std::min(offset, self->memoryBody->size()));
      if (n > 0) std::memcpy(buffer, self->memoryBody->data() + offset, n);
      self->uploadOffset += static_cast<curl_off_t>(n);
      return n;
    }
    if (self->uploadFd >= 0) {
      for (;;) {
        const ssize_t n = read(self->uploadFd, buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        // 0 would look like a normal end of the body, so a failed read needs curl's own abort
        // value.
        if (n < 0) return CURL_READFUNC_ABORT;
        self->uploadOffset += n;
        return static_cast<size_t>(n);
      }
    }
    return 0;
  }

  // curl asks for this when it has to send the body again, for example after a reused connection
  // turned out to be dead. Without it such a request would fail instead of being repeated.
  static int onSeek(void* context, curl_off_t offset, int origin) {
    auto* self = static_cast<URLSessionTransfer*>(context);
    if (origin != SEEK_SET || offset < 0 || offset > self->uploadSize) return CURL_SEEKFUNC_CANTSEEK;
    // Only a file has a position to move; for a body in memory, setting uploadOffset is enough.
    if (self->uploadFd >= 0 && lseek(self->uploadFd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    self->uploadOffset = offset;
    return CURL_SEEKFUNC_OK;
  }

  // Used for attempts on a worker, where no loop checks for cancels and timeouts; nextAttempt()
  // switches it off for the others. A non-zero return makes curl abort.
  static int onProgress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<URLSessionTransfer*>(context);
    if (self->task->cancelRequested_.load()) {
      self->abort = Abort::Cancelled;
      return 1;
    }
    const double now = Clock::uptime();
    // curl also calls this while nothing moves, so only a changed byte count refreshes
    // lastProgress. Otherwise a stalled transfer would never time out.
    if (down != self->lastDown || up != self->lastUp) {
      self->lastDown = down;
      self->lastUp = up;
      self->lastProgress = now;
    }
    if (self->timedOut(now)) {
      self->abort = Abort::TimedOut;
      return 1;
    }
    return 0;
  }

  static CURLcode onTLSContext(CURL*, void* tlsContext, void* context) {
    auto* ctx = static_cast<SSL_CTX*>(tlsContext);
    // The chain is always checked, by us: the server's trust is decided
    // before a byte of the request goes out.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Replaces OpenSSL's own chain building altogether. SSL_VERIFY_PEER above is still needed:
    // with verification off, a client carries on whatever the callback returns.
    SSL_CTX_set_cert_verify_callback(ctx, onVerifyChain, context);
    return CURLE_OK;
  }

  // Passes on the chain as the server sent it, leaf first. Returning 1 continues the handshake and
  // 0 ends it. The certificates are borrowed from the store context, so nothing is freed here.
  static int onVerifyChain(X509_STORE_CTX* store, void* context) {
    auto* self = static_cast<URLSessionTransfer*>(context);
    std::vector<Data> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) chain.push_back(derOf(leaf));
    if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* cert = sk_X509_value(untrusted, i);
        // The untrusted list may contain the leaf as well; skipping it keeps the leaf from
        // appearing twice in the chain.
        if (leaf && X509_cmp(cert, leaf) == 0) continue;
        chain.push_back(derOf(cert));
      }
    }
    if (self->serverTrustAccepted(std::move(chain))) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  // ----- the run

  bool timedOut(double now) const { return now - lastProgress > idleTimeout || now - started > resourceTimeout; }

  // Waits in steps of 20 ms because neither a cancel nor a passing deadline signals the condition
  // variable. An answer is looked for first, so one that has already arrived wins over a cancel or
  // timeout.
  template <class T>
  Wait waitFor(AnswerState<T>& answer) {
    dispatch::UniqueLock lock(answer.mutex);
    for (;;) {
      if (answer.value || answer.abandoned) return Wait::Answered;
      if (task->cancelRequested_.load()) return Wait::Cancelled;
      // The delegate's time counts as time without progress: a delegate that
      // never answers times the task out.
      if (timedOut(Clock::uptime())) return Wait::TimedOut;
      answer.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  // Work posted here may run after finish() has emptied the transfer's task, session and delegate,
  // so it must capture its own references, as postData() does.
  void post(std::function<void()> work) { session->delegateQueue_->async(std::move(work)); }

  void postData(Data data) {
    post([delegate = delegate, session = session, task = task, data = std::move(data)] {
      delegate->URLSessionDataTaskDidReceiveData(session, task, data);
    });
  }

  // Publishes the response on the task at once, so task->response() is available while the body is
  // still arriving. onWrite relies on response being set before the first body byte.
  void headComplete() {
    response = std::make_shared<HTTPURLResponse>(*request.url(), head.statusCode(), "HTTP/" + head.version(),
                                                 head.fields());
    {
      dispatch::MutexLock lock(task->mutex_);
      task->response_ = response;
    }
    // A redirect status without a Location field is treated as a plain response.
    redirectCandidate = isRedirectStatus(head.statusCode()) && response->valueForHTTPHeaderField("Location");
  }

  // Leaves the reason in abort and trustError, because all OpenSSL learns is that the chain was
  // rejected; errorFor() later builds the untrusted-certificate error from both.
  bool defaultTrust(const SecTrustRef& trust) {
    std::optional<Error> error;
    if (SecTrustEvaluateWithError(trust, &error)) return true;
    abort = Abort::Untrusted;
    trustError = std::move(error);
    return false;
  }

  // Decides in the middle of the TLS handshake. Without a delegate it returns without waiting,
  // which makes it fit to run on the loop's thread. With one it blocks until the delegate answers,
  // the task is cancelled or time runs out, which is why those attempts run on a worker.
  bool serverTrustAccepted(std::vector<Data> chain) {
    const URL& url = *request.url();
    // The host comes from the current request, so after a redirect the new server is checked
    // against its own name.
    SecTrustRef trust = SecTrustCreateForSSLServer(std::move(chain), url.host(),
                                                   session->shared_
                                                       ? URLSessionConfiguration::defaultTrustedCertificatesFile()
                                                       : configuration.trustedCertificatesFile);
    if (!delegate) return defaultTrust(trust);

    // The state is held separately from the guard so that it can still be read after the last
    // guard has marked it abandoned.
    auto answer = std::make_shared<AnswerState<ChallengeAnswer>>();
    auto guard = std::make_shared<AnswerGuard<ChallengeAnswer>>(answer);
    URLAuthenticationChallenge challenge(URLProtectionSpace(url.host(), url.port().value_or(443), "https",
                                                            NSURLAuthenticationMethodServerTrust, trust));
    post([delegate = delegate, session = session, task = task, challenge, guard]() mutable {
      URLSessionChallengeCompletionHandler handler = [guard](URLSessionAuthChallengeDisposition disposition,
                                                             std::shared_ptr<URLCredential> credential) {
        guard->state->give(ChallengeAnswer{disposition, std::move(credential)});
      };
      guard.reset();  // only the handler keeps the answer open now
      delegate->URLSessionTaskDidReceiveChallenge(session, task, challenge, std::move(handler));
    });
    // If this reference stayed, dropping the handler could not abandon the question, and the wait
    // would last until the timeout.
    guard.reset();
    switch (waitFor(*answer)) {
      case Wait::Cancelled:
        abort = Abort::Cancelled;
        return false;
      case Wait::TimedOut:
        abort = Abort::TimedOut;
        return false;
      case Wait::Answered:
        break;
    }
    // Copied out under the lock. It stays empty when the handler was dropped unanswered, which is
    // then treated like a cancelled challenge.
    std::optional<ChallengeAnswer> given;
    {
      dispatch::MutexLock lock(answer->mutex);
      given = answer->value;
    }
    if (!given || given->disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
      abort = Abort::ChallengeCancelled;
      return false;
    }
    // UseCredential without a trust in the credential is not an acceptance; it falls through to
    // the default evaluation, as do the remaining dispositions.
    if (given->disposition == URLSessionAuthChallengeDisposition::UseCredential && given->credential &&
        given->credential->trust()) {
      return true;
    }
    return defaultTrust(trust);
  }

  // The request a redirect proposes; nullopt when its target is unusable.
  std::optional<URLRequest> proposedRedirect() const {
    const auto location = response->valueForHTTPHeaderField("Location");
    if (!location) return std::nullopt;
    const auto target = http::resolveLocation(*request.url(), *location);
    if (!target) return std::nullopt;
    // Starts from a copy, so header fields, timeout and cache policy carry over unless they are
    // changed below.
    URLRequest next = request;
    next.setURL(target);
    const std::int64_t status = response->statusCode();
    const std::string& method = request.HTTPMethod();
    // 303 turns everything but HEAD into GET; 301 and 302 do so for POST alone. A PUT answered
    // with 302, or a POST answered with 307, is therefore repeated with its method and body.
    // Fields that describe the dropped body go with it.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      next.setHTTPMethod("GET");
      next.setHTTPBody(std::nullopt);
      next.setValue(std::nullopt, "Content-Type");
      next.setValue(std::nullopt, "Content-Encoding");
      next.setValue(std::nullopt, "Content-Length");
    }
    const URL& from = *request.url();
    // A change of scheme alone counts as another origin, so a redirect from http to https on the
    // same host also loses the field.
    if (from.scheme() != target->scheme() || from.host() != target->host() || from.port() != target->port()) {
      next.setValue(std::nullopt, "Authorization");  // credentials stay with their origin
    }
    return next;
  }

  // Offers the redirect to the delegate; its answer (or none, when it drops
  // the handler) comes back on the transfer loop.
  void askRedirect(const URLRequest& next);

  // Order matters: a reason of our own is reported before curl's code, and nullopt means that the
  // attempt ended well. It can also be called with CURLE_OK to build the error from abort alone,
  // as abortNow() does.
  std::optional<Error> errorFor(CURLcode code) const {
    const std::optional<URL>& url = request.url();
    switch (abort) {
      case Abort::None:
        break;
      case Abort::Cancelled:
        return makeURLError(NSURLErrorCancelled, "cancelled", url);
      case Abort::ChallengeCancelled:
        return makeURLError(NSURLErrorCancelled, "cancelled: the server's trust challenge was cancelled", url);
      case Abort::TimedOut:
        return makeURLError(NSURLErrorTimedOut, "The request timed out.", url);
      case Abort::TooLarge:
        return makeURLError(NSURLErrorDataLengthExceedsMaximum, "The response is larger than allowed.", url);
      case Abort::Untrusted:
        return makeURLError(NSURLErrorServerCertificateUntrusted,
                            trustError ? trustError->localizedDescription()
                                       : "The certificate for this server is invalid.",
                            url, trustError);
      case Abort::BadResponse:
        return makeURLError(NSURLErrorBadServerResponse, "The server's response is not HTTP.", url);
      case Abort::FileWrite:
        return makeURLError(NSURLErrorCannotWriteToFile, "The downloaded data cannot be written.", url);
    }
    if (code == CURLE_OK) return std::nullopt;
    // curl does not fill the buffer for every failure; the generic text for the code stands in
    // then.
    const std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
    std::int64_t mapped = NSURLErrorUnknown;
    switch (code) {
      case CURLE_UNSUPPORTED_PROTOCOL: mapped = NSURLErrorUnsupportedURL; break;
      case CURLE_URL_MALFORMAT: mapped = NSURLErrorBadURL; break;
      case CURLE_COULDNT_RESOLVE_HOST: mapped = NSURLErrorCannotFindHost; break;
      case CURLE_COULDNT_CONNECT: mapped = NSURLErrorCannotConnectToHost; break;
      case CURLE_OPERATION_TIMEDOUT: mapped = NSURLErrorTimedOut; break;
      case CURLE_PEER_FAILED_VERIFICATION: mapped = NSURLErrorServerCertificateUntrusted; break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_SHUTDOWN_FAILED:
        mapped = NSURLErrorSecureConnectionFailed;
        break;
      // The connection broke while in use. CURLE_PARTIAL_FILE belongs here too: 100 bytes were
      // announced, for instance, and 60 arrived.
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
        mapped = NSURLErrorNetworkConnectionLost;
        break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP_RETURNED_ERROR:
        mapped = NSURLErrorBadServerResponse;
        break;
      case CURLE_BAD_CONTENT_ENCODING: mapped = NSURLErrorCannotDecodeContentData; break;
      case CURLE_FILESIZE_EXCEEDED: mapped = NSURLErrorDataLengthExceedsMaximum; break;
      default: break;
    }
    return makeURLError(mapped, text, url);
  }

  // Sets the options of one attempt (the first request or a redirect's).
  std::optional<Error> prepareAttempt() {
    // Comes before the old field list is freed, since the handle points into that list. The reset
    // clears options but leaves live connections usable.
    curl_easy_reset(easy);
    if (fields) {
      curl_slist_free_all(fields);
      fields = nullptr;
    }
    // From here on, what the previous attempt received is cleared, so a redirect's head and body
    // cannot mix with the next response. bodyBytes restarts as well, so the size limit applies to
    // each response on its own.
    head.reset();
    response.reset();
    redirectCandidate = false;
    held.clear();
    bodyBytes = 0;
    abort = Abort::None;
    trustError.reset();
    errorText[0] = '\0';
    lastDown = lastUp = -1;
    lastProgress = Clock::uptime();
    // The request's timeout comes first, then the configuration's, then 60: a request with 0 and a
    // configuration with 30 gives 30.
    idleTimeout = positiveOr(request.timeoutInterval(), positiveOr(configuration.timeoutIntervalForRequest, 60));

    const URL& url = *request.url();
    // Placed here so that a redirect target is checked like the first URL, before curl resolves or
    // connects to anything.
    if (loopbackOnly() && !network_detail::isLoopbackHost(url.host().c_str())) {
      return makeURLError(NSURLErrorCannotConnectToHost, "only this machine's loopback may be reached in tests",
                          request.url());
    }
    std::string text = url.absoluteString();
    if (const auto hash = text.find('#'); hash != std::string::npos) text.resize(hash);
    const std::string method = request.HTTPMethod().empty() ? std::string("GET") : request.HTTPMethod();
    if (!HTTPIsToken(method)) return makeURLError(NSURLErrorBadURL, "invalid HTTP method", request.url());

    // Must be set again for each attempt, because the reset dropped it; this is what lets a
    // redirect reuse the task's open connection.
    curl_easy_setopt(easy, CURLOPT_SHARE, connections);
    curl_easy_setopt(easy, CURLOPT_URL, text.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would affect the other threads of the
    // process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // curl must not follow redirects by itself: attemptDone() does it, so that the delegate can be
    // asked, the limit applied and the Authorization field dropped.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // every new connection shows its chain
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);       // checked by onVerifyChain instead
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTLSContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);

    // The body: the upload task's own, else the request's.
    memoryBody = nullptr;
    uploadSize = 0;
    uploadOffset = 0;
    bool hasBody = false;
    // The task's upload data comes first, then its file, then the request's own body.
    if (task->uploadData_) {
      memoryBody = &*task->uploadData_;
      hasBody = true;
    } else if (uploadFd >= 0) {
      struct stat st{};
      // An earlier attempt may have read the file to its end, so it is rewound; otherwise a
      // repeated request would announce the full size and send nothing.
      if (fstat(uploadFd, &st) != 0 || lseek(uploadFd, 0, SEEK_SET) < 0) {
        return makeURLError(NSURLErrorFileDoesNotExist, "the upload file cannot be read", request.url());
      }
      uploadSize = st.st_size;
      hasBody = true;
    } else if (request.HTTPBody()) {
      memoryBody = &*request.HTTPBody();
      hasBody = true;
    }
    if (memoryBody) uploadSize = static_cast<curl_off_t>(memoryBody->size());
    // Also matters after a redirect that changed the method to GET: the task still has its upload
    // data or file, and this keeps it from being sent again.
    if (method == "GET" || method == "HEAD") hasBody = false;

    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (!hasBody) {
        memoryBody = nullptr;
        uploadSize = 0;
      }
      // Every method other than GET and HEAD runs in curl's POST mode, which streams the body
      // through onRead; CURLOPT_CUSTOMREQUEST below then replaces just the method's name.
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
      // An explicit 0 announces an empty body. With the size left unset, curl would treat the
      // length as unknown.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, hasBody ? uploadSize : curl_off_t{0});
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Header fields: the request's, then the configuration's additional ones it does not set.
    auto addField = [&](const std::string& name, const std::string& value) {
      // Unusable fields are left out silently and do not fail the request. The value check also
      // keeps line breaks from starting a second header line.
      if (!HTTPIsToken(name) || !HTTPIsFieldValue(value) || isTransportField(name)) return;
      // curl's syntax: "Name:" with nothing after it would remove the header, while "Name;" sends
      // it with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      fields = curl_slist_append(fields, line.c_str());
    };
    for (const auto& [name, value] : request.orderedHTTPHeaderFields()) addField(name, value);
    for (const auto& [name, value] : configuration.HTTPAdditionalHeaders) {
      // Compared without regard to case, so an "accept" on the request suppresses an additional
      // "Accept".
      if (!request.valueForHTTPHeaderField(name)) addField(name, value);
    }
    // A name with no value stops curl from adding its own Expect header, so a larger body is sent
    // without waiting for an interim reply.
    fields = curl_slist_append(fields, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
    return std::nullopt;
  }

  int redirects = 0;
  bool parked = false;  // waiting for the delegate's answer to a redirect (on the transfer loop)

  // Opens what the task reads or writes and starts the first attempt.
  void start() {
    ensureTransferLibrary();
    started = Clock::uptime();
    resourceTimeout = positiveOr(configuration.timeoutIntervalForResource, 7 * 24 * 3600);

    // The files are opened once for the whole task; later attempts rewind the upload and empty the
    // download instead of opening them again.
    if (task->uploadFile_) {
      uploadFd = open(task->uploadFile_->c_str(), O_RDONLY | O_CLOEXEC);
      if (uploadFd < 0) {
        return finish(makeURLError(NSURLErrorFileDoesNotExist, "the upload file does not exist", request.url()));
      }
    }
    if (task->kind_ == URLSessionTask::Kind::Download) {
      // mkostemps writes the chosen name into pattern in place; 4 is the length of ".tmp", which
      // has to stay at the end. The path is kept in downloadPath only after success, so a failure
      // leaves nothing to remove.
      std::string pattern = temporaryDirectory() + "/CFNetworkDownload_XXXXXX.tmp";
      downloadFd = mkostemps(pattern.data(), 4, O_CLOEXEC);
      if (downloadFd < 0) {
        return finish(makeURLError(NSURLErrorCannotCreateFile, "the download file cannot be made", request.url()));
      }
      downloadPath = pattern;
    }
    easy = curl_easy_init();
    connections = curl_share_init();
    if (!easy || !connections ||
        curl_share_setopt(connections, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      return finish(makeURLError(NSURLErrorUnknown, "the transfer cannot be set up", request.url()));
    }
    nextAttempt();
  }

  // Sets up the next attempt and hands it to the transfer loop, or to a
  // worker when the delegate may be asked about the server's trust.
  void nextAttempt();

  // An attempt ended (on the transfer loop, or on the worker that ran it).
  void attemptDone(CURLcode code) {
    // Errors come first, so a redirect whose body was cut off or too large fails the task and is
    // not followed.
    if (auto error = errorFor(code)) return finish(std::move(error));
    if (!response) {
      return finish(makeURLError(NSURLErrorBadServerResponse, "The server sent no response.", request.url()));
    }
    if (redirectCandidate) {
      // When the target is unusable the redirect is not an error; the task completes with the
      // redirect response.
      if (auto next = proposedRedirect()) {
        // Checked before the delegate is asked, so it is not offered a redirect that cannot be
        // followed.
        if (redirects >= kMaxRedirects) {
          return finish(makeURLError(NSURLErrorHTTPTooManyRedirects, "too many HTTP redirects", request.url()));
        }
        if (delegate) return askRedirect(*next);
        return follow(std::move(*next));
      }
    }
    completeWithResponse();
  }

  // On the transfer loop: what the delegate answered to a redirect.
  void redirectAnswered(std::optional<URLRequest> answer) {
    if (!parked) return;  // the task ended meanwhile
    parked = false;
    if (answer) return follow(std::move(*answer));
    completeWithResponse();
  }

  // Moves the task to its next request, which may come from the delegate and differ from the
  // proposal; that is why the URL is checked again here.
  void follow(URLRequest next) {
    if (!isHTTPScheme(next.url())) {
      return finish(makeURLError(NSURLErrorUnsupportedURL, "unsupported URL", next.url()));
    }
    request = std::move(next);
    {
      dispatch::MutexLock lock(task->mutex_);
      task->currentRequest_ = request;
      task->response_.reset();
    }
    // The redirect's own body may already be in the file. Without emptying and rewinding it, the
    // final download would begin with those bytes.
    if (downloadFd >= 0 && (ftruncate(downloadFd, 0) != 0 || lseek(downloadFd, 0, SEEK_SET) < 0)) {
      abort = Abort::FileWrite;
      return finish(errorFor(CURLE_OK));
    }
    ++redirects;
    nextAttempt();
  }

  // The response completes the task (a redirect not followed completes it with its body).
  void completeWithResponse() {
    // The redirect's body was held back while the decision was open. For a task that streams to
    // its delegate it is delivered now, before finish() posts the completion.
    if (redirectCandidate && !hasCompletionHandler && delegate && task->kind_ != URLSessionTask::Kind::Download &&
        !held.empty()) {
      postData(std::exchange(held, {}));
    }
    finish(std::nullopt);
  }

  // Why the transfer loop should end the task now, if it should.
  Abort reasonToEnd(double now) const {
    // Looked at before the clock, so a task that is both cancelled and late is reported as
    // cancelled.
    if (task->cancelRequested_.load()) return Abort::Cancelled;
    if (timedOut(now)) return Abort::TimedOut;
    return Abort::None;
  }

  // Ends the task now, for a cancel or a timeout the transfer loop noticed.
  void abortNow(Abort reason) {
    // Clearing the flag makes redirectAnswered() ignore an answer that arrives later.
    parked = false;
    abort = reason;
    finish(errorFor(CURLE_OK));
  }

  // Hands the outcome to the delegate queue. The transfer keeps nothing of
  // the task, session or delegate afterwards.
  void finish(std::optional<Error> error) {
    // finish() moves task into the posted block, so an empty task marks a transfer whose outcome
    // has already been handed over.
    if (!task) return;  // already finished
    // The handle goes first, since it uses both the shared connections and the field list. By now
    // the loop has taken it out of the multi handle.
    if (easy) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (connections) {
      curl_share_cleanup(connections);
      connections = nullptr;
    }
    if (fields) {
      curl_slist_free_all(fields);
      fields = nullptr;
    }
    if (uploadFd >= 0) {
      close(uploadFd);
      uploadFd = -1;
    }
    // Closed before the block is posted, so the delegate gets a file that is no longer being
    // written.
    if (downloadFd >= 0) {
      close(downloadFd);
      downloadFd = -1;
    }
    {
      dispatch::MutexLock lock(task->mutex_);
      task->error_ = error;
      if (!task->response_ && response) task->response_ = response;
    }
    // Before the delegate queue can run: the observer's record of the
    // outcome comes first, whatever the other threads do.
    if (const auto observer = std::exchange(outcomeObserver, nullptr)) observer(response, error);
    std::optional<Data> body;
    // A failed task gets no body, even when part of one arrived. For streamed and downloaded tasks
    // the body is present but holds nothing.
    if (!error && response) body = std::move(held);
    // Fetched beforehand because the capture list moves session away.
    auto queue = session->delegateQueue_;
    queue->async([task = std::move(task), session = std::move(session), delegate = std::move(delegate),
                  response = response, error = std::move(error), body = std::move(body),
                  downloadPath = std::exchange(downloadPath, std::string())] {
      // Declared first in the block so that it runs last and on every return path. The download
      // file therefore exists until the delegate's calls return, and the session reports its
      // invalidation only after this task's completion.
      struct Cleanup {
        const std::shared_ptr<URLSessionTask>& task;
        const std::shared_ptr<URLSession>& session;
        const std::string& downloadPath;
        ~Cleanup() {
          if (!downloadPath.empty()) unlink(downloadPath.c_str());
          session->taskFinished(task);
        }
      } cleanup{task, session, downloadPath};
      URLSessionDataTaskCompletionHandler handler;
      {
        dispatch::MutexLock lock(task->mutex_);
        // The state changes here and not on the loop, so a task reads as Completed just before its
        // handler or delegate is told.
        task->state_ = URLSessionTask::State::Completed;
        handler = std::move(task->completionHandler_);
        // A moved-from std::function has no specified content; the assignment makes sure the task
        // no longer holds the caller's captures.
        task->completionHandler_ = nullptr;
      }
      // A completion handler replaces the delegate's completion calls; it does not come in
      // addition to them.
      if (handler) {
        handler(body, response, error);
        return;
      }
      if (!delegate) return;
      if (task->kind_ == URLSessionTask::Kind::Download && !error && !downloadPath.empty()) {
        // A delegate that wants the file has to move or open it during this call, because Cleanup
        // removes the path when the block ends.
        delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(session, task, URL::fileURLWithPath(downloadPath));
      }
      delegate->URLSessionTaskDidCompleteWithError(session, task, error);
    });
  }
};

// ---------------------------------------------------------------------------
// The transfer loop: one thread for the process, created with the first
// transfer and never ended, that drives the transfers through one curl multi
// handle. Every transfer's steps between attempts run on it too. It wakes for
// its own work, for curl's timers, when the settable clock moves, and at least
// a few times a second while transfers run, to end those whose task was
// cancelled or whose time ran out.

class TransferLoop {
 public:
  static TransferLoop& shared() {
    static TransferLoop* loop = new TransferLoop();  // never destroyed: transfers may run during exit
    return *loop;
  }

  // False when the loop could not be set up; transfers then fail.
  bool ready() const { return ready_; }

  // Runs `work` on the loop's thread.
  void post(std::function<void()> work) {
    // Three commands posted in a row need one wake-up: the first sets wakePending_ and the others
    // find it set. wake() is called after the lock is released.
    bool wakeUp;
    {
      dispatch::MutexLock lock(mutex_);
      commands_.push_back(std::move(work));
      wakeUp = !wakePending_;  // one wake-up is enough for every command posted before the loop looks
      wakePending_ = true;
    }
    if (wakeUp) wake();
  }
  void wake() {
    // curl_multi_wakeup may be called from any thread. It makes the current poll, or the next one
    // if none is running, return at once.
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  // On the loop's thread.
  void add(std::shared_ptr<URLSessionTransfer> transfer) {
    // Read before the transfer is moved into the map, where the handle serves as the key for
    // curl's completion messages.
    CURL* easy = transfer->easy;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      transfer->finish(makeURLError(NSURLErrorUnknown, "the transfer cannot be started", transfer->request.url()));
      return;
    }
    active_.emplace(easy, std::move(transfer));
  }
  // While it waits for an answer the transfer is not in active_, so this list is what keeps it
  // alive and subject to cancels and timeouts.
  void park(std::shared_ptr<URLSessionTransfer> transfer) { parked_.push_back(std::move(transfer)); }
  // Returns null when the transfer has already been ended, which tells the caller that the answer
  // came too late.
  std::shared_ptr<URLSessionTransfer> unpark(const URLSessionTransfer* transfer) {
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->get() != transfer) continue;
      auto found = std::move(*it);
      parked_.erase(it);
      return found;
    }
    return nullptr;
  }

 private:
  static constexpr int kCheckMilliseconds = 250;  // while transfers run
  static constexpr int kIdleMilliseconds = 3600 * 1000;

  TransferLoop() {
    ensureTransferLibrary();
    urlErrorNames();  // copied now, while the names are alive
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    // The idle timeout is measured with Clock, so when that moves the loop has to look at its
    // deadlines again and not sleep on. Capturing this is fine because the loop is never
    // destroyed.
    Clock::addListener([this] { wake(); });
    try {
      std::thread([this] { run(); }).detach();
      // Stays false when the thread cannot be created; resume() checks ready() and then fails the
      // task instead of posting work that nobody would run.
      ready_ = true;
    } catch (const std::system_error&) {
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "url-transfers");
    for (;;) {
      std::vector<std::function<void()>> work;
      {
        dispatch::MutexLock lock(mutex_);
        // The commands are swapped out and run without the lock, so a step may itself post more
        // work. wakePending_ is cleared under the same lock, so a command that arrives afterwards
        // causes a new wake-up.
        work.swap(commands_);
        wakePending_ = false;
      }
      for (auto& step : work) step();
      work.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The handle and the result are copied out now, because the message is no longer valid
        // once the handle is removed below.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        auto transfer = std::move(it->second);
        // The transfer leaves both the map and the multi handle before attemptDone(), which may
        // free the handle or add it again for a redirect.
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        transfer->attemptDone(code);
      }
      // Runs after the completed transfers were handled, so one that has just ended keeps its real
      // result and is not reported as cancelled or late.
      endCancelledAndLate(Clock::uptime());

      int wait = kIdleMilliseconds;
      if (!active_.empty() || !parked_.empty()) {
        long timeout = -1;
        curl_multi_timeout(multi_, &timeout);
        // curl's own timer shortens the wait but never lengthens it: 40 gives 40 ms, while 900 or
        // -1 (no timer) gives 250 ms. Cancels and timeouts are thus noticed even when no socket is
        // active.
        wait = timeout >= 0 && timeout < kCheckMilliseconds ? static_cast<int>(timeout) : kCheckMilliseconds;
      }
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
  }

  void endCancelledAndLate(double now) {
    for (auto it = active_.begin(); it != active_.end();) {
      auto reason = it->second->reasonToEnd(now);
      if (reason == URLSessionTransfer::Abort::None) {
        ++it;
        continue;
      }
      auto transfer = std::move(it->second);
      // The key is still needed here, so the map entry is erased afterwards. abortNow() comes
      // last, as it frees the easy handle.
      curl_multi_remove_handle(multi_, it->first);
      it = active_.erase(it);
      transfer->abortNow(reason);
    }
    for (std::size_t i = 0; i < parked_.size();) {
      auto reason = parked_[i]->reasonToEnd(now);
      if (reason == URLSessionTransfer::Abort::None) {
        ++i;
        continue;
      }
      auto transfer = std::move(parked_[i]);
      // The next element moves into slot i, so i is not advanced after an erase.
      parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
      transfer->abortNow(reason);
    }
  }

  CURLM* multi_ = nullptr;
  bool ready_ = false;
  dispatch::Mutex mutex_;
  std::vector<std::function<void()>> commands_ TV_GUARDED_BY(mutex_);
  bool wakePending_ TV_GUARDED_BY(mutex_) = false;
  // On the loop's thread only.
  std::map<CURL*, std::shared_ptr<URLSessionTransfer>> active_;
  std::vector<std::shared_ptr<URLSessionTransfer>> parked_;
};

// Runs on the loop's thread for the first request and for every redirect. A request that cannot be
// prepared ends the task without reaching curl.
void URLSessionTransfer::nextAttempt() {
  if (auto error = prepareAttempt()) return finish(std::move(error));
  // The worker's block or the loop's map takes this reference and keeps the transfer alive during
  // the attempt.
  auto self = shared_from_this();
  if (delegate && request.url()->scheme() == "https") {
    // On its own, the attempt ends itself when its task is cancelled or late.
    dispatch::Queue::global(dispatch::QoS::Utility)->async([self] {
      const CURLcode code = curl_easy_perform(self->easy);
      // Returning to the loop means that redirects, parking and finish() happen on one thread,
      // whichever way the attempt ran.
      TransferLoop::shared().post([self, code] { self->attemptDone(code); });
    });
    return;
  }
  // The loop looks after cancels and timeouts itself; curl need not report progress.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  TransferLoop::shared().add(std::move(self));
}

// What the delegate answers to a redirect: given once, from any thread; a
// handler dropped without an answer refuses the redirect.
class RedirectAnswer {
 public:
  explicit RedirectAnswer(std::weak_ptr<URLSessionTransfer> transfer) : transfer_(std::move(transfer)) {}
  ~RedirectAnswer() { give(std::nullopt); }
  RedirectAnswer(const RedirectAnswer&) = delete;
  RedirectAnswer& operator=(const RedirectAnswer&) = delete;

  void give(std::optional<URLRequest> answer) {
    // The exchange lets one caller through. The destructor also calls give(), and after a real
    // answer it stops here.
    if (given_.exchange(true)) return;
    TransferLoop::shared().post([transfer = transfer_, answer = std::move(answer)]() mutable {
      auto self = transfer.lock();
      if (self == nullptr) return;
      // Taking the transfer out of the parked list decides between an answer and a timeout or
      // cancel; both happen on the loop's thread, so just one of them succeeds.
      auto parked = TransferLoop::shared().unpark(self.get());
      if (parked != nullptr) self->redirectAnswered(std::move(answer));
    });
  }

 private:
  std::weak_ptr<URLSessionTransfer> transfer_;
  std::atomic<bool> given_{false};
};

void URLSessionTransfer::askRedirect(const URLRequest& next) {
  // The answer object holds a weak reference, so a delegate that keeps the handler for a long time
  // does not keep the transfer and its files alive.
  parked = true;
  TransferLoop::shared().park(shared_from_this());
  auto answer = std::make_shared<RedirectAnswer>(weak_from_this());
  post([delegate = delegate, session = session, task = task, response = response, next, answer]() mutable {
    URLSessionRedirectCompletionHandler handler = [answer](std::optional<URLRequest> request) {
      answer->give(std::move(request));
    };
    answer.reset();  // only the handler keeps the question open now
    delegate->URLSessionTaskWillPerformHTTPRedirection(session, task, response, next, std::move(handler));
  });
}

// ---------------------------------------------------------------------------
// Tasks

URLSessionTask::URLSessionTask(std::shared_ptr<URLSession> session, Kind kind, URLRequest request)
    : session_(std::move(session)),
      kind_(kind),
      identifier_(gNextTaskIdentifier.fetch_add(1)),
      originalRequest_(request),
      currentRequest_(std::move(request)) {}

URLSessionTask::~URLSessionTask() = default;

// Returns a copy made under the lock, since follow() may replace the request on the loop's thread
// at any time.
URLRequest URLSessionTask::currentRequest() const {
  dispatch::MutexLock lock(mutex_);
  return currentRequest_;
}

std::shared_ptr<URLResponse> URLSessionTask::response() const {
  dispatch::MutexLock lock(mutex_);
  return response_;
}

std::optional<Error> URLSessionTask::error() const {
  dispatch::MutexLock lock(mutex_);
  return error_;
}

URLSessionTask::State URLSessionTask::state() const {
  dispatch::MutexLock lock(mutex_);
  return state_;
}

// Has an effect only before resume(), because the transfer takes its copy of the observer when it
// is built.
void URLSessionTask::setOutcomeObserver(URLSessionTaskOutcomeObserver observer) {
  dispatch::MutexLock lock(mutex_);
  outcomeObserver_ = std::move(observer);
}

// Starts the task once: the state check under the lock lets the first caller through, and later
// calls return without effect.
void URLSessionTask::resume() {
  {
    dispatch::MutexLock lock(mutex_);
    if (state_ != State::Suspended) return;
    state_ = cancelRequested_.load() ? State::Canceling : State::Running;
  }
  // Raises the session's running count before the transfer exists. Each path below leads to
  // finish(), whose block lowers it again through taskFinished().
  session_->taskStarted(shared_from_this());
  auto transfer = std::make_shared<URLSessionTransfer>(shared_from_this());
  // A cancelled task still goes through finish(), so its handler or delegate hears of it on the
  // delegate queue like any other outcome.
  if (cancelRequested_.load()) {
    transfer->finish(makeURLError(NSURLErrorCancelled, "cancelled", originalRequest_.url()));
    return;
  }
  TransferLoop& loop = TransferLoop::shared();
  if (!loop.ready()) {
    transfer->finish(makeURLError(NSURLErrorUnknown, "no thread for the transfer", originalRequest_.url()));
    return;
  }
  loop.post([transfer] { transfer->start(); });
}

void URLSessionTask::cancel() {
  // Stored before the state is examined, so a resume() running at the same time on another thread
  // either sees the flag or leaves a running transfer whose checks will see it.
  cancelRequested_.store(true);
  bool start = false;
  {
    dispatch::MutexLock lock(mutex_);
    if (state_ == State::Suspended) {
      start = true;
    } else if (state_ == State::Running) {
      state_ = State::Canceling;
    }
  }
  if (start) {
    resume();  // completes at once with NSURLErrorCancelled
  } else {
    TransferLoop::shared().wake();  // a running transfer ends without waiting for its next check
  }
}

// ---------------------------------------------------------------------------
// Sessions

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       dispatch::QueuePtr delegateQueue, bool shared)
    : configuration_(std::move(configuration)),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : dispatch::Queue::serial("URLSession delegate queue")),
      shared_(shared),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                                                 std::shared_ptr<URLSessionDelegate> delegate,
                                                                 dispatch::QueuePtr delegateQueue) {
  return std::shared_ptr<URLSession>(new URLSession(configuration, std::move(delegate), std::move(delegateQueue), false));
}

std::shared_ptr<URLSession> URLSession::sharedSession() {
  // Kept for the life of the process.
  static auto* shared = new std::shared_ptr<URLSession>(
      new URLSession(URLSessionConfiguration::defaultSessionConfiguration(), nullptr, nullptr, true));
  return *shared;
}

// Returns an owning copy, so the caller can use the delegate without the lock even if the session
// lets go of its own reference meanwhile.
std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  dispatch::MutexLock lock(mutex_);
  return delegate_;
}

void URLSession::setLoopbackOnlyForTesting(bool on) { gLoopbackOnly.store(on); }

// Returns null for a URL that is not HTTP or HTTPS or has no host, and for a session that is being
// invalidated. The methods that create tasks pass this null on, and a completion handler given to
// them is then never called.
std::shared_ptr<URLSessionTask> URLSession::makeTask(URLSessionTask::Kind kind, const URLRequest& request) {
  if (!isHTTPScheme(request.url())) return nullptr;
  dispatch::MutexLock lock(mutex_);
  if (invalidating_) return nullptr;
  auto task = std::shared_ptr<URLSessionTask>(new URLSessionTask(shared_from_this(), kind, request));
  // The session holds its tasks weakly while each task holds the session, which avoids a cycle;
  // entries of tasks that are gone are dropped whenever a new one is made.
  std::erase_if(tasks_, [](const auto& weak) { return weak.expired(); });
  tasks_.push_back(task);
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::dataTaskWithRequest(const URLRequest& request) {
  return makeTask(URLSessionTask::Kind::Data, request);
}

std::shared_ptr<URLSessionTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                URLSessionDataTaskCompletionHandler completionHandler) {
  auto task = makeTask(URLSessionTask::Kind::Data, request);
  if (task) {
    dispatch::MutexLock lock(task->mutex_);
    task->completionHandler_ = std::move(completionHandler);
  }
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequest(const URLRequest& request, const Data& bodyData) {
  auto task = makeTask(URLSessionTask::Kind::Upload, request);
  if (task) task->uploadData_ = bodyData;
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequestFromFile(const URLRequest& request,
                                                                          const URL& fileURL) {
  // Only the kind of URL is checked here. A file that does not exist shows up after resume(), as
  // an error from start().
  if (!fileURL.isFileURL()) return nullptr;
  auto task = makeTask(URLSessionTask::Kind::Upload, request);
  if (task) task->uploadFile_ = fileURL.path();
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::downloadTaskWithRequest(const URLRequest& request) {
  return makeTask(URLSessionTask::Kind::Download, request);
}

void URLSession::taskStarted(const std::shared_ptr<URLSessionTask>&) {
  dispatch::MutexLock lock(mutex_);
  ++running_;
}

void URLSession::taskFinished(const std::shared_ptr<URLSessionTask>&) {
  bool deliver = false;
  {
    dispatch::MutexLock lock(mutex_);
    // Invalidation is due when the last running task has finished. invalidationDelivered_ is set
    // under the same lock, so this path and invalidate() cannot both report it.
    if (running_ > 0) --running_;
    if (invalidating_ && running_ == 0 && !invalidationDelivered_) {
      invalidationDelivered_ = true;
      deliver = true;
    }
  }
  if (!deliver) return;
  // Already on the delegate queue: tell the delegate now, then let it go.
  auto self = shared_from_this();
  if (auto delegate = this->delegate()) delegate->URLSessionDidBecomeInvalidWithError(self, std::nullopt);
  // Declared before the lock and so destroyed after it: if this was the last reference, the
  // delegate's destructor runs without the session's mutex held.
  std::shared_ptr<URLSessionDelegate> released;
  dispatch::MutexLock lock(mutex_);
  released = std::move(delegate_);
}

void URLSession::invalidate(bool cancel) {
  // The shared session belongs to the whole process, so a request to invalidate it is ignored.
  if (shared_) return;
  std::vector<std::shared_ptr<URLSessionTask>> toCancel;
  bool deliverNow = false;
  {
    dispatch::MutexLock lock(mutex_);
    // A plain repeat does nothing, but invalidateAndCancel() after finishTasksAndInvalidate()
    // still goes on to cancel the tasks that are running.
    if (invalidating_ && !cancel) return;
    invalidating_ = true;
    if (cancel) {
      for (const auto& weak : tasks_) {
        if (auto task = weak.lock()) toCancel.push_back(std::move(task));
      }
    }
    if (running_ == 0 && !invalidationDelivered_) {
      invalidationDelivered_ = true;
      deliverNow = true;
    }
  }
  // Done outside the lock, on strong references collected under it. Suspended tasks are passed
  // over, because cancel() on one would start it in order to complete it.
  for (const auto& task : toCancel) {
    if (task->state() != URLSessionTask::State::Suspended) task->cancel();
  }
  if (deliverNow) {
    // With nothing running there is no taskFinished() to deliver the news, so it is posted here;
    // the delegate is told on its own queue either way.
    delegateQueue_->async([self = shared_from_this()] {
      if (auto delegate = self->delegate()) delegate->URLSessionDidBecomeInvalidWithError(self, std::nullopt);
      std::shared_ptr<URLSessionDelegate> released;
      dispatch::MutexLock lock(self->mutex_);
      released = std::move(self->delegate_);
    });
  }
}

void URLSession::finishTasksAndInvalidate() { invalidate(false); }
void URLSession::invalidateAndCancel() { invalidate(true); }

// True from the moment invalidation is requested, which can be before the delegate has been told.
bool URLSession::isInvalidated() const {
  dispatch::MutexLock lock(mutex_);
  return invalidating_;
}

}  // namespace ns
