#pragma once
// Named appearances. A window shows the appearance it was given, whatever the
// desktop's own setting.

#include <memory>
#include <string>
#include <string_view>

inline constexpr std::string_view NSAppearanceNameAqua = "NSAppearanceNameAqua";
inline constexpr std::string_view NSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";

class NSAppearance {
 public:
  // The appearance of that name; null for a name this platform does not know.
  static std::shared_ptr<NSAppearance> appearanceNamed(std::string_view name);

  const std::string& name() const { return name_; }
  bool isDark() const { return name_ == NSAppearanceNameDarkAqua; }

  explicit NSAppearance(std::string_view name) : name_(name) {}

 private:
  std::string name_;
};
