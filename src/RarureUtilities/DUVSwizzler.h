#pragma once
// Replaces a method's implementation on a class with a closure, reads a
// method's current implementation, tests for a method, and lists the strong
// object references an object keeps in its own instance variables.
//
// Replacing and reading run synchronously on one process-wide serial queue,
// "com.rarure.DUVSwizzler", so that two replacements never interleave;
// neither may be called from work already running on that queue. The other
// two run on the caller's thread.
//
// Programming errors (a null class or an empty selector, a method that does
// not exist) go to the assertion handler; when it returns, replacing does
// nothing and reading answers null.

#include <string>

#include "dispatch/Dispatch.h"
#include "objc/Runtime.h"

// The swizzler's queue, made once.
dispatch::QueuePtr GetDUVSwizzlingQueue();

class DUVSwizzler {
 public:
  DUVSwizzler() = delete;

  // Installs the closure (receiver first, then the method's arguments) under
  // the selector, with the found method's type encoding: on the metaclass for
  // a class method, on the class itself otherwise (overriding an inherited
  // method there). The previous implementation is not returned: read it
  // first with currentImplementationForClass.
  static void swizzleClass(objc::Class* cls, const std::string& selector, bool isClassSelector,
                           objc::ImplementationBody block);
  // The implementation a message with the selector would run, or null.
  static objc::IMP currentImplementationForClass(objc::Class* cls, const std::string& selector, bool isClassSelector);
  // Whether the class or one of its superclasses has such a method.
  // (selector:existsInClass:isClassSelector:)
  static bool selector(const std::string& sel, objc::Class* cls, bool isClassSelector);
  // The non-null values of the object-typed instance variables declared by
  // the object's own class (not its superclasses), in declaration order,
  // leaving out those its weak layout marks weak.
  static ns::Array ivarObjectsForObject(const objc::Id& object);
};
