#pragma once
// VUZScreen: one screen the user looked at, as the screen-view reporter
// tracked it, and the parameters that identify it on events.
//
// A screen is made once and then shared read-only between the reporters'
// queues (std::shared_ptr<const VUZScreen>); a copy is the C++ copy.
//
// Screen parameters: "_si" instance ID (64-bit integer), "_sc" class, "_sn"
// name, "_swui" 1 for a SwiftUI view; on the screen-view event also the
// previous screen's "_pi", "_pc", "_pn".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

class VUZScreen {
 public:
  VUZScreen(std::optional<std::string> name, std::optional<std::string> className, std::int64_t instanceID)
      : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {}

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& className() const { return className_; }
  std::int64_t instanceID() const { return instanceID_; }
  bool isManuallySet() const { return isManuallySet_; }
  void setIsManuallySet(bool value) { isManuallySet_ = value; }
  // Made from a "screen_view" event.
  bool isManuallyTracked() const { return isManuallyTracked_; }
  void setIsManuallyTracked(bool value) { isManuallyTracked_ = value; }
  bool isSwiftUI() const { return isSwiftUI_; }
  void setIsSwiftUI(bool value) { isSwiftUI_ = value; }
  // When the "screen_view" was logged, seconds since 1970.
  double eventTimestamp() const { return eventTimestamp_; }
  void setEventTimestamp(double value) { eventTimestamp_ = value; }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> className_;
  std::int64_t instanceID_ = 0;
  bool isManuallySet_ = false;
  bool isManuallyTracked_ = false;
  bool isSwiftUI_ = false;
  double eventTimestamp_ = 0;
};

using VUZScreenPtr = std::shared_ptr<const VUZScreen>;

// The screen's parameters, plain numbers and strings: "_si" always. A class
// that is absent or empty: warning 31014. A class present but invalid:
// warning 31015 with the failure code, and only "_si". Otherwise "_sc", then
// "_sn" when the name is present and valid (an invalid one is left out
// silently), then "_swui" = 1 for a SwiftUI view.
ns::Dictionary VUZScreenParameters(const VUZScreen& screen);
// "_pi"; "_pc" when the class is non-empty and valid; "_pn" when the name is
// present and valid. Nothing is logged.
ns::Dictionary VUZPreviousScreenParameters(const VUZScreen& screen);
