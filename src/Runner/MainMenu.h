#pragma once
// The main nib: the application's delegate and its main window.

#include "appkit/NSApplication.h"

// The window as the nib describes it, before it wakes: 800 by 600, titled,
// closable and miniaturizable.
inline constexpr NSRect kMainMenuWindowContentRect{{0, 0}, {800, 600}};
inline constexpr NSWindowStyleMask kMainMenuWindowStyle =
    NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;

NSNib MainMenuNib();
