/*
 * Ties the installations controller to an app: at program start it registers a library class whose
 * component builds the installations object for the container that asks for it. Creation runs
 * through the option checks first and raises on a failure, so the object is built only after they
 * pass. The operations hold no state of their own: they start a promise on the controller and turn
 * its outcome into one call of the caller's completion on the main queue, with errors converted to
 * the public domain first. Lookups for an app go back through its component container and do not
 * create an object directly.
 */
#include "VivodivuInstallations/RIRInstallations.h"

#include <mutex>
#include <utility>

#include "RarureUtilities/DUVFormat.h"
#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRComponentContainer.h"
#include "VivodivuCore/RIRLibrary.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "dispatch/Dispatch.h"
#include "foundation/Unicode.h"
#include "objc/LoadAtStart.h"
#include "objc/Runtime.h"

namespace {

// The three placeholders take, in this order, the logger service, the message code and the joined
// names of the missing parameters; the key format below is filled the same way, with the list of
// problems last.
constexpr std::string_view kOptionsReasonFormat = "%@[%@] Could not configure Vivodivu Installations due to invalid VivodivuApp options. The following parameters "
    "are nil or empty: %@. If you use RarureServices-Info.plist please download the most recent version from the "
    "Vivodivu Console. If you configure Vivodivu in code, please make sure you specify all required parameters.";
constexpr std::string_view kAPIKeyReasonFormat = "%@[%@] Could not configure Vivodivu Installations due to invalid VivodivuApp options. `VivodivuOptions.APIKey` "
    "doesn't match the expected format: %@. If you use RarureServices-Info.plist please download the most recent "
    "version from the Vivodivu Console. If you configure Vivodivu in code, please make sure you specify all required "
    "parameters.";

// The separator goes in front of a part once there is text before it, so {"a", "b"} gives "a, b",
// a single part stays bare and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Spelled out as ranges so that the result does not depend on the locale, as isalnum would. The
// bytes of a multi-byte UTF-8 character lie outside these ranges, whether char is signed or not.
bool isBase64URLSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

[[noreturn]] void raise(const std::string& reason) { throw ns::Exception(kVivodivuInstallationsErrorDomain, reason); }

}  // namespace

// Registration when the program starts, as a library's class would register
// itself when it is loaded. A static library's object file that nothing names
// is left out of the link, and its initialiser with it; the library's build
// names this symbol for every program that links it (CMakeLists.txt).
OBJC_LOAD_AT_START(RIRInstallationsRegistration, RIRInstallations::load());

// ---- registration ----

void RIRInstallations::load() {
  static std::once_flag once;
  // A second thread that arrives during the registration waits here until it has finished, so
  // load() returns only with the library registered.
  std::call_once(once, [] {
    objc::Class* library = RIRMakeLibraryClass("RIRInstallations", [] { return componentsToRegister(); });
    // When no class could be made, the one already known under this name is registered instead.
    if (!library) library = objc::objc_getClass("RIRInstallations");
    RIRApp::registerInternalLibrary(library, std::string(kRIRInstallationsLibraryName));
  });
}

std::vector<std::shared_ptr<RIRComponent>> RIRInstallations::componentsToRegister() {
  // The block runs per container, later than this call, and captures nothing; whatever it needs
  // comes from the container passed to it.
  return {RIRComponent::componentWithProtocol<RIRInstallationsInstanceProvider>(
      RIRInstantiationTiming::AlwaysEager,
      [](RIRComponentContainer& container, bool* isCacheable) -> std::shared_ptr<RIRInstallationsInstanceProvider> {
        *isCacheable = true;
        // The container may no longer have an app; the block then provides null. Invalid options
        // leave the block as the exception raised by initWithApp.
        auto app = container.app();
        return app ? initWithApp(app) : nullptr;
      })};
}

// ---- making ----

std::shared_ptr<RIRInstallations> RIRInstallations::initWithApp(const std::shared_ptr<RIRApp>& app) {
  // Options first: a controller for options the service cannot accept is never made.
  const std::shared_ptr<RIROptions> options = app->options();
  // initWithAppOptions repeats this check, because it can also be called directly with a
  // controller made elsewhere.
  validateAppOptions(*options, app->name());
  return initWithAppOptions(options, app->name(), RIRInstallationsIDController::initWithApp(app), false);
}

std::shared_ptr<RIRInstallations> RIRInstallations::initWithAppOptions(
    const std::shared_ptr<RIROptions>& appOptions, const std::string& appName,
    std::shared_ptr<RIRInstallationsIDController> installationsIDController, bool prefetchAuthToken) {
  // Must come before the next line, which dereferences the pointer.
  if (!appOptions) raise("Options must not be nil.");
  validateAppOptions(*appOptions, appName);
  assertCompatibleIIDVersion();
  // The object keeps the result of copy(), not the caller's options object that was just checked.
  auto installations =
      std::make_shared<RIRInstallations>(Passkey{}, appOptions->copy(), appName, std::move(installationsIDController));
  // Only starts the token request: the completion is empty, so both the token and an error are
  // dropped here. It needs the finished object, hence its place after the construction.
  if (prefetchAuthToken) installations->authTokenWithCompletion([](auto, auto) {});
  return installations;
}

// Public only because std::make_shared has to reach it; the private Passkey type marks it as
// internal. It checks nothing itself, so new creation paths should go through initWithAppOptions.
RIRInstallations::RIRInstallations(Passkey, std::shared_ptr<RIROptions> appOptions, std::string appName,
                                   std::shared_ptr<RIRInstallationsIDController> installationsIDController)
    : appOptions_(std::move(appOptions)), appName_(std::move(appName)), controller_(std::move(installationsIDController)) {}

std::shared_ptr<RIRInstallations> RIRInstallations::installations() {
  auto app = RIRApp::defaultApp();
  // Raised here because installationsWithApp would answer a null app with null, and the caller
  // would not learn the reason.
  if (!app) {
    raise("The default VivodivuApp instance must be configured before the defaultVivodivuApp instance can be "
          "initialized. One way to ensure this is to call `VivodivuApp.configure()` in the App  Delegate's "
          "`application(_:didFinishLaunchingWithOptions:)`.");
  }
  return installationsWithApp(app);
}

std::shared_ptr<RIRInstallations> RIRInstallations::installationsWithApp(const std::shared_ptr<RIRApp>& app) {
  if (!app) return nullptr;
  // The container knows the object only by its provider interface. A null provider, or one of
  // another class, comes out of the cast as null.
  return std::dynamic_pointer_cast<RIRInstallations>(
      RIRComponentType<RIRInstallationsInstanceProvider>::instanceForProtocol(app->container()));
}

// ---- checks ----

void RIRInstallations::validateAppOptions(const RIROptions& appOptions, const std::string& appName) {
  // Gathers all gaps before raising, so one exception names them together: an empty name and an
  // absent project ID give "`VivodivuApp.name`, `VivodivuOptions.projectID`".
  std::vector<std::string> missing;
  if (appName.empty()) missing.emplace_back("`VivodivuApp.name`");
  if (isEmpty(appOptions.APIKey())) missing.emplace_back("`VivodivuOptions.APIKey`");
  if (isEmpty(appOptions.rarureAppID())) missing.emplace_back("`VivodivuOptions.rarureAppID`");
  if (isEmpty(appOptions.projectID())) missing.emplace_back("`VivodivuOptions.projectID`");
  if (!missing.empty()) {
    raise(DUVStringWithFormatArgs(kOptionsReasonFormat, kRIRLoggerInstallations,
                                  kRIRInstallationsMessageCodeInvalidVivodivuAppOptions, joined(missing)));
  }
  // Reached only with a non-empty key, so an absent key is reported as missing and not as
  // malformed.
  validateAPIKey(appOptions.APIKey());
}

void RIRInstallations::validateAPIKey(const std::optional<std::string>& APIKey) {
  // A direct call with no key is treated like an empty one: it fails the length and the
  // first-letter check, but not the character check, whose loop has nothing to visit. A key of "A"
  // followed by 39 letters has 40 characters and fails on length alone.
  const std::string key = APIKey.value_or("");
  std::vector<std::string> problems;
  // Only ASCII passes the character check, so a key of 39 bytes that passes is 39 characters.
  if (ns::utf16Length(key) != kRIRInstallationsAPIKeyLength) {
    problems.push_back(DUVStringWithFormatArgs("API Key length must be %lu characters",
                                               static_cast<std::int64_t>(kRIRInstallationsAPIKeyLength)));
  }
  // The empty test has to stand first, as it keeps key[0] from being read on an empty key.
  if (key.empty() || key[0] != 'A') problems.emplace_back("API Key must start with `A`");
  for (char c : key) {
    if (!isBase64URLSafe(c)) {
      problems.emplace_back("API Key must contain only base64 url-safe characters characters");
      // One bad character is enough; without the break the same sentence would be listed once per
      // bad character.
      break;
    }
  }
  if (!problems.empty()) {
    raise(DUVStringWithFormatArgs(kAPIKeyReasonFormat, kRIRLoggerInstallations,
                                  kRIRInstallationsMessageCodeInvalidVivodivuAppOptions, joined(problems)));
  }
}

// Three cases: without the legacy class there is nothing to conflict with, so the answer is true;
// with the class it depends on whether that class has the class method "usesVIS". Only the
// presence of the method counts, it is not called.
bool RIRInstallations::isIIDVersionCompatible() {
  objc::Class* legacy = objc::objc_getClass(kRIRInstallationsLegacyIIDClassName);
  return !legacy || objc::class_getClassMethod(legacy, "usesVIS") != nullptr;
}

void RIRInstallations::assertCompatibleIIDVersion() {
  if (isIIDVersionCompatible()) return;
  raise("Vivodivu Instance ID is not compatible with Vivodivu 8.x+. Please remove the dependency from the app. See "
        "the installations migration guide at https://vivodivu.com/docs/installations/migration for details.");
}

// ---- the operations ----

void RIRInstallations::installationIDWithCompletion(IDCompletion completion) {
  // Both blocks hold their own copy of the completion and neither captures this object, so the
  // answer still arrives if the caller lets go of the object meanwhile.
  controller_->getInstallationItem()->observeOnQueue(
      dispatch::Queue::main(),
      [completion](const RIRInstallationsItemPtr& installation) {
        // Calling an empty std::function throws, so a caller that passes none is skipped.
        if (completion) completion(installation->vivodivuInstallationID(), std::nullopt);
      },
      [completion](const ns::Error& error) {
        if (completion) completion(std::nullopt, RIRInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}

void RIRInstallations::authTokenWithCompletion(AuthTokenCompletion completion) {
  authTokenForcingRefresh(false, std::move(completion));
}

void RIRInstallations::authTokenForcingRefresh(bool forceRefresh, AuthTokenCompletion completion) {
  controller_->getAuthTokenForcingRefresh(forceRefresh)
      ->observeOnQueue(
          dispatch::Queue::main(),
          [completion](const RIRInstallationsItemPtr& installation) {
            if (!completion) return;
            // An item without a token still counts as success: the result then carries an empty
            // string and a default date. A token without an expiration date keeps its text and
            // gets the default date.
            const auto& token = installation->authToken();
            completion(std::make_shared<RIRInstallationsAuthTokenResult>(
                           token ? token->token() : std::string(),
                           token && token->expirationDate() ? *token->expirationDate() : ns::Date{}),
                       std::nullopt);
          },
          [completion](const ns::Error& error) {
            if (completion) completion(nullptr, RIRInstallationsErrorUtil::publicDomainErrorWithError(error));
          });
}

void RIRInstallations::deleteWithCompletion(DeleteCompletion completion) {
  // The value of the promise is ignored; success is reported as the absence of an error.
  controller_->deleteInstallation()->observeOnQueue(
      dispatch::Queue::main(), [completion](const ns::Value&) { if (completion) completion(std::nullopt); },
      [completion](const ns::Error& error) {
        if (completion) completion(RIRInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}
