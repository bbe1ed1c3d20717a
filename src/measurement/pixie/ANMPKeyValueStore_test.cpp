#include "measurement/pixie/ANMPKeyValueStore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

// A runtime whose "internal.remoteConfig" reads `settings`, recording the keys
// asked for; every program starts with the module bound to S.
struct StoreRuntime {
  StoreRuntime() {
    runtime.setModuleCreator(std::u16string(ANMPEModuleRemoteConfig), [this] {
      return ANMPRuntimeValue(ANMPMake<ANMPKeyValueStore>(
          ANMPEModuleRemoteConfig, [this](const std::string& key) -> std::optional<std::string> {
            keys.push_back(key);
            const auto found = settings.find(key);
            if (found == settings.end()) return std::nullopt;
            return found->second;
          }));
    });
  }
  std::string run(const std::string& body) {
    return pixietest::run(runtime, R"((Const "S" (require "internal.remoteConfig")) )" + body).shown();
  }
  std::map<std::string, std::string> settings{{"text", "abc"}, {"number", "5"}, {"7", "seven"}, {"é", "accent"}};
  std::vector<std::string> keys;
  ANMPRuntime runtime;
};

std::string getValue(const std::string& arguments) {
  return R"((Apply (Get "S") "getValue" (CreateArray )" + arguments + "))";
}

TEST(ANMPKeyValueStore, GetValueAnswersTheTextOrTheFallbackItself) {
  const struct {
    std::string program;
    std::string expected;
    std::vector<std::string> keys;  // asked of the lookup
  } cases[] = {
      {getValue(R"("text" "fallback")"), R"("abc")", {"text"}},
      // A found value is a string, whatever it reads like.
      {R"((Typeof )" + getValue(R"("number" 0)") + ")", R"("string")", {"number"}},
      // The key is the string form of the first argument.
      {getValue(R"(7 (Null))"), R"("seven")", {"7"}},
      {getValue(R"("\u00e9" (Null))"), R"("accent")", {"é"}},
      // Missing: the fallback as given, of any kind.
      {getValue(R"("absent" 12)"), "12", {"absent"}},
      {getValue(R"("absent" (CreateObject "a" 1))"), "{a:1}", {"absent"}},
      {getValue(R"("absent")"), "error 9", {}},
      {getValue(R"("absent" 1 2)"), "error 9", {}},
      {getValue(""), "error 9", {}},
      // Both arguments are evaluated before the lookup.
      {getValue(R"("text" (Apply (Null) "x" (CreateArray)))"), "error 7", {}},
      {getValue(R"((Quote (Add 1 2)) 1)"), "error 5", {}},
      // The module itself does nothing.
      {R"((S "text"))", "undefined", {}},
  };
  for (const auto& c : cases) {
    StoreRuntime r;
    EXPECT_EQ(r.run(c.program), c.expected) << c.program;
    EXPECT_EQ(r.keys, c.keys) << c.program;
  }

  // The fallback is the very value given, not a copy.
  StoreRuntime r;
  EXPECT_EQ(r.run(R"((Const "m" (CreateObject)) (IdentityEquals )" + getValue(R"("absent" (Get "m"))") +
                  R"( (Get "m")))"),
            "true");
  // The settings are read at each call.
  r.settings["text"] = "def";
  EXPECT_EQ(pixietest::run(r.runtime, getValue(R"("text" 0)")).shown(), R"("def")");
}

}  // namespace
