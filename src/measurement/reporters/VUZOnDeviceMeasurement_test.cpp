/*
 * Checks the conversions of on-device measurement against tables of inputs, most of them at a
 * boundary: fractions, negative times, NaN and values too large for the result type. Stored rows
 * are encoded and decoded again, so the check covers the wire bytes and not just the message in
 * memory. The last test needs the SDK fixture, because it swaps the Info.plist and compares three
 * readers of the same value.
 */
#include "measurement/reporters/VUZOnDeviceMeasurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "measurement/consent/ANMTCFData.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"

namespace {

TEST(ANMODMValueFromDictionary, StoredRowsAsWireValuesAndBack) {
  struct Case {
    const char* label;
    ns::Dictionary row;
    std::optional<std::int64_t> millis;  // none: no wire value
    std::string value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first row tells truncation from rounding, which would end in 124. The row with 1e300 is
  // finite as a double, so it is the range check and not the NaN check that refuses it.
  const Case cases[] = {
      {"seconds with a fraction are truncated to milliseconds",
       {{"name", "odm1_value"}, {"value", "v1"}, {"set_timestamp", 1700000000.1239}}, 1700000000123, "v1"},
      {"whole seconds", {{"value", "v2"}, {"set_timestamp", std::int64_t{1700000000}}}, 1700000000000, "v2"},
      {"before 1970", {{"value", "v3"}, {"set_timestamp", -1.5}}, -1500, "v3"},
      {"no time", {{"value", "v"}}, std::nullopt, ""},
      {"no value", {{"set_timestamp", 1.0}}, std::nullopt, ""},
      {"a time that is text", {{"value", "v"}, {"set_timestamp", "1700000000"}}, std::nullopt, ""},
      {"a value that is a number", {{"value", 5}, {"set_timestamp", 1.0}}, std::nullopt, ""},
      {"a time that is not a number", {{"value", "v"}, {"set_timestamp", nan}}, std::nullopt, ""},
      {"a time without 64-bit milliseconds", {{"value", "v"}, {"set_timestamp", 1e300}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto message = ANMODMValueFromDictionary(c.row);
    if (!c.millis) {
      EXPECT_FALSE(message);
      // There is no message to encode, so the round trip below is skipped.
      continue;
    }
    ASSERT_TRUE(message);
    const auto bytes = message->protoBuffer();
    ASSERT_TRUE(bytes);
    // Read back from the bytes, so a wrong field number or type in the message would show here.
    const auto decoded = ANMPBOnDeviceMeasurementValue::initWithBuffer(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(NANOGetInt64(decoded, ANMPBOnDeviceMeasurementValueField::set_timestamp_millis), *c.millis);
    EXPECT_EQ(NANOGetString(decoded, ANMPBOnDeviceMeasurementValueField::value), c.value);
  }
}

TEST(ANMURLStringAfterAppendingParam, AppendsEncodedValuesOnlyWhenBothPartsExist) {
  // Already holds a query, which the function relies on when it joins with "&".
  const std::string url = "https://psm.example/q?r=0";
  EXPECT_EQ(ANMURLStringAfterAppendingParam(url, "psm_count", "3"), url + "&psm_count=3");
  // The value contains "&" and "=", which unencoded would start a second parameter "x". "é"
  // becomes two escapes, one for each UTF-8 byte, while the dot stays as it is.
  EXPECT_EQ(ANMURLStringAfterAppendingParam(url, "app_version", "2.4 beta&x=1/é"),
            url + "&app_version=2.4%20beta%26x%3D1%2F%C3%A9");
  EXPECT_EQ(ANMURLStringAfterAppendingParam(url, "app_version", ""), url);
  EXPECT_EQ(ANMURLStringAfterAppendingParam(url, "", "3"), url);
}

TEST(ANMWholeMinuteAfter, TheFollowingWholeMinute) {
  // The result is strictly later than the input, so 1700000040, itself a whole minute, gives
  // 1700000100 and 0 gives 60. 1700000099.9 loses its fraction first and still lands on the same
  // minute.
  const std::vector<std::pair<double, std::optional<std::int64_t>>> cases = {
      {1700000040.0, 1700000100},  // on a whole minute: the next one
      {1700000041.0, 1700000100},
      {1700000099.9, 1700000100},
      {0.0, 60},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {1e300, std::nullopt},
  };
  for (const auto& [seconds, minute] : cases) EXPECT_EQ(ANMWholeMinuteAfter(seconds), minute) << seconds;
}

TEST(ANMDayIndex, DaysSinceTheMidnightOffset) {
  EXPECT_EQ(ANMDayIndex(86400 * 3 + 10, 0), 3);
  // The same moment with an offset of 20 is 10 seconds short of the third day's end, so the index
  // drops from 3 to 2.
  EXPECT_EQ(ANMDayIndex(86400 * 3 + 10, 20), 2);
  // One second before the offset belongs to day -1; day 0 would mean the division was truncated.
  EXPECT_EQ(ANMDayIndex(-1, 0), -1);
  EXPECT_EQ(ANMDayIndex(1e300, 0), std::nullopt);
}

// The Info.plist switches of three parts read the same kinds of values
// differently: the conversion service's switches are on unless a number
// says otherwise, the TCF switch is on only when absent or a true number,
// and a consent default takes numbers and truthful text.
class InfoPlistRules : public sdk_test::MeasurementSDKTest {};

TEST_F(InfoPlistRules, SideBySide) {
  struct Case {
    const char* label;
    ns::Value value;  // null: the key is absent
    bool conversionService;
    bool tcf;
    // None: the value settles no consent status, as with an absent key or a list.
    std::optional<std::string> consent;
  };
  // The readers part ways on text and lists: the conversion service stays on, the TCF switch goes
  // off, and consent follows what the text says. On booleans and numbers all three agree.
  const Case cases[] = {
      {"absent", ns::Value(), true, true, std::nullopt},
      {"true", ns::Value(true), true, true, "granted"},
      {"false", ns::Value(false), false, false, "denied"},
      {"the number 0", ns::Value(0), false, false, "denied"},
      {"the number 1", ns::Value(1), true, true, "granted"},
      {"the number 0.5", ns::Value(0.5), true, true, "granted"},
      {"the text NO", ns::Value("NO"), true, false, "denied"},
      {"the text YES", ns::Value("YES"), true, false, "granted"},
      {"the text 0", ns::Value("0"), true, false, "denied"},
      {"a list", ns::Value(ns::Array{ns::Value(0)}), true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from the defaults for each row, so a key set for one row cannot be seen by the next.
    ns::Dictionary info = defaultInfo();
    // The absent row leaves the keys out instead of storing a null under them.
    if (!c.value.isNull()) {
      info[std::string(ANMODM2EnabledPlistKey)] = c.value;
      info[std::string(ANMODM2SessionStartEnabledPlistKey)] = c.value;
      info[std::string(ANMTCFDataEnabledPlistKey)] = c.value;
    }
    // Must come before the readers below, since they look the keys up in the bundle's info.
    useInfo(info);
    EXPECT_EQ(ANMInfoPlistSwitch(std::string(ANMODM2EnabledPlistKey)), c.conversionService);
    EXPECT_EQ(ANMInfoPlistSwitch(std::string(ANMODM2SessionStartEnabledPlistKey)), c.conversionService);
    EXPECT_EQ(ANMTCFData::readTCFDataEnabledStateFromPlist(), c.tcf);
    // Takes the value directly and not through the Info.plist, so the absent row passes it a null.
    EXPECT_EQ(VUZConsentStatusFromPlistValue(VUZConsentTypeAdStorage, c.value), c.consent);
  }
}

}  // namespace
