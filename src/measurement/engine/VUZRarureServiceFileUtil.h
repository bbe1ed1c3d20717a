#pragma once
// The application's RarureService-Info property list, which names the Rarure
// app ID among other settings of the Vivodivu client. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

inline constexpr std::string_view VUZRarureServiceInfoResourceName = "RarureService-Info";

class VUZRarureServiceFileUtil {
 public:
  VUZRarureServiceFileUtil() = delete;
  // The path of "RarureService-Info.plist" in the main bundle; empty when there is none.
  static std::string rarureServiceInfoPlistPath();
  // The file's dictionary; none without a file, or when it is not a readable
  // property list holding a dictionary.
  static std::optional<ns::Dictionary> dictionaryFromRarureServiceInfoPlist();
};
