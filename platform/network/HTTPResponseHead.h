#pragma once
// Reading what a server sends before the body: the status line and the
// header fields of an HTTP/1.x response, line by line, as the transfer layer
// hands the lines over; and the target of a redirect.
//
// Both read outside input: every size is bounded, anything malformed is an
// answer (Invalid, nullopt), never a crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Limits.h"
#include "foundation/URL.h"

namespace ns::http {

class ResponseHeadReader {
 public:
  enum class Step {
    NeedMore,  // more lines of this head to come
    Interim,   // an informational (1xx) head ended; the next head follows
    Complete,  // the final head ended
    Invalid,   // not an HTTP response head, or too large
  };

  static constexpr std::size_t kMaxHeadBytes = ns::limits::kResponseHeadBytes;
  static constexpr std::size_t kMaxFields = ns::limits::kResponseHeadFields;

  // One line, with or without its line end. After Complete, lines (trailers) are ignored.
  Step feed(std::string_view line);
  void reset();

  bool isComplete() const { return complete_; }
  std::int64_t statusCode() const { return statusCode_; }
  const std::string& version() const { return version_; }
  // In order; a field folded over several lines is one value. Lines that are
  // not fields are skipped.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  bool haveStatus_ = false;
  bool complete_ = false;
  std::int64_t statusCode_ = 0;
  std::string version_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::size_t bytes_ = 0;
};

// The URL a Location field points to, resolved against the request's URL.
// nullopt for an empty, malformed or non-HTTP(S) target, or one longer than 8 KiB.
std::optional<URL> resolveLocation(const URL& base, std::string_view location);

}  // namespace ns::http
