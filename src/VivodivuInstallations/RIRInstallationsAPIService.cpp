/*
 * Turns installation items into HTTP requests to the installations service and its replies back
 * into items. Each operation is a chain of promises: the request is built on a background queue,
 * sent with a possible repeat, checked for a 2xx status and, where the reply matters, parsed into
 * a new item. The chains share the State object and not the service object, so they go on when the
 * service object is gone. Due heartbeats leave their store when a request is built and return to
 * it when the sending fails. A process-wide table of transfers lets the program's exit cancel what
 * is in flight, and bodies and headers are redacted before they are logged.
 */
#include "VivodivuInstallations/RIRInstallationsAPIService.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VivodivuCore/RIRLogger.h"
#include "VivodivuCore/RIRVivodivuVersion.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsItem+RegisterInstallationAPI.h"
#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"
#include "foundation/URL.h"
#include "network/URLError.h"

namespace {

using ResponsePtr = RIRInstallationsURLSessionResponsePtr;

constexpr std::string_view kRedacted = "<redacted>";
// Reply fields that hold credentials. A constant table, never destroyed: a
// transfer's completion may log a reply on a worker thread while the exit
// destroys statics.
constexpr std::string_view kSecretReplyKeys[] = {"token", "refreshToken"};

// The match is exact, including case, unlike the one for header names below.
bool isSecretReplyKey(const std::string& key) {
  return std::find(std::begin(kSecretReplyKeys), std::end(kSecretReplyKeys), key) != std::end(kSecretReplyKeys);
}

// HTTP field names do not depend on case, so they are compared with the helper and not with ==.
bool isSecretHeader(const std::string& name) {
  return ns::HTTPHeaderNameEquals(name, kRIRInstallationsAPIKeyHeader) ||
         ns::HTTPHeaderNameEquals(name, "Authorization") ||
         ns::HTTPHeaderNameEquals(name, kRIRInstallationsIIDMigrationAuthHeader);
}

// Copies the value and replaces what sits under a secret key, at whatever level: {"a": [{"token":
// 1}]} becomes {"a": [{"token": "<redacted>"}]}. The outermost value has depth 0 and each list or
// object adds one; anything beyond the limit is replaced whole, which also bounds the recursion.
ns::Value redactedJSON(const ns::Value& value, std::size_t depth = 0) {
  if (depth > ns::limits::kInstallationsLoggedBodyDepth) return kRedacted;
  if (const ns::Dictionary* dict = value.ifDictionary()) {
    ns::Dictionary out;
    for (const auto& [key, element] : *dict) {
      // Whatever a secret key holds is hidden, also a list or an object.
      out[key] = isSecretReplyKey(key) ? ns::Value(kRedacted) : redactedJSON(element, depth + 1);
    }
    return out;
  }
  if (const ns::Array* array = value.ifArray()) {
    ns::Array out;
    for (const auto& element : *array) out.push_back(redactedJSON(element, depth + 1));
    return out;
  }
  // Plain values pass unchanged: hiding goes by the key above a value, not by what the value looks
  // like.
  return value;
}

ns::Value headersForLog(const ns::URLRequest& request) {
  ns::Dictionary headers;
  for (const auto& [name, value] : request.orderedHTTPHeaderFields()) {
    // The name of a hidden field stays in the log, so it still shows that the field was sent.
    headers[name] = isSecretHeader(name) ? kRedacted : value;
  }
  return headers;
}

std::string requestForLog(const ns::URLRequest& request) {
  return request.HTTPMethod() + " " + (request.url() ? request.url()->absoluteString() : std::string("(no URL)"));
}

void logParsingResponse(const RIRInstallationsURLSessionResponse& reply) {
  RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeParsingAPIResponse, "Parsing server response for %@.",
              reply.HTTPResponse()->url().absoluteString());
}

// Encodes one segment before it is joined into a path, so the slashes written around it are left
// alone.
std::string pathSegment(const std::string& text) { return ns::URL::percentEncode(text); }

constexpr std::size_t kMaxReplyBytes = ns::limits::kInstallationsReplyBytes;
// A request ends within this many seconds however slowly the reply comes,
// not only after as long without progress: one that went on for days would
// hold every caller waiting on the operation it belongs to.
constexpr double kMaxRequestSeconds = 60;

// All three parts have to agree: a step from https to http on the same host already fails on the
// scheme.
bool isSameOrigin(const ns::URL& a, const ns::URL& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// A redirect is followed only on the service's own origin: the API key and
// the legacy token travel in fields of their own, which would go along to
// another host (or to plain HTTP). A redirect refused completes the request
// with its 3xx reply, which fails it like any other status outside 2xx.
class RIRInstallationsSessionDelegate final : public ns::URLSessionDelegate {
 public:
  void URLSessionTaskWillPerformHTTPRedirection(const std::shared_ptr<ns::URLSession>&,
                                                const std::shared_ptr<ns::URLSessionTask>&,
                                                const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                const ns::URLRequest& request,
                                                ns::URLSessionRedirectCompletionHandler completionHandler) override {
    // A missing response or a request without a URL counts as leaving the origin, so the redirect
    // is refused.
    const bool stays = response && request.url() && isSameOrigin(response->url(), *request.url());
    completionHandler(stays ? std::optional<ns::URLRequest>(request) : std::nullopt);
  }
};

// The size limit, the time limit and the redirect rule belong to this session. A service object
// that is given a session through the other constructor gets whatever that session was set up
// with.
std::shared_ptr<ns::URLSession> makeServiceSession() {
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.maximumResponseBodyBytes = kMaxReplyBytes;
  configuration.timeoutIntervalForResource = kMaxRequestSeconds;
  return ns::URLSession::sessionWithConfiguration(configuration, std::make_shared<RIRInstallationsSessionDelegate>());
}

// The service's transfers in flight, over every service object, and their
// place in the process's ordered end. Their completions run on the session's
// own queue, which the end does not close: once it has begun, a transfer no
// longer starts, the cancel stage cancels those in flight, and a completion
// that arrives afterwards does nothing (its request is left unanswered: the
// next start registers the installation or asks for the token again). A
// completion already running holds the exit until it has ended. Never
// destroyed: completions read it while the exit destroys statics.
class RIRInstallationsTransfersInFlight {
 public:
  static RIRInstallationsTransfersInFlight& shared() {
    // Built on first use, and the language lets only one thread run the initialiser, so the cancel
    // step is added once. The step may hold the bare pointer because the object is not freed.
    static auto* transfers = [] {
      auto* made = new RIRInstallationsTransfersInFlight();
      dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTransfers, dispatch::shutdown::rank::kTransfers,
                              "RIRInstallationsAPIService",
                              [made](const dispatch::shutdown::Budget& budget) { return made->cancelAll(budget); });
      return made;
    }();
    return *transfers;
  }

  // Before the task is resumed. False once the end has begun: the task must not start.
  bool add(const std::shared_ptr<ns::URLSessionTask>& task) {
    // The flag is read under the same mutex that cancelAll takes. A task is therefore either in
    // the table when the cancel stage empties it, or refused; with the check outside the lock, one
    // could slip in after the table was emptied and run on.
    dispatch::MutexLock lock(mutex_);
    if (dispatch::shutdown::hasBegun()) return false;
    tasks_[task->taskIdentifier()] = task;
    return true;
  }

  // A completion begins. False once the end has begun: it must do nothing.
  // Otherwise the completion ends with leave().
  bool enter(std::uint64_t taskIdentifier) {
    dispatch::MutexLock lock(mutex_);
    // Erased before the check, so a finished transfer leaves the table on both paths.
    tasks_.erase(taskIdentifier);
    if (dispatch::shutdown::hasBegun()) return false;
    // Counted under the lock that covered the check; otherwise cancelAll could see zero between
    // the two and let the exit go on beside this completion.
    ++running_;
    return true;
  }
  // Call it exactly once for each enter() that returned true. The count is unsigned, so an extra
  // call would wrap it to a huge number and cancelAll would wait until its deadline.
  void leave() {
    dispatch::MutexLock lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

 private:
  // The cancel stage: the end has begun, so nothing is added or entered any
  // more; cancels what is in flight and waits for completions already running.
  dispatch::shutdown::StepResult cancelAll(const dispatch::shutdown::Budget& budget) {
    // Strong references are gathered under the lock and the tasks cancelled after it is released.
    // If cancel() ran a completion straight away, its enter() would otherwise wait for the mutex
    // held here.
    std::vector<std::shared_ptr<ns::URLSessionTask>> live;
    {
      dispatch::MutexLock lock(mutex_);
      for (const auto& [identifier, task] : tasks_) {
        // A task that has already been destroyed gives null and needs no cancelling.
        if (auto running = task.lock()) live.push_back(std::move(running));
      }
      tasks_.clear();
    }
    for (const auto& task : live) task->cancel();
    dispatch::MutexLock lock(mutex_);
    dispatch::shutdown::StepResult result;
    // The wait ends when no completion is running or when the deadline passes, and returns the
    // state of the condition at that moment. With one completion still running at the deadline it
    // returns false, so held becomes true.
    result.held = !idle_.wait_until(mutex_, budget.holdDeadline, [this]() TV_REQUIRES(mutex_) { return running_ == 0; });
    return result;
  }

  dispatch::Mutex mutex_;
  dispatch::CondVar idle_;
  // Weak, so the table does not keep a task alive; an entry goes when its completion begins or
  // when the cancel stage clears the table.
  std::unordered_map<std::uint64_t, std::weak_ptr<ns::URLSessionTask>> tasks_ TV_GUARDED_BY(mutex_);
  // Completions between enter() and leave(), not transfers in flight: a transfer still waiting for
  // its reply is in the table but not counted here.
  std::size_t running_ TV_GUARDED_BY(mutex_) = 0;
};

}  // namespace

// Text for the log only. A body that does not parse is described by its size, since without keys
// there is nothing to redact by: 12 such bytes give "<12 bytes, not JSON>".
std::string RIRInstallationsAPIService::bodyForLog(const std::optional<ns::Data>& body) {
  if (!body || body->empty()) return "";
  ns::JSONReadingOptions options;
  // Lets a bare string or number at the top level be parsed too; the writing options below need
  // the same setting to print it again.
  options.fragmentsAllowed = true;
  options.maxDepth = ns::limits::kInstallationsLoggedBodyDepth;
  auto value = ns::JSON::parse(*body, nullptr, options);
  if (!value) return "<" + std::to_string(body->size()) + " bytes, not JSON>";
  ns::JSONWritingOptions writing;
  writing.fragmentsAllowed = true;
  return ns::JSON::serialize(redactedJSON(*value), nullptr, writing).value_or("<unprintable>");
}

// Held through a shared pointer by the blocks of each chain. The session, key, project ID and
// origin are set in the constructor and only read afterwards, so they need no lock; the heartbeat
// logger can be replaced at any time and is guarded.
struct RIRInstallationsAPIService::State {
  std::shared_ptr<ns::URLSession> session;
  std::string APIKey;
  std::string projectID;
  std::string origin;
  dispatch::Mutex mutex;
  std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger TV_GUARDED_BY(mutex);

  // Returns a copy of the pointer so that the logger is called without the mutex held, and stays
  // alive for that call even if it is replaced meanwhile.
  std::shared_ptr<RIRHeartbeatLoggerProtocol> logger() {
    dispatch::MutexLock lock(mutex);
    return heartbeatLogger;
  }

  // The due heartbeats; they leave the store.
  std::optional<std::string> takeHeartbeatHeader() {
    auto current = logger();
    return current ? current->headerValue() : std::nullopt;
  }

  // One transfer, without a repeat. The promise is settled by the completion, or straight away
  // when no task can be made; once the exit has begun it stays pending.
  static ZOZPromisePtr<ResponsePtr> sendOnce(const std::shared_ptr<State>& state, const ns::URLRequest& request) {
    RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeSendAPIRequest,
                "Sending request: %@, body:%@, headers: %@.", requestForLog(request), bodyForLog(request.HTTPBody()),
                headersForLog(request));
    auto received = ZOZPromise<ResponsePtr>::pendingPromise();
    auto& transfers = RIRInstallationsTransfersInFlight::shared();
    // The completion has to exist before the task does, so the identifier is passed through a
    // shared box. It is filled in before resume(), hence before the completion can read it.
    auto identifier = std::make_shared<std::uint64_t>(0);
    auto task = state->session->dataTaskWithRequest(
        request, [received, request, identifier, &transfers](std::optional<ns::Data> data,
                                                              std::shared_ptr<ns::URLResponse> response,
                                                              std::optional<ns::Error> error) {
          if (!transfers.enter(*identifier)) return;
          // Calls leave() when the block ends, on the early return for an error as well. It runs
          // after the promise is settled, so the exit waits for that too.
          struct Leave {
            RIRInstallationsTransfersInFlight& transfers;
            ~Leave() { transfers.leave(); }
          } leave{transfers};
          auto HTTPResponse = std::dynamic_pointer_cast<const ns::HTTPURLResponse>(response);
          // A reply that is not HTTP has no status to judge, so it is turned into an error. Past
          // the error branch below, HTTPResponse is therefore not null.
          if (!error && !HTTPResponse) error = ns::Error(ns::NSURLErrorDomain, ns::NSURLErrorBadServerResponse);
          if (error) {
            RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAPIRequestNetworkError,
                        "Request failed: %@, error: %@.", requestForLog(request), error->description());
            received->reject(*error);
            return;
          }
          RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAPIRequestResponse,
                      "Request response received: %@, error: %@, body: %@.", requestForLog(request), ns::Value(),
                      bodyForLog(data));
          // A reply without a body is passed on as empty data, so later steps need not tell the
          // two apart.
          received->fulfill(std::make_shared<RIRInstallationsURLSessionResponse>(HTTPResponse, data.value_or(ns::Data{})));
        });
    // Rejecting here and not returning early keeps a single way out: the caller gets the same kind
    // of promise as for a failed transfer.
    if (!task) {
      received->reject(ns::Error(ns::NSURLErrorDomain, ns::NSURLErrorUnsupportedURL));
    } else {
      *identifier = task->taskIdentifier();
      // Once the end has begun the request is left unanswered, unsent.
      if (transfers.add(task)) task->resume();
    }
    // Only replies get here; a transport error skips the block and goes on to the caller. A 204
    // passes, while a 302 whose redirect was refused, a 404 and a 503 become API errors that carry
    // the reply.
    return received->then([](const ResponsePtr& reply) -> ZOZOutcome<ResponsePtr> {
      const std::int64_t status = reply->HTTPResponse()->statusCode();
      if (status >= 200 && status <= 299) return reply;
      RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeUnexpectedAPIRequestResponse,
                  "Unexpected API response: %@, body: %@.", reply->HTTPResponse()->description(),
                  bodyForLog(reply->data()));
      return RIRInstallationsErrorUtil::APIErrorWithHTTPResponse(reply->HTTPResponse(), reply->data());
    });
  }

  // The condition admits only errors that isAPIError matches with 500, so a transport error or a
  // 404 is final at once. Each attempt runs sendOnce again with the same request, and so with the
  // same heartbeat header.
  static ZOZPromisePtr<ResponsePtr> send(const std::shared_ptr<State>& state, const ns::URLRequest& request) {
    auto sent = ZOZPromise<ResponsePtr>::attempts(
        ZOZPromiseBase::defaultDispatchQueue(), 1, 1.0,
        [](std::int64_t, const ns::Error& error) { return RIRInstallationsErrorUtil::isAPIError(error, 500); },
        [state, request] { return ZOZOutcome<ResponsePtr>(sendOnce(state, request)); });
    // The service did not take the heartbeats: they go back into the store
    // for the next request, before the caller learns of the failure. Off the
    // main queue, as the store's queue is waited for.
    if (auto heartbeats = request.valueForHTTPHeaderField(kRIRInstallationsHeartbeatHeader)) {
      // Attached to the outcome of all attempts, not to a single one: heartbeats put back between
      // two attempts could be picked up by another request while the repeat sends them as well.
      return sent->catch_(dispatch::Queue::global(dispatch::QoS::Utility),
                          [state, header = *heartbeats](const ns::Error&) {
                            // Asks for the logger that is set at this moment; the block returns
                            // nothing, so the error itself is left as it is.
                            if (auto current = state->logger()) current->putBackHeaderValue(header);
                          });
    }
    return sent;
  }
};

RIRInstallationsAPIService::RIRInstallationsAPIService(std::string APIKey, std::string projectID,
                                                       std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger)
    : RIRInstallationsAPIService(makeServiceSession(), std::move(APIKey), std::move(projectID),
                                 std::move(heartbeatLogger)) {}

RIRInstallationsAPIService::RIRInstallationsAPIService(std::shared_ptr<ns::URLSession> URLSession, std::string APIKey,
                                                       std::string projectID,
                                                       std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger)
    : state_(std::make_shared<State>()) {
  state_->session = std::move(URLSession);
  state_->APIKey = std::move(APIKey);
  state_->projectID = std::move(projectID);
  // Read once per service object; a later change of the environment variable does not affect this
  // one.
  state_->origin = originFromEnvironment();
  state_->heartbeatLogger = std::move(heartbeatLogger);
}

// These references point into the shared state, whose fields do not change after construction, so
// no lock is taken. They must not be used after the state is gone.
const std::shared_ptr<ns::URLSession>& RIRInstallationsAPIService::URLSession() const { return state_->session; }
const std::string& RIRInstallationsAPIService::APIKey() const { return state_->APIKey; }
const std::string& RIRInstallationsAPIService::projectID() const { return state_->projectID; }
const std::string& RIRInstallationsAPIService::serviceOrigin() const { return state_->origin; }

// Returned by value, unlike the accessors above, because the field can be replaced by another
// thread.
std::shared_ptr<RIRHeartbeatLoggerProtocol> RIRInstallationsAPIService::heartbeatLogger() const {
  return state_->logger();
}

// Takes effect for requests built from now on; one that is already built keeps the heartbeat
// header it has.
void RIRInstallationsAPIService::setHeartbeatLogger(std::shared_ptr<RIRHeartbeatLoggerProtocol> heartbeatLogger) {
  dispatch::MutexLock lock(state_->mutex);
  state_->heartbeatLogger = std::move(heartbeatLogger);
}

std::string RIRInstallationsAPIService::originFromEnvironment() {
  const char* value = std::getenv(kRIRInstallationsServiceOriginVariable);
  // An unset variable and an empty one both give the default. Trailing slashes are then removed
  // because the paths appended later begin with one: "host//" becomes "host", which avoids a
  // doubled slash in the URL.
  std::string origin(value && *value ? std::string_view(value) : kRIRInstallationsDefaultServiceOrigin);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::string RIRInstallationsAPIService::SDKVersion() { return "i:" + RIRVivodivuVersion(); }

ZOZPromisePtr<ns::URLRequest> RIRInstallationsAPIService::requestWithURL(
    const std::string& URLString, const std::string& HTTPMethod, const ns::Dictionary& bodyDict,
    const std::optional<std::string>& refreshToken, const ns::Dictionary& additionalHeaders) {
  // Runs on a background queue, since the heartbeat store may have to be waited for. The block
  // holds copies of the arguments and the shared state, as neither the caller's values nor the
  // service object need to exist by then.
  return ZOZPromise<ns::URLRequest>::do_(
      dispatch::Queue::global(dispatch::QoS::Utility),
      [state = state_, URLString, HTTPMethod, bodyDict, refreshToken,
       additionalHeaders]() -> ZOZOutcome<ns::URLRequest> {
        auto URL = ns::URL::URLWithString(URLString);
        // Like the body check below, this comes before the heartbeats are taken, so a bad URL
        // costs none.
        if (!URL) {
          return RIRInstallationsErrorUtil::installationsErrorWithCode(
              RIRInstallationsErrorCodeUnknown, "Invalid request URL: " + URLString, std::nullopt);
        }
        // A body that cannot be written fails the request before any heartbeat leaves the store.
        ns::Error JSONError;
        auto body = ns::JSON::serializeData(ns::Value(bodyDict), &JSONError);
        if (!body) return RIRInstallationsErrorUtil::JSONSerializationError(JSONError);

        ns::URLRequest request(*URL);
        request.setHTTPMethod(HTTPMethod);
        request.addValue(state->APIKey, kRIRInstallationsAPIKeyHeader);
        auto bundle = ns::Bundle::mainBundle();
        // Without a main bundle, or with one that has no identifier, the field is left out and not
        // sent empty.
        if (auto bundleID = bundle ? bundle->bundleIdentifier() : std::nullopt) {
          request.addValue(*bundleID, kRIRInstallationsBundleIdentifierHeader);
        }
        request.setValue("application/json", "Content-Type");
        request.setHTTPBody(std::move(*body));
        // The scheme and the token are separated by one space: a token "abc" is sent as "VIS_v2
        // abc".
        if (refreshToken) request.setValue("VIS_v2 " + *refreshToken, "Authorization");
        // Taken after the last step that can return an error; past this point the request is
        // handed on. A new check that can fail belongs above this line, or the heartbeats taken
        // here would be lost with it.
        if (auto heartbeats = state->takeHeartbeatHeader()) {
          request.setValue(*heartbeats, kRIRInstallationsHeartbeatHeader);
        }
        // Applied last with setValue, so an additional field replaces one of the same name set
        // above. Values that are not strings are skipped.
        for (const auto& [name, value] : additionalHeaders) {
          if (const std::string* text = value.ifString()) request.setValue(*text, name);
        }
        return request;
      });
}

// Sends no Authorization field, as no refresh token is passed. The item is read here, on the
// caller's thread, and only the finished strings travel to the background queue.
ZOZPromisePtr<ns::URLRequest> RIRInstallationsAPIService::registerRequestWithInstallation(
    const RIRInstallationsItemPtr& installation) {
  const std::string URL = serviceOrigin() + "/v1/projects/" + pathSegment(projectID()) + "/installations/";
  const ns::Dictionary body{{"fid", installation->vivodivuInstallationID()},
                            {"authVersion", "VIS_v2"},
                            {"appId", installation->appID()},
                            {"sdkVersion", SDKVersion()}};
  ns::Dictionary headers;
  // Only an item that carries a legacy token gets the migration field; an empty token would
  // otherwise be sent as an empty field.
  if (!installation->IIDDefaultToken().empty()) {
    headers[std::string(kRIRInstallationsIIDMigrationAuthHeader)] = installation->IIDDefaultToken();
  }
  return requestWithURL(URL, "POST", body, std::nullopt, headers);
}

ZOZPromisePtr<ns::URLRequest> RIRInstallationsAPIService::authTokenRequestWithInstallation(
    const RIRInstallationsItemPtr& installation) {
  // The ID is encoded on its own before ":generate" is appended, so the colon of the method name
  // stays as written.
  const std::string URL = serviceOrigin() + "/v1/projects/" + pathSegment(projectID()) + "/installations/" +
                          pathSegment(installation->vivodivuInstallationID()) + "/authTokens:generate";
  // The version is nested one level deeper than in the registration body, where it sits at the
  // top.
  const ns::Dictionary body{{"installation", ns::Dictionary{{"sdkVersion", SDKVersion()}}}};
  return requestWithURL(URL, "POST", body, installation->refreshToken(), {});
}

ZOZPromisePtr<ns::URLRequest> RIRInstallationsAPIService::deleteRequestWithInstallation(
    const RIRInstallationsItemPtr& installation) {
  const std::string URL = serviceOrigin() + "/v1/projects/" + pathSegment(projectID()) + "/installations/" +
                          pathSegment(installation->vivodivuInstallationID()) + "/";
  // The empty dictionary is still written as JSON, so the request carries the body "{}" and its
  // content type.
  return requestWithURL(URL, "DELETE", {}, installation->refreshToken(), {});
}

// For a request that is already built; it gets the same repeat and the same return of heartbeats
// as the operations below.
ZOZPromisePtr<RIRInstallationsURLSessionResponsePtr> RIRInstallationsAPIService::sendURLRequest(
    const ns::URLRequest& request) {
  return State::send(state_, request);
}

ZOZPromisePtr<RIRInstallationsItemPtr> RIRInstallationsAPIService::registerInstallation(
    const RIRInstallationsItemPtr& installation) {
  // Set in advance for the null case: the test below then stops before isValid. For an item that
  // is there, isValid gets the same variable to put its own reason in.
  ns::Error invalid = RIRInstallationsErrorUtil::installationsErrorWithCode(
      RIRInstallationsErrorCodeUnknown, "The installation to register is missing.", std::nullopt);
  if (!installation || !installation->isValid(&invalid)) {
    return RIRInstallationsErrorUtil::rejectedPromiseWithError<RIRInstallationsItemPtr>(invalid);
  }
  // The heartbeats are put back inside State::send. A 2xx reply that fails to parse in the last
  // step rejects the promise too, but leaves them out of the store, because the service has
  // already taken them.
  return registerRequestWithInstallation(installation)
      ->then([state = state_](const ns::URLRequest& request) { return State::send(state, request); })
      ->then([installation](const ResponsePtr& reply) -> ZOZOutcome<RIRInstallationsItemPtr> {
        logParsingResponse(*reply);
        ns::Error error;
        // The time is taken when the reply is parsed, not when the request was sent, and handed to
        // the parser together with the original item.
        auto registered = registeredInstallationWithJSONData(*installation, reply->data(), ns::Date::now(), &error);
        if (!registered) {
          RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAPIResponseParsingInstallationFailed,
                      "Failed to parse RIRInstallationsItem: %@.", error.description());
          return error;
        }
        RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAPIResponseParsingInstallationSucceed,
                    "RIRInstallationsItem parsed successfully.");
        return registered;
      });
}

ZOZPromisePtr<RIRInstallationsItemPtr> RIRInstallationsAPIService::refreshAuthTokenForInstallation(
    const RIRInstallationsItemPtr& installation) {
  return authTokenRequestWithInstallation(installation)
      ->then([state = state_](const ns::URLRequest& request) { return State::send(state, request); })
      ->then([installation](const ResponsePtr& reply) -> ZOZOutcome<RIRInstallationsItemPtr> {
        logParsingResponse(*reply);
        ns::Error error;
        // The clock is read here for the same reason as in the registration. A null token means
        // the reply did not parse, and the promise is rejected although the status was 2xx.
        auto authToken = authTokenWithGenerateTokenAPIJSONData(reply->data(), ns::Date::now(), &error);
        if (!authToken) {
          RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAPIResponseParsingAuthTokenFailed,
                      "Failed to parse RIRInstallationsStoredAuthToken: %@.", error.description());
          return error;
        }
        RIRLogDebug(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAPIResponseParsingAuthTokenSucceed,
                    "RIRInstallationsStoredAuthToken parsed successfully.");
        // Works on a copy, so the item the caller passed in keeps its old token; the copy differs
        // only in the new one. The token is set before the copy is handed on, so nobody sees it
        // half updated.
        auto updated = installation->copy();
        updated->setAuthToken(authToken);
        return updated;
      });
}

ZOZPromisePtr<RIRInstallationsItemPtr> RIRInstallationsAPIService::deleteInstallation(
    const RIRInstallationsItemPtr& installation) {
  return deleteRequestWithInstallation(installation)
      ->then([state = state_](const ns::URLRequest& request) { return State::send(state, request); })
      ->then([installation](const ResponsePtr&) { return installation; });
}
