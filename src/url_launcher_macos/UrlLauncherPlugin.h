#pragma once
// Lets the Dart side ask whether a URL can be opened and open it with the
// user's default application.

#include <memory>
#include <optional>
#include <string>

#include "flutter/FlutterPlugin.h"
#include "foundation/URL.h"
#include "url_launcher_macos/messages.h"

// What the plugin needs of the system: opening a URL, and the application that would.
class SystemURLHandler {
 public:
  virtual ~SystemURLHandler() = default;
  virtual bool open(const ns::URL& url) = 0;
  virtual std::optional<ns::URL> urlForApplication(const ns::URL& toOpen) = 0;
};

// The desktop workspace as a SystemURLHandler.
class WorkspaceURLHandler : public SystemURLHandler {
 public:
  bool open(const ns::URL& url) override;
  std::optional<ns::URL> urlForApplication(const ns::URL& toOpen) override;
};

class UrlLauncherPlugin : public FlutterPlugin, public url_launcher_macos::UrlLauncherApi {
 public:
  // A plugin cannot exist without a URL handler (null raises NSInvalidArgumentException).
  explicit UrlLauncherPlugin(std::shared_ptr<SystemURLHandler> workspace);

  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);

  url_launcher_macos::UrlLauncherBoolResult canLaunch(const std::string& url) override;
  url_launcher_macos::UrlLauncherBoolResult launch(const std::string& url) override;

 private:
  const std::shared_ptr<SystemURLHandler> workspace_;
};
