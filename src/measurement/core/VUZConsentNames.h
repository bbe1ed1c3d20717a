#pragma once
// The consent vocabulary shared by the remote configuration's parse and the
// consent settings: the four consent types in their canonical order, the two
// statuses, and the conversions from the numbers the remote configuration
// carries. Built once, never changed: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char VUZConsentTypeAdStorage[] = "ad_storage";
inline constexpr char VUZConsentTypeAnalyticsStorage[] = "analytics_storage";
inline constexpr char VUZConsentTypeAdUserData[] = "ad_user_data";
inline constexpr char VUZConsentTypeAdPersonalization[] = "ad_personalization";

inline constexpr char VUZConsentStatusGranted[] = "granted";
inline constexpr char VUZConsentStatusDenied[] = "denied";

// The four types in canonical order: ad storage, analytics storage, ad user
// data, ad personalization.
const std::vector<std::string>& VUZAllConsentTypes();
// 1..4 -> the types in canonical order; any other number -> "".
std::string VUZConsentTypeStringFromEnum(std::int32_t type);
// 1 -> "granted", 2 -> "denied"; any other number -> "".
std::string VUZConsentStatusStringFromEnum(std::int32_t status);
