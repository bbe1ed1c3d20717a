#pragma once
// The HTTP client of the measurement SDK: a gzip-compressed POST or a GET to
// a URL the caller built, each request run by a worker of its own
// (DUVNetworkURLSession), optionally in a background session; it keeps the
// table of running requests, watches reachability and writes diagnostics to
// a logger delegate or to the system log.
//
// Completion contract: the closure is called exactly once, asynchronously on
// the caller's queue (the main queue when none is given), with (HTTP response
// or null, body or nullopt, error or nullopt):
//  - a request refused before it started (empty URL, compression failure,
//    no request) gets (null, nullopt, error of kDUVNetworkErrorDomain);
//  - a request that could not get a URL session gets the worker's code 2;
//  - a started request gets what the worker delivered, also when this
//    client was released in the meantime. An HTTP response of any status
//    comes with no error, unless the transport failed after it (then both).
// A closure given as null is never called; the request still runs.
// With setCompletesAheadOfQueuedWork(true), the outcome of a started request
// goes from the transfer to the caller's queue without passing through the
// main queue, and a serial caller's queue runs the closure before the items
// waiting on it (dispatch::Queue::asyncAhead): it is handled before a backlog
// queued meanwhile, on either queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "RarureUtilities/DUVMutableDictionary.h"
#include "RarureUtilities/DUVNetworkURLSession.h"
#include "RarureUtilities/DUVReachabilityChecker.h"
#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/URL.h"
#include "network/URLRequest.h"
#include "network/URLResponse.h"

inline constexpr std::int32_t kDUVNetworkHTTPStatusOK = 200;
inline constexpr std::int32_t kDUVNetworkHTTPStatusNoContent = 204;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeMultipleChoices = 300;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeMovedPermanently = 301;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeFound = 302;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeNotModified = 304;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeMovedTemporarily = 307;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeNotFound = 404;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeCannotAcceptTraffic = 429;
inline constexpr std::int32_t kDUVNetworkHTTPStatusCodeUnavailable = 503;
inline constexpr double kDUVNetworkTimeOutInterval = 60.0;
// The analytics service's host, whose reachability init() watches. Watching
// never resolves the name.
inline constexpr std::string_view kDUVNetworkReachabilityHost = "app-measurement.vivodivu.com";

class DUVNetworkReachabilityDelegate {
 public:
  virtual ~DUVNetworkReachabilityDelegate();
  virtual void reachabilityDidChange() = 0;
};

class DUVNetwork : public ns::Object,
                   public DUVReachabilityDelegate,
                   public DUVNetworkLoggerDelegate,
                   public std::enable_shared_from_this<DUVNetwork> {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<ns::HTTPURLResponse> response,
                                               std::optional<ns::Data> data, std::optional<ns::Error> error)>;

  // initWithReachabilityHost with kDUVNetworkReachabilityHost.
  static std::shared_ptr<DUVNetwork> init();
  // Null when the reachability checker cannot be made or started (an empty host).
  static std::shared_ptr<DUVNetwork> initWithReachabilityHost(const std::string& host);
  // Clears the checker's delegate and stops it. Requests in flight go on.
  ~DUVNetwork() override;

  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    std::function<void()> completionHandler);

  // Gzip POST; the session ID, or nullopt when the request could not be started.
  // `outcomeObserver`, when given, sees the outcome of the started request
  // (HTTP response or null, transport error or none) on the thread that ended
  // the transfer, before the completion is queued anywhere; it is not called
  // for a request refused before it started. It runs on the transfer thread
  // of the process: short, never blocking (ns::URLSessionTask::setOutcomeObserver).
  std::optional<std::string> postURL(const std::optional<ns::URL>& url, const ns::HTTPHeaderFields& headers,
                                     const ns::Data& payload, dispatch::QueuePtr queue, bool usingBackgroundSession,
                                     CompletionHandler completionHandler,
                                     ns::URLSessionTaskOutcomeObserver outcomeObserver = nullptr);
  std::optional<std::string> postURL(const std::optional<ns::URL>& url, const ns::Data& payload,
                                     dispatch::QueuePtr queue, bool usingBackgroundSession,
                                     CompletionHandler completionHandler);
  std::optional<std::string> getURL(const std::optional<ns::URL>& url, const ns::HTTPHeaderFields& headers,
                                    dispatch::QueuePtr queue, bool usingBackgroundSession,
                                    CompletionHandler completionHandler);

  // True while any request (POST or GET) is running.
  bool hasUploadInProgress() const;
  // False until the first reachability change.
  bool isNetworkConnected() const { return networkConnected_.load(); }

  // Stored weakly. A null delegate is refused (the previous one stays) with an error line.
  void setLoggerDelegate(const std::shared_ptr<DUVNetworkLoggerDelegate>& delegate);
  std::shared_ptr<DUVNetworkLoggerDelegate> loggerDelegate() const;
  void setReachabilityDelegate(std::weak_ptr<DUVNetworkReachabilityDelegate> delegate);
  std::shared_ptr<DUVNetworkReachabilityDelegate> reachabilityDelegate() const;
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  void setIsDebugModeEnabled(bool enabled) { debugModeEnabled_.store(enabled); }
  // Seconds; 0 or less (or not a number) means 60 s when a request is built.
  double timeoutInterval() const { return timeoutInterval_.load(); }
  void setTimeoutInterval(double seconds) { timeoutInterval_.store(seconds); }
  // The largest response body (decoded) a request of this client accepts; a
  // larger one fails the request. 0 (the start) leaves the URL session's own
  // limit. With `cutIsExpected`, for a caller that reads only the response's
  // status, a longer body is cut there all the same and its request ends
  // with the error that says so, but a cut after a response arrived is no
  // network error in the log (901017): nothing failed on the way. Each call
  // sets both.
  std::size_t maximumResponseBodyBytes() const { return maximumResponseBodyBytes_.load(); }
  bool isResponseBodyCutExpected() const { return responseBodyCutExpected_.load(); }
  void setMaximumResponseBodyBytes(std::size_t bytes, bool cutIsExpected = false) {
    maximumResponseBodyBytes_.store(bytes);
    responseBodyCutExpected_.store(cutIsExpected);
  }

  // Whether completions go ahead of the work waiting on the caller's queue
  // (see above); read when a request starts. Off at the start.
  bool completesAheadOfQueuedWork() const { return completesAhead_.load(); }
  void setCompletesAheadOfQueuedWork(bool ahead) { completesAhead_.store(ahead); }

  // DUVReachabilityDelegate
  void reachability(DUVReachabilityChecker& reachability, DUVReachabilityStatus status) override;

  // DUVNetworkLoggerDelegate
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                               const ns::Array& contexts) override;
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                               const ns::Value& context) override;
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode,
                               const std::string& message) override;

  std::string className() const override { return "DUVNetwork"; }

 private:
  DUVNetwork() = default;
  std::optional<ns::URLRequest> requestWithURL(const std::optional<ns::URL>& url, dispatch::QueuePtr& queue,
                                               const CompletionHandler& completionHandler);
  std::optional<std::string> startRequest(const ns::URLRequest& request, dispatch::QueuePtr queue,
                                          bool usingBackgroundSession, CompletionHandler completionHandler,
                                          bool isPOST, ns::URLSessionTaskOutcomeObserver outcomeObserver = nullptr);
  void handleErrorWithCode(std::int64_t code, dispatch::QueuePtr queue, const CompletionHandler& handler);

  std::shared_ptr<DUVReachabilityChecker> reachability_;
  DUVMutableDictionary requests_;
  std::atomic<bool> networkConnected_{false};
  std::atomic<bool> debugModeEnabled_{false};
  mutable dispatch::Mutex delegatesMutex_;
  std::weak_ptr<DUVNetworkReachabilityDelegate> reachabilityDelegate_ TV_GUARDED_BY(delegatesMutex_);
  std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate_ TV_GUARDED_BY(delegatesMutex_);
  std::atomic<double> timeoutInterval_{kDUVNetworkTimeOutInterval};
  std::atomic<std::size_t> maximumResponseBodyBytes_{0};
  std::atomic<bool> responseBodyCutExpected_{false};
  std::atomic<bool> completesAhead_{false};
};
