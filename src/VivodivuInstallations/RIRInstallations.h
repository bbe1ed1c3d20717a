#pragma once
// The installations library's public face: one instance per configured
// Vivodivu app, made eagerly by the app's component container (library
// "vvd-install"). It hands out the installation ID, the installation's auth
// token and deletes the installation; every completion is called exactly
// once, on the main queue, and every error it gets is of the domain
// "com.vivodivu.installations" (others arrive underneath a code-0 error).
//
// Making an instance checks the app's options and raises an ns::Exception
// named "com.vivodivu.installations" for options the service could never
// accept. The API key must be 39 characters of ASCII letters, digits, "-" and
// "_", starting with "A".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VivodivuCore/RIRComponent.h"
#include "VivodivuCore/RIROptions.h"
#include "VivodivuInstallations/RIRInstallationsAuthTokenResult.h"
#include "VivodivuInstallations/RIRInstallationsIDController.h"
#include "foundation/Error.h"

class RIRApp;

inline constexpr std::string_view kRIRInstallationsLibraryName = "vvd-install";
inline constexpr std::string_view kRIRInstallationsLegacyIIDClassName = "VADUzidoruzOR";
inline constexpr std::size_t kRIRInstallationsAPIKeyLength = 39;

// The component protocol apps provide installations through.
class RIRInstallationsInstanceProvider {
 public:
  static constexpr std::string_view kProtocolName = "RIRInstallationsInstanceProvider";
  virtual ~RIRInstallationsInstanceProvider() = default;
};

class RIRInstallations final : public RIRInstallationsInstanceProvider {
  struct Passkey {};

 public:
  using IDCompletion = std::function<void(std::optional<std::string> identifier, std::optional<ns::Error> error)>;
  using AuthTokenCompletion =
      std::function<void(std::shared_ptr<RIRInstallationsAuthTokenResult> tokenResult, std::optional<ns::Error> error)>;
  using DeleteCompletion = std::function<void(std::optional<ns::Error> error)>;

  // Registers the library with the app registry, once per process. Runs when
  // the program starts, in every program that links the library (its build
  // keeps this object file even when nothing names it); calling it again does
  // nothing. Apps configured before it ran come without installations.
  static void load();
  // The one eager component for RIRInstallationsInstanceProvider.
  static std::vector<std::shared_ptr<RIRComponent>> componentsToRegister();

  // The app's instance, with the app's controller; raises for invalid options.
  static std::shared_ptr<RIRInstallations> initWithApp(const std::shared_ptr<RIRApp>& app);
  static std::shared_ptr<RIRInstallations> initWithAppOptions(
      const std::shared_ptr<RIROptions>& appOptions, const std::string& appName,
      std::shared_ptr<RIRInstallationsIDController> installationsIDController, bool prefetchAuthToken);
  RIRInstallations(Passkey, std::shared_ptr<RIROptions> appOptions, std::string appName,
                   std::shared_ptr<RIRInstallationsIDController> installationsIDController);

  // The default app's instance; raises when there is no default app.
  static std::shared_ptr<RIRInstallations> installations();
  // The app's instance from its component container (null without one).
  static std::shared_ptr<RIRInstallations> installationsWithApp(const std::shared_ptr<RIRApp>& app);

  void installationIDWithCompletion(IDCompletion completion);
  void authTokenWithCompletion(AuthTokenCompletion completion);
  void authTokenForcingRefresh(bool forceRefresh, AuthTokenCompletion completion);
  void deleteWithCompletion(DeleteCompletion completion);

  const std::shared_ptr<RIROptions>& appOptions() const { return appOptions_; }
  const std::string& appName() const { return appName_; }
  const std::shared_ptr<RIRInstallationsIDController>& installationsIDController() const { return controller_; }

  // The checks made at creation; each raises with the reasons described above.
  static void validateAppOptions(const RIROptions& appOptions, const std::string& appName);
  static void validateAPIKey(const std::optional<std::string>& APIKey);
  static bool isIIDVersionCompatible();
  static void assertCompatibleIIDVersion();

 private:
  std::shared_ptr<RIROptions> appOptions_;
  std::string appName_;
  std::shared_ptr<RIRInstallationsIDController> controller_;
};
