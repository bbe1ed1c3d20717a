#pragma once
// Test support for event editing (tests, benchmarks and the fuzz corpus
// only): programs with activities written as the protocol buffer bytes a
// server sends, and the usual prelude that binds the two editing modules.

#include <string>
#include <string_view>
#include <vector>

#include "measurement/pixie/PixieTestSupport.h"

namespace pixietest {

// Field tags of Program, OgtActivities and OgtActivity.
inline constexpr std::uint32_t kTagActivities = 2, kTagActivityList = 1, kTagActivityName = 1, kTagActivityData = 2;

struct Activity {
  std::string name;
  std::vector<std::string> data;  // one form each
};

// A Program whose instructions are the forms of the text, with those activities.
inline Bytes editingProgramBytes(std::string_view instructions, const std::vector<Activity>& activities = {}) {
  prototest::Wire program;
  for (const Bytes& entity : SExpression(instructions).forms()) program.bytes(kTagInstructions, entity);
  if (!activities.empty()) {
    prototest::Wire list;
    for (const Activity& activity : activities) {
      prototest::Wire one;
      one.string(kTagActivityName, activity.name);
      for (const std::string& form : activity.data) one.bytes(kTagActivityData, entityBytes(form));
      list.message(kTagActivityList, one);
    }
    program.message(kTagActivities, list);
  }
  return program.data();
}

// Binds "register" and "logEvent" to the two editing modules.
inline constexpr std::string_view kEditingPrelude = R"(
  (Const "register" (require "internal.registerCallback"))
  (Const "logEvent" (require "internal.eventLogger"))
)";

// A top-level registration of a callback of one parameter "e".
inline std::string registration(std::string_view type, std::string_view priority, std::string_view body) {
  std::string options = "(CreateObject \"type\" \"" + std::string(type) + "\"";
  if (!priority.empty()) options += " \"priority\" " + std::string(priority);
  return "(register 0 (Fn \"cb\" (Quote \"e\") " + std::string(body) + ") " + options + "))";
}

// A method call on the event handle "e".
inline std::string onEvent(std::string_view method, std::string_view arguments = "") {
  return "(Apply (Get \"e\") \"" + std::string(method) + "\" (CreateArray " + std::string(arguments) + "))";
}

}  // namespace pixietest
