/*
 * Pairs two factories, one for the delegate and one for a window that its caller still has to
 * wake.
 */
#include "Runner/MainMenu.h"

#include "Runner/AppDelegate.h"
#include "Runner/MainFlutterWindow.h"

NSNib MainMenuNib() {
  return NSNib{
      []() -> objc::Id { return std::make_shared<AppDelegate>(); },
      [] {
        return std::make_shared<MainFlutterWindow>(kMainMenuWindowContentRect, kMainMenuWindowStyle,
                                                   NSBackingStoreType::Buffered, true);
      },
  };
}
