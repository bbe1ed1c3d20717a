#include "sharing/NSPasteboard.h"

#include "foundation/NoDestroy.h"
#include "sharing/NSSharingService.h"

std::shared_ptr<NSPasteboard> NSPasteboard::generalPasteboard() {
  static const ns::NoDestroy<std::shared_ptr<NSPasteboard>> general(  // used until the end
      std::make_shared<NSPasteboard>());
  return *general;
}

std::int64_t NSPasteboard::clearContents() {
  dispatch::MutexLock lock(mutex_);
  items_.clear();
  return ++changeCount_;
}

bool NSPasteboard::writeObjects(const ns::Array& objects) {
  for (const auto& object : objects) {
    if (!object.isString() && !object.ifObject<NSURLItem>()) return false;
  }
  dispatch::MutexLock lock(mutex_);
  items_.insert(items_.end(), objects.begin(), objects.end());
  return true;
}

ns::Array NSPasteboard::readObjects() const {
  dispatch::MutexLock lock(mutex_);
  return items_;
}

std::optional<std::string> NSPasteboard::stringForType(std::string_view type) const {
  dispatch::MutexLock lock(mutex_);
  for (const auto& item : items_) {
    auto url = item.ifObject<NSURLItem>();
    if (type == NSPasteboardTypeString) {
      if (auto s = item.ifString()) return *s;
      if (url) return url->url().absoluteString();
    } else if (type == NSPasteboardTypeFileURL && url && url->url().isFileURL()) {
      return url->url().absoluteString();
    }
  }
  return std::nullopt;
}

std::int64_t NSPasteboard::changeCount() const {
  dispatch::MutexLock lock(mutex_);
  return changeCount_;
}
