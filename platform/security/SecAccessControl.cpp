/*
 * Checks and builds access-control objects and makes them compare by value, since equality and
 * hash both rest on the protection and the flags. The checks sit in the create function alone; the
 * constructor, which SecItem.cpp uses to rebuild an object from a stored row, takes what it is
 * given.
 */
#include "security/SecAccessControl.h"

#include <functional>

#include "security/SecBase.h"
#include "security/SecItem.h"

std::string SecAccessControl::description() const {
  return "<SecAccessControl: protection " + protection_ + ", flags " + std::to_string(flags_) + ">";
}

bool SecAccessControl::isEqual(const ns::Object& other) const {
  // An object of another class gives a null cast and so compares unequal.
  auto o = dynamic_cast<const SecAccessControl*>(&other);
  return o && o->protection_ == protection_ && o->flags_ == flags_;
}

std::size_t SecAccessControl::hash() const {
  return std::hash<std::string>()(protection_) ^ std::hash<std::uint64_t>()(flags_);
}

SecAccessControlRef SecAccessControlCreateWithFlags(std::string_view protection, SecAccessControlCreateFlags flags,
                                                    ns::Error* error) {
  const bool knownProtection = protection == kSecAttrAccessibleWhenUnlocked ||
                               protection == kSecAttrAccessibleAfterFirstUnlock ||
                               protection == kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly ||
                               protection == kSecAttrAccessibleWhenUnlockedThisDeviceOnly ||
                               protection == kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
  // Stays null when the checks pass; the first one that fails picks the text, so only one problem
  // is reported.
  const char* problem = nullptr;
  if (!knownProtection) {
    problem = "The protection is not an accessibility value.";
  } else if ((flags & ~kSecAccessControlAllFlags) != 0) {
    problem = "The access-control flags hold an unknown bit.";
  } else if ((flags & kSecAccessControlOr) && (flags & kSecAccessControlAnd)) {
    problem = "The access-control flags cannot combine constraints with both or and and.";
  }
  if (problem) {
    if (error) *error = SecErrorMake(errSecParam, problem);
    return nullptr;
  }
  return std::make_shared<SecAccessControl>(protection, flags);
}
