#pragma once
// Component libraries: classes of the object runtime that adopt the protocol
// "RIRLibrary" and answer the class method "componentsToRegister" with an
// array of RIRComponent objects. A library registers its class with the app
// registry (RIRApp::registerInternalLibrary) before the apps that are to
// carry its components are configured.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VivodivuCore/RIRComponent.h"
#include "objc/Runtime.h"

inline constexpr std::string_view kRIRLibraryProtocolName = "RIRLibrary";
inline constexpr std::string_view kRIRComponentsToRegisterSelector = "componentsToRegister";

// The runtime protocol "RIRLibrary" (made on first use).
objc::Protocol* RIRLibraryProtocol();

// Makes and registers a runtime class of that name adopting "RIRLibrary",
// whose "componentsToRegister" answers what `componentsToRegister` makes.
// Null when the name is taken.
objc::Class* RIRMakeLibraryClass(const std::string& className,
                                 std::function<std::vector<std::shared_ptr<RIRComponent>>()> componentsToRegister);

// Whether the class (or a superclass) adopts "RIRLibrary" and answers "componentsToRegister".
bool RIRIsLibraryClass(objc::Class* cls);

// What the class's "componentsToRegister" answers; entries that are not
// components are left out, and a class without the method gives nothing.
std::vector<std::shared_ptr<RIRComponent>> RIRComponentsToRegister(objc::Class* cls);
