#pragma once
// Runs one HTTP request of the network client in a URL session of its own:
// an upload task for a POST (the body from memory or, for a background
// session, from a temporary file) or a download task for a GET. It gathers
// the response, answers server-trust challenges, refuses some redirects,
// keeps its temporary directory clean and hands the outcome to one
// completion closure. A class-wide map from session ID to live worker lets
// background-session events find their worker again.
//
// What the front end and the worker share is here too: the logger-delegate
// protocol, the error domain and the log levels.
//
// The completion carries the HTTP response and the transport error side by
// side: a response whose body broke off arrives with the error, and owners
// treat "response and error" as a failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "network/URLSession.h"

inline constexpr std::string_view kDUVNetworkErrorDomain = "com.duv.network.ErrorDomain";
// User-info key of every error of the domain; its value is a text.
inline constexpr char kDUVNetworkErrorContext[] = "Context";

// Codes of kDUVNetworkErrorDomain.
inline constexpr std::int64_t kDUVNetworkErrorCodeInvalidURL = 1;          // the URL is empty
inline constexpr std::int64_t kDUVNetworkErrorCodeSessionCreation = 2;     // no URL session or task
inline constexpr std::int64_t kDUVNetworkErrorCodeCompression = 3;         // the payload did not compress
inline constexpr std::int64_t kDUVNetworkErrorCodeRequestCreation = 4;     // no request, or no session ID
inline constexpr std::int64_t kDUVNetworkErrorCodeInvalidResponse = 5;     // no response, or not HTTP

inline constexpr std::string_view kDUVNetworkBackgroundSessionConfigIDPrefix = "com.duv.network.background-upload";
inline constexpr std::string_view kDUVNetworkApplicationSupportSubdirectory = "DUV/Network";
inline constexpr std::string_view kDUVNetworkTempDirectoryName = "DUVNetworkTemporaryDirectory";
inline constexpr double kDUVNetworkTempFolderExpireTime = 3600.0;
inline constexpr std::string_view kDUVLoggerNetwork = "[DUVNetwork]";

// The levels of the network client's log lines (the logger's numbers).
enum DUVNetworkLogLevel : std::int64_t {
  kDUVNetworkLogLevelError = 3,
  kDUVNetworkLogLevelWarning = 4,
  kDUVNetworkLogLevelInfo = 6,
  kDUVNetworkLogLevelDebug = 7,
};

// The log sink of the network client's workers, implemented by DUVNetwork
// and by the owners of DUVNetwork. Message codes are printed "I-NET%06ld":
// 900000 to 900003 belong to the front end, 901000 to 901019 to the worker.
class DUVNetworkLoggerDelegate {
 public:
  virtual ~DUVNetworkLoggerDelegate();
  // Null values in `contexts` stand for absent ones.
  virtual void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                                       const ns::Array& contexts) = 0;
  // A null `context` is an absent one.
  virtual void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                                       const ns::Value& context) = 0;
  virtual void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode,
                                       const std::string& message) = 0;
};

class DUVNetworkURLSession;
class DUVSessionDeallocTracker;

namespace duv_network_detail {
// The lock of the class-wide map from session ID to live worker; it guards
// the map and each worker's tracker.
dispatch::Mutex& fetcherMapLock();
}  // namespace duv_network_detail

// Holds a worker weakly in the class-wide map.
class DUVNetworkURLSessionWeakHolder {
 public:
  std::weak_ptr<DUVNetworkURLSession> session;
};

// Attached to a registered worker and dying with it: it removes the worker's
// map entry, unless the entry was replaced in the meantime.
class DUVSessionDeallocTracker {
 public:
  DUVSessionDeallocTracker(std::string sessionID, std::shared_ptr<DUVNetworkURLSessionWeakHolder> holder);
  ~DUVSessionDeallocTracker();
  DUVSessionDeallocTracker(const DUVSessionDeallocTracker&) = delete;
  DUVSessionDeallocTracker& operator=(const DUVSessionDeallocTracker&) = delete;
  const std::string& sessionID() const { return sessionID_; }
  const std::shared_ptr<DUVNetworkURLSessionWeakHolder>& holder() const { return holder_; }

 private:
  std::string sessionID_;
  std::shared_ptr<DUVNetworkURLSessionWeakHolder> holder_;
};

class DUVNetworkURLSession : public ns::Object,
                             public ns::URLSessionDelegate,
                             public std::enable_shared_from_this<DUVNetworkURLSession> {
 public:
  // (response, body, session ID, error); called at most once, on the main
  // queue, or on the session's own queue (see setCompletesOnItsOwnQueue).
  using CompletionHandler = std::function<void(std::shared_ptr<ns::HTTPURLResponse> response,
                                               std::optional<ns::Data> data, std::string sessionID,
                                               std::optional<ns::Error> error)>;

  // A new worker: its directory, a fresh session ID, the delegate (held weakly; may be empty).
  static std::shared_ptr<DUVNetworkURLSession> initWithNetworkLoggerDelegate(
      std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate);
  ~DUVNetworkURLSession() override;

  // Start an upload of the request's body / a download. The session ID, or
  // nullopt after reporting code 2 to the closure.
  std::optional<std::string> sessionIDFromAsyncPOSTRequest(const ns::URLRequest& request,
                                                           CompletionHandler completionHandler);
  std::optional<std::string> sessionIDFromAsyncGETRequest(const ns::URLRequest& request,
                                                          CompletionHandler completionHandler);

  // Background-session events: the worker of the ID (found or made) keeps the system's closure.
  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    std::function<void()> completionHandler);
  // The live worker registered under the ID; for a background ID without
  // one, a new worker (no logger delegate) registered under it; else null.
  static std::shared_ptr<DUVNetworkURLSession> fetcherWithSessionIdentifier(const std::string& sessionID);
  void addSystemCompletionHandler(std::function<void()> completionHandler, const std::string& identifier);
  // Takes the stored closure for the ID and calls it on the main queue.
  void callSystemCompletionHandler(const std::string& identifier);

  static std::shared_ptr<DUVNetworkURLSession> sessionFromFetcherMapForSessionID(
      const std::optional<std::string>& sessionID);
  // Registers the worker under the ID (replacing and discarding a live one),
  // or with no worker removes the ID's entry.
  static void setSessionInFetcherMap(const std::shared_ptr<DUVNetworkURLSession>& session,
                                     const std::optional<std::string>& sessionID);

  // Tests only: the places in a start where the hook set here is called, on
  // the starting thread with no lock held, so that a test can make the
  // process's end begin there. Null: none.
  enum class StartPointForTesting {
    BeforeEnteringTheMap,  // the end's first check passed; session and task made
    BeforeResuming,        // registered in the map; the task not yet resumed
  };
  using StartHookForTesting = void (*)(StartPointForTesting point);
  static void setStartHookForTesting(StartHookForTesting hook);

  std::string sessionID() const;
  void setSessionID(std::string sessionID);
  bool isBackgroundNetworkEnabled() const { return backgroundNetworkEnabled_; }
  void setBackgroundNetworkEnabled(bool enabled) { backgroundNetworkEnabled_ = enabled; }
  // The response body limit of the session it starts; 0 leaves the session's
  // own. With `cutIsExpected`, a body cut there after a response arrived is
  // not logged as a network error (the completion still gets the error).
  void setMaximumResponseBodyBytes(std::size_t bytes, bool cutIsExpected = false) {
    maximumResponseBodyBytes_ = bytes;
    responseBodyCutExpected_ = cutIsExpected;
  }
  // Set before the start: the session's delegate calls run on a serial queue
  // of its own instead of the main queue, and the outcome of a started
  // request is handed to the closure there at once. For an owner whose closure
  // only passes the outcome on to its own queue: the reply then waits for
  // nothing queued on the main queue. A request that could not start is
  // still reported on the main queue.
  void setCompletesOnItsOwnQueue(bool own) { completesOnItsOwnQueue_ = own; }
  // Set before the start: sees the request's outcome on the thread that
  // ended the transfer, before anything of it reaches a queue (see
  // ns::URLSessionTask::setOutcomeObserver for what it may do there).
  void setOutcomeObserver(ns::URLSessionTaskOutcomeObserver observer) { outcomeObserver_ = std::move(observer); }
  // The request as handed in (body included), once started.
  std::optional<ns::URLRequest> request() const;
  // The configuration in use, once started.
  std::optional<ns::URLSessionConfiguration> sessionConfig() const;
  std::shared_ptr<ns::URLSession> URLSession() const;

  // The temporary directory: Application Support + "DUV/Network" + "DUVNetworkTemporaryDirectory".
  // The folder it makes there (mode 0700) and the upload files in it (0600)
  // are the user's alone, whatever the umask.
  const std::string& networkDirectoryPath() const { return networkDirectory_; }
  std::string temporaryFilePathWithSessionID(const std::string& sessionID) const;
  bool ensureTemporaryDirectoryExists();
  // Removes the entries of the folder whose age differs from now (ns::Clock)
  // by more than `expiringTime`, except the upload files of live requests.
  // A file's age is its modification time: upload files are written once, and
  // not every file system keeps a birth time.
  void maybeRemoveTempFilesAtURL(const std::string& folder, double expiringTime);
  void removeTempItemAtURL(const std::string& path);
  void excludeFromBackupForURL(const std::string& path);
  ns::URLSessionConfiguration backgroundSessionConfigWithSessionID(const std::string& sessionID) const;
  void populateSessionConfig(ns::URLSessionConfiguration& configuration, const ns::URLRequest& request) const;

  std::string className() const override { return "DUVNetworkURLSession"; }
  std::string description() const override;

  // URL-session delegate calls (on the main queue, or the session's own queue).
  void URLSessionTaskDidReceiveChallenge(const std::shared_ptr<ns::URLSession>& session,
                                         const std::shared_ptr<ns::URLSessionTask>& task,
                                         const ns::URLAuthenticationChallenge& challenge,
                                         ns::URLSessionChallengeCompletionHandler completionHandler) override;
  void URLSessionTaskWillPerformHTTPRedirection(const std::shared_ptr<ns::URLSession>& session,
                                                const std::shared_ptr<ns::URLSessionTask>& task,
                                                const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                const ns::URLRequest& request,
                                                ns::URLSessionRedirectCompletionHandler completionHandler) override;
  void URLSessionDataTaskDidReceiveData(const std::shared_ptr<ns::URLSession>& session,
                                        const std::shared_ptr<ns::URLSessionTask>& dataTask,
                                        const ns::Data& data) override;
  void URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<ns::URLSession>& session,
                                                       const std::shared_ptr<ns::URLSessionTask>& downloadTask,
                                                       const ns::URL& location) override;
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<ns::URLSession>& session,
                                          const std::shared_ptr<ns::URLSessionTask>& task,
                                          const std::optional<ns::Error>& error) override;

 private:
  explicit DUVNetworkURLSession(std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate);
  // On the main queue later, or with `now` and setCompletesOnItsOwnQueue, at once.
  void callCompletionHandler(const CompletionHandler& handler, std::shared_ptr<ns::HTTPURLResponse> response,
                             std::optional<ns::Data> data, std::optional<ns::Error> error, bool now = false);
  // Refuses the request once the process's end has begun (code 2, as for a
  // request without a session); a transfer it starts is one the end's cancel
  // step cancels, whenever the end begins.
  std::optional<std::string> start(const ns::URLRequest& request, ns::URLSessionConfiguration configuration,
                                   bool fromFile, bool isPOST, CompletionHandler completionHandler);
  // setSessionInFetcherMap's work. With `unlessEnding`, it changes nothing
  // and answers false once the end has begun, checked under the map's lock.
  static bool updateFetcherMap(const std::shared_ptr<DUVNetworkURLSession>& session, const std::string& sessionID,
                               bool unlessEnding);
  void log(DUVNetworkLogLevel level, std::int64_t code, const std::string& message, const ns::Array& contexts);
  void log(DUVNetworkLogLevel level, std::int64_t code, const std::string& message, const ns::Value& context);
  void log(DUVNetworkLogLevel level, std::int64_t code, const std::string& message);
  ns::Value requestURLText(const std::shared_ptr<ns::URLSessionTask>& task) const;

  friend class DUVSessionDeallocTracker;

  const std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate_;
  const std::string networkDirectory_;
  bool backgroundNetworkEnabled_ = false;
  std::size_t maximumResponseBodyBytes_ = 0;
  bool responseBodyCutExpected_ = false;
  bool completesOnItsOwnQueue_ = false;
  ns::URLSessionTaskOutcomeObserver outcomeObserver_;

  // What the delegate calls (main queue) and the starter share.
  mutable dispatch::Mutex mutex_;
  std::weak_ptr<ns::URLSession> URLSession_ TV_GUARDED_BY(mutex_);
  CompletionHandler completionHandler_ TV_GUARDED_BY(mutex_);
  std::string sessionID_ TV_GUARDED_BY(mutex_);
  std::optional<ns::URLSessionConfiguration> sessionConfig_ TV_GUARDED_BY(mutex_);
  std::optional<ns::URLRequest> request_ TV_GUARDED_BY(mutex_);
  std::string uploadingFilePath_ TV_GUARDED_BY(mutex_);
  std::optional<ns::Data> downloadedData_ TV_GUARDED_BY(mutex_);

  // The tracker attached while registered in the class-wide map.
  std::shared_ptr<DUVSessionDeallocTracker> tracker_ TV_GUARDED_BY(duv_network_detail::fetcherMapLock());
};
