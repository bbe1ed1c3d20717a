#pragma once
// The names of the application and window notifications the engine and the
// screen-view reporter observe (activation, end of launch, resign, a window
// losing key status), as the platform posts them.

#include <string_view>

std::string_view VUZApplicationDidBecomeActiveNotification();
std::string_view VUZApplicationDidFinishLaunchingNotification();
std::string_view VUZApplicationWillResignActiveNotification();
std::string_view VUZApplicationWindowDidResignKeyNotification();
