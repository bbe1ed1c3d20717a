/*
 * Turns the text of a URL into a parsed URL and asks a SystemURLHandler either which application
 * would open it or to open it. Text that does not parse is answered with invalidUrl and does not
 * get to the handler. registerWith wires the desktop workspace in as that handler and binds the
 * plugin to the registrar's messenger, while the constructor takes any other handler.
 */
#include "url_launcher_macos/UrlLauncherPlugin.h"

#include "foundation/Error.h"
#include "workspace/NSWorkspace.h"

using url_launcher_macos::UrlLauncherBoolResult;
using url_launcher_macos::UrlLauncherError;

bool WorkspaceURLHandler::open(const ns::URL& url) { return NSWorkspace::sharedWorkspace()->openURL(url); }

std::optional<ns::URL> WorkspaceURLHandler::urlForApplication(const ns::URL& toOpen) {
  return NSWorkspace::sharedWorkspace()->URLForApplicationToOpenURL(toOpen);
}

UrlLauncherPlugin::UrlLauncherPlugin(std::shared_ptr<SystemURLHandler> workspace) : workspace_(std::move(workspace)) {
  if (!workspace_) throw ns::Exception(ns::NSInvalidArgumentException, "a URL launcher needs a URL handler");
}

void UrlLauncherPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  auto plugin = std::make_shared<UrlLauncherPlugin>(std::make_shared<WorkspaceURLHandler>());
  url_launcher_macos::UrlLauncherApiSetup::setUp(registrar->messenger(), plugin, "");
}

UrlLauncherBoolResult UrlLauncherPlugin::canLaunch(const std::string& url) {
  auto parsed = ns::URL::URLWithString(url);
  if (!parsed) return UrlLauncherBoolResult(false, UrlLauncherError::invalidUrl);
  // False without an error means that the text parsed but no application was found for it.
  return UrlLauncherBoolResult(workspace_->urlForApplication(*parsed).has_value(), std::nullopt);
}

UrlLauncherBoolResult UrlLauncherPlugin::launch(const std::string& url) {
  auto parsed = ns::URL::URLWithString(url);
  if (!parsed) return UrlLauncherBoolResult(false, UrlLauncherError::invalidUrl);
  return UrlLauncherBoolResult(workspace_->open(*parsed), std::nullopt);
}
