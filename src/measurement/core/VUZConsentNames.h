#pragma once
// The consent vocabulary shared by the remote configuration's parse and the
// consent settings: the four consent types in their canonical order, the two
// statuses, and the conversions from the numbers the remote configuration
// carries. Built once, never changed: any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/NoDestroy.h"

inline const std::string& VUZConsentTypeAdStorage = ns::neverDestroyed<std::string>("ad_storage");
inline const std::string& VUZConsentTypeAnalyticsStorage = ns::neverDestroyed<std::string>("analytics_storage");
inline const std::string& VUZConsentTypeAdUserData = ns::neverDestroyed<std::string>("ad_user_data");
inline const std::string& VUZConsentTypeAdPersonalization = ns::neverDestroyed<std::string>("ad_personalization");

inline const std::string& VUZConsentStatusGranted = ns::neverDestroyed<std::string>("granted");
inline const std::string& VUZConsentStatusDenied = ns::neverDestroyed<std::string>("denied");

// The four types in canonical order: ad storage, analytics storage, ad user
// data, ad personalization.
const std::vector<std::string>& VUZAllConsentTypes();
// 1..4 -> the types in canonical order; any other number -> "".
std::string VUZConsentTypeStringFromEnum(std::int32_t type);
// 1 -> "granted", 2 -> "denied"; any other number -> "".
std::string VUZConsentStatusStringFromEnum(std::int32_t status);
