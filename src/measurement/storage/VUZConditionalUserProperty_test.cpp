// Which conditional user properties may be registered.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZValue.h"
#include "measurement/storage/VUZConditionalUserProperty.h"

namespace {

using core_test::MonitorReports;

class ConditionalUserPropertyValidityTest : public core_test::MeasurementCoreTest {};

// Each case applies its change to the same valid record, then checks the verdict and which range
// report was made. The order of the checks shows in the codes: where two fields are bad, only the
// earlier check may report.
TEST_F(ConditionalUserPropertyValidityTest, ChecksOriginNameValueTimeoutAndTimeToLiveInThatOrder) {
  constexpr double kDay = 86400;
  struct Case {
    const char* name;
    std::function<void(VUZConditionalUserProperty&)> change;
    bool valid;
    std::int64_t code;  // the refusal the range checks report, or 0
  };
  // 180 * kDay is 15552000, exactly the upper bound of both ranges, so the "longest" cases pin
  // that bound as inclusive.
  const Case cases[] = {
      {"a whole record", [](auto&) {}, true, 0},
      {"no value: a removal", [](auto& p) { p.setValue(nullptr); }, true, 0},
      {"the shortest timeout", [](auto& p) { p.setTriggerTimeout(0.001); }, true, 0},
      {"the longest timeout", [&](auto& p) { p.setTriggerTimeout(180 * kDay); }, true, 0},
      {"a timeout too short", [](auto& p) { p.setTriggerTimeout(0.0009); }, false, 11000},
      {"a timeout too long", [&](auto& p) { p.setTriggerTimeout(180 * kDay + 0.5); }, false, 11000},
      {"a timeout that is no number", [](auto& p) { p.setTriggerTimeout(std::nan("")); }, false, 11000},
      {"a timeout checked without a trigger",
       [](auto& p) {
         // With no trigger event a timeout of 0 is still below the minimum of 0.001 and refused.
         p.setTriggerEventName(std::nullopt);
         p.setTriggerTimeout(0);
       },
       false, 11000},
      {"the longest time to live", [&](auto& p) { p.setTimeToLive(180 * kDay); }, true, 0},
      {"no time to live, even without a trigger",
       [](auto& p) {
         // The timeout keeps its valid 60 seconds, so the check gets as far as the time to live.
         p.setTriggerEventName(std::nullopt);
         p.setTimeToLive(0);
       },
       false, 11001},
      {"an endless time to live", [](auto& p) { p.setTimeToLive(std::numeric_limits<double>::infinity()); }, false,
       11001},
      {"both out of range: the timeout first",
       [](auto& p) {
         // -1 fails both ranges, but the first refusal returns, so no 11001 may appear.
         p.setTriggerTimeout(-1);
         p.setTimeToLive(-1);
       },
       false, 11000},
      {"a value of 36 characters", [](auto& p) { p.setValue(VUZValue::initWithString(std::string(36, 'v'))); }, true,
       0},
      {"a value of 37 characters", [](auto& p) { p.setValue(VUZValue::initWithString(std::string(37, 'v'))); }, false,
       0},
      {"an empty value", [](auto& p) { p.setValue(VUZValue::initWithString(std::string())); }, false, 0},
      {"a public origin is fine", [](auto& p) { p.setOrigin("app"); }, true, 0},
      {"an origin with a space", [](auto& p) { p.setOrigin("a b"); }, false, 0},
      {"an empty origin before a bad timeout",
       [](auto& p) {
         // The empty origin ends the check before the timeout is read; otherwise the 0 below would
         // report 11000.
         p.setOrigin("");
         p.setTriggerTimeout(0);
       },
       false, 0},
      {"a name of 25 characters", [](auto& p) { p.setName(std::string(25, 'n')); }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so no change carries over to the next.
    VUZConditionalUserProperty p;
    p.setName("tier");
    p.setOrigin("fa");
    p.setValue(VUZValue::initWithString(std::string("gold")));
    p.setTriggerEventName("level_up");
    p.setTriggerTimeout(60);
    p.setTimeToLive(3600);
    c.change(p);
    MonitorReports reports;
    EXPECT_EQ(VUZIsValidConditionalUserProperty(p), c.valid);
    // Code 0 expects neither report, both for valid records and for refusals by the origin, name
    // or value check; a case with one code also asserts that the other is absent.
    EXPECT_EQ(reports.withCode(11000).size(), c.code == 11000 ? 1u : 0u);
    EXPECT_EQ(reports.withCode(11001).size(), c.code == 11001 ? 1u : 0u);
  }
}

}  // namespace
