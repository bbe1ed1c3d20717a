#pragma once
// The error domain of event editing and its codes, and the limits of one
// editor. These errors carry no user information and no message text; the
// runtime's own errors pass through an editor unchanged.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view ANMPEErrorDomain = "com.rarure.ziv.measurement.pixie.editing.ErrorDomain";

// The most callbacks (edit and create together) one editor holds.
inline constexpr std::int32_t ANMPEMaxRules = 1000;
// The most events one run may create: a program that loops over the logger
// must not flood the store; the call beyond it fails the run, and the engine
// then stores the event unedited and none of the created ones.
inline constexpr std::int32_t ANMPEMaxCreatedEvents = 1000;

// Result codes of a callback that undo its edits.
inline constexpr std::int32_t ANMPECallbackError = 2;
inline constexpr std::int32_t ANMPECallbackUnknown = -1;

enum class ANMPEditingErrorCode : std::int32_t {
  CallbackWithoutType = 2,       // callback options without a "type" property
  UnknownCallbackType = 3,       // a "type" other than "create" or "edit"
  TooManyCallbacks = 4,          // the registry already holds ANMPEMaxRules callbacks
  ControlValueAtTopLevel = 5,    // the program's top-level statements ended with a control value
  ActivityDataNotMap = 6,        // an activity data statement yielded something other than a map
  ActivityNotFunction = 7,       // an activity's name is not bound to a function
  TooManyCreatedEvents = 8,      // a run tried to create more than ANMPEMaxCreatedEvents events
};
