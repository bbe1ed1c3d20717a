/*
 * Turns a "share" call from Dart into a list of items, a subject and a rectangle, then opens the
 * share menu on the main queue. Unusable input and a missing view are answered before anything is
 * queued; after that the reply belongs to a delegate made for that one menu. The delegate keeps
 * itself alive from keepAlive() until answer(), which a choice, a dismissal and a menu that fails
 * to open all go through.
 */
#include "share_kit/ShareMacosPlugin.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "appkit/NSView.h"
#include "dispatch/Dispatch.h"
#include "foundation/URL.h"

namespace {

constexpr std::string_view kNoContent = "No content to share";
constexpr std::string_view kNoView = "No view to show the share menu in";

// An empty string still counts as present, so a title of "" wins over a subject.
std::optional<std::string> stringArgument(const ns::Value& arguments, const std::string& key) {
  auto v = arguments.find(key);
  if (v && v->isString()) return v->asString();
  return std::nullopt;
}

// Only doubles are taken: an integer 10 gives 0, as do NaN and infinity.
double originArgument(const ns::Value& arguments, const std::string& key) {
  auto v = arguments.find(key);
  if (v && v->isDouble() && std::isfinite(v->asDouble())) return v->asDouble();
  return 0;
}

// File URLs of a list of paths; none when the value is not a list of strings
// or holds no usable path.
std::optional<ns::Array> fileItems(const ns::Value& arguments) {
  auto v = arguments.find("paths");
  auto list = v ? v->ifArray() : nullptr;
  if (!list) return std::nullopt;
  // The whole list is checked before anything is built, so one element of another type rejects all
  // of it: {"/a", 1} gives nothing and the caller falls back to the text.
  for (const auto& p : *list) {
    if (!p.isString()) return std::nullopt;
  }
  ns::Array items;
  for (const auto& p : *list) {
    std::string path = p.asString();
    if (path.empty()) continue;
    if (path[0] != '/') {
      // With an error_code, current_path reports failure instead of throwing; the relative path is
      // then skipped like an empty one.
      std::error_code ec;
      auto here = std::filesystem::current_path(ec);
      if (ec) continue;
      path = (here / path).string();
    }
    items.emplace_back(std::make_shared<NSURLItem>(ns::URL::fileURLWithPath(path)));
  }
  if (items.empty()) return std::nullopt;
  return items;
}

void showPicker(const ns::Array& items, const std::optional<std::string>& subject, const NSRect& rect,
                const std::shared_ptr<NSView>& view, const FlutterResult& result) {
  auto picker = std::make_shared<NSSharingServicePicker>(items);
  auto delegate = std::make_shared<ShareMacosSuccessDelegate>(subject, result);
  // Must come before the menu opens: the local pointer ends with this function, and without a
  // self-reference the delegate would be gone before the user chooses.
  delegate->keepAlive();
  picker->setDelegate(delegate);
  if (!picker->showRelativeToRect(rect, view, NSRectEdgeMaxY)) delegate->menuDidNotOpen();
}

}  // namespace

void ShareMacosPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  auto channel = FlutterMethodChannel::methodChannelWithName(kShareChannelName, registrar->messenger());
  auto plugin = std::make_shared<ShareMacosPlugin>(registrar);
  registrar->addMethodCallDelegate(plugin, channel);
}

void ShareMacosPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  if (call.method != "share") {
    result(FlutterMethodNotImplemented);
    return;
  }
  const ns::Value& arguments = call.arguments;
  NSRect rect = NSMakeRect(originArgument(arguments, "originX"), originArgument(arguments, "originY"),
                           originArgument(arguments, "originWidth"), originArgument(arguments, "originHeight"));
  auto subject = stringArgument(arguments, "title");
  if (!subject) subject = stringArgument(arguments, "subject");

  ns::Array items;
  if (auto uri = stringArgument(arguments, "uri")) {
    items.emplace_back(*uri);
  } else if (auto files = fileItems(arguments)) {
    items = std::move(*files);
  } else if (auto text = stringArgument(arguments, "text")) {
    items.emplace_back(*text);
  } else {
    result(ns::Value(FlutterError::errorWithCode("error", std::string(kNoContent))));
    return;
  }

  // Looked up on each call, so a view set or removed after registration counts.
  std::shared_ptr<NSView> view = registrar_ ? registrar_->view() : nullptr;
  if (!view) {
    result(ns::Value(FlutterError::errorWithCode("error", std::string(kNoView))));
    return;
  }
  // The lambda owns all it needs, the view included, because this call may have returned by the
  // time the main queue runs it.
  dispatch::Queue::main()->async([items = std::move(items), subject, rect, view, result = std::move(result)] {
    showPicker(items, subject, rect, view, result);
  });
}

std::shared_ptr<NSSharingServiceDelegate> ShareMacosPlugin::sharingServicePickerDelegateForSharingService(
    const std::shared_ptr<NSSharingServicePicker>&, const std::shared_ptr<NSSharingService>& service) {
  if (!service) return nullptr;
  service->setSubject(subject_);
  return service->delegate();
}

void ShareMacosSuccessDelegate::keepAlive() {
  // The stored lambda holds a shared pointer to its own object, a cycle that lasts until answer()
  // clears it.
  keepSelf_ = [self = shared_from_this()] {};
}

void ShareMacosSuccessDelegate::answer(const ns::Value& value) {
  if (callback_) {
    // The callback is taken out before it runs, so a second answer() finds none and sends no
    // second reply.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(value);
  }
  // Last: this may free the object.
  auto keep = std::move(keepSelf_);
  keepSelf_ = nullptr;
}

void ShareMacosSuccessDelegate::menuDidNotOpen() { answer(ns::Value(FlutterError::errorWithCode("error", std::string(kNoView)))); }

std::shared_ptr<NSSharingServiceDelegate> ShareMacosSuccessDelegate::sharingServicePickerDelegateForSharingService(
    const std::shared_ptr<NSSharingServicePicker>&, const std::shared_ptr<NSSharingService>& service) {
  if (!service) return nullptr;
  service->setSubject(subject_);
  return service->delegate();
}

void ShareMacosSuccessDelegate::sharingServicePickerDidChooseSharingService(
    const std::shared_ptr<NSSharingServicePicker>&, const std::shared_ptr<NSSharingService>& service) {
  answer(ns::Value(service ? service->title() : std::string()));
}
