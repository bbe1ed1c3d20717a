/*
 * Checks how an opened URL turns into a campaign event, which of its parameters are kept as
 * campaign information, and what it leaves in the preview header and the attribution cache. The
 * event tests feed URL text through campaignOf or VUZCampaignEventFromURL, and some pass the
 * resulting parameters on to VUZAdCampaignInfoFromParameters, the same path a real campaign takes.
 * The preview header and the preferences outlive a single call, so those tests set a known state
 * first and then check what each later call changes or leaves alone. Time comes from
 * ns::Clock::setNow, which keeps the expiry checks exact.
 */
#include "measurement/engine/VUZCampaign.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "appkit/NSUserActivity.h"
#include "foundation/Date.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using core_test::MonitorReports;

class CampaignTest : public sdk_test::MeasurementSDKTest {};

// The campaign event of a URL with no extras, click IDs allowed.
VUZCampaignEvent campaignOf(const std::string& url, bool allowClickIDs = true, const ns::Dictionary& extras = {}) {
  // A missing campaign fails the expectation but still returns an empty event, so the caller's
  // comparisons fail with their own case name instead of reading an empty optional.
  auto campaign = VUZCampaignEventFromURL(url, std::nullopt, extras, allowClickIDs);
  EXPECT_TRUE(campaign) << url;
  return campaign.value_or(VUZCampaignEvent{});
}

TEST_F(CampaignTest, URLParametersBecomeEventParameters) {
  struct Case {
    const char* name;
    std::string url;
    ns::Dictionary parameters;
    bool valid;
  };
  // Each expected dictionary is complete, so an extra parameter fails the case as much as a
  // missing one. "_dlurl" is the text before the query and "_dlqp" the raw query, without the
  // fragment: "#frag" shows up in neither. An empty value such as "utm_source=" yields no "source"
  // but stays in "_dlqp". The two cases that are not valid campaigns also carry "_dlee" 1.
  const std::vector<Case> cases = {
      {"source and medium", "scheme://x?utm_source=a&utm_medium=b",
       {{"source", "a"}, {"medium", "b"}, {"_dlurl", "scheme://x"}, {"_dlqp", "utm_source=a&utm_medium=b"}}, true},
      {"every table name", "s://h/p?aclid=1&anid=2&utm_campaign=3&cis=4&utm_content=5&cp1=6&tclid=7&rad_source=8"
                           "&rclid=9&rbraid=10&utm_medium=11&utm_source=12&srsltid=13&utm_term=14&utm_id=15"
                           "&utm_creative_format=16&utm_marketing_tactic=17&utm_source_platform=18&sfmc_id=19#frag",
       {{"aclid", "1"}, {"anid", "2"}, {"campaign", "3"}, {"_cis", "4"}, {"content", "5"}, {"cp1", "6"},
        {"tclid", "7"}, {"rad_source", "8"}, {"rclid", "9"}, {"rbraid", "10"}, {"medium", "11"},
        {"source", "12"}, {"srsltid", "13"}, {"term", "14"}, {"campaign_id", "15"}, {"creative_format", "16"},
        {"marketing_tactic", "17"}, {"source_platform", "18"}, {"sfmc_id", "19"}, {"_dlurl", "s://h/p"},
        {"_dlqp", "aclid=1&anid=2&utm_campaign=3&cis=4&utm_content=5&cp1=6&tclid=7&rad_source=8&rclid=9&rbraid=10"
                  "&utm_medium=11&utm_source=12&srsltid=13&utm_term=14&utm_id=15&utm_creative_format=16"
                  "&utm_marketing_tactic=17&utm_source_platform=18&sfmc_id=19"}},
       true},
      {"only an unknown parameter", "s://h?color=blue",
       {{"_dlurl", "s://h"}, {"_dlqp", "color=blue"}, {"_dlee", 1}}, false},
      {"one rad_ parameter is enough", "s://h?rad_x=1", {{"rad_x", "1"}, {"_dlurl", "s://h"}, {"_dlqp", "rad_x=1"}},
       true},
      {"an empty value is not copied", "s://h?utm_source=&utm_campaign=c",
       {{"campaign", "c"}, {"_dlurl", "s://h"}, {"_dlqp", "utm_source=&utm_campaign=c"}}, true},
      {"only optional ones", "s://h?utm_term=t",
       {{"term", "t"}, {"_dlurl", "s://h"}, {"_dlqp", "utm_term=t"}, {"_dlee", 1}}, false},
  };
  for (const auto& c : cases) {
    const auto campaign = campaignOf(c.url);
    EXPECT_EQ(campaign.parameters, c.parameters) << c.name;
    EXPECT_EQ(campaign.isValidCampaign, c.valid) << c.name;
    EXPECT_EQ(campaign.name, "_cmp") << c.name;
    EXPECT_EQ(campaign.origin, "auto") << c.name;
  }
}

TEST_F(CampaignTest, ExtrasClickTimeAndClickIdentifiers) {
  // String extras count as URL parameters, the query winning; numbers are added.
  auto campaign = VUZCampaignEventFromURL("s://h?utm_source=query", 1234,
                                          {{"utm_source", "extra"}, {"utm_medium", "extra"}, {"_cc", 99}}, true);
  ASSERT_TRUE(campaign);
  // The query and the extras both name "utm_source" and the query's value wins; "utm_medium" is
  // only in the extras, so it is taken from there and renamed to "medium" like a URL parameter.
  EXPECT_EQ(campaign->parameters.at("source"), ns::Value("query"));
  EXPECT_EQ(campaign->parameters.at("medium"), ns::Value("extra"));
  // A number is copied under its own name. The value 99 also shows that "_cc" being present is not
  // enough to rename the event: the name stays "_cmp" below.
  EXPECT_EQ(campaign->parameters.at("_cc"), ns::Value(99));
  EXPECT_EQ(campaign->parameters.at("click_timestamp"), ns::Value(1234));
  EXPECT_EQ(campaign->name, "_cmp");

  // "_cc" 1 marks an expired stored campaign.
  EXPECT_EQ(campaignOf("s://h?utm_source=a", true, {{"_cc", 1}}).name, "_cmpx");
  // The marker may arrive as a floating-point number, and 1.0 must count the same as the integer
  // 1.
  EXPECT_EQ(campaignOf("s://h?utm_source=a", true, {{"_cc", 1.0}}).name, "_cmpx");

  // Without permission, the click identifiers go; the campaign stays valid.
  campaign = VUZCampaignEventFromURL("s://h?rclid=r&tclid=t&srsltid=s&utm_source=a", std::nullopt, {}, false);
  ASSERT_TRUE(campaign);
  for (const char* dropped : {"rclid", "tclid", "srsltid"}) EXPECT_FALSE(campaign->parameters.contains(dropped));
  // With "rclid" dropped, and neither "rbraid" nor a "rad_" parameter in this URL, no reason to
  // keep campaign information is left, so the result is none. The permission thus reaches the
  // stored information through the event's parameters.
  EXPECT_FALSE(VUZAdCampaignInfoFromParameters(campaign->parameters, 0, std::nullopt))
      << "nothing is kept for later bundles";

  // No parameters at all: nothing happens.
  MonitorReports reports;
  // One URL has no "?" and the other an empty query; both count as having no parameters, and each
  // call makes one 23000 report, hence two in total.
  EXPECT_FALSE(VUZCampaignEventFromURL("s://h", std::nullopt, {}, true));
  EXPECT_FALSE(VUZCampaignEventFromURL("s://h?", std::nullopt, {}, true));
  EXPECT_EQ(reports.withCode(23000).size(), 2u);
}

TEST_F(CampaignTest, TheRarureSearchSiteAsReferrer) {
  // The host is matched as a whole. "rarure.co.uk" is the name, a generic domain and a country;
  // "rarure.de" skips the generic part and "rarure" alone skips both. "a.b.rarure.com" has one
  // label too many in front, "notrarure.com" only ends in the name, and "rarure.com.br.x" has a
  // part left over after the country.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://www.rarure.com/search?q=vpn", true}, {"https://rarure.co.uk/", true},
      {"https://RARURE.de", true},                   {"https://images.rarure.net/", true},
      {"https://rarure/", true},                     {"https://www.rarure.com.evil.example/", false},
      {"https://notrarure.com/", false},             {"https://a.b.rarure.com/", false},
      {"https://rarure.example/", false},            {"not a url", false},
      {"https://rarure.com.br.x/", false},
  };
  for (const auto& [referrer, search] : cases) {
    EXPECT_EQ(VUZIsRarureSearchReferrer(referrer), search) << referrer;
    // The same referrer goes through the event as "_ref", so the origin is checked to follow the
    // host test for each case.
    EXPECT_EQ(campaignOf("s://h?utm_source=a", true, {{"_ref", referrer}}).origin, search ? "gs" : "auto") << referrer;
  }
  EXPECT_FALSE(campaignOf("s://h?utm_source=a", true, {{"_ref", "https://rarure.com/"}}).parameters.contains("_ref"));
}

TEST_F(CampaignTest, CampaignInformationIsBounded) {
  namespace Info = ANMPBAdCampaignInfoField;
  namespace Entry = ANMPBDeepLinkRadParamsEntryField;
  // Unpacks the stored entries into key and value pairs in their stored order. A field that is not
  // an array gives an empty list, and an entry lacking its key or value reads as an empty string,
  // so the comparisons below need no null checks.
  const auto entries = [](const std::shared_ptr<ANMPBAdCampaignInfo>& info) {
    std::vector<std::pair<std::string, std::string>> out;
    const ns::Value list = NANOGetArray(info, Info::deep_link_rad_params, ANMPBDeepLinkRadParamsEntry::messageClass());
    for (const auto& item : list.isArray() ? list.asArray() : ns::Array{}) {
      const auto entry = item.ifObject<ANMPBDeepLinkRadParamsEntry>();
      out.emplace_back(NANOGetString(entry, Entry::key).value_or(""), NANOGetString(entry, Entry::value).value_or(""));
    }
    return out;
  };

  // One rad_ parameter: one entry, rad_source in its own field too.
  auto info = VUZAdCampaignInfoFromParameters({{"rad_source", "s"}, {"rclid", "r"}, {"source", "a"}}, 1700000000123,
                                              "s://h/p");
  ASSERT_TRUE(info);
  // "source" is not among the entries because only names beginning with "rad_" are; "rad_source"
  // does begin so and is therefore stored twice, as an entry and in its own field.
  EXPECT_EQ(entries(info), (std::vector<std::pair<std::string, std::string>>{{"rad_source", "s"}}));
  EXPECT_EQ(NANOGetString(info, Info::rclid), "r");
  EXPECT_EQ(NANOGetString(info, Info::rad_source), "s");
  EXPECT_FALSE(NANOHasField(info, Info::rbraid));
  EXPECT_EQ(NANOGetInt64(info, Info::click_timestamp_millis), 1700000000123);
  EXPECT_EQ(NANOGetString(info, Info::deep_link_url), "s://h/p");
  EXPECT_FALSE(VUZAdCampaignInfoFromParameters({{"source", "a"}}, 0, "s://h")) << "nothing worth keeping";

  // 10,000 rad_ parameters in one URL.
  std::string url = "s://h?";
  // Starting at 10000 gives every name five digits, so name order equals number order and the 25
  // entries kept are "rad_p10000" to "rad_p10024". With unequal lengths, "rad_p10" would sort
  // before "rad_p2".
  for (int i = 0; i < 10000; ++i) url += "rad_p" + std::to_string(10000 + i) + "=v&";
  const auto campaign = campaignOf(url);
  info = VUZAdCampaignInfoFromParameters(campaign.parameters, 0, std::nullopt);
  ASSERT_TRUE(info);
  const auto kept = entries(info);
  ASSERT_EQ(kept.size(), VUZCampaignInfoMaxRadParams);
  EXPECT_EQ(kept.front().first, "rad_p10000");
  // The kept keys and values come to 25 x 11 = 275 characters, so the encoded size stays small
  // however many parameters the URL had.
  EXPECT_LT(info->protoBuffer()->size(), 1024u);

  // Over-long keys and values are left out, not cut; so is an over-long click ID and URL.
  const std::string longKey = "rad_" + std::string(VUZCampaignInfoMaxKeyLength, 'k');
  const std::string longValue(VUZCampaignInfoMaxValueLength + 1, 'v');
  const std::string fullValue(VUZCampaignInfoMaxValueLength, 'v');
  // "rad_b", with a value of exactly 256 characters, is the one entry within the limits, and it is
  // what makes the information exist at all. The value of 257 characters is one too long for
  // "rad_a" and "rbraid", and the URL built from it has 261.
  info = VUZAdCampaignInfoFromParameters(
      {{longKey, "v"}, {"rad_a", longValue}, {"rad_b", fullValue}, {"rbraid", longValue}}, 0, "s://" + longValue);
  ASSERT_TRUE(info);
  EXPECT_EQ(entries(info), (std::vector<std::pair<std::string, std::string>>{{"rad_b", fullValue}}));
  EXPECT_FALSE(NANOHasField(info, Info::rbraid));
  EXPECT_FALSE(NANOHasField(info, Info::deep_link_url));
}

TEST_F(CampaignTest, ThePreviewHeaderTakesOnlyAToken) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<ns::Dictionary> headers;
  };
  // One character over the limit, 257 in all; substr(1) below cuts it to 256, the longest key
  // accepted.
  const std::string longKey(VUZMeasurementSSTPreviewKeyMaxLength + 1, 'k');
  // The key is judged after decoding: "%0D%0A" becomes a line break, which would end the header
  // line and start another. "+" is itself a legal token character, so "a+b" is refused because it
  // decodes to a space.
  const std::vector<Case> cases = {
      {"a key", "s://h?sst_debug_enable=1&sst_preview_key=abc-123", ns::Dictionary{{"X-Sst-Server-Preview", "abc-123"}}},
      {"no key", "s://h?sst_debug_enable=1", std::nullopt},
      {"CR/LF", "s://h?sst_debug_enable=1&sst_preview_key=a%0D%0AX-Injected:%201", std::nullopt},
    {"a colon", "s://h?sst_debug_enable=1&sst_preview_key=a:b", std::nullopt},
      {"a space", "s://h?sst_debug_enable=1&sst_preview_key=a+b", std::nullopt},
      {"too long", "s://h?sst_debug_enable=1&sst_preview_key=" + longKey, std::nullopt},
      {"the longest", "s://h?sst_debug_enable=1&sst_preview_key=" + longKey.substr(1),
       ns::Dictionary{{"X-Sst-Server-Preview", longKey.substr(1)}}},
  };
  for (const auto& c : cases) {
    // The header is process-wide and would carry over from the previous case, so it is cleared
    // before each one.
    VUZHandleSSTDebugModeWithURL(*ns::URL::URLWithString("s://h?sst_debug_enable=0"));
    MonitorReports reports;
    VUZHandleSSTDebugModeWithURL(*ns::URL::URLWithString(c.url));
    EXPECT_EQ(VUZSSTPreviewHeadersInForce(), c.headers) << c.name;
    // A refused key only costs the header: the debug mode is still switched on, and reported once,
    // in every case.
    EXPECT_EQ(reports.withCode(24006).size(), 1u) << c.name << ": the debug mode is on";
  }

  VUZHandleSSTDebugModeWithURL(*ns::URL::URLWithString("s://h?sst_debug_enable=1&sst_preview_key=k"));
  MonitorReports reports;
  // "yes" is neither "1" nor "0", so the key beside it is ignored as well; the next URL has no
  // debug parameter at all. The header set above must survive both.
  VUZHandleSSTDebugModeWithURL(*ns::URL::URLWithString("s://h?sst_debug_enable=yes&sst_preview_key=other"));
  VUZHandleSSTDebugModeWithURL(*ns::URL::URLWithString("s://h?utm_source=a"));
  EXPECT_EQ(VUZSSTPreviewHeadersInForce(), (ns::Dictionary{{"X-Sst-Server-Preview", "k"}})) << "nothing changes";
  EXPECT_TRUE(reports.withCode(24006).empty() && reports.withCode(24007).empty());
  VUZHandleSSTDebugModeWithURL(*ns::URL::URLWithString("s://h?sst_debug_enable=0"));
  EXPECT_EQ(VUZSSTPreviewHeadersInForce(), std::nullopt);
  EXPECT_EQ(reports.withCode(24007).size(), 1u);
}

TEST_F(CampaignTest, TheAttributionCache) {
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  ns::Clock::setNow(1700000000);
  // Without a stored time there is nothing to measure from, and the cache counts as not expired.
  EXPECT_FALSE(VUZIsAttributionCacheExpired(*preferences, 10)) << "nothing stored";
  VUZSetAttributionCache(*preferences, "s://h?utm_source=a", "https://ref.example/");
  EXPECT_EQ(preferences->objectForKey(VUZAttributionCacheURLKey), ns::Value("s://h?utm_source=a"));
  EXPECT_EQ(preferences->objectForKey(VUZAttributionCacheTimestampKey).numberAsDouble(), 1700000000);
  EXPECT_EQ(preferences->objectForKey(VUZAttributionCacheReferrerKey), ns::Value("https://ref.example/"));
  // Storing a URL without a referrer must remove the earlier one, or the second campaign would be
  // read back with the first one's referrer.
  VUZSetAttributionCache(*preferences, "s://h?utm_source=b", std::nullopt);
  EXPECT_TRUE(preferences->objectForKey(VUZAttributionCacheReferrerKey).isNull()) << "no stale referrer";

  ns::Clock::setNow(1700000010);
  // The age is exactly the TTL of 10 seconds; only a greater distance expires the cache.
  EXPECT_FALSE(VUZIsAttributionCacheExpired(*preferences, 10));
  ns::Clock::setNow(1699999989);
  // Now lies 11 seconds before the stored time. The distance counts in either direction, so a
  // clock moved back cannot keep an entry alive indefinitely.
  EXPECT_TRUE(VUZIsAttributionCacheExpired(*preferences, 10)) << "a clock set back counts too";

  auto settings = VUZRemoteConfig::defaultInstance();
  // The clock still stands 11 seconds before the stored time, which is within the default TTL, so
  // nothing is cleared and the entry is there for the next step.
  EXPECT_FALSE(VUZClearAttributionCacheIfExpired(*settings));
  // One second past the TTL, the smallest whole-second step that expires the entry.
  ns::Clock::setNow(1700000000 + settings->attributionCacheTTLInterval() + 1);
  EXPECT_TRUE(VUZClearAttributionCacheIfExpired(*settings));
  for (std::string_view key : {VUZAttributionCacheURLKey, VUZAttributionCacheTimestampKey}) {
    EXPECT_TRUE(preferences->objectForKey(key).isNull()) << key;
  }
}

// At the end of the launch: a user activity's web link wins over the launch
// URL for the cache; the launch URL still switches the preview.
TEST_F(CampaignTest, TheLaunchURLIsKeptForTheStart) {
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  auto activity = std::make_shared<NSUserActivity>(NSUserActivityTypeBrowsingWeb);
  activity->setWebpageURL(ns::URL::URLWithString("https://tarvolen.net/offer?utm_campaign=spring"));
  activity->setReferrerURL(ns::URL::URLWithString("https://www.rarure.com/"));
  // The activity sits one dictionary deeper than the launch URL. Both carry a campaign, but only
  // the launch URL has the preview parameters, so the checks below can tell which source each
  // result came from.
  const ns::Notification launch{
      "launch", ns::Value(),
      {{std::string(VUZLaunchOptionsUserActivityDictionaryKey), ns::Dictionary{{std::string(VUZLaunchOptionsUserActivityKey), activity}}},
       {std::string(VUZLaunchOptionsURLKey), "tarvolen://open?utm_source=a&sst_debug_enable=1&sst_preview_key=k"}}};
  VUZMeasurementTestPeer::handleStoredURLAfterAppLaunchWithNotification(launch);
  EXPECT_EQ(preferences->objectForKey(VUZAttributionCacheURLKey), ns::Value("https://tarvolen.net/offer?utm_campaign=spring"));
  EXPECT_EQ(preferences->objectForKey(VUZAttributionCacheReferrerKey), ns::Value("https://www.rarure.com/"));
  EXPECT_EQ(VUZSSTPreviewHeadersInForce(), (ns::Dictionary{{"X-Sst-Server-Preview", "k"}}));

  // Another kind of activity: the launch URL is kept, without a referrer.
  const ns::Notification other{
      "launch", ns::Value(),
      {{std::string(VUZLaunchOptionsUserActivityDictionaryKey),
        ns::Dictionary{{std::string(VUZLaunchOptionsUserActivityKey), std::make_shared<NSUserActivity>("net.tarvolen.vpn.connect")}}},
       {std::string(VUZLaunchOptionsURLKey), "tarvolen://open?utm_source=b"}}};
  MonitorReports reports;
  VUZMeasurementTestPeer::handleStoredURLAfterAppLaunchWithNotification(other);
  EXPECT_EQ(reports.withCode(23006).size(), 1u);
  // The first launch's link is replaced, and its referrer must go with it, since this launch URL
  // has none.
  EXPECT_EQ(preferences->objectForKey(VUZAttributionCacheURLKey), ns::Value("tarvolen://open?utm_source=b"));
  EXPECT_TRUE(preferences->objectForKey(VUZAttributionCacheReferrerKey).isNull());
}

TEST_F(CampaignTest, RoundingToThePreviousHour) {
  // The division truncates toward zero: 7200001 gives 2, then 7200000 - 3600000 = 3600000. For -1
  // the quotient is 0, so the result is -3600000, the same as for 0. At the lowest 64-bit value an
  // hour cannot be subtracted without overflow, and the result stays at that minimum.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {2 * 3600000 + 1, 3600000},
      {3600000 - 1, -3600000},
      {3600000, 0},
      {0, -3600000},
      {-1, -3600000},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() / 3600000 * 3600000 - 3600000},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [millis, rounded] : cases) {
    EXPECT_EQ(VUZAttributionTimestampMillisRoundedToPreviousHour(millis), rounded) << millis;
  }
}

TEST_F(CampaignTest, URLTextParts) {
  EXPECT_EQ(ANMURLWithoutQueryParameters("s://h/p?q=1#f"), "s://h/p");
  // A "?" after the "#" belongs to the fragment, so it starts no query; the query check on the
  // same text further down gives none.
  EXPECT_EQ(ANMURLWithoutQueryParameters("s://h/p#f?x"), "s://h/p");
  EXPECT_EQ(ANMURLWithoutQueryParameters("(not set)"), "(not set)");
  EXPECT_EQ(VUZURLQueryOfText("s://h/p?q=1#f"), "q=1");
  EXPECT_EQ(VUZURLQueryOfText("s://h/p#f?x"), std::nullopt);
  // A "?" with nothing after it gives an empty query, distinct from the none returned when there
  // is no "?".
  EXPECT_EQ(VUZURLQueryOfText("s://h/p?"), "");
}

}  // namespace
