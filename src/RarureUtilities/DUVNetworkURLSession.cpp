#include "RarureUtilities/DUVNetworkURLSession.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>
#include <utility>

#include "RarureUtilities/DUVLogger.h"
#include "RarureUtilities/DUVMutableDictionary.h"
#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/UUID.h"
#include "network/URLError.h"

namespace {

constexpr std::string_view kUploadFilePrefix = "DUVUpload_temp_";

ns::Error networkError(std::int64_t code, const std::string& context) {
  return ns::Error(kDUVNetworkErrorDomain, code, {{kDUVNetworkErrorContext, context}});
}

ns::Value sessionErrorValue(const ns::Error& error) { return ns::Value(std::make_shared<ns::ErrorObject>(error)); }

using duv_network_detail::fetcherMapLock;

// The class-wide map from session ID to live worker. Nothing that may take
// its lock again (a tracker's end) runs while it is held.
std::unordered_map<std::string, std::shared_ptr<DUVNetworkURLSessionWeakHolder>>& fetcherMap()
    TV_REQUIRES(fetcherMapLock()) {
  static auto* map = new std::unordered_map<std::string, std::shared_ptr<DUVNetworkURLSessionWeakHolder>>();
  return *map;
}

// The shutdown cancels every transfer in flight; none starts afterwards. An
// owner's completion hears the cancel on its queue, which is draining or closed.
// It walks the map under the map's lock, after the end has begun: a start
// that enters the map checks the end under that lock too, so it is either
// refused or found here (see DUVNetworkURLSession::start).
dispatch::shutdown::StepResult cancelTransfersForShutdown(const dispatch::shutdown::Budget&) {
  std::vector<std::shared_ptr<DUVNetworkURLSession>> live;
  {
    dispatch::MutexLock lock(fetcherMapLock());
    for (const auto& [id, holder] : fetcherMap()) {
      if (auto session = holder ? holder->session.lock() : nullptr) live.push_back(std::move(session));
    }
  }
  for (const auto& session : live) {
    if (const auto URLSession = session->URLSession()) URLSession->invalidateAndCancel();
  }
  return {};
}

// Registers the cancel step above once, before the first worker enters the
// map; called without the map's lock. Registered after the end has passed
// the step's place (the first transfer of a process started by a queue item
// its end drains), the step runs at once, in the caller, and takes that lock.
void registerCancelAtShutdown() {
  static const bool registered = [] {
    dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTransfers, dispatch::shutdown::rank::kTransfers,
                            "DUVNetworkURLSession", &cancelTransfersForShutdown);
    return true;
  }();
  (void)registered;
}

// Whether the end has begun, read under the map's lock: the cancel step takes
// that lock after the end began, so a start that reads "not begun" under it
// did what it did there before the step walks the map.
bool endHasBegunUnderMapLock() {
  dispatch::MutexLock lock(fetcherMapLock());
  return dispatch::shutdown::hasBegun();
}

std::atomic<DUVNetworkURLSession::StartHookForTesting> gStartHookForTesting{nullptr};

void callStartHookForTesting(DUVNetworkURLSession::StartPointForTesting point) {
  if (const auto hook = gStartHookForTesting.load(std::memory_order_acquire)) hook(point);
}

// The system's background-events closures by session ID.
DUVMutableDictionary& systemCompletionHandlers() {
  static auto* dictionary = new DUVMutableDictionary();
  return *dictionary;
}

class Block : public ns::Object {
 public:
  explicit Block(std::function<void()> f) : function(std::move(f)) {}
  std::string className() const override { return "NSBlock"; }
  std::function<void()> function;
};

// Trust evaluations run one at a time in the process.
dispatch::Mutex& trustEvaluationLock() {
  static auto* lock = new dispatch::Mutex();
  return *lock;
}

}  // namespace

dispatch::Mutex& duv_network_detail::fetcherMapLock() {
  static auto* lock = new dispatch::Mutex();
  return *lock;
}

DUVNetworkLoggerDelegate::~DUVNetworkLoggerDelegate() = default;

// ---------------------------------------------------------------------------
// Tracker

DUVSessionDeallocTracker::DUVSessionDeallocTracker(std::string sessionID,
                                                   std::shared_ptr<DUVNetworkURLSessionWeakHolder> holder)
    : sessionID_(std::move(sessionID)), holder_(std::move(holder)) {}

DUVSessionDeallocTracker::~DUVSessionDeallocTracker() {
  std::shared_ptr<DUVNetworkURLSessionWeakHolder> removed;
  dispatch::MutexLock lock(fetcherMapLock());
  auto it = fetcherMap().find(sessionID_);
  if (it != fetcherMap().end() && it->second == holder_) {
    removed = std::move(it->second);
    fetcherMap().erase(it);
  }
}

// ---------------------------------------------------------------------------
// Worker

DUVNetworkURLSession::DUVNetworkURLSession(std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate)
    : loggerDelegate_(std::move(loggerDelegate)),
      networkDirectory_(ns::applicationSupportDirectory() + "/" + std::string(kDUVNetworkApplicationSupportSubdirectory) + "/" +
                        std::string(kDUVNetworkTempDirectoryName)),
      sessionID_(std::string(kDUVNetworkBackgroundSessionConfigIDPrefix) + "-" + ns::UUIDString()) {}

DUVNetworkURLSession::~DUVNetworkURLSession() = default;

std::shared_ptr<DUVNetworkURLSession> DUVNetworkURLSession::initWithNetworkLoggerDelegate(
    std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate) {
  return std::shared_ptr<DUVNetworkURLSession>(new DUVNetworkURLSession(std::move(loggerDelegate)));
}

std::string DUVNetworkURLSession::sessionID() const {
  dispatch::MutexLock lock(mutex_);
  return sessionID_;
}

void DUVNetworkURLSession::setSessionID(std::string sessionID) {
  dispatch::MutexLock lock(mutex_);
  sessionID_ = std::move(sessionID);
}

std::optional<ns::URLRequest> DUVNetworkURLSession::request() const {
  dispatch::MutexLock lock(mutex_);
  return request_;
}

std::shared_ptr<ns::URLSession> DUVNetworkURLSession::URLSession() const {
  dispatch::MutexLock lock(mutex_);
  return URLSession_.lock();
}

std::optional<ns::URLSessionConfiguration> DUVNetworkURLSession::sessionConfig() const {
  dispatch::MutexLock lock(mutex_);
  return sessionConfig_;
}

std::string DUVNetworkURLSession::description() const { return "<DUVNetworkURLSession: " + sessionID() + ">"; }

void DUVNetworkURLSession::log(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                               const ns::Array& contexts) {
  if (auto delegate = loggerDelegate_.lock()) delegate->DUVNetwork_logWithLevel(level, code, message, contexts);
}

void DUVNetworkURLSession::log(DUVNetworkLogLevel level, std::int64_t code, const std::string& message,
                               const ns::Value& context) {
  if (auto delegate = loggerDelegate_.lock()) delegate->DUVNetwork_logWithLevel(level, code, message, context);
}

void DUVNetworkURLSession::log(DUVNetworkLogLevel level, std::int64_t code, const std::string& message) {
  if (auto delegate = loggerDelegate_.lock()) delegate->DUVNetwork_logWithLevel(level, code, message);
}

std::string DUVNetworkURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
  return networkDirectory_ + "/" + std::string(kUploadFilePrefix) + sessionID;
}

ns::URLSessionConfiguration DUVNetworkURLSession::backgroundSessionConfigWithSessionID(
    const std::string& sessionID) const {
  return ns::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(sessionID);
}

void DUVNetworkURLSession::populateSessionConfig(ns::URLSessionConfiguration& configuration,
                                                 const ns::URLRequest& request) const {
  configuration.HTTPAdditionalHeaders = request.allHTTPHeaderFields();
  configuration.timeoutIntervalForRequest = request.timeoutInterval();
  configuration.timeoutIntervalForResource = request.timeoutInterval();
  configuration.requestCachePolicy = request.cachePolicy();
  if (maximumResponseBodyBytes_ > 0) configuration.maximumResponseBodyBytes = maximumResponseBodyBytes_;
}

std::optional<std::string> DUVNetworkURLSession::sessionIDFromAsyncPOSTRequest(const ns::URLRequest& request,
                                                                               CompletionHandler completionHandler) {
  const std::string sessionID = this->sessionID();
  const std::string uploadPath = temporaryFilePathWithSessionID(sessionID);
  {
    dispatch::MutexLock lock(mutex_);
    uploadingFilePath_ = uploadPath;
  }
  maybeRemoveTempFilesAtURL(networkDirectory_, kDUVNetworkTempFolderExpireTime);

  const ns::Data body = request.HTTPBody().value_or(ns::Data{});
  bool fromFile = false;
  ns::URLSessionConfiguration configuration = ns::URLSessionConfiguration::defaultSessionConfiguration();
  if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
    ns::Error error;
    // The body (measurement bundles among others) is the user's alone, whatever the umask.
    if (ns::FileManager::writeAtomically(uploadPath, body, &error, ns::AtomicWriteOptions{.mode = 0600})) {
      excludeFromBackupForURL(uploadPath);
      configuration = backgroundSessionConfigWithSessionID(sessionID);
      fromFile = true;
    } else {
      log(kDUVNetworkLogLevelError, 901000, "Failed to write request data to file", sessionErrorValue(error));
    }
  }
  return start(request, std::move(configuration), fromFile, true, std::move(completionHandler));
}

std::optional<std::string> DUVNetworkURLSession::sessionIDFromAsyncGETRequest(const ns::URLRequest& request,
                                                                              CompletionHandler completionHandler) {
  const std::string sessionID = this->sessionID();
  ns::URLSessionConfiguration configuration = backgroundNetworkEnabled_
                                                  ? backgroundSessionConfigWithSessionID(sessionID)
                                                  : ns::URLSessionConfiguration::defaultSessionConfiguration();
  // The platform keeps no URL cache: nothing to switch off here.
  return start(request, std::move(configuration), false, false, std::move(completionHandler));
}

std::optional<std::string> DUVNetworkURLSession::start(const ns::URLRequest& request,
                                                       ns::URLSessionConfiguration configuration, bool fromFile,
                                                       bool isPOST, CompletionHandler completionHandler) {
  populateSessionConfig(configuration, request);
  {
    dispatch::MutexLock lock(mutex_);
    sessionConfig_ = configuration;
  }
  // What the caller hears of a request that does not start: the upload file
  // goes (no request will ever read it) and the closure gets code 2.
  const auto refuse = [&]() -> std::optional<std::string> {
    if (fromFile) {
      std::string uploadPath;
      {
        dispatch::MutexLock lock(mutex_);
        uploadPath = uploadingFilePath_;
      }
      removeTempItemAtURL(uploadPath);
    }
    callCompletionHandler(completionHandler, nullptr, std::nullopt,
                          networkError(kDUVNetworkErrorCodeSessionCreation, "Cannot create network session"));
    return std::nullopt;
  };
  // Once the shutdown has begun no transfer starts: it fails as one without a session.
  auto session = dispatch::shutdown::hasBegun()
                     ? nullptr
                     : ns::URLSession::sessionWithConfiguration(
                           configuration, shared_from_this(),
                           completesOnItsOwnQueue_ ? nullptr : dispatch::Queue::main());  // null: a queue of its own
  std::shared_ptr<ns::URLSessionTask> task;
  if (session) {
    if (isPOST) {
      ns::URLRequest bare = request;
      bare.setHTTPBody(std::nullopt);
      std::string uploadPath;
      {
        dispatch::MutexLock lock(mutex_);
        uploadPath = uploadingFilePath_;
      }
      task = fromFile ? session->uploadTaskWithRequestFromFile(bare, ns::URL::fileURLWithPath(uploadPath))
                      : session->uploadTaskWithRequest(bare, request.HTTPBody().value_or(ns::Data{}));
    } else {
      task = session->downloadTaskWithRequest(request);
    }
  }
  if (!session || !task) return refuse();
  {
    dispatch::MutexLock lock(mutex_);
    URLSession_ = session;  // before the map entry: the cancel step reaches the transfer through it
  }
  const std::string sessionID = this->sessionID();
  callStartHookForTesting(StartPointForTesting::BeforeEnteringTheMap);
  // The end may have begun since the check above, and its cancel step may
  // have walked the map already: checked again as the worker enters, under
  // the lock the step walks the map under, so that either the step finds it
  // or it is refused here as above.
  if (!updateFetcherMap(shared_from_this(), sessionID, true)) {
    {
      dispatch::MutexLock lock(mutex_);
      URLSession_.reset();
    }
    session->invalidateAndCancel();  // its task never ran
    return refuse();
  }
  {
    dispatch::MutexLock lock(mutex_);
    request_ = request;
    completionHandler_ = std::move(completionHandler);
  }
  if (outcomeObserver_) task->setOutcomeObserver(outcomeObserver_);
  callStartHookForTesting(StartPointForTesting::BeforeResuming);
  task->resume();
  // The cancel step cancels what runs, not a task still waiting for its
  // resume: one that walked the map since the entry above passed this one
  // over. Read under the map's lock, "not begun" means the step comes later
  // and finds the task running.
  if (endHasBegunUnderMapLock()) task->cancel();
  return sessionID;
}

void DUVNetworkURLSession::callCompletionHandler(const CompletionHandler& handler,
                                                 std::shared_ptr<ns::HTTPURLResponse> response,
                                                 std::optional<ns::Data> data, std::optional<ns::Error> error,
                                                 bool now) {
  // A body cut at a limit the caller expects to be reached, after the
  // response arrived, is the caller's choice and no failure of the network.
  const bool expectedCut = error && response && responseBodyCutExpected_ && error->domain == ns::NSURLErrorDomain &&
                           error->code == ns::NSURLErrorDataLengthExceedsMaximum;
  if (error && !expectedCut) {
    log(kDUVNetworkLogLevelError, 901017, "Encounter network error. Code, error",
        ns::Array{error->code, sessionErrorValue(*error)});
  }
  if (!handler) return;
  if (now && completesOnItsOwnQueue_) {
    // A transfer that failed once the shutdown began (the shutdown cancels
    // them) is no failed request: the caller is ending, and what it sent goes
    // again at the next start, as after a kill. Reported, it would count as a
    // failure and put the next start's requests behind a retry back-off. The
    // main queue's completions never run after the shutdown for the same reason.
    if (error && dispatch::shutdown::hasBegun()) return;
    handler(std::move(response), std::move(data), sessionID(), std::move(error));
    return;
  }
  dispatch::Queue::main()->async([handler, response = std::move(response), data = std::move(data),
                                  sessionID = this->sessionID(), error = std::move(error)] {
    handler(response, data, sessionID, error);
  });
}

// ----- URL-session delegate calls

void DUVNetworkURLSession::URLSessionDataTaskDidReceiveData(const std::shared_ptr<ns::URLSession>&,
                                                            const std::shared_ptr<ns::URLSessionTask>&,
                                                            const ns::Data& data) {
  dispatch::MutexLock lock(mutex_);
  if (!downloadedData_) downloadedData_.emplace();
  downloadedData_->insert(downloadedData_->end(), data.begin(), data.end());
}

void DUVNetworkURLSession::URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<ns::URLSession>&,
                                                                           const std::shared_ptr<ns::URLSessionTask>&,
                                                                           const ns::URL& location) {
  const std::string path = location.path();
  if (path.empty()) {
    log(kDUVNetworkLogLevelError, 901001, "Unable to read downloaded data from empty temp path");
    dispatch::MutexLock lock(mutex_);
    downloadedData_.reset();
    return;
  }
  ns::Error error;
  auto contents = ns::FileManager::contentsAtPath(path, &error);
  if (!contents) log(kDUVNetworkLogLevelError, 901002, "Cannot read the content of downloaded data", sessionErrorValue(error));
  dispatch::MutexLock lock(mutex_);
  downloadedData_ = std::move(contents);
}

void DUVNetworkURLSession::URLSessionTaskDidCompleteWithError(const std::shared_ptr<ns::URLSession>& session,
                                                              const std::shared_ptr<ns::URLSessionTask>& task,
                                                              const std::optional<ns::Error>& error) {
  CompletionHandler handler;
  std::optional<ns::Data> data;
  std::string uploadPath;
  {
    dispatch::MutexLock lock(mutex_);
    handler = std::exchange(completionHandler_, nullptr);
    data = std::exchange(downloadedData_, std::nullopt);  // the task is over: the body is handed on, not copied
    uploadPath = uploadingFilePath_;
  }
  const std::shared_ptr<ns::URLResponse> anyResponse = task ? task->response() : nullptr;
  auto response = std::dynamic_pointer_cast<ns::HTTPURLResponse>(anyResponse);
  // A transport error travels with the response: a body that broke off after
  // the head must not pass for a complete one.
  std::optional<ns::Error> outcome = error;
  if (!response && !outcome) {
    outcome = networkError(kDUVNetworkErrorCodeInvalidResponse, anyResponse ? "Network Error: Response is not HTTP"
                                                                            : "Network Error: Empty network response");
  }
  callCompletionHandler(handler, response, std::move(data), std::move(outcome), true);
  removeTempItemAtURL(uploadPath);
  maybeRemoveTempFilesAtURL(networkDirectory_, kDUVNetworkTempFolderExpireTime);
  if (session) {
    session->finishTasksAndInvalidate();
    setSessionInFetcherMap(nullptr, session->configuration().identifier);
  }
}

ns::Value DUVNetworkURLSession::requestURLText(const std::shared_ptr<ns::URLSessionTask>& task) const {
  if (auto request = this->request(); request && request->url()) return request->url()->absoluteString();
  if (task && task->originalRequest().url()) return task->originalRequest().url()->absoluteString();
  return ns::Value();
}

void DUVNetworkURLSession::URLSessionTaskDidReceiveChallenge(
    const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>& task,
    const ns::URLAuthenticationChallenge& challenge, ns::URLSessionChallengeCompletionHandler completionHandler) {
  using Disposition = ns::URLSessionAuthChallengeDisposition;
  const auto& space = challenge.protectionSpace();
  if (space.authenticationMethod() != ns::NSURLAuthenticationMethodServerTrust) {
    completionHandler(Disposition::PerformDefaultHandling, nullptr);
    return;
  }
  const ns::Value url = requestURLText(task);
  SecTrustRef trust = space.serverTrust();
  if (!trust) {
    log(kDUVNetworkLogLevelDebug, 901004, "Received empty server trust for host. Host", url);
    completionHandler(Disposition::PerformDefaultHandling, nullptr);
    return;
  }
  auto credential = ns::URLCredential::credentialForTrust(trust);
  if (!credential) {
    log(kDUVNetworkLogLevelWarning, 901005, "Unable to verify server identity. Host", url);
    completionHandler(Disposition::CancelAuthenticationChallenge, nullptr);
    return;
  }
  log(kDUVNetworkLogLevelDebug, 901006, "Received SSL challenge for host. Host", url);
  dispatch::Queue::global(dispatch::QoS::Default)->async([self = shared_from_this(), trust, credential, url,
                                                          completionHandler = std::move(completionHandler)] {
    std::optional<ns::Error> error;
    bool trusted = false;
    {
      dispatch::MutexLock lock(trustEvaluationLock());
      trusted = SecTrustEvaluateWithError(trust, &error);
    }
    if (error) {
      self->log(kDUVNetworkLogLevelError, 901008, "Cannot evaluate server trust. Error, host",
                ns::Array{static_cast<std::int32_t>(error->code), url});
    }
    if (trusted) {
      completionHandler(Disposition::UseCredential, credential);
    } else {
      self->log(kDUVNetworkLogLevelDebug, 901007, "Cancelling authentication challenge for host. Host", url);
      completionHandler(Disposition::CancelAuthenticationChallenge, nullptr);
    }
  });
}

void DUVNetworkURLSession::URLSessionTaskWillPerformHTTPRedirection(
    const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>&,
    const std::shared_ptr<ns::HTTPURLResponse>& response, const ns::URLRequest& request,
    ns::URLSessionRedirectCompletionHandler completionHandler) {
  const std::int64_t status = response ? response->statusCode() : 0;
  if (status == 302 || status == 301 || status == 307 || status == 300) {
    completionHandler(std::nullopt);  // the redirect response completes the task
  } else {
    completionHandler(request);
  }
}

// ----- Temporary files

bool DUVNetworkURLSession::ensureTemporaryDirectoryExists() {
  if (ns::FileManager::isDirectory(networkDirectory_)) return true;
  ns::Error error;
  if (!ns::FileManager::attributesOfItemAtPath(networkDirectory_, &error) &&
      error.code != ns::NSFileReadNoSuchFileError) {
    log(kDUVNetworkLogLevelWarning, 901014, "Error while trying to access Network temp folder. Error",
        sessionErrorValue(error));
  }
  if (!ns::FileManager::createDirectoryAtPath(networkDirectory_, true, &error, 0700)) {
    log(kDUVNetworkLogLevelError, 901015, "Cannot create temporary directory. Error", sessionErrorValue(error));
    return false;
  }
  excludeFromBackupForURL(networkDirectory_);
  return true;
}

void DUVNetworkURLSession::excludeFromBackupForURL(const std::string& path) {
  // The platform records the mark where it can and never fails, so 901016
  // ("Cannot exclude temporary folder from iTunes backup") has no cause here.
  if (!path.empty()) ns::FileManager::setExcludedFromBackup(path, true);
}

void DUVNetworkURLSession::maybeRemoveTempFilesAtURL(const std::string& folder, double expiringTime) {
  if (folder.empty()) return;
  ns::Error error;
  auto entries = ns::FileManager::contentsOfDirectoryAtPath(folder, &error);
  if (!entries) {
    if (error.code != ns::NSFileReadNoSuchFileError) {
      log(kDUVNetworkLogLevelDebug, 901012, "Cannot get files from the temporary network folder. Error",
          sessionErrorValue(error));
    }
    return;
  }
  const double now = ns::Clock::now();
  for (const auto& entry : *entries) {
    auto attributes = ns::FileManager::attributesOfItemAtPath(entry.path, nullptr);
    if (!attributes) continue;  // no date: the file stays
    if (!(std::fabs(now - attributes->modificationDate.timeIntervalSince1970) > expiringTime)) continue;
    // The upload file of a request still running is not expired, whatever its age.
    if (entry.name.starts_with(kUploadFilePrefix) &&
        sessionFromFetcherMapForSessionID(entry.name.substr(kUploadFilePrefix.size()))) {
      continue;
    }
    ns::FileManager::removeItemAtPath(entry.path, nullptr);
  }
}

void DUVNetworkURLSession::removeTempItemAtURL(const std::string& path) {
  if (path.empty()) return;
  ns::Error error;
  if (!ns::FileManager::removeItemAtPath(path, &error) && error.code != ns::NSFileNoSuchFileError) {
    log(kDUVNetworkLogLevelError, 901013, "Failed to remove temporary uploading data file. Error",
        error.localizedDescription());
  }
}

// ----- Background events and the class-wide map

void DUVNetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                                 std::function<void()> completionHandler) {
  if (!sessionID.starts_with(kDUVNetworkBackgroundSessionConfigIDPrefix)) return;
  auto fetcher = fetcherWithSessionIdentifier(sessionID);
  if (!fetcher) {
    DUVOSLogError(kDUVLoggerUtilitiesSubsystem, kDUVLoggerNetwork, false, "I-NET900003",
                  "Failed to retrieve background session with ID %@ after app is relaunched.", sessionID);
    return;
  }
  fetcher->addSystemCompletionHandler(std::move(completionHandler), sessionID);
}

std::shared_ptr<DUVNetworkURLSession> DUVNetworkURLSession::fetcherWithSessionIdentifier(
    const std::string& sessionID) {
  if (auto live = sessionFromFetcherMapForSessionID(sessionID)) return live;
  if (!sessionID.starts_with(kDUVNetworkBackgroundSessionConfigIDPrefix)) return nullptr;
  auto fetcher = initWithNetworkLoggerDelegate({});
  fetcher->setSessionID(sessionID);
  setSessionInFetcherMap(fetcher, sessionID);
  return fetcher;
}

void DUVNetworkURLSession::addSystemCompletionHandler(std::function<void()> completionHandler,
                                                      const std::string& identifier) {
  if (!completionHandler) {
    log(kDUVNetworkLogLevelError, 901009, "Cannot store nil system completion handler in network");
    return;
  }
  if (identifier.empty()) {
    log(kDUVNetworkLogLevelError, 901010,
        "Cannot store system completion handler with empty network session identifier");
    return;
  }
  DUVMutableDictionary& handlers = systemCompletionHandlers();
  if (!handlers.objectForKey(identifier).isNull()) {
    log(kDUVNetworkLogLevelWarning, 901011, "Got multiple system handlers for a single session ID", identifier);
  }
  handlers.setObject(ns::Value(std::make_shared<Block>(std::move(completionHandler))), identifier);
}

void DUVNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
  DUVMutableDictionary& handlers = systemCompletionHandlers();
  auto block = handlers.objectForKey(identifier).ifObject<Block>();
  handlers.removeObjectForKey(identifier);
  if (block && block->function) dispatch::Queue::main()->async([block] { block->function(); });
}

std::shared_ptr<DUVNetworkURLSession> DUVNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::optional<std::string>& sessionID) {
  if (!sessionID) return nullptr;
  std::shared_ptr<DUVNetworkURLSession> session;
  {
    dispatch::MutexLock lock(fetcherMapLock());
    auto it = fetcherMap().find(*sessionID);
    if (it != fetcherMap().end() && it->second) session = it->second->session.lock();
  }
  return session;
}

void DUVNetworkURLSession::setSessionInFetcherMap(const std::shared_ptr<DUVNetworkURLSession>& session,
                                                  const std::optional<std::string>& sessionID) {
  if (!sessionID) return;
  updateFetcherMap(session, *sessionID, false);
}

bool DUVNetworkURLSession::updateFetcherMap(const std::shared_ptr<DUVNetworkURLSession>& session,
                                            const std::string& sessionID, bool unlessEnding) {
  // Everything taken out under the lock is released after it: a tracker's
  // end takes the same lock, and so may a worker's.
  std::shared_ptr<DUVNetworkURLSession> old;
  std::shared_ptr<DUVSessionDeallocTracker> detached;
  std::shared_ptr<DUVSessionDeallocTracker> replaced;
  std::shared_ptr<DUVNetworkURLSessionWeakHolder> removedHolder;
  if (session) registerCancelAtShutdown();
  {
    dispatch::MutexLock lock(fetcherMapLock());
    if (unlessEnding && dispatch::shutdown::hasBegun()) return false;
    auto& map = fetcherMap();
    auto it = map.find(sessionID);
    if (it != map.end() && it->second) old = it->second->session.lock();
    if (old && old != session) detached = std::move(old->tracker_);
    if (session) {
      auto holder = std::make_shared<DUVNetworkURLSessionWeakHolder>();
      holder->session = session;
      if (it != map.end()) removedHolder = std::exchange(it->second, holder);
      else map.emplace(sessionID, holder);
      replaced = std::exchange(session->tracker_, std::make_shared<DUVSessionDeallocTracker>(sessionID, holder));
    } else if (it != map.end()) {
      removedHolder = std::move(it->second);
      map.erase(it);
    }
  }
  if (old && old != session) {
    if (session) old->log(kDUVNetworkLogLevelInfo, 901019, DUVStringWithFormatArgs("Discarding session: %@", old->description()));
    if (auto oldSession = old->URLSession()) oldSession->finishTasksAndInvalidate();
  }
  return true;
}

void DUVNetworkURLSession::setStartHookForTesting(StartHookForTesting hook) {
  gStartHookForTesting.store(hook, std::memory_order_release);
}
