/*
 * Turns consent numbers into strings: types by their position in one shared list, whose order is
 * therefore the numbering, and statuses through a switch.
 */
#include "measurement/core/VUZConsentNames.h"

const std::vector<std::string>& VUZAllConsentTypes() {
  static const auto* types = new std::vector<std::string>{VUZConsentTypeAdStorage, VUZConsentTypeAnalyticsStorage,
                                                          VUZConsentTypeAdUserData, VUZConsentTypeAdPersonalization};
  return *types;
}

std::string VUZConsentTypeStringFromEnum(std::int32_t type) {
  const auto& types = VUZAllConsentTypes();
  // Numbers start at 1, indexes at 0: 3 reads types[2], "ad_user_data", while 0 and 5 fail the
  // range test.
  return type >= 1 && type <= static_cast<std::int32_t>(types.size()) ? types[static_cast<std::size_t>(type - 1)]
                                                                       : std::string();
}

std::string VUZConsentStatusStringFromEnum(std::int32_t status) {
  switch (status) {
    case 1: return VUZConsentStatusGranted;
    case 2: return VUZConsentStatusDenied;
    default: return {};
  }
}
