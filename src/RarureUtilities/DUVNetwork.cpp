/*
 * Turns a POST or GET into a request, hands it to a fresh DUVNetworkURLSession worker and brings
 * the worker's completion back to the caller's queue. Both kinds pass through requestWithURL,
 * which refuses an empty URL, and then startRequest, which enters the worker in requests_ under
 * its session ID until the completion removes it. Failures before a worker exists are reported by
 * handleErrorWithCode, later ones through the worker's closure. The client is also its workers'
 * logger delegate, so their messages reach DUVNetwork_logWithLevel, which forwards them to an
 * outer delegate or writes them itself.
 */
#include "RarureUtilities/DUVNetwork.h"

#include <cmath>

#include "RarureUtilities/DUVGzip.h"
#include "RarureUtilities/DUVLogger.h"
#include "oslog/OSLog.h"

namespace {

std::string messageCode(std::int64_t code) { return DUVStringWithFormatArgs("I-NET%06ld", code); }

const char* levelName(DUVNetworkLogLevel level) {
  switch (level) {
    case kDUVNetworkLogLevelError: return "ERROR";
    case kDUVNetworkLogLevelWarning: return "WARNING";
    case kDUVNetworkLogLevelInfo: return "INFO";
    case kDUVNetworkLogLevelDebug: return "DEBUG";
  }
  return "UNKNOWN";
}

ns::Value errorValue(const ns::Error& error) { return ns::Value(std::make_shared<ns::ErrorObject>(error)); }

}  // namespace

DUVNetworkReachabilityDelegate::~DUVNetworkReachabilityDelegate() = default;

std::shared_ptr<DUVNetwork> DUVNetwork::init() { return initWithReachabilityHost(std::string(kDUVNetworkReachabilityHost)); }

std::shared_ptr<DUVNetwork> DUVNetwork::initWithReachabilityHost(const std::string& host) {
  // The constructor is private, so std::make_shared cannot call it. The object must be owned by a
  // shared_ptr before the checker can be given a weak pointer to it.
  auto network = std::shared_ptr<DUVNetwork>(new DUVNetwork());
  network->reachability_ =
      DUVReachabilityChecker::initWithReachabilityDelegate(std::weak_ptr<DUVReachabilityDelegate>(network), host);
  // On failure the local pointer is dropped, and the destructor then clears and stops a checker
  // that was made but did not start.
  if (!network->reachability_ || !network->reachability_->start()) return nullptr;
  return network;
}

DUVNetwork::~DUVNetwork() {
  if (reachability_) {
    reachability_->setReachabilityDelegate({});
    reachability_->stop();
  }
}

// Needs no client: the worker class looks the session up in its own map or makes a worker for the
// ID, and ignores an ID without its prefix.
void DUVNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                       std::function<void()> completionHandler) {
  DUVNetworkURLSession::handleEventsForBackgroundURLSessionID(sessionID, std::move(completionHandler));
}

// A request still counts after its transfer has ended, until its completion runs on the caller's
// queue and removes the entry.
bool DUVNetwork::hasUploadInProgress() const { return requests_.count() > 0; }

void DUVNetwork::setLoggerDelegate(const std::shared_ptr<DUVNetworkLoggerDelegate>& delegate) {
  if (!delegate) {
    DUVOSLogError(kDUVLoggerUtilitiesSubsystem, kDUVLoggerNetwork, false, messageCode(900002),
                  "Cannot set the network logger delegate: delegate does not conform to the network logger "
                  "protocol.");
    return;
  }
  dispatch::MutexLock lock(delegatesMutex_);
  loggerDelegate_ = delegate;
}

std::shared_ptr<DUVNetworkLoggerDelegate> DUVNetwork::loggerDelegate() const {
  dispatch::MutexLock lock(delegatesMutex_);
  // The strong reference keeps the delegate alive while the caller uses it, and the lock is
  // released before any call on it, so a delegate may call the setters from its callback. Null
  // means unset or already destroyed.
  return loggerDelegate_.lock();
}

void DUVNetwork::setReachabilityDelegate(std::weak_ptr<DUVNetworkReachabilityDelegate> delegate) {
  dispatch::MutexLock lock(delegatesMutex_);
  reachabilityDelegate_ = std::move(delegate);
}

std::shared_ptr<DUVNetworkReachabilityDelegate> DUVNetwork::reachabilityDelegate() const {
  dispatch::MutexLock lock(delegatesMutex_);
  return reachabilityDelegate_.lock();
}

void DUVNetwork::reachability(DUVReachabilityChecker&, DUVReachabilityStatus status) {
  // Stored before the delegate is told, so a delegate that asks isNetworkConnected() in its
  // callback gets the new state. A status other than the two connected ones counts as not
  // connected.
  networkConnected_.store(status == kDUVReachabilityConnected || status == kDUVReachabilityConnectedCellular);
  if (auto delegate = reachabilityDelegate()) delegate->reachabilityDidChange();
}

// ----- Requests

void DUVNetwork::handleErrorWithCode(std::int64_t code, dispatch::QueuePtr queue, const CompletionHandler& handler) {
  const ns::Error error(kDUVNetworkErrorDomain, code, {{kDUVNetworkErrorContext, "Failed to create network request"}});
  // 900002 identifies the log line; the error's own code travels in the contexts. This is logged
  // even when there is no handler to tell.
  DUVNetwork_logWithLevel(kDUVNetworkLogLevelWarning, 900002, "Failed to create network request. Code, error",
                          ns::Array{code, errorValue(error)});
  if (!handler) return;
  if (!queue) queue = dispatch::Queue::main();
  // Queued rather than called directly, so the caller's closure does not run inside its own
  // postURL or getURL call.
  queue->async([handler, error] { handler(nullptr, std::nullopt, error); });
}

std::optional<ns::URLRequest> DUVNetwork::requestWithURL(const std::optional<ns::URL>& url, dispatch::QueuePtr& queue,
                                                         const CompletionHandler& completionHandler) {
  if (!url || url->absoluteString().empty()) {
    handleErrorWithCode(kDUVNetworkErrorCodeInvalidURL, queue, completionHandler);
    return std::nullopt;
  }
  // A timeout that is not a positive number would fail every request at once.
  const double configured = timeoutInterval();
  // So 0, -5, NaN and infinity all give 60 seconds, while 2.5 is kept.
  const double timeout = std::isfinite(configured) && configured > 0 ? configured : kDUVNetworkTimeOutInterval;
  return ns::URLRequest(url, ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
}

std::optional<std::string> DUVNetwork::startRequest(const ns::URLRequest& request, dispatch::QueuePtr queue,
                                                    bool usingBackgroundSession, CompletionHandler completionHandler,
                                                    bool isPOST, ns::URLSessionTaskOutcomeObserver outcomeObserver) {
  // The client owns requests_, which holds the worker, which holds the completion closure. The
  // worker's delegate and the closure's weakSelf are therefore both weak; a strong reference in
  // either would form a cycle for as long as the entry stays.
  auto worker = DUVNetworkURLSession::initWithNetworkLoggerDelegate(
      std::weak_ptr<DUVNetworkLoggerDelegate>(shared_from_this()));
  worker->setBackgroundNetworkEnabled(usingBackgroundSession);
  worker->setMaximumResponseBodyBytes(maximumResponseBodyBytes(), isResponseBodyCutExpected());
  // Read once, because the worker and onDone must agree on the path: a change of the setting while
  // the request runs does not affect it.
  const bool ahead = completesAheadOfQueuedWork();
  // The outcome goes from the transfer to the caller's queue without a stop
  // on the main queue, where it would wait behind whatever is queued there.
  worker->setCompletesOnItsOwnQueue(ahead);
  worker->setOutcomeObserver(std::move(outcomeObserver));
  // Entered before the request starts, so its removal can never come first.
  const std::string plannedID = worker->sessionID();
  requests_.setObject(ns::Value(worker), plannedID);

  std::weak_ptr<DUVNetwork> weakSelf = shared_from_this();
  auto onDone = [weakSelf, queue, completionHandler, ahead](
                    std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data> data,
                    std::string sessionID, std::optional<ns::Error> error) {
    const dispatch::QueuePtr target = queue ? queue : dispatch::Queue::main();
    dispatch::Work deliver = [weakSelf, completionHandler, response = std::move(response), data = std::move(data),
                              sessionID = std::move(sessionID), error = std::move(error)] {
      // Removed before the caller's closure runs, so hasUploadInProgress() no longer counts this
      // request when asked from there.
      if (auto self = weakSelf.lock()) self->requests_.removeObjectForKey(sessionID);
      // The caller hears of its request even when this client is gone.
      if (completionHandler) completionHandler(response, data, error);
    };
    if (ahead) {
      target->asyncAhead(std::move(deliver));
    } else {
      target->async(std::move(deliver));
    }
  };
  auto sessionID = isPOST ? worker->sessionIDFromAsyncPOSTRequest(request, std::move(onDone))
                          : worker->sessionIDFromAsyncGETRequest(request, std::move(onDone));
  if (!sessionID) {
    // Removed at once, so the refused request does not count as running after this method returns.
    // The closure that the worker has queued removes the same ID again later, which does nothing.
    requests_.removeObjectForKey(plannedID);
    // The worker already reported code 2 through the caller's closure: the
    // refusal is only logged, so the closure is called once.
    const ns::Error error(kDUVNetworkErrorDomain, kDUVNetworkErrorCodeRequestCreation,
                          {{kDUVNetworkErrorContext, "Failed to create network request"}});
    DUVNetwork_logWithLevel(kDUVNetworkLogLevelWarning, 900002, "Failed to create network request. Code, error",
                            ns::Array{kDUVNetworkErrorCodeRequestCreation, errorValue(error)});
    return std::nullopt;
  }
  // The completion removes the entry by the ID the worker reports, so the table must be keyed by
  // that ID. The two differ only if the worker's ID changed after plannedID was read.
  if (*sessionID != plannedID) {
    requests_.removeObjectForKey(plannedID);
    requests_.setObject(ns::Value(worker), *sessionID);
  }
  // The URL can be dereferenced because requestWithURL refused a missing one; a new caller of
  // startRequest must ensure the same.
  DUVNetwork_logWithLevel(kDUVNetworkLogLevelDebug, isPOST ? 900000 : 900001,
                          isPOST ? "Uploading data. Host" : "Downloading data. Host",
                          ns::Value(request.url()->absoluteString()));
  return sessionID;
}

std::optional<std::string> DUVNetwork::postURL(const std::optional<ns::URL>& url, const ns::HTTPHeaderFields& headers,
                                               const ns::Data& payload, dispatch::QueuePtr queue,
                                               bool usingBackgroundSession, CompletionHandler completionHandler,
                                               ns::URLSessionTaskOutcomeObserver outcomeObserver) {
  auto request = requestWithURL(url, queue, completionHandler);
  if (!request) return std::nullopt;
  // The caller's headers go in first, so the length, type and encoding set further down replace
  // any values the caller gave for those names.
  request->setAllHTTPHeaderFields(headers);

  ns::Error gzipError;
  bool failed = false;
  auto compressed = duv_dataByGzippingData(payload, &gzipError);
  if (!compressed || compressed->empty()) {
    // Empty input compresses to nothing, without error: it is sent as an empty body.
    if (!compressed && gzipError.domain.empty() && payload.empty()) {
      compressed = ns::Data{};
    } else {
      // Covers a compressor that reported an error, one that gave nothing for a payload with
      // bytes, and one that returned an empty buffer instead of none.
      failed = true;
    }
  }
  if (failed) {
    handleErrorWithCode(kDUVNetworkErrorCodeCompression, queue, completionHandler);
    return std::nullopt;
  }
  // The length is that of the compressed body, not of the payload, and must be taken before the
  // body is moved into the request. An empty payload gives "0".
  request->setValue(std::to_string(compressed->size()), "Content-Length");
  request->setHTTPBody(std::move(compressed));
  request->setHTTPMethod("POST");
  request->setValue("application/x-www-form-urlencoded", "Content-Type");
  request->setValue("gzip", "Content-Encoding");
  return startRequest(*request, std::move(queue), usingBackgroundSession, std::move(completionHandler), true,
                      std::move(outcomeObserver));
}

std::optional<std::string> DUVNetwork::postURL(const std::optional<ns::URL>& url, const ns::Data& payload,
                                               dispatch::QueuePtr queue, bool usingBackgroundSession,
                                               CompletionHandler completionHandler) {
  return postURL(url, {}, payload, std::move(queue), usingBackgroundSession, std::move(completionHandler));
}

std::optional<std::string> DUVNetwork::getURL(const std::optional<ns::URL>& url, const ns::HTTPHeaderFields& headers,
                                              dispatch::QueuePtr queue, bool usingBackgroundSession,
                                              CompletionHandler completionHandler) {
  auto request = requestWithURL(url, queue, completionHandler);
  if (!request) return std::nullopt;
  request->setHTTPMethod("GET");
  request->setAllHTTPHeaderFields(headers);
  return startRequest(*request, std::move(queue), usingBackgroundSession, std::move(completionHandler), false);
}

// ----- Logging

void DUVNetwork::DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                                         const ns::Array& contexts) {
  // A delegate receives every level unfiltered; the debug-mode test below applies only to lines
  // this class writes itself.
  if (auto delegate = loggerDelegate()) {
    delegate->DUVNetwork_logWithLevel(level, code, message, contexts);
    return;
  }
  const bool wanted = isDebugModeEnabled() || level == kDUVNetworkLogLevelError ||
                      level == kDUVNetworkLogLevelWarning || level == kDUVNetworkLogLevelInfo;
  if (!wanted) return;
  std::string line = DUVStringWithFormatArgs("<%@/%@> %@", "Rarure/Utilities/Network", levelName(level),
                                             message.empty() ? std::string("(Message was empty)") : message);
  // Contexts follow the message in order: two of them, the second null, append ": ", the first
  // one's text and then ", (nil)".
  if (!contexts.empty()) {
    line += ": ";
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (i > 0) line += ", ";
      line += contexts[i].isNull() ? std::string("(nil)") : DUVFormatObjectText(contexts[i]);
    }
  }
  os_log(OS_LOG_DEFAULT, line);  // the process's standard log
  // The same text goes out a second time under the utilities subsystem and network category, now
  // with its message code, such as I-NET900002.
  DUVOSLogBasic(level, kDUVLoggerUtilitiesSubsystem, kDUVLoggerNetwork, false, messageCode(code), line);
}

void DUVNetwork::DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                                         const ns::Value& context) {
  if (auto delegate = loggerDelegate()) {
    delegate->DUVNetwork_logWithLevel(level, code, message, context);
    return;
  }
  // A null context becomes an empty list, so the line ends after the message, whereas a null
  // inside an array is written as "(nil)". The array overload looks up the delegate again, so one
  // set in the meantime receives the message there.
  DUVNetwork_logWithLevel(level, code, message, context.isNull() ? ns::Array{} : ns::Array{context});
}

void DUVNetwork::DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t code, const std::string& message) {
  if (auto delegate = loggerDelegate()) {
    delegate->DUVNetwork_logWithLevel(level, code, message);
    return;
  }
  DUVNetwork_logWithLevel(level, code, message, ns::Array{});
}
