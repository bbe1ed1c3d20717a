// A program that links the installations library but names nothing of it, as
// an application does that only configures its apps: the library must still
// have registered itself with the app registry when the program started, or
// every app would silently come without an installation.
#include <cstdio>
#include <string>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRComponentContainer.h"
#include "objc/Runtime.h"

int main() {
  bool registrant = false;
  for (objc::Class* cls : RIRComponentContainer::componentRegistrants()) {
    if (objc::class_getName(cls) == "RIRInstallations") registrant = true;
  }
  const bool named = RIRApp::vivodivuUserAgent().find("vvd-install/") != std::string::npos;
  if (registrant && named) return 0;
  std::fprintf(stderr, "installations not registered: component registrant %d, in the user agent %d (%s)\n",
               registrant, named, RIRApp::vivodivuUserAgent().c_str());
  return 1;
}
