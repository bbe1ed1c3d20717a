#include "Runner/AppDelegate.h"

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(NSApplication&) { return true; }

bool AppDelegate::applicationSupportsSecureRestorableState(NSApplication&) { return true; }
