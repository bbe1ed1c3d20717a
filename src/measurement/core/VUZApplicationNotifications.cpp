/*
 * Each function passes on the foundation layer's notification name unchanged, as a view of that
 * name's text, so observers of the engine's names and the platform's match.
 */
#include "measurement/core/VUZApplicationNotifications.h"

#include "foundation/ApplicationNotifications.h"

std::string_view VUZApplicationDidBecomeActiveNotification() { return NSApplicationDidBecomeActiveNotification; }
std::string_view VUZApplicationDidFinishLaunchingNotification() { return NSApplicationDidFinishLaunchingNotification; }
std::string_view VUZApplicationWillResignActiveNotification() { return NSApplicationWillResignActiveNotification; }
std::string_view VUZApplicationWindowDidResignKeyNotification() { return NSWindowDidResignKeyNotification; }
