// What other libraries may do through the interop connector, case by case.
#include "VivodivuAnalytics/RIRConnectorUtils.h"

#include <gtest/gtest.h>

namespace {

using namespace RIRConnectorUtils;

// Rows pair an input with its expected answer, and the streamed origin or name tells which row
// failed.
TEST(RIRConnectorUtilsTest, OriginsAndEventNames) {
  // The empty origin passes because the check is a blocklist; the listener check below is an
  // allowlist and refuses it.
  const std::pair<std::string, bool> allowed[] = {{"auto", false}, {"app", false}, {"am", false},
                                                  {"viam", true},  {"", true},     {"app+x", true}};
  for (const auto& [origin, expected] : allowed) EXPECT_EQ(isOriginAllowed(origin), expected) << origin;

  const std::pair<std::string, bool> app[] = {{"app", true}, {"app+", true}, {"app+web", true},
                                              {"apps", false}, {"ap", false}, {"xapp", false}};
  for (const auto& [origin, expected] : app) EXPECT_EQ(isAppOrigin(origin), expected) << origin;

  for (const char* origin : {"viam", "crash", "vcx"}) EXPECT_TRUE(isListenerOriginAllowed(origin)) << origin;
  for (const char* origin : {"app", "vcm", ""}) EXPECT_FALSE(isListenerOriginAllowed(origin)) << origin;

  EXPECT_FALSE(isEventNameAllowedForListeners("_xa"));
  EXPECT_FALSE(isEventNameAllowedForListeners("campaign_details"));
  EXPECT_TRUE(isEventNameAllowedForListeners("_vs"));
  EXPECT_TRUE(isEventNameAllowedForListenerOrigin("_vs", "vcx"));
  // This line has the right name with the wrong origin, the next the right origin with the wrong
  // name, so dropping either half of the condition fails a test.
  EXPECT_FALSE(isEventNameAllowedForListenerOrigin("_vs", "viam"));
  EXPECT_FALSE(isEventNameAllowedForListenerOrigin("_e", "vcx"));

  // The blocked names carry no parameters and "_vs" is not a blocked name, so each refusal has a
  // single cause. "_dbg_x" passes because keys are compared whole, not by prefix.
  struct Case {
    std::string name;
    ns::Dictionary parameters;
    bool expected;
  } logs[] = {
      {"level_up", {}, true},
      {"", {}, false},
      {"_s", {}, false},
      {"_au", {}, false},
      {"_vs", {{"_dbg", 1}}, false},
      {"_vs", {{"_r", 1}}, false},
      {"_vs", {{"_dbg_x", 1}}, true},
  };
  for (const auto& c : logs) EXPECT_EQ(shouldLogEventWithName(c.name, c.parameters), c.expected) << c.name;
}

TEST(RIRConnectorUtilsTest, UserProperties) {
  // The near misses pin the pattern's edges: "_ltv_US" and "_ltv_USDX" have the wrong length,
  // "_cc6" is past the digit range, and "_cc11" has one digit too many.
  struct Case {
    std::string name;
    std::string origin;
    bool expected;
  } cases[] = {
      {"_ln", "vcm", true},       {"_ln", "viam", true},       {"_ln", "vcx", false},     {"", "vcm", false},
      {"_fot", "vcm", false},     {"_sid", "viam", false},     {"_ltv_USD", "vcm", false}, {"_ltv_usd", "vcm", true},
      {"_ltv_USDX", "vcm", true}, {"_ltv_US", "vcm", true},    {"_cc1", "vcm", false},    {"_cc5", "vcm", false},
      {"_cc6", "vcm", true},      {"_cc11", "vcm", true},      {"tier", "vcm", true},
  };
  // The origin is printed too, since "_ln" appears with three origins and different answers.
  for (const auto& c : cases) EXPECT_EQ(isUserPropertyAllowed(c.name, c.origin), c.expected) << c.name << " " << c.origin;

  // "_fot" may be queried although the cases above refuse to set it.
  const std::pair<std::string, bool> queries[] = {{"_fot", true}, {"tier", true}, {"_sid", false}, {"", false}};
  for (const auto& [name, expected] : queries) EXPECT_EQ(isUserPropertyAllowedForQuery(name), expected) << name;
}

}  // namespace
