#pragma once
// The sandbox home: every file the application keeps lives under one root,
// $TARVOLEN_HOME if set, else $XDG_DATA_HOME/tarvolen-vpn, else
// ~/.local/share/tarvolen-vpn. Read on every call, so a test may repoint it.

#include <string>

namespace ns {

std::string homeRoot();
// The standard folders below the root; each is created (with its parents) when missing.
std::string applicationSupportDirectory();  // <root>/Library/Application Support
std::string cachesDirectory();              // <root>/Library/Caches
std::string preferencesDirectory();         // <root>/Library/Preferences
std::string temporaryDirectory();           // <root>/tmp

}  // namespace ns
