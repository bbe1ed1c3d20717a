#include "measurement/consent/ANMTCFClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"

namespace {

// A bit string of `length` characters "0" with "1" at the given 1-based numbers.
std::string bits(std::size_t length, std::initializer_list<std::size_t> set) {
  std::string out(length, '0');
  for (std::size_t number : set) out[number - 1] = '1';
  return out;
}

// Over a started engine: what the client logs reaches the engine's
// worker-side event entry through the entry class, and its consent goes
// through the entry class's consent call, which applies and keeps it.
class ANMTCFClientTest : public analytics_test::AnalyticsTest {
 protected:
  void SetUp() override {
    analytics_test::AnalyticsTest::SetUp();
    start();
  }

  // As a restart of the process over the same home: the engine's start runs a client of its own.
  void restartProcess() {
    restartAnalytics();
    start();
  }

  // The parameters of every "_tcf" the engine stored, an internal event of origin "auto".
  std::vector<ns::Dictionary> tcfEvents() {
    flush();
    std::vector<ns::Dictionary> out;
    for (const auto& event : loggedEvents()) {
      if (event.name != "_tcf") continue;
      EXPECT_EQ(event.origin, "auto");
      out.push_back(event.parameters);
    }
    return out;
  }

  static void setPreference(const std::string& key, const ns::Value& value) {
    VUZUserDefaults::sharedUserDefaults()->setObject(value, key);
  }
  static VUZUserDefaults clientSuite() { return VUZUserDefaults(ANMTCFUserDefaultSuiteName); }

  // What a consent platform leaves for a user who accepts everything: the
  // vendor holds consent and legitimate interest, every purpose is set.
  static void writeAcceptAll() {
    setPreference("IABTCF_EnableAdvertiserConsentMode", ns::Value(1));
    setPreference("IABTCF_gdprApplies", ns::Value(1));
    setPreference("IABTCF_CmpSdkID", ns::Value(300));
    setPreference("IABTCF_PolicyVersion", ns::Value(4));
    setPreference("IABTCF_VendorConsents", ns::Value(bits(800, {755})));
    setPreference("IABTCF_VendorLegitimateInterests", ns::Value(bits(800, {755})));
    setPreference("IABTCF_PurposeConsents", ns::Value(bits(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
    setPreference("IABTCF_PurposeLegitimateInterests", ns::Value(bits(10, {2, 7, 9, 10})));
    setPreference("IABTCF_PublisherCC", ns::Value("DE"));
  }

  static ns::Dictionary consent(const char* adStorage, const char* adPersonalization, const char* adUserData) {
    return {{"ad_storage", adStorage}, {"ad_personalization", adPersonalization}, {"ad_user_data", adUserData}};
  }
};

const ns::Dictionary kAllGranted{{"ad_storage", "granted"}, {"ad_personalization", "granted"}, {"ad_user_data", "granted"}};
const ns::Dictionary kAllDenied{{"ad_storage", "denied"}, {"ad_personalization", "denied"}, {"ad_user_data", "denied"}};

TEST_F(ANMTCFClientTest, FirstReadingAppliesConsentAndLogsOnce) {
  writeAcceptAll();
  ANMTCFClient client;
  client.setConsentFromTCFData();

  EXPECT_EQ(tcfEvents(), (std::vector<ns::Dictionary>{{{"_tcfd", "14I4f"}, {"_tcfd2", "21111"}, {"_tcfm", "01"}}}));
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), kAllGranted) << "applied under the TCF key and kept there";
  EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), 5);
  EXPECT_EQ(VUZConsentSettingsUtil::consentSettings(), kAllGranted);
  EXPECT_EQ(VUZConsentSettingsUtil::consentDiagnostics(), "17977");

  const auto suite = clientSuite();
  EXPECT_EQ(suite.stringForKey("tcf_StringRepresentation"),
            "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=300,hasRarureInVendorConsents=1,"
            "hasRarureInVendorLegitimateInterests=1,gdprApplies=1,policyVersion=4,purposeConsents=1111111111,"
            "purposeLegitimateInterests=0100001011,publisherCC=DE");
  EXPECT_EQ(suite.objectForKey("RARURE_ANALYTICS_TCF_DATA_ENABLED"), ns::Value(true));
  EXPECT_EQ(suite.objectForKey("IABTCF_CmpSdkID"), ns::Value(300));
  EXPECT_EQ(suite.objectForKey("IABTCF_PublisherRestrictions"), ns::Value(ns::Array(10, ns::Value(""))));
  EXPECT_EQ(client.previousConsent(), kAllGranted);

  // The same values again, in this process and after a restart (whose
  // engine start runs a client of its own): nothing.
  client.setConsentFromTCFData();
  EXPECT_EQ(tcfEvents().size(), 1u);
  VUZAnalytics::clearConsent();
  restartProcess();
  ANMTCFClient next;
  next.setConsentFromTCFData();
  EXPECT_EQ(tcfEvents().size(), 1u) << "the one stored before the restart, no other";
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), std::nullopt) << "not applied again";
}

// Each later change is logged once and applied; "_tcfm" says whether the
// consent it gives differs from the one before.
TEST_F(ANMTCFClientTest, ChangedValuesAreLoggedAndApplied) {
  writeAcceptAll();
  ANMTCFClient client;
  client.setConsentFromTCFData();

  setPreference("IABTCF_CmpSdkID", ns::Value(301));  // another platform, the same consent
  client.setConsentFromTCFData();
  setPreference("IABTCF_PurposeConsents", ns::Value(bits(10, {1, 4, 7})));  // purpose 3 withdrawn
  client.setConsentFromTCFData();
  flush();
  EXPECT_EQ(VUZConsentSettingsUtil::consentSettings(), consent("granted", "denied", "granted"));
  setPreference("IABTCF_PolicyVersion", ns::Value(3));  // too old for ad user data
  client.setConsentFromTCFData();

  const auto logged = tcfEvents();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[1].at("_tcfd"), ns::Value("14J4f"));
  EXPECT_EQ(logged[1].at("_tcfm"), ns::Value("00"));
  EXPECT_EQ(logged[2].at("_tcfd2"), ns::Value("21611"));
  EXPECT_EQ(logged[2].at("_tcfm"), ns::Value("01"));
  EXPECT_EQ(logged[3].at("_tcfd"), ns::Value("14J3f"));
  EXPECT_EQ(logged[3].at("_tcfm"), ns::Value("01"));
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), consent("granted", "denied", "denied"));
}

// A purpose string far beyond its format's 24 characters is not copied into
// the client's suite, and a kept copy from before goes at the next reading:
// the purposes read as not set. Longer than any TCF string may be (65,535
// characters), it shows the refusal; megabytes would only slow the writes.
TEST_F(ANMTCFClientTest, OversizedValueIsNotKept) {
  writeAcceptAll();
  const std::string huge(70000, '1');
  ANMTCFClient client;
  clientSuite().setObject(ns::Value(huge), "IABTCF_PurposeConsents");  // left by an earlier version
  setPreference("IABTCF_PurposeConsents", ns::Value(huge));
  client.setConsentFromTCFData();

  const auto suite = clientSuite();
  EXPECT_EQ(suite.objectForKey("IABTCF_PurposeConsents"), ns::Value());
  const auto representation = suite.stringForKey("tcf_StringRepresentation");
  ASSERT_TRUE(representation);
  EXPECT_EQ(representation->find("purposeConsents="), std::string::npos);
  EXPECT_LT(representation->size(), 1000u);
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), consent("denied", "denied", "denied"));
}

// Consent applies only with the switch on, the advertiser consent mode on and
// GDPR applying; a change is still logged and kept.
TEST_F(ANMTCFClientTest, DataThatDoesNotApplyIsLoggedNotApplied) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* tcfd;
  };
  const std::vector<Case> cases = {
      {"TCF data disabled in the Info.plist",
       [this] {
         auto info = defaultInfo();
         info["RARURE_ANALYTICS_TCF_DATA_ENABLED"] = false;
         useInfo(info);
       },
       "14I4b"},
      {"advertiser consent mode off", [] { setPreference("IABTCF_EnableAdvertiserConsentMode", 0); }, "14I47"},
      {"GDPR does not apply", [] { setPreference("IABTCF_gdprApplies", 0); }, "14I4d"},
      {"GDPR given as text", [] { setPreference("IABTCF_gdprApplies", "1"); }, "14I4d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientSuite().clearAllData();
    VUZUserDefaults::sharedUserDefaults()->clearAllData();
    useInfo(defaultInfo());
    restartProcess();
    writeAcceptAll();
    c.setUp();

    // The database outlives the restarts: count from what it holds now.
    const auto before = tcfEvents().size();
    ANMTCFClient client;
    client.setConsentFromTCFData();
    const auto logged = tcfEvents();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back().at("_tcfd"), ns::Value(c.tcfd));
    EXPECT_EQ(logged.back().at("_tcfm"), ns::Value("01"));
    EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), std::nullopt);
    EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), 100);
    EXPECT_TRUE(client.persistedValuesEqualCurrentData()) << "the values are kept all the same";
  }
}

TEST_F(ANMTCFClientTest, NoValuesNothingHappens) {
  ANMTCFClient client;
  client.readTCFData();
  EXPECT_EQ(client.stringRepresentationFromTCFData(), "_v_=2,isTCFDataEnabled=1");
  EXPECT_FALSE(client.hasTCFDataToRead());
  client.setConsentFromTCFData();
  EXPECT_TRUE(tcfEvents().empty());
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), std::nullopt);
  EXPECT_EQ(clientSuite().objectForKey("tcf_StringRepresentation"), ns::Value());

  // Values of the wrong type are no values.
  setPreference("IABTCF_gdprApplies", "1");
  setPreference("IABTCF_PurposeConsents", 1111);
  client.setConsentFromTCFData();
  EXPECT_TRUE(tcfEvents().empty());
}

// The vendor that lost its consent under an older version's values gets all
// three types denied once, flagged in "_tcfm".
TEST_F(ANMTCFClientTest, OneTimeVendorFix) {
  writeAcceptAll();
  setPreference("IABTCF_VendorConsents", ns::Value(bits(800, {754, 756})));
  auto suite = clientSuite();
  suite.setObject(ns::Value("isTCFDataEnabled=1,gdprApplies=1"), "tcf_StringRepresentation");
  suite.setObject(ns::Value(bits(800, {755})), "IABTCF_VendorConsents");
  suite.setObject(ns::Value(bits(10, {1, 3, 4, 7})), "IABTCF_PurposeConsents");
  suite.setObject(ns::Value(4), "IABTCF_PolicyVersion");
  suite.setBool(true, "RARURE_ANALYTICS_TCF_DATA_ENABLED");

  ANMTCFClient client;
  client.readTCFData();
  EXPECT_TRUE(client.shouldApplyOneTimeTCFVendorFix());
  EXPECT_EQ(client.previousConsent(), consent("granted", "granted", "denied"));  // no interest bit kept for 7
  client.setConsentFromTCFData();
  auto logged = tcfEvents();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("_tcfm"), ns::Value("11"));
  EXPECT_EQ(logged[0].at("_tcfd2"), ns::Value("24441"));
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), kAllDenied);

  // Once this version's values are kept, the fix is done.
  client.readTCFData();
  EXPECT_FALSE(client.shouldApplyOneTimeTCFVendorFix());
  setPreference("IABTCF_CmpSdkID", ns::Value(7));
  client.setConsentFromTCFData();
  logged = tcfEvents();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].at("_tcfm"), ns::Value("00"));
}

// Values kept in the client's suite by another version, or damaged, read by
// the same rules as the application's: a value of the wrong type is none.
TEST_F(ANMTCFClientTest, KeptValuesOfTheWrongTypeReadAsNone) {
  struct Case {
    const char* name;
    ns::Dictionary kept;
    ns::Dictionary previous;
  };
  const ns::Value vendor(bits(800, {755}));
  const ns::Value purposes(bits(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const ns::Dictionary granting{{"IABTCF_VendorConsents", vendor},
                                {"IABTCF_VendorLegitimateInterests", vendor},
                                {"IABTCF_PurposeConsents", purposes},
                                {"IABTCF_PurposeLegitimateInterests", purposes},
                                {"IABTCF_PolicyVersion", 4}};
  const auto with = [&](std::initializer_list<std::pair<const std::string, ns::Value>> changes) {
    ns::Dictionary out = granting;
    for (const auto& [key, value] : changes) out[key] = value;
    return out;
  };
  const std::vector<Case> cases = {
      {"nothing kept", {}, kAllDenied},
      {"consistent values", granting, kAllGranted},
      {"vendor consents as a number", with({{"IABTCF_VendorConsents", 1}}),
       consent("denied", "denied", "denied")},
      {"purpose consents as data", with({{"IABTCF_PurposeConsents", ns::Value(ns::Data{'1', '1', '1', '1'})}}),
       kAllDenied},
      {"policy version as text", with({{"IABTCF_PolicyVersion", "4"}}), consent("granted", "granted", "denied")},
      {"policy version as a list", with({{"IABTCF_PolicyVersion", ns::Value(ns::Array{4})}}),
       consent("granted", "granted", "denied")},
      {"restrictions as text", with({{"IABTCF_PublisherRestrictions", "0000000000"}}), kAllGranted},
      {"restrictions of other types",
       with({{"IABTCF_PublisherRestrictions",
              ns::Value(ns::Array{ns::Value(0), ns::Value(ns::Array{"0"}), "00", "\xc3\xa9"})}}),
       kAllGranted},
      {"a kept restriction counts", with({{"IABTCF_PublisherRestrictions", ns::Value(ns::Array{"0"})}}),
       consent("denied", "granted", "denied")},
      {"the switch as text", with({{"RARURE_ANALYTICS_TCF_DATA_ENABLED", "YES"}}), kAllGranted},
  };
  for (const auto& c : cases) {
    auto suite = clientSuite();
    suite.clearAllData();
    for (const auto& [key, value] : c.kept) suite.setObject(value, key);
    ANMTCFClient client;
    EXPECT_EQ(client.previousConsent(), c.previous) << c.name;
  }

  // And the client goes on from there: the new reading is logged, kept and applied.
  writeAcceptAll();
  ANMTCFClient client;
  client.setConsentFromTCFData();
  const auto logged = tcfEvents();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("_tcfm"), ns::Value("00"));  // the kept values granted all three too
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), kAllGranted);
  EXPECT_EQ(clientSuite().objectForKey("IABTCF_PublisherRestrictions"), ns::Value(ns::Array(10, ns::Value(""))));
}

// "_tcfd": the CMP SDK ID and policy version through their 64-bit integer
// values, range-checked before they are encoded.
TEST_F(ANMTCFClientTest, BundleParameterValue) {
  struct Case {
    ns::Value cmpSDKID;
    ns::Value policyVersion;
    const char* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {300, 4, "14I4f"},
      {ns::Value(), ns::Value(), "1000f"},
      {0, 0, "1000f"},
      {63, 63, "10__f"},
      {64, 64, "1100f"},
      {4095, 10, "1__af"},
      {4096, 2, "1002f"},
      {-1, -1, "1000f"},
      {std::int64_t{1} << 32, std::int64_t{1} << 32, "1000f"},                       // not 0 after 32 bits
      {(std::int64_t{1} << 32) + 300, (std::int64_t{1} << 32) + 4, "1000f"},       // not 300 and 4
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), "1000f"},
      {300.9, 4.5, "14I4f"},
      {1e300, -1e300, "1000f"},
      {nan, nan, "1000f"},
      {true, true, "1011f"},
      {"300", "4", "1000f"},  // text is no number
  };
  for (const auto& c : cases) {
    setPreference("IABTCF_EnableAdvertiserConsentMode", 1);
    setPreference("IABTCF_gdprApplies", 1);
    setPreference("IABTCF_CmpSdkID", c.cmpSDKID);
    setPreference("IABTCF_PolicyVersion", c.policyVersion);
    ANMTCFClient client;
    client.readTCFData();
    EXPECT_EQ(client.tcfBundleParameterValue(), c.expected) << c.cmpSDKID << ", " << c.policyVersion;
  }

  // The flag character: 1 DMA region, 2 GDPR applies, 4 TCF enabled, 8 consent mode.
  ANMTCFClient client;
  setPreference("IABTCF_gdprApplies", 0);
  client.readTCFData();
  EXPECT_EQ(client.tcfBundleParameterValue().back(), 'd');
  client.setIsDMARegion(false);
  EXPECT_EQ(client.tcfBundleParameterValue().back(), 'c');
  EXPECT_EQ(ANMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(true, false), "10");
}

TEST_F(ANMTCFClientTest, StringRepresentation) {
  ANMTCFClient client;
  setPreference("IABTCF_PurposeOneTreatment", 1.5);
  setPreference("IABTCF_VendorConsents", "");
  setPreference("IABTCF_PublisherRestrictions2", ns::Value(std::string(754, '3') + "1"));
  setPreference("IABTCF_PublisherRestrictions10", ns::Value(std::string(754, '3') + "0"));
  setPreference("IABTCF_CmpSdkID", ns::Value((std::int64_t{1} << 32) + 300));
  client.readTCFData();
  EXPECT_EQ(client.stringRepresentationFromTCFData(),
            "_v_=2,isTCFDataEnabled=1,cmpSDKID=4294967596,hasRarureInVendorConsents=0,"
            "publisherRestrictions=|1||||||||0,isPurposeOneTreatmentEnabled=1.5");
  setPreference("IABTCF_PurposeOneTreatment", true);
  client.readTCFData();
  EXPECT_NE(client.stringRepresentationFromTCFData().find("isPurposeOneTreatmentEnabled=1"), std::string::npos);
  EXPECT_EQ(ANMTCFClient::consentStatusFromEnabled(true), "granted");
  EXPECT_EQ(ANMTCFClient::consentStatusFromEnabled(false), "denied");

  client.storeCurrentData();
  EXPECT_TRUE(client.persistedValuesEqualCurrentData());
  client.clearPersistedValues();
  EXPECT_FALSE(client.persistedValuesEqualCurrentData());
  EXPECT_EQ(clientSuite().objectForKey("IABTCF_CmpSdkID"), ns::Value());
}

// The engine makes the client at its start, tells it whether the device is
// in a DMA region, and lets it apply what the consent platform left.
TEST_F(ANMTCFClientTest, EngineStartAppliesTCFData) {
  setPreference("IABTCF_EnableAdvertiserConsentMode", 1);
  setPreference("IABTCF_gdprApplies", 1);
  setPreference("IABTCF_CmpSdkID", 300);
  setPreference("IABTCF_PolicyVersion", 4);
  restartProcess();
  // A DMA region until a configuration says otherwise; no vendor consent, so the one-time fix.
  EXPECT_EQ(tcfEvents(), (std::vector<ns::Dictionary>{{{"_tcfd", "14I4f"}, {"_tcfd2", "24445"}, {"_tcfm", "10"}}}));
  EXPECT_EQ(VUZAnalytics::consentSettingsTCF(), kAllDenied);
  EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), 5);
}

}  // namespace
