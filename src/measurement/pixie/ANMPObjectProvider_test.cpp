/*
 * Checks that a provider module asks its host block once per call and converts what it gets.
 * ProviderRuntime installs a module that answers a settable platform value; each case sets the
 * value, runs a program and compares both the printed result and the call count.
 */
#include "measurement/pixie/ANMPObjectProvider.h"

#include <gtest/gtest.h>

#include <string>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

// A runtime whose "internal.appMetadata" answers `object`, counting calls;
// every program starts with the module bound to M.
struct ProviderRuntime {
  ProviderRuntime() {
    runtime.setModuleCreator(std::u16string(ANMPEModuleAppMetadata), [this] {
      return ANMPRuntimeValue(ANMPMake<ANMPObjectProvider>(ANMPEModuleAppMetadata, [this] {
        ++calls;
        return object;
      }));
    });
  }
  std::string run(const std::string& body) {
    return pixietest::run(runtime, R"((Const "M" (require "internal.appMetadata")) )" + body).shown();
  }
  // The module's lambdas capture this, so the fixture must stay where it was built. The runtime is
  // declared last and so destroyed before the members they read.
  ns::Value object;
  int calls = 0;
  ANMPRuntime runtime;
};

TEST(ANMPObjectProvider, ACallAnswersTheBlocksObjectConverted) {
  const struct {
    std::string name;
    ns::Value object;
    std::string program;
    std::string expected;
  } cases[] = {
      {"a dictionary is a new map", ns::Dictionary{{"platform", "macos"}, {"ziv_version", 121902}},
       R"((GetProperty (M) "ziv_version"))", "121902"},
      {"the arguments are not evaluated", ns::Dictionary{{"platform", "macos"}},
       R"((GetProperty (M (Apply (Null) "x" (CreateArray))) "platform"))", R"("macos")"},
      {"a string", "text", "(M)", R"("text")"},
      {"a number", 2.5, "(M 1 2)", "2.5"},
      {"nothing", ns::Value(), "(M)", "null"},
      {"no runtime form", ns::Data{1, 2}, "(M)", "error 13"},
  };
  for (const auto& c : cases) {
    ProviderRuntime r;
    r.object = c.object;
    EXPECT_EQ(r.run(c.program), c.expected) << c.name;
    // Holds for the failing case too: error 13 comes from converting the answer, after the block
    // has run.
    EXPECT_EQ(r.calls, 1) << c.name;
  }

  // Each call asks afresh and makes a new map.
  ProviderRuntime r;
  r.object = ns::Dictionary{{"a", 1}};
  EXPECT_EQ(r.run("(IdentityEquals (M) (M))"), "false");
  EXPECT_EQ(r.calls, 2);
  r.object = ns::Dictionary{{"a", 2}};
  // M is still bound from the run above, so this program goes without the Const prefix.
  EXPECT_EQ(pixietest::run(r.runtime, R"((GetProperty (M) "a"))").shown(), "2");
}

}  // namespace
