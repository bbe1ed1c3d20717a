/*
 * Checks how stored consent strings and numbers become answers about purposes, from two sides.
 * Tests of the decision rules fill an ANMTCFDataGenerator and query the reading it makes, so they
 * need no stored preferences. Tests of the reading rules store values under the real keys, or
 * write an Info.plist, and then create an ANMTCFData that reads them. Most work is done in tables
 * whose rows carry a name, printed on failure to tell which row broke.
 */
#include "measurement/consent/ANMTCFData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "measurement/consent/ANMTCFDataGenerator.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZUserDefaults.h"

namespace {

using Basis = ANMTCFLegalBasis;
using Reason = ANMTCFConsentReason;
using Restriction = ANMTCFPublisherRestrictionType;

// A bit string of `length` characters "0" with "1" at the given 1-based numbers.
std::string tcfDataBits(std::size_t length, std::initializer_list<std::size_t> set) {
  // The length matters as much as the bits, since a string too short to reach a position counts as
  // not having that bit.
  std::string out(length, '0');
  // Numbers must lie between 1 and length, as nothing is checked here and 0 would wrap to a huge
  // index. tcfDataBits(10, {1, 3}) gives "1010000000".
  for (std::size_t number : set) out[number - 1] = '1';
  return out;
}

// A vendor string with vendor 755's bit as given.
std::string vendorBits(bool vendor755) { return vendor755 ? tcfDataBits(755, {755}) : tcfDataBits(755, {}); }

// Ten restrictions, purpose `purpose` having `restriction`.
std::vector<std::string> restrictions(std::size_t purpose, const std::string& restriction) {
  std::vector<std::string> out(10);
  // A purpose outside 1 to 10 leaves all ten entries empty, which lets the purpose table ask about
  // 0 and 11 through the same helper.
  if (purpose >= 1 && purpose <= 10) out[purpose - 1] = restriction;
  return out;
}

// Adds preference and Info.plist helpers to the core fixture. Preferences go through the shared
// defaults object, while the main bundle is replaced for the whole process and so has to be put
// back after each test.
class ANMTCFDataTest : public core_test::MeasurementCoreTest {
 protected:
  void TearDown() override {
    // Runs before the base teardown because the replaced bundle may lie inside home_, and the next
    // test must not start with it.
    ns::Bundle::resetMainBundleForTest();
    core_test::MeasurementCoreTest::TearDown();
  }

  static void store(const std::string& key, const ns::Value& value) {
    // The tests pass a null value for a key that should hold nothing.
    VUZUserDefaults::sharedUserDefaults()->setObject(value, key);
  }

  static ANMTCFData readData() {
    // A new object for each read, so nothing found by an earlier read can hide a value that is now
    // missing or refused.
    ANMTCFData data;
    data.readFromUserDefaults();
    return data;
  }

  // The main bundle's Info.plist holds `info`.
  void useInfoPlist(const ns::Dictionary& info) {
    const std::string bundle = home_.path() + "/Bundle";
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(bundle, true, nullptr));
    const auto plist = ns::PropertyList::write(ns::Value(info), ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(plist && ns::FileManager::writeAtomically(bundle + "/Info.plist", *plist, nullptr));
    // The bundle is made only after the plist is on disk, so it cannot pick up the contents of the
    // previous table row, which used the same path.
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(bundle));
  }
};

// The legal basis and reason of one purpose over restriction, vendor bits and purpose bits.
TEST_F(ANMTCFDataTest, PurposeTable) {
  // The expected basis follows from ANMTCFRegistration: 1, 3 and 4 are consent purposes, while 2,
  // 7, 9 and 10 are interest purposes and also flexible. So restriction "1" moves purpose 7 to
  // consent, but "2" on purpose 1 is a conflict because 1 is not flexible. Purpose 5 is in no set
  // and has no basis even with every bit on. Several failing rows switch on the bits of the other
  // basis, which shows that there is no fallback from one basis to the other.
  struct Case {
    const char* name;
    std::int64_t purpose;
    std::string restriction;
    bool vendorConsent, vendorInterest, purposeConsent, purposeInterest;
    Basis basis;
    Reason reason;
  } cases[] = {
      {"consent purpose, all set", 1, "", true, false, true, false, Basis::Consent, Reason::Granted},
      {"consent purpose without its bit", 1, "", true, true, false, true, Basis::Consent, Reason::PurposeLacksConsent},
      {"consent purpose, vendor without consent", 1, "", false, true, true, true, Basis::Consent,
       Reason::VendorLacksConsent},
      {"consent purpose, consent required", 4, "1", true, false, true, false, Basis::Consent, Reason::Granted},
      {"consent purpose, not allowed", 1, "0", true, true, true, true, Basis::None, Reason::NoLegalBasis},
      {"consent purpose, interest required, not flexible", 1, "2", true, true, true, true,
       Basis::RestrictionConflict, Reason::RestrictionConflict},
      {"consent purpose, unknown restriction", 3, "x", true, false, true, false, Basis::Consent, Reason::Granted},
      {"interest purpose, all set", 7, "", false, true, false, true, Basis::LegitimateInterest, Reason::Granted},
      {"interest purpose without its bit", 7, "", true, true, true, false, Basis::LegitimateInterest,
       Reason::PurposeLacksLegitimateInterest},
      {"interest purpose, vendor without interest", 7, "", true, false, true, true, Basis::LegitimateInterest,
       Reason::VendorLacksLegitimateInterest},
      {"interest purpose, interest required", 7, "2", false, true, false, true, Basis::LegitimateInterest,
       Reason::Granted},
      {"flexible purpose, consent required, granted", 7, "1", true, false, true, false, Basis::Consent,
       Reason::Granted},
      {"flexible purpose, consent required, no consent bit", 7, "1", true, true, false, true, Basis::Consent,
       Reason::PurposeLacksConsent},
      {"flexible purpose, consent required, vendor without consent", 2, "1", false, true, true, true, Basis::Consent,
       Reason::VendorLacksConsent},
      {"interest purpose, not allowed", 9, "0", true, true, true, true, Basis::None, Reason::NoLegalBasis},
      {"a purpose the vendor does not declare", 5, "", true, true, true, true, Basis::None, Reason::NoLegalBasis},
      {"purpose 0", 0, "", true, true, true, true, Basis::None, Reason::NoLegalBasis},
      {"purpose 11, past the restrictions", 11, "", true, true, true, true, Basis::None, Reason::NoLegalBasis},
  };
  for (const auto& c : cases) {
    ANMTCFDataGenerator generator;
    generator.setVendorConsents(vendorBits(c.vendorConsent));
    generator.setVendorLegitimateInterests(vendorBits(c.vendorInterest));
    // The table holds no negative purpose; one would turn into a huge number here and break the
    // bit helper.
    const std::size_t purpose = static_cast<std::size_t>(c.purpose);
    // Purpose 0 must not reach tcfDataBits, which subtracts one from it. It gets a string of zeros
    // instead, so its row tests the missing basis alone.
    generator.setPurposeConsents(c.purposeConsent && purpose >= 1 ? tcfDataBits(24, {purpose}) : tcfDataBits(24, {}));
    generator.setPurposeLegitimateInterests(c.purposeInterest && purpose >= 1 ? tcfDataBits(24, {purpose}) : tcfDataBits(24, {}));
    // For purpose 11 this sets no restriction at all, so the expected refusal comes from the
    // purpose being undeclared.
    generator.setPublisherRestrictions(restrictions(purpose, c.restriction));
    const auto data = generator.generateData();
    EXPECT_EQ(data->legalBasisCheckFromPurposeID(c.purpose), c.basis) << c.name;
    EXPECT_EQ(data->consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(c.purpose), c.reason) << c.name;
    // The yes-or-no answer must agree with the reason in every row, so the two methods cannot
    // drift apart.
    EXPECT_EQ(data->isPurposeGrantedWithRestrictionCheckForPurposeID(c.purpose), c.reason == Reason::Granted)
        << c.name;
  }
}

// A restriction is matched as a whole string, not parsed as a number: "01" and " 1" mean no
// restriction although both contain a 1. Unknown text is treated like an empty one. The second
// half checks the lookup by purpose at both ends of the list.
TEST_F(ANMTCFDataTest, RestrictionTypes) {
  struct Case {
    const char* text;
    Restriction type;
  } cases[] = {{"0", Restriction::PurposeNotAllowed},   {"1", Restriction::RequireConsent},
               {"2", Restriction::RequireLegitimateInterest}, {"3", Restriction::NoRestriction},
               {"", Restriction::NoRestriction},        {"01", Restriction::NoRestriction},
               {" 1", Restriction::NoRestriction}};
  for (const auto& c : cases) EXPECT_EQ(ANMTCFData::publisherRestrictionTypeFromString(c.text), c.type) << c.text;

  ANMTCFDataGenerator generator;
  generator.setPublisherRestrictions({"0", "1"});  // fewer than ten
  const auto data = generator.generateData();
  // Purpose 2 reads index 1, which holds "1".
  EXPECT_EQ(data->publisherRestrictionForPurposeID(2), Restriction::RequireConsent);
  // Purpose 3 would be index 2, past the end of this list of two, and must be answered without
  // reading there.
  EXPECT_EQ(data->publisherRestrictionForPurposeID(3), Restriction::NoRestriction);
  // Zero and negative purposes lie before the list and must be caught before one is subtracted to
  // form an index.
  EXPECT_EQ(data->publisherRestrictionForPurposeID(0), Restriction::NoRestriction);
  EXPECT_EQ(data->publisherRestrictionForPurposeID(-1), Restriction::NoRestriction);
}

// The three answers the consent types come from.
TEST_F(ANMTCFDataTest, AdStoragePersonalizationAndUserData) {
  // Each row changes one value of a baseline in which everything is granted, so a false answer can
  // be traced to that change. Ad user data is the strictest of the three: it fails below policy
  // version 4, without purpose 7, and also when purpose 1 fails. That is why the row forbidding
  // purpose 1 loses both storage and user data but keeps personalization.
  struct Case {
    const char* name;
    std::function<void(ANMTCFDataGenerator&)> change;
    bool adStorage, adPersonalization, adUserData;
  } cases[] = {
      {"everything granted", [](ANMTCFDataGenerator&) {}, true, true, true},
      {"policy version 3", [](ANMTCFDataGenerator& g) { g.setPolicyVersion(ns::Value(3)); }, true, true, false},
      {"no policy version", [](ANMTCFDataGenerator& g) { g.setPolicyVersion(ns::Value()); }, true, true, false},
      {"policy version 4.9 counts as 4", [](ANMTCFDataGenerator& g) { g.setPolicyVersion(ns::Value(4.9)); }, true,
       true, true},
      {"policy version as text is no number", [](ANMTCFDataGenerator& g) { g.setPolicyVersion(ns::Value("5")); },
       true, true, false},
      {"purpose 4 without consent", [](ANMTCFDataGenerator& g) { g.setPurposeConsents(tcfDataBits(10, {1, 3})); }, true,
       false, true},
      {"purpose 7 without interest", [](ANMTCFDataGenerator& g) { g.setPurposeLegitimateInterests(tcfDataBits(10, {})); },
       true, true, false},
      {"purpose 1 not allowed", [](ANMTCFDataGenerator& g) { g.setPublisherRestrictions(restrictions(1, "0")); },
       false, true, false},
      {"vendor without consent", [](ANMTCFDataGenerator& g) { g.setVendorConsents(tcfDataBits(754, {})); }, false, false,
       false},
  };
  for (const auto& c : cases) {
    ANMTCFDataGenerator generator;
    generator.setVendorConsents(vendorBits(true));
    generator.setVendorLegitimateInterests(vendorBits(true));
    // Purposes 1, 3 and 4 run on consent and purpose 7 on legitimate interest, so the baseline
    // needs bits in both strings.
    generator.setPurposeConsents(tcfDataBits(10, {1, 3, 4}));
    generator.setPurposeLegitimateInterests(tcfDataBits(10, {7}));
    generator.setPolicyVersion(ns::Value(4));
    // Runs after the baseline, because a setter replaces the whole value. The row that takes
    // consent from purpose 4 therefore has to list 1 and 3 again.
    c.change(generator);
    const auto data = generator.generateData();
    EXPECT_EQ(data->isAdStoragePurposeGranted(), c.adStorage) << c.name;
    EXPECT_EQ(data->isAdPersonalizationPurposeGranted(), c.adPersonalization) << c.name;
    EXPECT_EQ(data->isAdUserDataPurposeGranted(), c.adUserData) << c.name;
  }
}

// Purpose one treatment in Switzerland grants purpose 1 without its purpose bit, given vendor consent.
TEST_F(ANMTCFDataTest, PurposeOneTreatment) {
  // The two expected flags differ on purpose. Whether the treatment applies depends on the switch
  // and the country alone, while the grant also needs vendor consent, so the row without that
  // consent expects special true and granted false. The country must match exactly, so "ch" does
  // not count.
  struct Case {
    const char* name;
    ns::Value treatment;
    std::optional<std::string> country;
    bool vendorConsent;
    bool special;  // the treatment applies
    bool granted;
  } cases[] = {
      {"on in CH", ns::Value(1), "CH", true, true, true},
      {"on as a bool", ns::Value(true), "CH", true, true, true},
      {"vendor without consent", ns::Value(1), "CH", false, true, false},
      {"another country", ns::Value(1), "DE", true, false, false},
      {"country in lower case", ns::Value(1), "ch", true, false, false},
      {"no country", ns::Value(1), std::nullopt, true, false, false},
      {"off", ns::Value(0), "CH", true, false, false},
      {"treatment as text", ns::Value("1"), "CH", true, false, false},
  };
  for (const auto& c : cases) {
    ANMTCFDataGenerator generator;
    // Text "1" becomes null when the reading is built, so that row behaves as if the switch had
    // never been set.
    generator.setIsPurposeOneTreatmentEnabled(c.treatment);
    generator.setPublisherCC(c.country);
    generator.setVendorConsents(vendorBits(c.vendorConsent));
    // No purpose has its bit, so a grant of purpose 1 can come only from the treatment.
    generator.setPurposeConsents(tcfDataBits(10, {}));
    const auto data = generator.generateData();
    EXPECT_EQ(data->isPurposeOneGrantedWithSpecialTreatment(), c.special) << c.name;
    EXPECT_EQ(data->isAdStoragePurposeGranted(), c.granted) << c.name;
    // Only purpose 1 is treated so.
    EXPECT_FALSE(data->isPurposeGrantedWithRestrictionCheckForPurposeID(3)) << c.name;
  }
}

// Vendor 755 sits at zero-based index 754, so a string of 754 characters ends just before it. The
// rows with wide characters tell UTF-16 counting from byte counting: e-acute is one unit, and the
// bit at place 754 after it lands on unit 755, while a byte index would hit the zero before it.
// The emoji is two units, followed by a bit at place 753.
TEST_F(ANMTCFDataTest, VendorBitIsTheSevenHundredFiftyFifth) {
  struct Case {
    const char* name;
    std::optional<std::string> vendors;
    bool has;
  } cases[] = {
      {"754 characters", std::string(754, '1'), false},
      {"755 characters", tcfDataBits(755, {755}), true},
      {"vendor 754 only", tcfDataBits(800, {754}), false},
      {"vendor 755 of more", tcfDataBits(2000, {755}), true},
      // The index counts UTF-16 units: one unit for e-acute, two for an emoji.
      {"after a two-byte character", "\xc3\xa9" + tcfDataBits(754, {754}), true},
      {"after a four-byte character", "\xf0\x9f\x98\x80" + tcfDataBits(753, {753}), true},
      {"nil", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ANMTCFDataGenerator generator;
    generator.setVendorConsents(c.vendors);
    // Both properties get the same string, so the consent and the interest lookup are held to the
    // same position rule.
    generator.setVendorLegitimateInterests(c.vendors);
    const auto data = generator.generateData();
    EXPECT_EQ(data->hasRarureInVendorConsents(), c.has) << c.name;
    EXPECT_EQ(data->hasRarureInVendorLegitimateInterests(), c.has) << c.name;
  }
}

// A value read as a number is taken only when it is one, a string only when
// it is one; anything else reads as nil.
TEST_F(ANMTCFDataTest, ReadsTypedValuesOnly) {
  // One value of each kind that is no number: text, data, array, dictionary and date. The text "1"
  // is included because it must not be converted.
  const ns::Value wrongForNumbers[] = {ns::Value("1"), ns::Value(ns::Data{1}), ns::Value(ns::Array{ns::Value(1)}),
                                       ns::Value(ns::Dictionary{{"a", ns::Value(1)}}), ns::Value(ns::Date{5})};
  // The order must match the getters in the numbers lambda below, since values are later stored
  // and compared by index.
  const std::string numberKeys[] = {std::string(ANMTCFDataAdvertiserConsentModeUserDefaultsKey), std::string(ANMTCFDataCmpSDKIDUserDefaultsKey),
                                    std::string(ANMTCFDataGDPRAppliesUserDefaultsKey), std::string(ANMTCFDataPolicyVersionUserDefaultsKey),
                                    std::string(ANMTCFDataPurposeOneTreatmentUserDefaultsKey)};
  // This order is tied to the strings lambda in the same way.
  const std::string stringKeys[] = {std::string(ANMTCFDataVendorConsentsUserDefaultsKey),
                                    std::string(ANMTCFDataVendorLegitimateInterestsUserDefaultsKey),
                                    std::string(ANMTCFDataPurposeConsentsUserDefaultsKey),
                                    std::string(ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey),
                                    std::string(ANMTCFDataPublisherCCUserDefaultsKey)};
  auto numbers = [](const ANMTCFData& d) {
    return std::vector<ns::Value>{d.isAdvertiserConsentModeEnabled(), d.cmpSDKID(), d.gdprApplies(),
                                  d.policyVersion(), d.isPurposeOneTreatmentEnabled()};
  };
  auto strings = [](const ANMTCFData& d) {
    return std::vector<std::optional<std::string>>{d.vendorConsents(), d.vendorLegitimateInterests(),
                                                   d.purposeConsents(), d.purposeLegitimateInterests(),
                                                   d.publisherCC()};
  };

  // Five null values are expected, so a missing key reads the same as one of the wrong type.
  EXPECT_EQ(numbers(readData()), std::vector<ns::Value>(5));  // nothing stored
  for (const auto& wrong : wrongForNumbers) {
    for (const auto& key : numberKeys) store(key, wrong);
    // Text would be correct for these keys, so the round that stores text under the number keys
    // stores the number 1 here.
    for (const auto& key : stringKeys) store(key, wrong.isString() ? ns::Value(1) : wrong);
    const ANMTCFData data = readData();
    EXPECT_EQ(numbers(data), std::vector<ns::Value>(5)) << wrong;
    EXPECT_EQ(strings(data), std::vector<std::optional<std::string>>(5)) << wrong;
    // Without a usable policy version this must be false; the check at the end of the test has
    // version 4 stored.
    EXPECT_FALSE(data.canAccessAdUserDataPurpose());
  }

  // Numbers keep their kind; strings come as they are.
  const std::vector<ns::Value> typed = {ns::Value(true), ns::Value(300), ns::Value(1.0), ns::Value(4), ns::Value(0)};
  // By index, policy version gets 4 and the purpose-one switch gets 0, which must come back as 0
  // and not as null.
  for (std::size_t i = 0; i < typed.size(); ++i) store(numberKeys[i], typed[i]);
  // Adding the key to the first two texts makes them differ, so swapped keys would be noticed, and
  // shows that the contents are not checked for being bits. The last three stay short to fit their
  // limits of 24 and 2 units.
  const std::vector<std::optional<std::string>> texts = {"10" + stringKeys[0], "01" + stringKeys[1], "1010", "0101",
                                                         "DE"};
  for (std::size_t i = 0; i < texts.size(); ++i) store(stringKeys[i], ns::Value(*texts[i]));
  const ANMTCFData data = readData();
  EXPECT_EQ(numbers(data), typed);
  EXPECT_EQ(strings(data), texts);
  EXPECT_TRUE(data.canAccessAdUserDataPurpose());
}

// Each string is taken up to the size its format allows, counted in UTF-16
// units; a longer one is refused whole, read as nil and logged with its key.
TEST_F(ANMTCFDataTest, RefusesStringsLongerThanTheirFormat) {
  // Declared before the table because its row keeps only a view of this string.
  const std::string restriction4 = std::string(ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix) + "4";
  struct Case {
    std::string_view key;
    std::size_t limit;
  } cases[] = {
      {ANMTCFDataVendorConsentsUserDefaultsKey, 65535},  {ANMTCFDataVendorLegitimateInterestsUserDefaultsKey, 65535},
      {ANMTCFDataPurposeConsentsUserDefaultsKey, 24},    {ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey, 24},
      {ANMTCFDataPublisherCCUserDefaultsKey, 2},         {restriction4, 65535},
  };
  // Maps a key to the getter that shows its value, so that one loop can handle all six keys.
  auto read = [&](const ANMTCFData& data, std::string_view key) -> std::optional<std::string> {
    if (key == ANMTCFDataVendorConsentsUserDefaultsKey) return data.vendorConsents();
    if (key == ANMTCFDataVendorLegitimateInterestsUserDefaultsKey) return data.vendorLegitimateInterests();
    if (key == ANMTCFDataPurposeConsentsUserDefaultsKey) return data.purposeConsents();
    if (key == ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey) return data.purposeLegitimateInterests();
    if (key == ANMTCFDataPublisherCCUserDefaultsKey) return data.publisherCC();
    // Purpose 4 is entry 3. The getter holds just the one character picked from the stored string,
    // not the string itself.
    const std::string& kept = data.publisherRestrictions().at(3);
    // An empty entry is turned into nil, so that a refused restriction string looks the same as
    // any other refused string.
    return kept.empty() ? std::nullopt : std::optional<std::string>(kept);
  };
  // Must exist before the first read, or the reports of that read would be missed.
  core_test::MonitorReports reports;
  for (const auto& c : cases) {
    // At the limit, in one-byte and in two-byte characters: kept.
    store(std::string(c.key), ns::Value(std::string(c.limit, '1')));
    // For the restriction key a value is present here because index 754 of the 65535 ones holds a
    // "1".
    EXPECT_TRUE(read(readData(), c.key)) << c.key;
    std::string wide;
    // Each character is two bytes but one UTF-16 unit, so the text is exactly at the limit in
    // units and twice that in bytes. A limit counted in bytes would refuse it: the two-letter
    // country would be 4 bytes.
    for (std::size_t i = 0; i < c.limit; ++i) wide += "\xc3\xa9";
    store(std::string(c.key), ns::Value(wide));
    // The restriction key is left out since a non-ASCII character at its place reads as empty even
    // when the string is accepted. Comparing pointers is enough, because that row's view points
    // into restriction4 itself.
    if (c.key.data() != restriction4.data()) EXPECT_EQ(read(readData(), c.key), wide) << c.key;
    EXPECT_TRUE(reports.withCode(ANMTCFDataValueTooLongCode).empty()) << c.key;

    // One unit more: refused and logged.
    store(std::string(c.key), ns::Value(std::string(c.limit + 1, '1')));
    // Nil rather than a shortened value: cutting the string to the limit would pass off a damaged
    // one as complete.
    EXPECT_EQ(read(readData(), c.key), std::nullopt) << c.key;
    const auto logged = reports.withCode(ANMTCFDataValueTooLongCode);
    // Exactly one report per read. The loop below would be pointless if the list were empty, so
    // the test stops here before using entry 0.
    ASSERT_EQ(logged.size(), 1u) << c.key;
    EXPECT_EQ(logged[0].level, 2);
    // The report carries the key, the length found and the limit, in that order; for purpose
    // consents these numbers are 25 and 24.
    EXPECT_EQ(logged[0].contexts,
              (ns::Array{ns::Value(c.key), ns::Value(static_cast<std::int64_t>(c.limit + 1)),
                         ns::Value(static_cast<std::int64_t>(c.limit))}));
    // Without this the too-long value would be read and logged again in the next round, and the
    // count of one would no longer hold.
    store(std::string(c.key), ns::Value());
    reports.clear();
  }
}

// The restriction of each purpose is the ASCII character at UTF-16 index 754
// of its own key.
TEST_F(ANMTCFDataTest, ReadsPublisherRestrictions) {
  // Fills indices 0 to 753, so whatever is appended starts at index 754.
  const std::string ones(754, '1');
  // The rows with pairs count units. After 753 ones a pair takes indices 753 and 754, so the place
  // holds half a pair and reads as empty. A pair at the start takes two units, and 752 more
  // characters bring the final "2" to index 754. An unknown ASCII character such as "z" is kept at
  // this stage; its meaning is decided only when the restriction is looked up.
  struct Case {
    const char* name;
    ns::Value stored;
    std::string read;
  } cases[] = {
      {"missing", ns::Value(), ""},
      {"a number", ns::Value(2), ""},
      {"754 characters", ns::Value(ones), ""},
      {"755 characters", ns::Value(ones + "2"), "2"},
      {"longer", ns::Value(ones + "0" + std::string(300, '1')), "0"},
      {"an unknown character", ns::Value(ones + "z"), "z"},
      {"a two-byte character at the place", ns::Value(ones + "\xc3\xa9"), ""},
      {"a surrogate pair at the place", ns::Value(ones + "\xf0\x9f\x98\x80"), ""},
      {"a pair just before the place", ns::Value(std::string(753, '1') + "\xf0\x9f\x98\x80" + "1"), ""},
      {"a pair earlier", ns::Value("\xf0\x9f\x98\x80" + std::string(752, '3') + "2"), "2"},
      {"a two-byte character earlier", ns::Value("\xc3\xa9" + std::string(753, '3') + "1"), "1"},
  };
  for (const auto& c : cases) {
    // The other nine purposes hold "1" at the place, so a mix-up of keys or a bad value spilling
    // into its neighbours would change the expected list.
    for (int purpose = 1; purpose <= 10; ++purpose) {
      store(std::string(ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix) + std::to_string(purpose),
            purpose == 4 ? c.stored : ns::Value(ones + "1"));
    }
    const ANMTCFData data = readData();
    std::vector<std::string> expected(10, "1");
    // Purpose 4 is index 3.
    expected[3] = c.read;
    EXPECT_EQ(data.publisherRestrictions(), expected) << c.name;
  }
  // Keys past purpose 10 are not read.
  store(std::string(ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix) + "11", ns::Value(ones + "0"));
  // The list keeps ten entries, so the "0" stored for purpose 11 has nowhere to appear.
  EXPECT_EQ(readData().publisherRestrictions().size(), 10u);
}

// The Info.plist switch: absent YES, a number its boolean, any other type NO.
TEST_F(ANMTCFDataTest, TCFDataEnabledInfoPlistRule) {
  // Numbers are tested for being nonzero, not cut to whole numbers first, which is why 0.5
  // enables. Text never enables, not even "YES", so a setting of the wrong type turns the feature
  // off while a missing one leaves it on.
  struct Case {
    const char* name;
    ns::Value value;
    bool enabled;
  } cases[] = {
      {"absent", ns::Value(), true},
      {"true", ns::Value(true), true},
      {"false", ns::Value(false), false},
      {"1", ns::Value(1), true},
      {"0", ns::Value(0), false},
      {"0.0", ns::Value(0.0), false},
      {"0.5", ns::Value(0.5), true},
      {"the text YES", ns::Value("YES"), false},
      {"the text 1", ns::Value("1"), false},
      {"an array", ns::Value(ns::Array{ns::Value(true)}), false},
      {"a dictionary", ns::Value(ns::Dictionary{}), false},
  };
  for (const auto& c : cases) {
    ns::Dictionary info{{"CFBundleIdentifier", ns::Value("net.tarvolen.vpn")}};
    // A property list cannot hold a null, so the absent row leaves the key out altogether.
    if (!c.value.isNull()) info[std::string(ANMTCFDataEnabledPlistKey)] = c.value;
    ASSERT_NO_FATAL_FAILURE(useInfoPlist(info));
    EXPECT_EQ(ANMTCFData::readTCFDataEnabledStateFromPlist(), c.enabled) << c.name;
    // Created after the bundle is in place, because the constructor reads the switch.
    ANMTCFData data;
    EXPECT_EQ(data.isTCFDataEnabled(), c.enabled) << c.name;
    // Reading the preferences leaves it as it is.
    store(std::string(ANMTCFDataGDPRAppliesUserDefaultsKey), ns::Value(1));
    data.readFromUserDefaults();
    EXPECT_EQ(data.isTCFDataEnabled(), c.enabled) << c.name;
    // Proves that the read really took place, so the unchanged switch above is not just the result
    // of a read that did nothing.
    EXPECT_EQ(data.gdprApplies(), ns::Value(1));
  }
}

// The generator hands its values over as they are, numbers only as numbers.
TEST_F(ANMTCFDataTest, GeneratorStoresItsValues) {
  // Sets properties with both fitting and unfitting types and leaves one unset, to separate what
  // the reading filters from what it passes on.
  ANMTCFDataGenerator generator;
  EXPECT_FALSE(generator.generateData()->isTCFDataEnabled());  // nothing set: disabled
  generator.setIsTCFDataEnabled(true);
  generator.setIsAdvertiserConsentModeEnabled(ns::Value(true));
  generator.setCmpSDKID(ns::Value("300"));  // a string where a number belongs
  generator.setGdprApplies(ns::Value(1));
  generator.setPolicyVersion(ns::Value(ns::Array{}));
  generator.setVendorConsents("01");
  // Neither length nor contents are adjusted: three entries stay three, and the two-byte character
  // survives although a read from preferences would turn it into an empty entry.
  generator.setPublisherRestrictions({"1", "", "\xc3\xa9"});
  generator.setPublisherCC("CH");
  const auto data = generator.generateData();
  EXPECT_TRUE(data->isTCFDataEnabled());
  EXPECT_EQ(data->isAdvertiserConsentModeEnabled(), ns::Value(true));
  // Text is dropped, not converted to 300; the array given as policy version ends the same way.
  EXPECT_EQ(data->cmpSDKID(), ns::Value());
  EXPECT_EQ(data->gdprApplies(), ns::Value(1));
  EXPECT_EQ(data->policyVersion(), ns::Value());
  EXPECT_EQ(data->vendorConsents(), "01");
  // Never set, so it stays nil instead of becoming an empty string.
  EXPECT_EQ(data->vendorLegitimateInterests(), std::nullopt);
  EXPECT_EQ(data->publisherRestrictions(), (std::vector<std::string>{"1", "", "\xc3\xa9"}));
  EXPECT_EQ(data->publisherCC(), "CH");
}

}  // namespace
