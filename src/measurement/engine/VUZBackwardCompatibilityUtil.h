#pragma once
// Switches off an older measurement library when one is present in the
// process (a runtime class "VMRMeasurement"); none is in this application.
// Any thread.

#include <memory>

class VUZBackwardCompatibilityUtil {
 public:
  // When the class exists, answers "sharedInstance" and its instances
  // answer "setIsEnabled:", the shared instance (when there is one) is
  // switched off. Whether a shared instance was found.
  static bool disableVMRMeasurement();
  // There is no instance of this class.
  static std::shared_ptr<VUZBackwardCompatibilityUtil> sharedInstance() { return nullptr; }
  void setIsEnabled(bool) {}
};
