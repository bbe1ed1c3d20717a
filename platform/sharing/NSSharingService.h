#pragma once
// Sharing services: what the share menu offers for a set of items.
//
// Items are strings and URLs (NSURLItem). This platform offers, in menu order:
//  - "Copy": puts the items on the general pasteboard (NSPasteboard.h);
//  - "Mail": hands them to the desktop's mail client through "xdg-email",
//    found on PATH and started with an argument vector, never a shell:
//    text and URLs that are not file URLs become the body (one per line),
//    file URLs become attachments, the service's subject the subject.
//    When the tool is missing or fails, the service reports the failure.
// A service reports its outcome to its delegate (held weakly) on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

inline constexpr std::string_view NSSharingServiceErrorDomain = "NSSharingServiceErrorDomain";
enum class NSSharingServiceErrorCode : std::int64_t {
  UnsupportedItems = 1,  // an item this service cannot share
  ToolMissing = 2,       // the desktop tool could not be started
  ToolFailed = 3,        // the desktop tool reported a failure
};

// A URL as an item to share or to copy.
class NSURLItem : public ns::Object {
 public:
  explicit NSURLItem(ns::URL url) : url_(std::move(url)) {}
  const ns::URL& url() const { return url_; }
  std::string className() const override { return "NSURL"; }
  std::string description() const override { return url_.absoluteString(); }
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

 private:
  ns::URL url_;
};

class NSSharingService;

class NSSharingServiceDelegate {
 public:
  virtual ~NSSharingServiceDelegate() = default;
  virtual void sharingServiceDidShareItems(const std::shared_ptr<NSSharingService>& service, const ns::Array& items) {}
  virtual void sharingServiceDidFailToShareItems(const std::shared_ptr<NSSharingService>& service, const ns::Array& items,
                                                 const ns::Error& error) {}
};

class NSSharingService : public std::enable_shared_from_this<NSSharingService> {
 public:
  // Does the work; calls `done` once with no error on success (from any thread).
  using Perform = std::function<void(const NSSharingService& service, const ns::Array& items,
                                     std::function<void(std::optional<ns::Error>)> done)>;

  NSSharingService(std::string title, std::function<bool(const ns::Array&)> canPerform, Perform perform);

  // Fresh service objects for these items, in menu order (each share gets its own).
  static std::vector<std::shared_ptr<NSSharingService>> sharingServicesForItems(const ns::Array& items);

  const std::string& title() const { return title_; }
  std::optional<std::string> subject() const;
  void setSubject(std::optional<std::string> subject);
  std::shared_ptr<NSSharingServiceDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<NSSharingServiceDelegate>& delegate);

  bool canPerformWithItems(const ns::Array& items) const;
  // Shares the items; the delegate hears the outcome on the main queue.
  void performWithItems(const ns::Array& items);

 private:
  const std::string title_;
  const std::function<bool(const ns::Array&)> canPerform_;
  const Perform perform_;
  mutable dispatch::Mutex mutex_;
  std::optional<std::string> subject_ TV_GUARDED_BY(mutex_);
  std::weak_ptr<NSSharingServiceDelegate> delegate_ TV_GUARDED_BY(mutex_);
};

namespace sharing {
// The argument vector that hands the items to the mail client; null when an item is neither text nor a URL.
std::optional<std::vector<std::string>> mailArguments(const ns::Array& items, const std::optional<std::string>& subject);
}  // namespace sharing
