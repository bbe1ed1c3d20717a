#pragma once
// Lets the Dart side share a text, a URI string or files through the share
// menu. One method, "share", on the method channel "dev.hostplugins/share";
// it answers once the user has chosen a service (its title) or dismissed the
// menu (""). Several shares may be open at once, each with its own delegate.
//
// Arguments (a map; a value of another type than listed counts as absent):
// "uri" (string) is shared as the string itself and wins over everything;
// else "paths" (list of strings, relative paths taken from the current
// folder, empty strings skipped) as file URLs, when at least one is left;
// else "text" (string). The subject handed to the chosen service is "title",
// else "subject". "originX", "originY", "originWidth", "originHeight"
// (finite doubles, else 0) give the rectangle of the Flutter view next to
// which the menu opens.
//
// Errors, answered at once: ("error", "No content to share") when nothing is
// usable; ("error", "No view to show the share menu in") when the registrar
// has no Flutter view, or the menu cannot open.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flutter/FlutterPlugin.h"
#include "sharing/NSSharingServicePicker.h"

inline constexpr std::string_view kShareChannelName = "dev.hostplugins/share";

class ShareMacosPlugin : public FlutterPlugin, public NSSharingServicePickerDelegate {
 public:
  explicit ShareMacosPlugin(std::shared_ptr<FlutterPluginRegistrar> registrar) : registrar_(std::move(registrar)) {}

  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);

  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override;

  // Gives the service this object's subject (none: cleared) and keeps the service's own delegate.
  std::shared_ptr<NSSharingServiceDelegate> sharingServicePickerDelegateForSharingService(
      const std::shared_ptr<NSSharingServicePicker>& picker, const std::shared_ptr<NSSharingService>& service) override;

  const std::optional<std::string>& subject() const { return subject_; }

 private:
  std::optional<std::string> subject_;  // nothing sets it
  std::shared_ptr<FlutterPluginRegistrar> registrar_;
};

// The delegate of one share's menu: hands the subject to the chosen service
// and answers the call with the service's title, or "" on dismissal. The
// picker holds it weakly, so it holds itself (keepSelf) until it has answered.
class ShareMacosSuccessDelegate : public NSSharingServicePickerDelegate,
                                  public std::enable_shared_from_this<ShareMacosSuccessDelegate> {
 public:
  ShareMacosSuccessDelegate(std::optional<std::string> subject, FlutterResult callback)
      : subject_(std::move(subject)), callback_(std::move(callback)) {}

  // Keeps this object alive until it answers.
  void keepAlive();
  // Answers the call with an error when the menu could not open.
  void menuDidNotOpen();

  std::shared_ptr<NSSharingServiceDelegate> sharingServicePickerDelegateForSharingService(
      const std::shared_ptr<NSSharingServicePicker>& picker, const std::shared_ptr<NSSharingService>& service) override;
  void sharingServicePickerDidChooseSharingService(const std::shared_ptr<NSSharingServicePicker>& picker,
                                                   const std::shared_ptr<NSSharingService>& service) override;

 private:
  void answer(const ns::Value& value);

  std::optional<std::string> subject_;
  FlutterResult callback_;
  std::function<void()> keepSelf_;
};
