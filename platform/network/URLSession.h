#pragma once
// URL loading over libcurl: sessions, their configurations, tasks and
// delegates. HTTP and HTTPS only (HTTP/1.1).
//
// One thread of the process drives every running task's transfer (an HTTPS
// request of a session with a delegate waits for the delegate's say on the
// server's trust on a worker of the dispatch pool instead); delegate calls
// and completions run on the session's delegate queue (a serial queue of the
// session when none is given), in order. Every task opens a connection of its
// own and closes it when it completes. What the platform adds or refuses:
//  - Content-Length is always computed from the body actually sent; a
//    caller's Content-Length, Transfer-Encoding or Expect field is dropped, so
//    a request never carries two lengths. A field whose name is not a token or
//    whose value holds a line break is dropped.
//  - Responses are decoded when the server encoded them (gzip, deflate, ...);
//    a body (decoded) larger than the configuration's limit fails the task.
//  - Redirects are never followed by the transfer layer: a 300, 301, 302, 303,
//    307 or 308 response with a Location is offered to the delegate, which
//    answers the request to follow or none (the task then completes with the
//    3xx response and its body). Without a delegate the proposal is followed.
//    Following 303 (any method but HEAD) and 301/302 after a POST issues a GET
//    without body; 307 and 308 keep the method and the body.
//  - TLS: the server's chain is evaluated with OpenSSL (see SecTrust.h) during
//    the handshake, before anything of the request is sent. A session with a
//    delegate offers each new connection's server trust to it as a challenge;
//    without one (or on default handling) an untrusted server fails the task
//    with NSURLErrorServerCertificateUntrusted.
//  - A transport error is never hidden behind a response: a task whose
//    response head arrived and whose body then broke off completes with the
//    response and the error.
//  - Timeouts run on ns::Clock::uptime(): the request's timeout (seconds
//    without progress) and the configuration's resource timeout (the whole
//    task). A timeout of 0 or less, or not a number, means the default.
//  - No URL cache and no cookie store exist; cache policies are kept, not used.
//  - Proxies from the environment are not used.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "network/SecTrust.h"
#include "network/URLError.h"
#include "network/URLRequest.h"
#include "network/URLResponse.h"

namespace ns {

class URLSession;
class URLSessionTask;

inline constexpr std::string_view NSURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";
inline constexpr std::string_view NSURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";

class URLProtectionSpace {
 public:
  URLProtectionSpace(std::string host, int port, std::string protocol, std::string_view authenticationMethod,
                     SecTrustRef serverTrust)
      : host_(std::move(host)),
        port_(port),
        protocol_(std::move(protocol)),
        authenticationMethod_(authenticationMethod),
        serverTrust_(std::move(serverTrust)) {}
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& protocol() const { return protocol_; }
  const std::string& authenticationMethod() const { return authenticationMethod_; }
  // Null unless the method is server trust.
  const SecTrustRef& serverTrust() const { return serverTrust_; }

 private:
  std::string host_;
  int port_;
  std::string protocol_;
  std::string authenticationMethod_;
  SecTrustRef serverTrust_;
};

class URLAuthenticationChallenge {
 public:
  explicit URLAuthenticationChallenge(URLProtectionSpace space, std::int64_t previousFailureCount = 0)
      : space_(std::move(space)), previousFailureCount_(previousFailureCount) {}
  const URLProtectionSpace& protectionSpace() const { return space_; }
  std::int64_t previousFailureCount() const { return previousFailureCount_; }

 private:
  URLProtectionSpace space_;
  std::int64_t previousFailureCount_;
};

class URLCredential {
 public:
  // A credential that accepts the server trust; null for a null trust.
  static std::shared_ptr<URLCredential> credentialForTrust(const SecTrustRef& trust);
  explicit URLCredential(SecTrustRef trust) : trust_(std::move(trust)) {}
  const SecTrustRef& trust() const { return trust_; }

 private:
  SecTrustRef trust_;
};

enum class URLSessionAuthChallengeDisposition {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

using URLSessionChallengeCompletionHandler =
    std::function<void(URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>)>;
using URLSessionRedirectCompletionHandler = std::function<void(std::optional<URLRequest>)>;

class URLSessionConfiguration {
 public:
  static URLSessionConfiguration defaultSessionConfiguration();
  // No persistent cookies, cache or credentials: here the same as the default.
  static URLSessionConfiguration ephemeralSessionConfiguration();
  // A configuration that carries the identifier. Its tasks run like the
  // default's, in this process.
  static URLSessionConfiguration backgroundSessionConfigurationWithIdentifier(std::string identifier);

  // Present only for background configurations.
  std::optional<std::string> identifier;
  // Added to every request that does not set the field itself.
  HTTPHeaderFields HTTPAdditionalHeaders;
  // Used for requests whose own timeout is not positive.
  double timeoutIntervalForRequest = 60;
  double timeoutIntervalForResource = 7 * 24 * 3600;
  URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  // The anchors of server trust: a PEM file of authorities, or nullopt for
  // the system's store. Starts as defaultTrustedCertificatesFile().
  std::optional<std::string> trustedCertificatesFile;
  // The largest response body (after decoding) a task accepts.
  std::size_t maximumResponseBodyBytes = ns::limits::kResponseBodyBytes;

  // The process-wide anchors file new configurations start with: the one set
  // here, else $TARVOLEN_CA_FILE when set, else none (the system's store).
  static std::optional<std::string> defaultTrustedCertificatesFile();
  static void setDefaultTrustedCertificatesFile(std::optional<std::string> path);

 private:
  URLSessionConfiguration();
};

class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate();

  // Server trust of a new TLS connection (and any other challenge). The
  // handler must be called once, from any thread; the connection waits for
  // it. A handler dropped without a call cancels the challenge.
  // Default: PerformDefaultHandling.
  virtual void URLSessionTaskDidReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                                 const std::shared_ptr<URLSessionTask>& task,
                                                 const URLAuthenticationChallenge& challenge,
                                                 URLSessionChallengeCompletionHandler completionHandler);
  // A redirect: answer the request to follow, or nullopt to complete with
  // the redirect response. A handler dropped without a call refuses.
  // Default: follows `request`.
  virtual void URLSessionTaskWillPerformHTTPRedirection(const std::shared_ptr<URLSession>& session,
                                                        const std::shared_ptr<URLSessionTask>& task,
                                                        const std::shared_ptr<HTTPURLResponse>& response,
                                                        const URLRequest& request,
                                                        URLSessionRedirectCompletionHandler completionHandler);
  // Body bytes of a data or upload task without completion handler, in order.
  virtual void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession>& session,
                                                const std::shared_ptr<URLSessionTask>& dataTask, const Data& data);
  // A download task's body is in the file at `location`; the file is deleted
  // when this returns. Called only when the transfer ended without error.
  virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<URLSession>& session,
                                                               const std::shared_ptr<URLSessionTask>& downloadTask,
                                                               const URL& location);
  // The last call for a task without completion handler. The task's
  // response() is set when a response head arrived, whatever the error.
  virtual void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>& session,
                                                  const std::shared_ptr<URLSessionTask>& task,
                                                  const std::optional<Error>& error);
  // After invalidation, once every task completed; the session then lets go of its delegate.
  virtual void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession>& session,
                                                   const std::optional<Error>& error);
};

using URLSessionDataTaskCompletionHandler =
    std::function<void(std::optional<Data> data, std::shared_ptr<URLResponse> response, std::optional<Error> error)>;
// Sees a task's outcome (the final HTTP response head or null, the error or
// none) on the thread that ended the transfer, before anything of it is
// handed to the delegate queue.
using URLSessionTaskOutcomeObserver =
    std::function<void(const std::shared_ptr<HTTPURLResponse>& response, const std::optional<Error>& error)>;

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class Kind { Data, Upload, Download };
  enum class State { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

  ~URLSessionTask();

  std::uint64_t taskIdentifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  const URLRequest& originalRequest() const { return originalRequest_; }
  // The request being loaded now (after redirects).
  URLRequest currentRequest() const;
  // Set once a final response head arrived; kept when the task then fails.
  std::shared_ptr<URLResponse> response() const;
  std::optional<Error> error() const;
  State state() const;
  std::shared_ptr<URLSession> session() const { return session_; }

  // Set before resume (later it is not seen): called once, when the task's
  // outcome is known, on the thread that ended the transfer (the transfer
  // thread, a dispatch worker for a transfer that waited on the delegate's
  // trust decision, or the caller of resume or cancel for a task that never
  // ran), before the delegate queue hears of it. For an owner that must
  // record an outcome durably with no other thread's wake-up in between. It
  // holds up every transfer of the process while it runs: it must be short,
  // must not block and must not call back into the session or the task.
  void setOutcomeObserver(URLSessionTaskOutcomeObserver observer);

  // Starts a suspended task; nothing otherwise.
  void resume();
  // Ends the task with NSURLErrorCancelled unless it already completed.
  void cancel();

 private:
  friend class URLSession;
  friend struct URLSessionTransfer;
  URLSessionTask(std::shared_ptr<URLSession> session, Kind kind, URLRequest request);

  const std::shared_ptr<URLSession> session_;
  const Kind kind_;
  const std::uint64_t identifier_;
  const URLRequest originalRequest_;
  // Set before the task is handed out, read by its transfer.
  std::optional<Data> uploadData_;
  std::optional<std::string> uploadFile_;

  mutable dispatch::Mutex mutex_;
  URLSessionDataTaskCompletionHandler completionHandler_ TV_GUARDED_BY(mutex_);
  URLSessionTaskOutcomeObserver outcomeObserver_ TV_GUARDED_BY(mutex_);
  State state_ TV_GUARDED_BY(mutex_) = State::Suspended;
  URLRequest currentRequest_ TV_GUARDED_BY(mutex_);
  std::shared_ptr<URLResponse> response_ TV_GUARDED_BY(mutex_);
  std::optional<Error> error_ TV_GUARDED_BY(mutex_);
  std::atomic<bool> cancelRequested_{false};
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // A session with its own delegate queue when none is given. The session
  // keeps its delegate until it is invalidated and every task completed.
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate = nullptr,
      dispatch::QueuePtr delegateQueue = nullptr);
  // One process-wide session with the default configuration and no delegate;
  // it cannot be invalidated. Its trust anchors follow the process-wide
  // default as it changes.
  static std::shared_ptr<URLSession> sharedSession();

  ~URLSession();

  const URLSessionConfiguration& configuration() const { return configuration_; }
  std::shared_ptr<URLSessionDelegate> delegate() const;
  const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }

  // Tasks start suspended. Each answers null when the session was
  // invalidated, or when the request has no URL or one that is not http(s)
  // (nothing this layer could load).
  std::shared_ptr<URLSessionTask> dataTaskWithRequest(const URLRequest& request);
  std::shared_ptr<URLSessionTask> dataTaskWithRequest(const URLRequest& request,
                                                      URLSessionDataTaskCompletionHandler completionHandler);
  // The body comes from `bodyData` (the request's own body is ignored).
  std::shared_ptr<URLSessionTask> uploadTaskWithRequest(const URLRequest& request, const Data& bodyData);
  // The body is read from the file when the task runs.
  std::shared_ptr<URLSessionTask> uploadTaskWithRequestFromFile(const URLRequest& request, const URL& fileURL);
  std::shared_ptr<URLSessionTask> downloadTaskWithRequest(const URLRequest& request);

  // No new tasks; the running ones go on. When the last one completed, the
  // delegate hears URLSessionDidBecomeInvalidWithError.
  void finishTasksAndInvalidate();
  // As above, and cancels the running tasks.
  void invalidateAndCancel();
  bool isInvalidated() const;

  // Test support: when on, a task whose host is not this machine's loopback
  // ("localhost", 127.0.0.0/8, "::1") fails with NSURLErrorCannotConnectToHost
  // without resolving or connecting anything. A non-empty
  // TARVOLEN_LOOPBACK_ONLY other than "0" turns it on for the whole process
  // (every test program sets it), and then it stays on.
  static void setLoopbackOnlyForTesting(bool on);

 private:
  friend class URLSessionTask;
  friend struct URLSessionTransfer;
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
             dispatch::QueuePtr delegateQueue, bool shared);
  std::shared_ptr<URLSessionTask> makeTask(URLSessionTask::Kind kind, const URLRequest& request);
  // A task started running (or completes without running).
  void taskStarted(const std::shared_ptr<URLSessionTask>& task);
  // On the delegate queue, after a task's last call.
  void taskFinished(const std::shared_ptr<URLSessionTask>& task);
  void invalidate(bool cancel);

  const URLSessionConfiguration configuration_;
  const dispatch::QueuePtr delegateQueue_;
  const bool shared_;

  mutable dispatch::Mutex mutex_;
  std::shared_ptr<URLSessionDelegate> delegate_ TV_GUARDED_BY(mutex_);
  bool invalidating_ TV_GUARDED_BY(mutex_) = false;
  bool invalidationDelivered_ TV_GUARDED_BY(mutex_) = false;
  std::size_t running_ TV_GUARDED_BY(mutex_) = 0;
  std::vector<std::weak_ptr<URLSessionTask>> tasks_ TV_GUARDED_BY(mutex_);
};

}  // namespace ns
