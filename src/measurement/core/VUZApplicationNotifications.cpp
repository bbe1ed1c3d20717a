#include "measurement/core/VUZApplicationNotifications.h"

#include "foundation/ApplicationNotifications.h"

const std::string& VUZApplicationDidBecomeActiveNotification() { return NSApplicationDidBecomeActiveNotification; }
const std::string& VUZApplicationDidFinishLaunchingNotification() {
  return NSApplicationDidFinishLaunchingNotification;
}
const std::string& VUZApplicationWillResignActiveNotification() { return NSApplicationWillResignActiveNotification; }
const std::string& VUZApplicationWindowDidResignKeyNotification() { return NSWindowDidResignKeyNotification; }
