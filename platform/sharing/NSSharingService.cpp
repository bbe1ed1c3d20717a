#include "sharing/NSSharingService.h"

#include <atomic>
#include <functional>

#include "dispatch/Dispatch.h"
#include "sharing/NSPasteboard.h"
#include "workspace/NSWorkspace.h"

namespace {

// How long the mail tool may take to hand the message over. A tool still
// running then has the message (some stay until the mail window closes).
constexpr double kMailToolSeconds = 10;

ns::Error sharingError(NSSharingServiceErrorCode code, const std::string& description) {
  return ns::Error(NSSharingServiceErrorDomain, static_cast<std::int64_t>(code),
                   ns::Dictionary{{ns::NSLocalizedDescriptionKey, description}});
}

bool textOrURLs(const ns::Array& items) {
  if (items.empty()) return false;
  for (const auto& item : items) {
    if (!item.isString() && !item.ifObject<NSURLItem>()) return false;
  }
  return true;
}

std::shared_ptr<NSSharingService> copyService() {
  return std::make_shared<NSSharingService>(
      "Copy", textOrURLs, [](const NSSharingService&, const ns::Array& items, auto done) {
        auto pasteboard = NSPasteboard::generalPasteboard();
        pasteboard->clearContents();
        if (pasteboard->writeObjects(items)) {
          done(std::nullopt);
        } else {
          done(sharingError(NSSharingServiceErrorCode::UnsupportedItems, "The items cannot be copied."));
        }
      });
}

std::shared_ptr<NSSharingService> mailService() {
  return std::make_shared<NSSharingService>(
      "Mail", textOrURLs, [](const NSSharingService& service, const ns::Array& items, auto done) {
        auto arguments = sharing::mailArguments(items, service.subject());
        if (!arguments) {
          done(sharingError(NSSharingServiceErrorCode::UnsupportedItems, "The items cannot be mailed."));
          return;
        }
        // The tool may take a while: never on the main thread.
        dispatch::Queue::global(dispatch::QoS::UserInitiated)->async([arguments = std::move(*arguments), done] {
          // The mail client it starts must not inherit a pipe that we close once the tool exits.
          auto run = workspace::runProgram(arguments, kMailToolSeconds, false);
          if (!run.started) {
            done(sharingError(NSSharingServiceErrorCode::ToolMissing, "The mail client could not be started (xdg-email)."));
          } else if (run.exited && run.status != 0) {
            done(sharingError(NSSharingServiceErrorCode::ToolFailed,
                              "The mail client failed (xdg-email exit status " + std::to_string(run.status) + ")."));
          } else {
            done(std::nullopt);
          }
        });
      });
}

}  // namespace

bool NSURLItem::isEqual(const ns::Object& other) const {
  auto o = dynamic_cast<const NSURLItem*>(&other);
  return o && o->url_ == url_;
}

std::size_t NSURLItem::hash() const { return std::hash<std::string>()(url_.absoluteString()); }

namespace sharing {

std::optional<std::vector<std::string>> mailArguments(const ns::Array& items, const std::optional<std::string>& subject) {
  std::vector<std::string> arguments = {"xdg-email", "--utf8"};
  std::string body;
  std::vector<std::string> attachments;
  for (const auto& item : items) {
    if (auto text = item.ifString()) {
      body += body.empty() ? *text : "\n" + *text;
    } else if (auto url = item.ifObject<NSURLItem>()) {
      if (url->url().isFileURL()) {
        attachments.push_back(url->url().path());
      } else {
        body += body.empty() ? url->url().absoluteString() : "\n" + url->url().absoluteString();
      }
    } else {
      return std::nullopt;
    }
  }
  if (subject) {
    arguments.push_back("--subject");
    arguments.push_back(*subject);
  }
  if (!body.empty()) {
    arguments.push_back("--body");
    arguments.push_back(body);
  }
  for (auto& path : attachments) {
    arguments.push_back("--attach");
    arguments.push_back(std::move(path));
  }
  // An argument ends at its first NUL byte: refuse rather than cut the text short.
  for (const auto& a : arguments) {
    if (a.find('\0') != std::string::npos) return std::nullopt;
  }
  return arguments;
}

}  // namespace sharing

NSSharingService::NSSharingService(std::string title, std::function<bool(const ns::Array&)> canPerform, Perform perform)
    : title_(std::move(title)), canPerform_(std::move(canPerform)), perform_(std::move(perform)) {}

std::vector<std::shared_ptr<NSSharingService>> NSSharingService::sharingServicesForItems(const ns::Array& items) {
  std::vector<std::shared_ptr<NSSharingService>> services;
  for (auto& service : {copyService(), mailService()}) {
    if (service->canPerformWithItems(items)) services.push_back(service);
  }
  return services;
}

std::optional<std::string> NSSharingService::subject() const {
  dispatch::MutexLock lock(mutex_);
  return subject_;
}

void NSSharingService::setSubject(std::optional<std::string> subject) {
  dispatch::MutexLock lock(mutex_);
  subject_ = std::move(subject);
}

std::shared_ptr<NSSharingServiceDelegate> NSSharingService::delegate() const {
  dispatch::MutexLock lock(mutex_);
  return delegate_.lock();
}

void NSSharingService::setDelegate(const std::shared_ptr<NSSharingServiceDelegate>& delegate) {
  dispatch::MutexLock lock(mutex_);
  delegate_ = delegate;
}

bool NSSharingService::canPerformWithItems(const ns::Array& items) const { return canPerform_ && canPerform_(items); }

void NSSharingService::performWithItems(const ns::Array& items) {
  auto self = shared_from_this();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto done = [self, items, reported](std::optional<ns::Error> error) {
    if (reported->exchange(true)) return;
    dispatch::Queue::main()->async([self, items, error = std::move(error)] {
      auto delegate = self->delegate();
      if (!delegate) return;
      if (error) {
        delegate->sharingServiceDidFailToShareItems(self, items, *error);
      } else {
        delegate->sharingServiceDidShareItems(self, items);
      }
    });
  };
  if (!canPerformWithItems(items)) {
    done(sharingError(NSSharingServiceErrorCode::UnsupportedItems, "The items cannot be shared with " + title_ + "."));
    return;
  }
  perform_(*this, items, done);
}
