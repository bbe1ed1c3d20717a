#include "appkit/NSAppearance.h"

std::shared_ptr<NSAppearance> NSAppearance::appearanceNamed(const std::string& name) {
  if (name != NSAppearanceNameAqua && name != NSAppearanceNameDarkAqua) return nullptr;
  static const auto aqua = std::make_shared<NSAppearance>(NSAppearanceNameAqua);
  static const auto dark = std::make_shared<NSAppearance>(NSAppearanceNameDarkAqua);
  return name == NSAppearanceNameAqua ? aqua : dark;
}

