/*
 * Looks the class up by name and messages it dynamically, so nothing links against it; a missing
 * class, method or shared object ends the attempt with false.
 */
#include "measurement/engine/VUZBackwardCompatibilityUtil.h"

#include "objc/Runtime.h"

bool VUZBackwardCompatibilityUtil::disableVMRMeasurement() {
  objc::Class* cls = objc::objc_getClass("VMRMeasurement");
  if (!cls) return false;
  const objc::Id classObject = objc::classObject(cls);
  if (!objc::respondsToSelector(classObject, "sharedInstance") ||
      !objc::class_getInstanceMethod(cls, "setIsEnabled:")) {
    return false;
  }
  const objc::Id shared = objc::idValue(objc::objc_msgSend(classObject, "sharedInstance"));
  if (!shared) return false;
  objc::objc_msgSend(shared, "setIsEnabled:", {false});
  return true;
}
