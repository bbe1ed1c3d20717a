/*
 * Makes and reads component libraries as classes of the object runtime. RIRMakeLibraryClass wraps
 * a C++ function as a class method that boxes components into an array, and
 * RIRComponentsToRegister sends that message and unboxes the answer. Making a class and checking
 * one both use the single protocol object from RIRLibraryProtocol.
 */
#include "VivodivuCore/RIRLibrary.h"

#include <mutex>

objc::Protocol* RIRLibraryProtocol() {
  // A function-local static is initialised once even when threads race here, so the protocol is
  // not made twice.
  static objc::Protocol* const protocol = [] {
    if (objc::Protocol* existing = objc::objc_getProtocol(kRIRLibraryProtocolName)) return existing;
    objc::Protocol* made = objc::objc_allocateProtocol(kRIRLibraryProtocolName);
    // Must come before registration, after which a protocol can no longer be changed. The flags
    // say required, and class method rather than instance method.
    objc::protocol_addMethodDescription(made, kRIRComponentsToRegisterSelector, "@16@0:8", true, false);
    objc::objc_registerProtocol(made);
    return made;
  }();
  return protocol;
}

objc::Class* RIRMakeLibraryClass(const std::string& className,
                                 std::function<std::vector<std::shared_ptr<RIRComponent>>()> componentsToRegister) {
  objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), className, 0);
  if (!cls) return nullptr;
  objc::class_addProtocol(cls, RIRLibraryProtocol());
  // Class methods live on the metaclass; added to cls itself, this one would answer to instances
  // instead.
  objc::class_addMethod(objc::objc_getMetaClass(cls), kRIRComponentsToRegisterSelector,
                        objc::imp_implementationWithBlock(
                            [components = std::move(componentsToRegister)](const objc::Id&, const objc::Args&) {
                              ns::Array array;
                              // The function runs anew for each message, and an empty one gives an
                              // empty array.
                              if (components) {
                                for (auto& component : components()) array.push_back(ns::Value(component));
                              }
                              return ns::Value(std::move(array));
                            }),
                        "@16@0:8");
  objc::objc_registerClassPair(cls);
  return cls;
}

bool RIRIsLibraryClass(objc::Class* cls) {
  if (!cls) return false;
  bool conforms = false;
  // class_conformsToProtocol does not look at superclasses, hence the walk up the chain.
  for (objc::Class* c = cls; c && !conforms; c = objc::class_getSuperclass(c)) {
    conforms = objc::class_conformsToProtocol(c, RIRLibraryProtocol());
  }
  return conforms && objc::class_getClassMethod(cls, kRIRComponentsToRegisterSelector) != nullptr;
}

std::vector<std::shared_ptr<RIRComponent>> RIRComponentsToRegister(objc::Class* cls) {
  std::vector<std::shared_ptr<RIRComponent>> components;
  // Tests for the method and not for the protocol, so a class that merely answers the selector is
  // read too.
  if (!cls || !objc::class_getClassMethod(cls, kRIRComponentsToRegisterSelector)) return components;
  const ns::Value answer = objc::objc_msgSend(objc::classObject(cls), kRIRComponentsToRegisterSelector);
  if (const ns::Array* array = answer.ifArray()) {
    for (const ns::Value& entry : *array) {
      if (auto component = entry.ifObject<RIRComponent>()) components.push_back(std::move(component));
    }
  }
  return components;
}
