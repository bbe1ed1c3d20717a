#pragma once
// Scene delegates do not exist on this platform: the scene proxy follows the
// application-delegate proxy's switch and installs nothing.

#include "RarureUtilities/DUVAppDelegateSwizzler.h"

using DUVSceneZeroingWeakContainer = DUVZeroingWeakContainer;

class DUVSceneDelegateSwizzler {
 public:
  DUVSceneDelegateSwizzler() = delete;
  static bool isSceneDelegateProxyEnabled() { return DUVAppDelegateSwizzler::isAppDelegateProxyEnabled(); }
  static void proxyOriginalSceneDelegate() {}
};
