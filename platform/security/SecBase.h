#pragma once
// Result codes of the security services and their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecIO = -36;  // the keychain file could not be opened, read or written
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;

// The domain of errors that carry a status as their code.
inline constexpr std::string_view kSecOSStatusErrorDomain = "NSOSStatusErrorDomain";

// The text of a status, or none for a status this layer never produces.
std::optional<std::string> SecCopyErrorMessageString(OSStatus status);

// An error of kSecOSStatusErrorDomain with the status as code; its localized
// description is `description` when given, else the status's text.
ns::Error SecErrorMake(OSStatus status, const std::string& description = {});
