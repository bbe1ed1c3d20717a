#include "measurement/consent/VUZConsentSettingsUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/consent/ANMTCFData.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"

namespace {

using Util = VUZConsentSettingsUtil;

class VUZConsentSettingsUtilTest : public sdk_test::MeasurementSDKTest {};

// With the current source set through the setter.
void useSource(std::int64_t source) {
  Util::setConsentSettings(ns::Dictionary{{"ad_storage", "granted"}});
  Util::setConsentSource(source);
}

TEST_F(VUZConsentSettingsUtilTest, PriorityOfSources) {
  struct Case {
    std::int64_t current;
    std::int64_t candidate;
    bool replaces;
  };
  const std::vector<Case> cases = {
      // No consent accepts every source.
      {100, 5, true}, {100, 10, true}, {100, 20, true}, {100, 30, true}, {100, 40, true}, {100, 100, true},
      // TCF and the public API replace each other.
      {5, 10, true}, {10, 5, true}, {5, 5, true}, {10, 10, true},
      // Info.plist defaults never replace TCF or the API.
      {5, 20, false}, {10, 20, false}, {20, 20, true}, {20, 10, true},
      // Start options replace only start options and none.
      {5, 40, false}, {10, 40, false}, {20, 40, false}, {30, 40, false}, {40, 40, true}, {40, 30, true},
  };
  for (const auto& c : cases) {
    useSource(c.current);
    EXPECT_EQ(Util::isConsentSourceHigherPriority(c.candidate), c.replaces)
        << "current " << c.current << ", candidate " << c.candidate;
    const bool equal = c.current == c.candidate || (c.current == 5 && c.candidate == 10) ||
                       (c.current == 10 && c.candidate == 5);
    EXPECT_EQ(Util::isConsentSourceEqualPriority(c.candidate), equal)
        << "current " << c.current << ", candidate " << c.candidate;
  }
}

TEST_F(VUZConsentSettingsUtilTest, NoConsentDeniesNothing) {
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_FALSE(Util::consentSettings());
  EXPECT_FALSE(Util::isAdStorageDenied());
  EXPECT_FALSE(Util::isAnalyticsStorageDenied());
  EXPECT_FALSE(Util::isAdUserDataDenied());
  EXPECT_EQ(Util::adPersonalization(), std::nullopt);
  EXPECT_EQ(Util::consentSignals(), "G1--");
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
  EXPECT_EQ(Util::description(), "ad_storage is granted. analytics_storage is granted.");
}

// How each reader resolves a set of settings, defaults, delegations and
// regional defaults.
// Reads do not wait for the queue while no write waits there; a read made
// after a write (on the writer's thread, or on one the write was made known
// to) must still see it, and reads meanwhile never meet a write half done.
TEST_F(VUZConsentSettingsUtilTest, AReadAfterAQueuedWriteSeesItOnEveryThread) {
  const auto reads = sdk_test::readsRightAfterAQueuedWrite(
      Util::serialQueue(), [] { Util::setConsentSettings(ns::Dictionary{{"ad_storage", "denied"}}); },
      [] { return Util::consentSignals() == "G10-"; });
  EXPECT_TRUE(reads.writersThread) << "the writer's own read";
  EXPECT_TRUE(reads.toldThread) << "a read on a thread the write was made known to";

  // Writes while two threads read (and refresh the diagnostic codes): each
  // read answers one whole state, never a mix.
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  const auto reader = [&] {
    while (!done.load()) {
      const std::string signals = Util::consentSignals();
      if (signals != "G10-" && signals != "G11-" && signals != "G101" && signals != "G111") ++mixed;
      Util::consentDiagnostics();
      Util::isAdUserDataDenied();
    }
  };
  std::thread first(reader), second(reader);
  for (int i = 0; i < 300; ++i) {
    Util::setConsentSettings(ns::Dictionary{{"ad_storage", i % 2 ? "denied" : "granted"}});
    Util::updateSettings(ns::Dictionary{{"analytics_storage", "granted"}}, VUZConsentSourceAPI);
    if (i % 2 == 0) Util::consentSignals();
  }
  Util::setConsentSettings(ns::Dictionary{{"ad_storage", "granted"}});
  EXPECT_EQ(Util::consentSignals(), "G11-");
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(VUZConsentSettingsUtilTest, Readers) {
  struct Case {
    const char* name;
    ns::Dictionary settings;
    std::optional<ns::Dictionary> defaults;
    std::optional<ns::Dictionary> delegations;
    std::optional<ns::Dictionary> regional;
    bool adStorageDenied;
    bool analyticsStorageDenied;
    bool adUserDataDenied;
    std::optional<std::int64_t> adPersonalization;
    const char* signals;
  };
  const std::vector<Case> cases = {
      {"upper-case denial counts", {{"ad_storage", "DENIED"}, {"analytics_storage", "Denied"}}, {}, {}, {},
       true, true, false, std::nullopt, "G100"},
      {"granted", {{"ad_storage", "granted"}, {"analytics_storage", "granted"}}, {}, {}, {},
       false, false, false, std::nullopt, "G111"},
      {"ad storage unset", {{"analytics_storage", "GRANTED"}}, {}, {}, {}, false, false, false, std::nullopt, "G1-1"},
      {"a value that is no string is neither", {{"ad_storage", 0}, {"ad_user_data", false}}, {}, {}, {},
       false, false, false, std::nullopt, "G1--"},
      {"storage reads no default", {}, ns::Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}, {},
       {}, false, false, false, std::nullopt, "G1--"},
      {"eu policy without regional defaults denies", {{"ad_user_data", "eu_consent_policy"},
       {"ad_personalization", "EU_CONSENT_POLICY"}}, {}, {}, {}, false, false, true, 0, "G1--"},
      {"eu policy with a regional grant", {{"ad_user_data", "eu_consent_policy"},
       {"ad_personalization", "eu_consent_policy"}}, {}, {},
       ns::Dictionary{{"ad_user_data", "granted"}, {"ad_personalization", "granted"}}, false, false, false, 1, "G1--"},
      {"ad user data follows its delegation", {{"ad_storage", "denied"}}, ns::Dictionary{{"ad_user_data", "granted"}},
       ns::Dictionary{{"ad_user_data", "ad_storage"}}, {}, true, false, true, std::nullopt, "G10-"},
      {"a delegation to an unset type falls back to the default", {},
       ns::Dictionary{{"ad_user_data", "denied"}, {"ad_personalization", "granted"}},
       ns::Dictionary{{"ad_user_data", "analytics_storage"}}, {}, false, false, true, 1, "G1--"},
      {"the delegated value takes no regional step", {{"ad_storage", "eu_consent_policy"}}, {},
       ns::Dictionary{{"ad_user_data", "ad_storage"}}, {}, false, false, false, std::nullopt, "G1--"},
      {"an own value wins over the default", {{"ad_user_data", "granted"}, {"ad_personalization", "denied"}},
       ns::Dictionary{{"ad_user_data", "denied"}, {"ad_personalization", "granted"}}, {}, {}, false, false, false, 0,
       "G1--"},
      {"an own unknown value does not fall back", {{"ad_personalization", "maybe"}},
       ns::Dictionary{{"ad_personalization", "granted"}}, {}, {}, false, false, false, std::nullopt, "G1--"},
  };
  for (const auto& c : cases) {
    Util::clearAllSettings();
    Util::setConsentSettings(c.settings);
    Util::setDefaultSettings(c.defaults);
    Util::setDelegatedSettings(c.delegations);
    Util::setRegionalDefaults(c.regional);
    EXPECT_EQ(Util::isAdStorageDenied(), c.adStorageDenied) << c.name;
    EXPECT_EQ(Util::isAnalyticsStorageDenied(), c.analyticsStorageDenied) << c.name;
    EXPECT_EQ(Util::isAdUserDataDenied(), c.adUserDataDenied) << c.name;
    EXPECT_EQ(Util::didAdUserDataConsentChange(!c.adUserDataDenied), true) << c.name;
    EXPECT_EQ(Util::adPersonalization(), c.adPersonalization) << c.name;
    EXPECT_EQ(Util::consentSignals(), c.signals) << c.name;
  }
}

TEST_F(VUZConsentSettingsUtilTest, DiagnosticCodes) {
  // Both storage types set, then the API's source: 5, 5, and no value for the others.
  Util::setConsentSettings(ns::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "denied"}});
  Util::setConsentSource(10);
  EXPECT_EQ(Util::consentDiagnostics(), "15599");

  // Regional policy 8, delegation 2, a remote default 1 (not for a storage type).
  Util::clearAllSettings();
  Util::setConsentSettings(ns::Dictionary{{"ad_personalization", "eu_consent_policy"}});
  Util::setConsentSource(5);
  Util::setDelegatedSettings(ns::Dictionary{{"ad_user_data", "ad_storage"}});
  Util::setDefaultSettings(ns::Dictionary{{"analytics_storage", "granted"}, {"ad_storage", "denied"}});
  EXPECT_EQ(Util::consentDiagnostics(), "19928");
  Util::setDelegatedSettings(std::nullopt);
  Util::setDefaultSettings(ns::Dictionary{{"ad_user_data", "granted"}});
  EXPECT_EQ(Util::consentDiagnostics(), "19918");

  // A code recorded by hand stays while the type has a value.
  Util::setDiagnosticSource(3, "ad_personalization");
  Util::setConsentSettings(ns::Dictionary{{"ad_personalization", "denied"}});
  EXPECT_EQ(Util::consentDiagnostics(), "19913");
  Util::unsetAdPersonalization();
  EXPECT_FALSE(Util::consentSettings()->contains("ad_personalization"));
}

// A merge with a source records the source's code for the merged types, also
// when no code was recorded before in this process.
TEST_F(VUZConsentSettingsUtilTest, MergeRecordsItsSourceFromTheFirstCall) {
  Util::updateSettings(ns::Dictionary{{"ad_storage", "granted"}}, 10);
  EXPECT_EQ(Util::consentSource(), 10);
  EXPECT_EQ(Util::consentDiagnostics(), "15999");

  Util::updateSettings(ns::Dictionary{{"analytics_storage", "denied"}, {"ad_storage", "denied"}}, 5);
  EXPECT_EQ(Util::consentSettings(), (ns::Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
  EXPECT_EQ(Util::consentDiagnostics(), "17799");

  // The form without a source changes neither the source nor the codes: the
  // new value keeps the code recorded for its type (its caller records one).
  Util::updateSettings(ns::Dictionary{{"ad_user_data", "granted"}});
  EXPECT_EQ(Util::consentSource(), 5);
  EXPECT_EQ(Util::consentDiagnostics(), "17799");
}

TEST_F(VUZConsentSettingsUtilTest, ResetsAndVersion) {
  Util::updateSettings(ns::Dictionary{{"ad_storage", "denied"}}, 10);
  Util::setConsentSettings(std::nullopt);
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_FALSE(Util::isAdStorageDenied());

  Util::setVersion(2);
  Util::setVersion(3);
  Util::setVersion(0);
  EXPECT_EQ(Util::version(), 2);

  Util::updateSettings(ns::Dictionary{{"ad_storage", "denied"}}, 20);
  Util::setDefaultSettings(ns::Dictionary{{"ad_user_data", "denied"}});
  Util::setDelegatedSettings(ns::Dictionary{{"ad_user_data", "ad_storage"}});
  Util::setRegionalDefaults(ns::Dictionary{{"ad_user_data", "granted"}});
  Util::clearAllSettings();
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_FALSE(Util::consentSettings() || Util::defaultSettings() || Util::delegatedSettings() ||
               Util::regionalDefaults());
  EXPECT_EQ(Util::version(), 2);
}

TEST_F(VUZConsentSettingsUtilTest, Description) {
  Util::setConsentSettings(ns::Dictionary{{"ad_storage", "denied"}, {"ad_user_data", "eu_consent_policy"}});
  EXPECT_EQ(Util::description(),
            "ad_storage is denied. analytics_storage is granted. ad_user_data is denied (eu_consent_policy).");
  Util::setRegionalDefaults(ns::Dictionary{{"ad_user_data", "granted"}});
  Util::updateSettings(ns::Dictionary{{"ad_personalization", "granted"}, {"analytics_storage", "denied"}});
  EXPECT_EQ(Util::description(),
            "ad_storage is denied. analytics_storage is denied. ad_user_data is granted (eu_consent_policy). "
            "ad_personalization is granted.");
}

TEST_F(VUZConsentSettingsUtilTest, StartOptionsKeepOnlyConsentTypes) {
  const ns::Dictionary options{{"ad_storage", "granted"},
                               {"ad_user_data", 7},
                               {"VIVODIVU_ANALYTICS_COLLECTION_ENABLED", true},
                               {"analytics", "denied"}};
  EXPECT_EQ(Util::consentSettingsFromDictionary(options), (ns::Dictionary{{"ad_storage", "granted"}, {"ad_user_data", 7}}));
}

// The Info.plist rule as it stands: any value with a truth value grants or
// denies, so the texts "YES", "true" and "1" grant.
TEST_F(VUZConsentSettingsUtilTest, InfoPlistDefaults) {
  struct Case {
    ns::Value value;
    std::optional<std::string> storage;  // ad_storage and analytics_storage
    std::optional<std::string> userData;
  };
  const std::vector<Case> cases = {
      {"YES", "granted", "granted"},
      {"true", "granted", "granted"},
      {"1", "granted", "granted"},
      {" +007", "granted", "granted"},
      {"NO", "denied", "denied"},
      {"false", "denied", "denied"},
      {"0", "denied", "denied"},
      {"granted", "denied", "denied"},  // a status word is read for its truth like any text
      {true, "granted", "granted"},
      {false, "denied", "denied"},
      {2.5, "granted", "granted"},
      {"eu_consent_policy", std::nullopt, "eu_consent_policy"},
      {"EU_Consent_Policy", std::nullopt, "eu_consent_policy"},
      {ns::Value(ns::Array{}), std::nullopt, std::nullopt},
      {ns::Value(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VUZConsentStatusFromPlistValue("ad_storage", c.value), c.storage) << c.value;
    EXPECT_EQ(VUZConsentStatusFromPlistValue("analytics_storage", c.value), c.storage) << c.value;
    EXPECT_EQ(VUZConsentStatusFromPlistValue("ad_user_data", c.value), c.userData) << c.value;
  }

  auto info = defaultInfo();
  info[VUZConsentPlistKeyAdStorage] = "eu_consent_policy";
  info[VUZConsentPlistKeyAnalyticsStorage] = false;
  info[VUZConsentPlistKeyAdUserData] = "YES";
  info[VUZConsentPlistKeyAdPersonalization] = true;  // the older personalized-ads switch
  useInfo(info);
  EXPECT_EQ(Util::consentSettingsFromPlist(),
            (ns::Dictionary{{"analytics_storage", "denied"}, {"ad_user_data", "granted"}}));
  info[VUZConsentPlistKeyAdPersonalization] = "eu_consent_policy";
  useInfo(info);
  EXPECT_EQ(Util::consentSettingsFromPlist().at("ad_personalization"), ns::Value("eu_consent_policy"));
}

// The TCF switch of the same Info.plist reads by another rule: only a number
// counts (its truth), any other type is off, and absent is on; a consent
// default reads any value with a truth value, and absent sets nothing.
TEST_F(VUZConsentSettingsUtilTest, InfoPlistRulesOfConsentDefaultsAndTheTCFSwitch) {
  struct Case {
    ns::Value value;
    std::optional<std::string> adStorage;
    bool tcfEnabled;
  };
  const std::vector<Case> cases = {
      {ns::Value(), std::nullopt, true},   {"YES", "granted", false}, {"1", "granted", false},
      {"NO", "denied", false},             {true, "granted", true},   {1, "granted", true},
      {0, "denied", false},                {0.5, "granted", true},    {ns::Value(ns::Array{}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto info = defaultInfo();
    if (!c.value.isNull()) {
      info[VUZConsentPlistKeyAdStorage] = c.value;
      info[std::string(ANMTCFDataEnabledPlistKey)] = c.value;
    }
    useInfo(info);
    const auto settings = Util::consentSettingsFromPlist();
    const auto adStorage = settings.find("ad_storage");
    EXPECT_EQ(adStorage == settings.end() ? std::nullopt : std::optional<std::string>(adStorage->second.asString()),
              c.adStorage)
        << c.value;
    EXPECT_EQ(ANMTCFData::readTCFDataEnabledStateFromPlist(), c.tcfEnabled) << c.value;
  }
}

TEST(VUZConsentNames, FromRemoteConfigNumbers) {
  const std::vector<std::string> types = {"", "ad_storage", "analytics_storage", "ad_user_data", "ad_personalization", ""};
  for (std::int32_t n = 0; n <= 5; ++n) EXPECT_EQ(VUZConsentTypeStringFromEnum(n), types[static_cast<std::size_t>(n)]);
  EXPECT_EQ(VUZConsentTypeStringFromEnum(-1), "");
  EXPECT_EQ(VUZConsentStatusStringFromEnum(1), "granted");
  EXPECT_EQ(VUZConsentStatusStringFromEnum(2), "denied");
  EXPECT_EQ(VUZConsentStatusStringFromEnum(0), "");
  EXPECT_EQ(VUZConsentStatusStringFromEnum(3), "");
}

}  // namespace
