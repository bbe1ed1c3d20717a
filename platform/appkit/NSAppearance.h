#pragma once
// Named appearances. A window shows the appearance it was given, whatever the
// desktop's own setting.

#include <memory>
#include <string>

inline const std::string& NSAppearanceNameAqua = *new std::string("NSAppearanceNameAqua");
inline const std::string& NSAppearanceNameDarkAqua = *new std::string("NSAppearanceNameDarkAqua");

class NSAppearance {
 public:
  // The appearance of that name; null for a name this platform does not know.
  static std::shared_ptr<NSAppearance> appearanceNamed(const std::string& name);

  const std::string& name() const { return name_; }
  bool isDark() const { return name_ == NSAppearanceNameDarkAqua; }

  explicit NSAppearance(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};
