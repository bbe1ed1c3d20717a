#pragma once
// The clipboard: one process-wide pasteboard holding the items last copied
// (strings and URLs, as NSURLItem). It lives in this process only; nothing is
// handed to the desktop's own clipboard.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"

inline constexpr std::string_view NSPasteboardTypeString = "public.utf8-plain-text";
inline constexpr std::string_view NSPasteboardTypeFileURL = "public.file-url";

class NSPasteboard {
 public:
  static std::shared_ptr<NSPasteboard> generalPasteboard();

  // Empties the pasteboard; answers the new change count.
  std::int64_t clearContents();
  // Adds the items: strings and NSURLItem objects. When one of them has no
  // pasteboard form, nothing is added and the answer is false.
  bool writeObjects(const ns::Array& objects);
  ns::Array readObjects() const;
  // The first item of that type: NSPasteboardTypeString gives a string item
  // (or a URL's text), NSPasteboardTypeFileURL a file URL's text.
  std::optional<std::string> stringForType(std::string_view type) const;
  // Goes up with every clearContents.
  std::int64_t changeCount() const;

 private:
  mutable dispatch::Mutex mutex_;
  ns::Array items_ TV_GUARDED_BY(mutex_);
  std::int64_t changeCount_ TV_GUARDED_BY(mutex_) = 0;
};
