#pragma once
// ns::Error (a recoverable failure: domain, code, details) and ns::Exception
// (a raised programmer error with a name and a reason).

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace ns {

inline constexpr char NSLocalizedDescriptionKey[] = "NSLocalizedDescription";
inline constexpr char NSLocalizedFailureReasonErrorKey[] = "NSLocalizedFailureReason";
inline constexpr char NSUnderlyingErrorKey[] = "NSUnderlyingError";
inline constexpr char NSDebugDescriptionErrorKey[] = "NSDebugDescription";
inline constexpr char NSFilePathErrorKey[] = "NSFilePath";

inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

struct Error {
  std::string domain;
  std::int64_t code = 0;
  Dictionary userInfo;

  Error() = default;
  Error(std::string_view d, std::int64_t c, Dictionary info = {}) : domain(d), code(c), userInfo(std::move(info)) {}

  // The description under NSLocalizedDescriptionKey, else a generic text naming domain and code.
  std::string localizedDescription() const;
  // The error under NSUnderlyingErrorKey, when one is attached.
  std::optional<Error> underlyingError() const;
  std::string description() const;
  friend bool operator==(const Error& a, const Error& b) = default;
};

// An error kept inside an ns::Value (for NSUnderlyingErrorKey and similar).
// Equal to an error of the same domain, code and details, hashed from them,
// and described as Error::description. All three walk the details as
// ns::Value's walks do: errors nested in each other's details at any depth
// take no more of the stack than one.
class ErrorObject : public ValueHolder {
 public:
  explicit ErrorObject(Error e) : error(std::move(e)) {}
  std::string className() const override { return "NSError"; }
  bool isEqualAtThisLevel(const Object& other, EqualityWalk& walk) const override;
  std::unique_ptr<HashFrame> hashFrame() const override;
  bool describeAtThisLevel(DescriptionWalk& walk) const override;
  Error error;
};

inline constexpr std::string_view NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr std::string_view NSInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr std::string_view NSRangeException = "NSRangeException";

class Exception : public std::exception {
 public:
  Exception(std::string_view name, std::string reason, Dictionary userInfo = {})
      : name_(name), reason_(std::move(reason)), userInfo_(std::move(userInfo)), what_(name_ + ": " + reason_) {}
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Dictionary& userInfo() const { return userInfo_; }
  const char* what() const noexcept override { return what_.c_str(); }
  [[noreturn]] static void raise(std::string_view name, std::string reason) { throw Exception(name, std::move(reason)); }

 private:
  std::string name_, reason_;
  Dictionary userInfo_;
  std::string what_;
};

}  // namespace ns
