#pragma once
// The consent vocabulary shared by the remote configuration's parse and the
// consent settings: the four consent types in their canonical order, the two
// statuses, and the conversions from the numbers the remote configuration
// carries. Built once, never changed: any thread.

#include <cstdint>
#include <string>
#include <vector>

inline const std::string VUZConsentTypeAdStorage = "ad_storage";
inline const std::string VUZConsentTypeAnalyticsStorage = "analytics_storage";
inline const std::string VUZConsentTypeAdUserData = "ad_user_data";
inline const std::string VUZConsentTypeAdPersonalization = "ad_personalization";

inline const std::string VUZConsentStatusGranted = "granted";
inline const std::string VUZConsentStatusDenied = "denied";

// The four types in canonical order: ad storage, analytics storage, ad user
// data, ad personalization.
const std::vector<std::string>& VUZAllConsentTypes();
// 1..4 -> the types in canonical order; any other number -> "".
std::string VUZConsentTypeStringFromEnum(std::int32_t type);
// 1 -> "granted", 2 -> "denied"; any other number -> "".
std::string VUZConsentStatusStringFromEnum(std::int32_t status);
