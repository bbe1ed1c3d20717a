#pragma once
// The names of the application and window notifications the engine and the
// screen-view reporter observe (activation, end of launch, resign, a window
// losing key status), as the platform posts them.

#include <string>

const std::string& VUZApplicationDidBecomeActiveNotification();
const std::string& VUZApplicationDidFinishLaunchingNotification();
const std::string& VUZApplicationWillResignActiveNotification();
const std::string& VUZApplicationWindowDidResignKeyNotification();
