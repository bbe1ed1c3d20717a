#pragma once
// Programs a hostile server could send (tests and benchmarks only), run the
// way the application runs them: in the editor the remote settings build
// from a configuration, with the three host modules. Each must end in a
// Pixie error at its first event, or be refused at load (the last one, the
// largest load the configuration's decode bound lets through, runs its
// event), and hold no more than about the runtime's heap cap while it runs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/pixie/PixieEditingTestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace hostile_programs {

struct Case {
  std::string name;
  // Makes the program's bytes (some take a while: made only when asked).
  std::function<pixietest::Bytes()> program;
  // "refused: " and the load's error (refusal), or the error of the first
  // event's run (handleOne: "pixie 10", "pixie 18").
  std::string expected;
};

// Binds "register", "logEvent", "settings" (the remote settings module) and
// "L" (the logger).
inline constexpr std::string_view kPrelude = R"(
  (Const "register" (require "internal.registerCallback"))
  (Const "logEvent" (require "internal.eventLogger"))
  (Const "settings" (require "internal.remoteConfig"))
  (Const "L" (require "internal.logger"))
)";

// "s": the longest string, 2^20 units of "x", built by doubling.
inline std::string longString() {
  std::string out = R"((Var "s") (Assign "s" "x"))";
  for (int i = 0; i < 20; ++i) out += R"((Assign "s" (Add (Get "s") (Get "s"))))";
  return out;
}

// An edit callback that builds the long string, then runs the body for ever
// with "i" counting from 0.
inline std::function<pixietest::Bytes()> forEver(const std::string& before, const std::string& body) {
  const std::string callback = longString() + before + R"((Var "i") (Assign "i" 0)
      (While true (Assign "i" (Add (Get "i") 1)) false (Quote )" + body + "))";
  return [callback] {
    return pixietest::editingProgramBytes(std::string(kPrelude) + pixietest::registration("edit", "", callback));
  };
}

// A program of `count` string literals of `bytes` bytes each, written as wire bytes.
inline pixietest::Bytes literalsProgram(int count, std::size_t bytes) {
  prototest::Wire literal;
  literal.varint(pixietest::kTagKind, 1).string(pixietest::kTagString, std::string(bytes, 'x'));
  prototest::Wire program;
  for (int i = 0; i < count; ++i) program.message(pixietest::kTagInstructions, literal);
  return program.data();
}

// A program of `count` entities of 4 wire bytes each (a literal of no value).
inline pixietest::Bytes smallEntitiesProgram(int count) {
  prototest::Wire entity;
  entity.varint(pixietest::kTagKind, 1);
  prototest::Wire program;
  for (int i = 0; i < count; ++i) program.message(pixietest::kTagInstructions, entity);
  return program.data();
}

inline std::string onEvent(std::string_view method, std::string_view arguments = "") {
  return pixietest::onEvent(method, arguments);
}

// The outcome of a configuration whose decode stops at its bound.
inline const std::string kTooLargeOnceDecoded = "refused: too large once decoded";
// 4-byte entities that, with the app ID, make a configuration just under the
// 2 MiB the configuration fetch takes.
inline constexpr int kEntitiesUnderTheFetchCap = (2 * 1024 * 1024 - 64) / 4;

// 4-byte entities whose decoded configuration stays just within its bound
// (each takes about 150 bytes as the decode counts it).
inline constexpr int kEntitiesWithinTheDecodeBound = 150000;

// Data maps of one activity whose configuration, about a megabyte, decodes
// within its bound: the largest load of activity data that bound lets through.
inline constexpr int kDataMapsWithinTheDecodeBound = 38500;

// A program whose one activity hands that many maps to a function that keeps
// none of them.
inline pixietest::Bytes activityOfDataMaps(int count) {
  pixietest::Activity activity{"act",
                               std::vector<std::string>(static_cast<std::size_t>(count), R"((CreateObject "k" 1))")};
  return pixietest::editingProgramBytes(std::string(kPrelude) + R"((DefineFunction "act" (Quote "rule") 1))",
                                        {activity});
}

// The wire bytes of a configuration for the test app carrying the program,
// as the configuration fetch receives them.
inline pixietest::Bytes configurationBytes(const pixietest::Bytes& program) {
  prototest::Wire config;
  config.string(2, remote_config_test::kAppID).bytes(9, program);  // ziv_app_id, dynamic_event_editing
  return config.data();
}

inline std::vector<Case> cases() {
  std::vector<Case> out = {
      {"renames the event to the longest string", forEver("", onEvent("setEventName", R"((Get "s"))")), "pixie 10"},
      {"logs the longest string as message and context",
       forEver("", R"((Apply (Get "L") "log" (CreateArray 6 (Get "s") (Get "s") (Get "s") (Get "s"))))"),
       "pixie 18"},
      {"creates events named by the longest string", forEver("", R"((logEvent (Get "s") 0 (CreateObject)))"),
       "pixie 10"},
      {"creates events carrying the longest string",
       forEver("", R"((logEvent "e" 0 (CreateObject "p" (Get "s"))))"), "pixie 18"},
      {"sets a parameter to a list of 800 references to the longest string",
       forEver(R"((Var "a") (Assign "a" (CreateArray)) (Var "k") (Assign "k" 0)
                  (While (LessThan (Get "k") 800) (Assign "k" (Add (Get "k") 1)) false
                    (Quote (Apply (Get "a") "push" (CreateArray (Get "s"))))))",
               onEvent("setParamValue", R"("p" (Get "a"))")),
       "pixie 18"},
      {"sets ever more parameters to the longest string", forEver("", onEvent("setParamValue", R"((Get "i") (Get "s"))")),
       "pixie 18"},
      {"names ever more parameters by a string nearly the longest",
       forEver(R"((Var "h") (Assign "h" (Apply (Get "s") "substring" (CreateArray 16))))",
               onEvent("setParamValue", R"((Add (Get "h") (Get "i")) 1)")),
       "pixie 18"},
      {"reads the longest string back as a parameter",
       forEver(onEvent("setParamValue", R"("p" (Get "s"))"), onEvent("getParamValue", R"("p")")), "pixie 18"},
      {"looks a setting up under the longest string",
       forEver("", R"((Apply (Get "settings") "getValue" (CreateArray (Get "s") 0)))"), "pixie 18"},
      // Refused before they are converted: their decoded form would outgrow
      // the configuration's decode bound, or the program is larger than
      // the runtime takes.
      {"a program of 300,000 entities", [] { return literalsProgram(300000, 1); }, kTooLargeOnceDecoded},
      {"a configuration just under the fetch cap of small entities",
       [] { return smallEntitiesProgram(kEntitiesUnderTheFetchCap); }, kTooLargeOnceDecoded},
      {"a program of five megabytes of text", [] { return literalsProgram(5, std::size_t{1} << 20); },
       "refused: pixie 18"},
      // The largest load of small entities the decode bound lets through.
      {"a configuration of small entities just within the decode bound",
       [] { return smallEntitiesProgram(kEntitiesWithinTheDecodeBound); }, "unchanged"},
      {"an activity of data maps just within the decode bound",
       [] { return activityOfDataMaps(kDataMapsWithinTheDecodeBound); }, "unchanged"},
  };
  return out;
}

// An edit callback that only returns: the floor of a handled event.
inline pixietest::Bytes trivialProgram() {
  return pixietest::editingProgramBytes(std::string(kPrelude) + pixietest::registration("edit", "", "(Return 0)"));
}

inline std::string shown(const ns::Error& error) {
  return (error.domain == ANMPErrorDomain ? "pixie " : error.domain == ANMPEErrorDomain ? "editing " : "other ") +
         std::to_string(error.code);
}

// Parses a configuration carrying the program into `remote`; the editor it
// built, or null when the program did not load.
inline std::shared_ptr<ANMPEventEditing> editorFor(VUZRemoteConfig& remote,
                                                   const std::shared_ptr<ANMPBMeasurementConfig>& config) {
  remote.parseRemoteConfigFromMeasurementConfig(config);
  return remote.eventEditing();
}

inline std::shared_ptr<ANMPEvent> purchase() {
  return ANMPEvent::initWithName("purchase", 1700000000.5, {{"count", 3}, {"currency", "EUR"}, {"value", 9.5}});
}

// The first event's outcome in the editor: "edited", "unchanged" or its error.
inline std::string handleOne(ANMPEventEditing& editor) {
  ns::Error error;
  const bool changed = editor.handleEvent(purchase(), &error);
  if (!error.domain.empty()) return shown(error);
  return changed ? "edited" : "unchanged";
}

// Why a program does not load, as "refused: " and the error (the remote
// settings report it through the monitor only, without the error).
inline std::string refusal(const pixietest::Bytes& program) {
  ANMPEventEditing bare;
  ns::Error error;
  bare.loadProgram(*pixietest::decodeProgram(program), &error);
  return error.domain.empty() ? "loaded" : "refused: " + shown(error);
}

}  // namespace hostile_programs
