#pragma once
// The sandbox home: every file the application keeps lives under one root,
// $TARVOLEN_HOME if set, else $XDG_DATA_HOME/tarvolen-vpn, else
// ~/.local/share/tarvolen-vpn. Read on every call, so a test may repoint it.

#include <sys/types.h>

#include <string>

namespace ns {

// The mode of every folder the home makes, its root and the folders below it:
// the user's alone, whatever the umask.
inline constexpr mode_t kHomeFolderMode = 0700;

std::string homeRoot();
// The standard folders below the root; each is created (with its parents, in
// kHomeFolderMode) when missing.
std::string applicationSupportDirectory();  // <root>/Library/Application Support
std::string cachesDirectory();              // <root>/Library/Caches
std::string preferencesDirectory();         // <root>/Library/Preferences
std::string temporaryDirectory();           // <root>/tmp

}  // namespace ns
