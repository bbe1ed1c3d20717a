/*
 * Builds a new screen object per call, from the application's display backend if it has one, else
 * from the headless constants.
 */
#include "appkit/NSScreen.h"

#include "appkit/DisplayBackend.h"
#include "appkit/NSApplication.h"

std::shared_ptr<NSScreen> NSScreen::mainScreen() {
  auto app = NSApplication::sharedApplication();
  if (auto backend = app->backend()) return std::make_shared<NSScreen>(backend->screenFrame(), backend->screenVisibleFrame());
  NSRect frame = NSMakeRect(0, 0, kHeadlessWidth, kHeadlessHeight);
  return std::make_shared<NSScreen>(frame, frame);
}
