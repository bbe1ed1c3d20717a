/*
 * Maps a name to one of two shared appearances, both made when a known name is first asked for, so
 * equal names give the same object.
 */
#include "appkit/NSAppearance.h"

#include "foundation/NoDestroy.h"

std::shared_ptr<NSAppearance> NSAppearance::appearanceNamed(std::string_view name) {
  if (name != NSAppearanceNameAqua && name != NSAppearanceNameDarkAqua) return nullptr;
  // Never destroyed: windows ask for them until the end.
  static const ns::NoDestroy<std::shared_ptr<NSAppearance>> aqua(std::make_shared<NSAppearance>(NSAppearanceNameAqua));
  static const ns::NoDestroy<std::shared_ptr<NSAppearance>> dark(
      std::make_shared<NSAppearance>(NSAppearanceNameDarkAqua));
  return name == NSAppearanceNameAqua ? *aqua : *dark;
}

