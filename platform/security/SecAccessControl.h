#pragma once
// Access-control objects: a protection class (one of the five accessibility
// values) and a set of constraint flags, kept with a keychain item.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"

using SecAccessControlCreateFlags = std::uint64_t;

inline constexpr SecAccessControlCreateFlags kSecAccessControlUserPresence = 1ull << 0;
inline constexpr SecAccessControlCreateFlags kSecAccessControlBiometryAny = 1ull << 1;
inline constexpr SecAccessControlCreateFlags kSecAccessControlBiometryCurrentSet = 1ull << 3;
inline constexpr SecAccessControlCreateFlags kSecAccessControlDevicePasscode = 1ull << 4;
inline constexpr SecAccessControlCreateFlags kSecAccessControlWatch = 1ull << 5;
inline constexpr SecAccessControlCreateFlags kSecAccessControlOr = 1ull << 14;
inline constexpr SecAccessControlCreateFlags kSecAccessControlAnd = 1ull << 15;
inline constexpr SecAccessControlCreateFlags kSecAccessControlPrivateKeyUsage = 1ull << 30;
inline constexpr SecAccessControlCreateFlags kSecAccessControlApplicationPassword = 1ull << 31;

// The flags that ask for the user before an item's data is read or changed,
// or before a private key is used.
inline constexpr SecAccessControlCreateFlags kSecAccessControlUserAuthenticationFlags =
    kSecAccessControlUserPresence | kSecAccessControlBiometryAny | kSecAccessControlBiometryCurrentSet |
    kSecAccessControlDevicePasscode | kSecAccessControlWatch | kSecAccessControlApplicationPassword;

inline constexpr SecAccessControlCreateFlags kSecAccessControlAllFlags = kSecAccessControlUserAuthenticationFlags |
                                                                         kSecAccessControlOr | kSecAccessControlAnd |
                                                                         kSecAccessControlPrivateKeyUsage;

class SecAccessControl : public ns::Object {
 public:
  SecAccessControl(std::string_view protection, SecAccessControlCreateFlags flags)
      : protection_(protection), flags_(flags) {}
  std::string className() const override { return "SecAccessControl"; }
  std::string description() const override;
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

  const std::string& protection() const { return protection_; }
  SecAccessControlCreateFlags flags() const { return flags_; }
  bool requiresUserAuthentication() const { return (flags_ & kSecAccessControlUserAuthenticationFlags) != 0; }

 private:
  std::string protection_;
  SecAccessControlCreateFlags flags_;
};

using SecAccessControlRef = std::shared_ptr<SecAccessControl>;

// Null, with errSecParam in `error` (may be null), when the protection is not
// one of the five accessibility values, when the flags hold an unknown bit, or
// when they hold both kSecAccessControlOr and kSecAccessControlAnd.
SecAccessControlRef SecAccessControlCreateWithFlags(std::string_view protection, SecAccessControlCreateFlags flags,
                                                    ns::Error* error);
