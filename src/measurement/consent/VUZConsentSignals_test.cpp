/*
 * Checks how consent decisions are stamped onto a measurement bundle, and which identifiers,
 * tokens and lists go when storage is denied. Most tests walk a table: a case builds a
 * configuration and a bundle, runs one stamping call, then compares a short text of the bundle's
 * fields with the expected one. The stamping tables read the bundle back from its encoded bytes,
 * and compare everything outside the stamped tags byte for byte with the bundle as it was before.
 * The helpers at the top build the inputs and print the results, so their field order and formats
 * are part of each expected string. The remaining tests cover whether two bundles' consent states
 * match, the data controls, and the small predicates on signal strings and first-open events.
 */
#include "measurement/consent/VUZConsentSignals.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/storage/RemoteConfigTestSupport.h"

namespace {

using remote_config_test::ConfigBuilder;
using SignalsBundle = ANMPBMeasurementBundle;

// Field indices of the bundle, by tag.
enum : std::int32_t {
  kTag2Events = 1,
  kTag3UserAttributes = 2,
  kTag9OSVersion = 9,
  kTag10DeviceModel = 10,
  kTag14AppID = 14,
  kTag19AdID = 19,
  kTag20LimitedAdTracking = 21,
  kTag21AppInstanceID = 22,
  // The number in a name is the tag and the value is the index, and the two part ways here: tag 27
  // sits at index 20, while tag 20 sits at index 21. The accessors take the index; the tag serves
  // just as the label in the printed text.
  kTag27VendorID = 20,
  kTag29Audiences = 28,
  kTag52Signals = 40,
  kTag53TrackingStatus = 41,
  kTag63StitchingToken = 43,
  kTag64DataControls = 44,
  kTag65EphemeralID = 45,
  kTag71Diagnostics = 47,
  kTag72DMARegion = 48,
  kTag73CorePlatformServices = 49,
  kTag91SBT = 57,
};

// The defaults are the quiet state: gate off, outside a DMA region, SBT on. A case names what it
// changes, so altering a default here shifts the meaning of each case that leaves that setting
// out.
struct Settings {
  bool gate = false;
  bool dma = false;
  bool sbt = true;
  std::vector<std::string> services;
};

// Goes through the configuration's own parser instead of setting values directly, so the switches
// reach the stamping code as "1" and "0" settings, the way a fetched configuration would carry
// them.
std::shared_ptr<VUZRemoteConfig> remoteConfig(const Settings& s) {
  ConfigBuilder builder;
  builder.setting("measurement.attmas_gate", s.gate ? "1" : "0")
      .setting("measurement.sbt_enabled", s.sbt ? "1" : "0")
      .consent(s.dma);
  for (const auto& name : s.services) builder.corePlatformService(name);
  auto config = VUZRemoteConfig::initWithAppIDMeasurementConfig(remote_config_test::kAppID, nullptr, nullptr);
  config->parseRemoteConfigFromMeasurementConfig(builder.build());
  return config;
}

std::shared_ptr<ANMPBEvent> event(const std::string& name) {
  auto e = ANMPBEvent::initWithMessageInfo();
  NANOSetString(e, 1, name);
  NANOSetInt64(e, 2, 1700000000000);
  auto param = ANMPBEventParam::initWithMessageInfo();
  NANOSetString(param, 0, "value");
  NANOSetInt64(param, 2, 42);
  NANOSetArray(e, 0, ns::Array{ns::Value(param)});
  return e;
}

// The name goes to field 1 and the integer to field 3, the same two that userAttributes() reads
// back and that the "_npa" checks look at.
std::shared_ptr<ANMPBUserAttribute> attribute(const std::string& name, std::int64_t value) {
  auto a = ANMPBUserAttribute::initWithMessageInfo();
  NANOSetInt64(a, 0, 1700000000000);
  NANOSetString(a, 1, name);
  NANOSetInt64(a, 3, value);
  return a;
}

// A bundle as the event road makes one: events, user properties, device
// facts, and the stitching token, audience results and SBT value that
// stamping may clear.
std::shared_ptr<SignalsBundle> bundleWithEvents(const std::vector<std::string>& names = {"_s", "purchase"}) {
  // Neither consent signals nor device identifiers are set here, so a test that needs them stamped
  // beforehand must add them itself. The token, the audience result and the SBT value are there so
  // that their removal can be seen.
  auto b = SignalsBundle::initWithMessageInfo();
  ns::Array events;
  for (const auto& name : names) events.emplace_back(event(name));
  NANOSetArray(b, kTag2Events, events);
  NANOSetArray(b, kTag3UserAttributes, ns::Array{ns::Value(attribute("_id", 7)), ns::Value(attribute("level", 3))});
  NANOSetString(b, kTag9OSVersion, "14.2.1");
  NANOSetString(b, kTag10DeviceModel, "Mac14,2");
  NANOSetString(b, kTag14AppID, "1:42:macos:feed");
  NANOSetString(b, kTag63StitchingToken, "TOKEN");
  auto result = ANMPBAudienceLeafFilterResult::initWithMessageInfo();
  NANOSetInt32(result, 0, 9);
  // One result in the list is what makes fields() print "29=1".
  NANOSetArray(b, kTag29Audiences, ns::Array{ns::Value(result)});
  NANOSetInt64(b, kTag91SBT, 1234);
  return b;
}

std::shared_ptr<SignalsBundle> encodedAndDecoded(const std::shared_ptr<SignalsBundle>& bundle) {
  const auto bytes = bundle->protoBuffer();
  // A failed encoding comes back as null, which the stamping tables assert on before they read any
  // field.
  if (!bytes) return nullptr;
  return SignalsBundle::initWithBuffer(*bytes);
}

// The fields of the given tags that the bundle holds, in the order given:
// "52=G111 53=3 19=ADID 29=1" (a list by its length, a bool as 0 or 1).
std::string fields(const std::shared_ptr<SignalsBundle>& b, const std::vector<std::pair<int, std::int32_t>>& tags) {
  // The index picks the getter, because flags, numbers, lists and strings are read differently. A
  // new tag that isn't a string needs its own case here, or it falls into the string branch.
  std::string out;
  for (const auto& [tag, index] : tags) {
    std::string value;
    switch (index) {
      case kTag20LimitedAdTracking:
      case kTag72DMARegion:
        // The continue belongs to the for loop, not the switch, so an absent field leaves no trace
        // in the text. A flag that is present but false still prints, as in "20=0", which lets the
        // cases tell "no" from "no answer".
        if (!NANOHasField(b, index)) continue;
        value = NANOGetBool(b, index) ? "1" : "0";
        break;
      case kTag53TrackingStatus:
        if (!NANOHasField(b, index)) continue;
        value = std::to_string(NANOGetInt32(b, index));
        break;
      case kTag91SBT:
        if (!NANOHasField(b, index)) continue;
        value = std::to_string(NANOGetInt64(b, index));
        break;
      case kTag29Audiences: {
        const ns::Value list = NANOGetArray(b, index, ANMPBAudienceLeafFilterResult::messageClass());
        // An empty list counts as absent, so clearing the field and leaving an empty list look the
        // same in the expected text.
        if (!list.isArray() || list.asArray().empty()) continue;
        value = std::to_string(list.asArray().size());
        break;
      }
      default: {
        const auto text = NANOGetString(b, index);
        if (!text) continue;
        value = *text;
      }
    }
    out += (out.empty() ? "" : " ") + std::to_string(tag) + "=" + value;
  }
  return out;
}

// The order here is the order of the expected strings: 52, 53, 19, 27, 20, 21, 63, 29, 91. The
// list is also what bytesWithout() strips, so a field that stamping newly writes must be added
// here, or the byte comparison fails.
const std::vector<std::pair<int, std::int32_t>> kIdentifierTags = {
    {52, kTag52Signals}, {53, kTag53TrackingStatus}, {19, kTag19AdID},          {27, kTag27VendorID},
    {20, kTag20LimitedAdTracking}, {21, kTag21AppInstanceID}, {63, kTag63StitchingToken},
    {29, kTag29Audiences}, {91, kTag91SBT}};
const std::vector<std::pair<int, std::int32_t>> kDMATags = {
    {71, kTag71Diagnostics}, {72, kTag72DMARegion}, {73, kTag73CorePlatformServices}};

// "_id:7,level:3": the user attributes' names and integer values, in order.
std::string userAttributes(const std::shared_ptr<SignalsBundle>& b) {
  std::string out;
  const ns::Value list = NANOGetArray(b, kTag3UserAttributes, ANMPBUserAttribute::messageClass());
  for (const auto& item : list.asArray()) {
    const auto a = item.ifObject<ANMPBUserAttribute>();
    // An attribute without a name prints as "?", so it shows up in a mismatch instead of
    // vanishing.
    out += (out.empty() ? "" : ",") + NANOGetString(a, 1).value_or("?") + ":" + std::to_string(NANOGetInt64(a, 3));
  }
  return out;
}

// The bundle's bytes without the fields of the given tags: what stamping must leave as it was.
ns::Data bytesWithout(const std::shared_ptr<SignalsBundle>& bundle, const std::vector<std::pair<int, std::int32_t>>& tags) {
  // Clears the fields on a second bundle made from the first one's message info, since the callers
  // go on using the bundle they pass in.
  auto copy = SignalsBundle::initWithMessageInfo(bundle->messageInfo());
  for (const auto& [tag, index] : tags) NANOClearField(copy, index);
  return copy->protoBuffer().value_or(ns::Data{});
}

class VUZConsentSignalsTest : public sdk_test::MeasurementSDKTest {};

// A device whose platform answers every identifier and authorises tracking.
VUZIdentitySnapshot answeringDevice() {
  VUZIdentitySnapshot d;
  // 3 is VUZTrackingStatusAuthorized. The cases below switch to 2 (denied) and 6 (no answer). No
  // vendor ID is set, so tag 27 appears just where a case supplies one.
  d.appleConsentStatus = 3;
  // Kept apart from the value itself: false here means the platform gave no answer, which is
  // expected to drop tag 20 and the advertising ID with it.
  d.hasLimitedAdTracking = true;
  d.limitedAdTracking = false;
  d.resettableDeviceID = "ADID";
  d.appInstanceID = "AIID";
  return d;
}

TEST_F(VUZConsentSignalsTest, StampingSignalsAndIdentifiers) {
  struct Case {
    const char* name;
    std::string signals;
    std::string expected;  // the stamped fields after encode and decode
    // Edits the answering device in place; left empty, the device stays as answeringDevice() made
    // it.
    std::function<void(VUZIdentitySnapshot&)> device = {};
    Settings settings = {};
    bool overwrite = true;
    // Fields the bundle carries before (by field index).
    std::vector<std::pair<std::int32_t, std::string>> stamped = {};
  };
  const auto idfv = [](VUZIdentitySnapshot& d) { d.identifierForVendor = "IDFV"; };
  // The result when nothing is withheld: tracking authorised, advertising ID, limited tracking
  // off, instance ID, token, one audience result and the SBT value. Cases put the signals in front
  // of it.
  const std::string allKept = "53=3 19=ADID 20=0 21=AIID 63=TOKEN 29=1 91=1234";
  // The third character of the signals stands for ad storage and the fourth for analytics storage.
  // "G101" loses the advertising ID and the SBT value, and gains the vendor ID if there is one.
  // "G110" keeps those two but loses the instance ID, the token and the audiences. "G100" loses
  // both groups, leaving "53=3 20=0" after the signals.
  const std::vector<Case> cases = {
      {"both granted", "G111", "52=G111 " + allKept},
      {"unknown storage counts as allowed", "G1--", "52=G1-- " + allKept},
      {"both denied", "G100", "52=G100 53=3 20=0"},
      {"lower- and upper-case d deny", "G1dD", "52=G1dD 53=3 20=0"},
      {"ad storage denied with a vendor ID", "G101", "52=G101 53=3 27=IDFV 20=0 21=AIID 63=TOKEN 29=1", idfv},
      {"ad storage denied without a vendor ID", "G101", "52=G101 53=3 20=0 21=AIID 63=TOKEN 29=1"},
      {"analytics storage denied", "G110", "52=G110 53=3 19=ADID 20=0 91=1234", idfv},
      {"tracking not authorised with the gate", "G111", "52=G111 53=2 27=IDFV 20=0 21=AIID 63=TOKEN 29=1 91=1234",
       [&](VUZIdentitySnapshot& d) {
         // A denied status costs the advertising ID only while the gate is on: "27=IDFV" then
         // stands where "19=ADID" would. With the gate off, the next case keeps "19=ADID". Both
         // write "53=2", so the gate affects the identifiers and not the recorded status.
         d.appleConsentStatus = 2;
         idfv(d);
       }, {.gate = true}},
      {"tracking not authorised without the gate", "G111", "52=G111 53=2 19=ADID 20=0 21=AIID 63=TOKEN 29=1 91=1234",
       [](VUZIdentitySnapshot& d) { d.appleConsentStatus = 2; }},
      {"no tracking answer is not written", "G111", "52=G111 20=0 21=AIID 63=TOKEN 29=1 91=1234",
       [](VUZIdentitySnapshot& d) { d.appleConsentStatus = 6; }, {.gate = true}},
      {"no limited-ad-tracking answer withholds the ad ID", "G111", "52=G111 53=3 21=AIID 63=TOKEN 29=1 91=1234",
       [](VUZIdentitySnapshot& d) { d.hasLimitedAdTracking = false; }},
      {"limited ad tracking on", "G111", "52=G111 53=3 19=ADID 20=1 21=AIID 63=TOKEN 29=1 91=1234",
       [](VUZIdentitySnapshot& d) { d.limitedAdTracking = true; }},
      {"no advertising ID", "G111", "52=G111 53=3 20=0 21=AIID 63=TOKEN 29=1 91=1234",
       [](VUZIdentitySnapshot& d) { d.resettableDeviceID.reset(); }},
      {"an empty app instance ID is not written", "G111", "52=G111 53=3 19=ADID 20=0 63=TOKEN 29=1 91=1234",
       [](VUZIdentitySnapshot& d) { d.appInstanceID = ""; }},
      {"a DMA region clears the SBT value", "G111", "52=G111 53=3 19=ADID 20=0 21=AIID 63=TOKEN 29=1", {},
       {.dma = true}},
      {"SBT switched off", "G111", "52=G111 53=3 19=ADID 20=0 21=AIID 63=TOKEN 29=1", {}, {.sbt = false}},
      {"overwrite off keeps the stamped signals and judges by them", "G100", "52=G111 " + allKept, {}, {}, false,
       {{kTag52Signals, "G111"}}},
      {"overwrite off keeps a stamped denial", "G111", "52=G100 53=3 20=0", {}, {}, false,
       {{kTag52Signals, "G100"}}},
      {"overwrite off stamps an unstamped bundle", "G100", "52=G100 53=3 20=0", {}, {}, false},
      {"overwrite on replaces the stamped signals", "G111", "52=G111 " + allKept, {}, {}, true,
       {{kTag52Signals, "G100"}}},
      {"identifiers already present stay", "G111", "52=G111 53=3 19=OLD 20=0 21=OLDAIID 63=TOKEN 29=1 91=1234", {}, {},
       true, {{kTag19AdID, "OLD"}, {kTag21AppInstanceID, "OLDAIID"}}},
      {"a vendor ID takes the advertising ID's place", "G101", "52=G101 53=3 27=IDFV 20=0 21=AIID 63=TOKEN 29=1",
       idfv, {}, true, {{kTag19AdID, "OLD"}}},
      {"the advertising ID takes the vendor ID's place", "G111", "52=G111 " + allKept, {}, {}, true,
       {{kTag27VendorID, "OLDIDFV"}}},
      {"an empty signal string clears the stamped one", "", allKept, {}, {}, true, {{kTag52Signals, "G100"}}},
      {"a short signal string leaves the stamped one to judge by", "G1", "52=G100 53=3 20=0", {}, {}, true,
       {{kTag52Signals, "G100"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = answeringDevice();
    // Calling an empty std::function throws, so cases without an edit must skip this.
    if (c.device) c.device(device);
    const auto config = remoteConfig(c.settings);
    ASSERT_TRUE(config);
    const auto before = bundleWithEvents();
    // Values are set as strings, so a case can pre-stamp string fields only; the DMA table below
    // carries typed values for that reason.
    for (const auto& [index, value] : c.stamped) NANOSetString(before, index, value);
    // Stamping works on this second bundle, and "before" stays as the reference for the byte
    // comparison.
    auto bundle = SignalsBundle::initWithMessageInfo(before->messageInfo());

    VUZUpdateConsentSignalsAndIdentifiers(bundle, c.signals, *config, device, c.overwrite);
    const auto decoded = encodedAndDecoded(bundle);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(fields(decoded, kIdentifierTags), c.expected);
    EXPECT_EQ(bytesWithout(decoded, kIdentifierTags), bytesWithout(before, kIdentifierTags))
        << "events and the other fields stay as they were";
  }
}

// Through the process's identity: its app instance ID, and no advertising ID
// where the platform answers none.
TEST_F(VUZConsentSignalsTest, StampingReadsTheIdentity) {
  const auto identity = VUZIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  const auto appInstanceID = identity->appInstanceID();
  ASSERT_TRUE(appInstanceID);
  const auto config = remoteConfig({});
  auto bundle = bundleWithEvents();
  VUZUpdateConsentSignalsAndIdentifiers(bundle, "G111", *config, *identity, true);
  EXPECT_EQ(NANOGetString(bundle, kTag21AppInstanceID), appInstanceID);
  EXPECT_FALSE(NANOHasField(bundle, kTag19AdID));

  // Starts from a fresh bundle, because the first one now carries the instance ID and identifiers
  // already present are kept while storage is allowed.
  bundle = bundleWithEvents();
  VUZUpdateConsentSignalsAndIdentifiers(bundle, "G110", *config, *identity, true);
  EXPECT_FALSE(NANOHasField(bundle, kTag21AppInstanceID));
  EXPECT_FALSE(NANOHasField(bundle, kTag63StitchingToken));

  VUZUpdateConsentSignalsAndIdentifiers(nullptr, "G111", *config, *identity, true);  // nothing to stamp
}

TEST_F(VUZConsentSignalsTest, StampingDMASignals) {
  struct Case {
    const char* name;
    bool adUserDataDenied;
    Settings settings;
    std::string expected;
    bool overwrite = true;
    // Typed values, since this table pre-stamps the DMA flag as a bool beside the string fields.
    std::vector<std::pair<std::int32_t, ns::Value>> stamped = {};
  };
  // Given out of order on purpose: the expected "Midalphazeta_service" shows a byte-wise sort,
  // with upper-case "M" before lower-case "a", joined without a separator.
  const std::vector<std::string> services = {"zeta_service", "alpha", "Mid"};
  // Tag 73 has three outcomes. It is "-" when ad user data is denied, in or out of a region, or
  // when a region has no services; it is the joined names when a region has some; otherwise it is
  // absent, and a stamped "old" is cleared. The last case shows that the flag on the bundle
  // decides: 72=0 was kept with overwrite off, so no services are written though the configuration
  // says DMA.
  const std::vector<Case> cases = {
      {"a DMA region joins the sorted services", false, {.dma = true, .services = services},
       "71=15599 72=1 73=Midalphazeta_service"},
      {"ad user data denied", true, {.dma = true, .services = services}, "71=15599 72=1 73=-"},
      {"ad user data denied outside a DMA region", true, {.services = services}, "71=15599 72=0 73=-"},
      {"no services", false, {.dma = true}, "71=15599 72=1 73=-"},
      {"outside a DMA region", false, {.services = services}, "71=15599 72=0", true,
       {{kTag73CorePlatformServices, ns::Value("old")}}},
      {"overwrite off keeps what is stamped", false, {.dma = true, .services = services}, "71=10000 72=0 73=old",
       false,
       {{kTag71Diagnostics, ns::Value("10000")}, {kTag72DMARegion, ns::Value(false)},
        {kTag73CorePlatformServices, ns::Value("old")}}},
      {"overwrite off fills what is absent", false, {.dma = true, .services = services},
       "71=15599 72=1 73=Midalphazeta_service", false},
      {"services follow the bundle's own DMA flag", false, {.dma = true, .services = services}, "71=15599 72=0",
       false, {{kTag72DMARegion, ns::Value(false)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = remoteConfig(c.settings);
    const auto before = bundleWithEvents();
    for (const auto& [index, value] : c.stamped) {
      if (value.isBool()) {
        NANOSetBool(before, index, value.asBool());
      } else {
        NANOSetString(before, index, value);
      }
    }
    auto bundle = SignalsBundle::initWithMessageInfo(before->messageInfo());
    // The null argument is the "_npa" attribute, so the user attributes must come through
    // unchanged, which the byte comparison below also covers.
    VUZUpdateDMAConsentSignals(bundle, "15599", c.adUserDataDenied, nullptr, *config, c.overwrite);
    const auto decoded = encodedAndDecoded(bundle);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(fields(decoded, kDMATags), c.expected);
    EXPECT_EQ(bytesWithout(decoded, kDMATags), bytesWithout(before, kDMATags));
  }
}

TEST_F(VUZConsentSignalsTest, StampingTheNPAUserProperty) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<ANMPBUserAttribute>> attributes;
    bool overwrite;
    std::string expected;
  };
  // An added "_npa" goes to the end of the list, while a replaced one keeps its position, so the
  // order in the expected text matters.
  const std::vector<Case> cases = {
      {"joins the user properties", {attribute("_id", 7), attribute("level", 3)}, false, "_id:7,level:3,_npa:1"},
      {"replaces the bundle's own in place", {attribute("_npa", 0), attribute("level", 3)}, true,
       "_npa:1,level:3"},
      {"overwrite off keeps the bundle's own", {attribute("_npa", 0), attribute("level", 3)}, false,
       "_npa:0,level:3"},
  };
  const auto config = remoteConfig({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = bundleWithEvents();
    ns::Array list(c.attributes.begin(), c.attributes.end());
    NANOSetArray(bundle, kTag3UserAttributes, list);
    VUZUpdateDMAConsentSignals(bundle, "15599", false, attribute("_npa", 1), *config, c.overwrite);
    EXPECT_EQ(userAttributes(encodedAndDecoded(bundle)), c.expected);
    // The expected value is taken from the expected text: "_npa:1" in it means 1, and the
    // overwrite-off case with "_npa:0" means 0.
    EXPECT_EQ(NANOGetInt64(ANMNPAUserPropertyFromBundle(bundle), 3), c.expected.find("_npa:1") != std::string::npos ? 1 : 0);
  }
  auto bundle = bundleWithEvents();
  // With no attribute to stamp, even overwrite on must neither add an "_npa" nor touch the other
  // attributes.
  VUZUpdateDMAConsentSignals(bundle, "15599", false, nullptr, *config, true);
  EXPECT_EQ(userAttributes(bundle), "_id:7,level:3");
  EXPECT_EQ(ANMNPAUserPropertyFromBundle(bundle), nullptr);
  EXPECT_EQ(ANMNPAUserPropertyFromBundle(nullptr), nullptr);
}

TEST_F(VUZConsentSignalsTest, CompatibleConsentState) {
  // Each bundle by its signals (52), diagnostics (71), DMA flag (72), core
  // platform services (73) and "_npa" value; none: absent.
  struct State {
    // The defaults describe one complete state, so a case names just the field in which a side
    // differs; std::nullopt leaves that field off the bundle.
    std::optional<std::string> signals = "G111";
    std::optional<std::string> diagnostics = "15599";
    std::optional<bool> dma = true;
    std::optional<std::string> services = "ab";
    std::optional<std::int64_t> npa = std::nullopt;
  };
  const auto make = [](const State& s) {
    auto b = bundleWithEvents();
    if (s.signals) NANOSetString(b, kTag52Signals, *s.signals);
    if (s.diagnostics) NANOSetString(b, kTag71Diagnostics, *s.diagnostics);
    if (s.dma) NANOSetBool(b, kTag72DMARegion, *s.dma);
    if (s.services) NANOSetString(b, kTag73CorePlatformServices, *s.services);
    // Replaces the whole attribute list, so this side loses "_id" and "level". The case "npa 0 and
    // none" still expects a match, which shows that other user attributes don't count.
    if (s.npa) NANOSetArray(b, kTag3UserAttributes, ns::Array{ns::Value(attribute("_npa", *s.npa))});
    return encodedAndDecoded(b);
  };
  struct Case {
    const char* name;
    State a;
    State b;
    bool compatible;
  };
  // Absence is treated in two ways. A missing DMA flag equals false and a missing "_npa" equals 0,
  // but missing signals, diagnostics or services match only when missing on both sides.
  const std::vector<Case> cases = {
      {"equal", {}, {}, true},
      {"other signals", {}, {.signals = "G110"}, false},
      {"signals on one side only", {}, {.signals = std::nullopt}, false},
      {"no signals on either side", {.signals = std::nullopt}, {.signals = std::nullopt}, true},
      {"other diagnostics", {}, {.diagnostics = "15598"}, false},
      {"diagnostics on one side only", {.diagnostics = std::nullopt}, {}, false},
      {"other services", {}, {.services = "a"}, false},
      {"services on one side only", {}, {.services = std::nullopt}, false},
      {"no DMA flag reads false", {.dma = false}, {.dma = std::nullopt}, true},
      {"other DMA flags", {.dma = true}, {.dma = false}, false},
      {"npa 0 and none", {.npa = 0}, {}, true},
      {"npa 1 and none", {}, {.npa = 1}, false},
      {"equal npa", {.npa = 1}, {.npa = 1}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VUZBundlesHaveCompatibleConsentState(make(c.a), make(c.b)), c.compatible) << c.name;
    // The comparison must not depend on the order of its arguments, so each pair is also tried the
    // other way round.
    EXPECT_EQ(VUZBundlesHaveCompatibleConsentState(make(c.b), make(c.a)), c.compatible) << c.name << ", reversed";
  }
  EXPECT_FALSE(VUZBundlesHaveCompatibleConsentState(make({}), nullptr));
  // Two null bundles don't count as equal; without a bundle there is no consent state to match.
  EXPECT_FALSE(VUZBundlesHaveCompatibleConsentState(nullptr, nullptr));
}

TEST_F(VUZConsentSignalsTest, DataControls) {
  const auto identity = VUZIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  // Fetched before the table is built, because an expected string contains it. The check holds
  // only if the identity gives the same ID again when the controls ask for it.
  const std::string ephemeral = identity->ephemeralAppInstanceID();
  const std::vector<std::pair<int, std::int32_t>> tags = {
      {9, kTag9OSVersion}, {10, kTag10DeviceModel}, {21, kTag21AppInstanceID}, {63, kTag63StitchingToken},
      {65, kTag65EphemeralID}};
  const std::string untouched = "9=14.2.1 10=Mac14,2 21=AIID 63=TOKEN";
  struct Case {
    const char* name;
    std::vector<std::string> controls;
    std::string expected;
    // Two "_id" attributes stand around "level", so the user_id control must remove both of them:
    // "_id:7,level:3,_id:8" becomes "level:3".
    std::string attributes = "_id:7,level:3,_id:8";
    std::string signals = "G111";
  };
  // The os_version control cuts at the first dot, "14.2.1" to "14", and device_info does the work
  // of os_version and device_model together. The app_instance_id control swaps tag 21 for the
  // ephemeral ID in tag 65, but with analytics storage denied ("G110") it removes tag 21 and
  // writes nothing in its place.
  const std::vector<Case> cases = {
      {"none", {}, untouched},
      {"app_instance_id", {"app_instance_id"}, "9=14.2.1 10=Mac14,2 63=TOKEN 65=" + ephemeral},
      {"app_instance_id with analytics storage denied", {"app_instance_id"}, "9=14.2.1 10=Mac14,2 63=TOKEN",
       "_id:7,level:3,_id:8", "G110"},
      {"user_id", {"user_id"}, untouched, "level:3"},
      {"os_version", {"os_version"}, "9=14 10=Mac14,2 21=AIID 63=TOKEN"},
      {"device_model", {"device_model"}, "9=14.2.1 21=AIID 63=TOKEN"},
      {"device_info", {"device_info"}, "9=14 21=AIID 63=TOKEN"},
      {"enhanced_user_id", {"enhanced_user_id"}, "9=14.2.1 10=Mac14,2 21=AIID"},
      {"a name this version does not know", {"future_control"}, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = bundleWithEvents();
    // bundleWithEvents() sets neither the instance ID nor the signals. The first gives the control
    // something to remove, and the second decides whether the ephemeral ID may be written.
    NANOSetString(bundle, kTag21AppInstanceID, "AIID");
    NANOSetString(bundle, kTag52Signals, c.signals);
    NANOSetArray(bundle, kTag3UserAttributes,
                 ns::Array{ns::Value(attribute("_id", 7)), ns::Value(attribute("level", 3)),
                           ns::Value(attribute("_id", 8))});
    VUZUpdateDataControls(bundle, c.controls, *identity);
    const auto decoded = encodedAndDecoded(bundle);
    EXPECT_EQ(fields(decoded, tags), c.expected);
    EXPECT_EQ(userAttributes(decoded), c.attributes);
    ns::Array recorded(c.controls.begin(), c.controls.end());
    // The names are recorded as given, including one that has no effect on the other fields. With
    // no controls, the list read back must equal an empty array.
    EXPECT_EQ(NANOGetArray(decoded, kTag64DataControls), ns::Value(recorded));
  }

  // An OS version without a dot stays; a stale ephemeral ID goes with analytics storage denied.
  auto bundle = bundleWithEvents();
  NANOSetString(bundle, kTag9OSVersion, "14");
  NANOSetString(bundle, kTag65EphemeralID, "OLD");
  // The fourth character, "0", denies analytics storage, while the "-" before it leaves ad storage
  // undecided.
  NANOSetString(bundle, kTag52Signals, "G1-0");
  VUZUpdateDataControls(bundle, {"os_version", "app_instance_id"}, *identity);
  EXPECT_EQ(NANOGetString(bundle, kTag9OSVersion), "14");
  EXPECT_FALSE(NANOHasField(bundle, kTag65EphemeralID));
}

// The ephemeral instance ID is made on first request: the data controls ask
// for it only when they write it.
TEST_F(VUZConsentSignalsTest, DataControlsAskForTheEphemeralIDOnlyWhenTheyWriteIt) {
  struct Case {
    const char* name;
    std::vector<std::string> controls;
    std::string signals;
    // Serves as the expected number of calls and, below, as the flag for whether the ID should be
    // on the bundle.
    int asked;
  };
  const std::vector<Case> cases = {
      {"no control", {}, "G111", 0},
      {"another control", {"os_version"}, "G111", 0},
      {"analytics storage denied", {"app_instance_id"}, "G110", 0},
      {"written", {"app_instance_id"}, "G111", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = bundleWithEvents();
    NANOSetString(bundle, kTag52Signals, c.signals);
    int asked = 0;
    // This form takes a function that supplies the ID instead of the identity, which lets the test
    // count the requests.
    VUZUpdateDataControls(bundle, c.controls, [&asked] {
      ++asked;
      return std::string("EPHEMERAL");
    });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(NANOGetString(bundle, kTag65EphemeralID),
              c.asked ? std::optional<std::string>("EPHEMERAL") : std::nullopt);
  }
}

TEST_F(VUZConsentSignalsTest, FirstOpenBundleAndStoredSignals) {
  // The "_f" event may stand anywhere in the list, but its name must match in full: "_fo" and
  // "first_open" don't count, and neither does an empty or null bundle.
  EXPECT_TRUE(VUZIsFirstOpenBundle(bundleWithEvents({"_s", "_f", "purchase"})));
  EXPECT_FALSE(VUZIsFirstOpenBundle(bundleWithEvents({"_s", "_fo", "first_open"})));
  EXPECT_FALSE(VUZIsFirstOpenBundle(bundleWithEvents({})));
  EXPECT_FALSE(VUZIsFirstOpenBundle(nullptr));

  struct Case {
    const char* signals;
    bool analyticsDenied;
  };
  // The fourth character alone decides: "0", "d" and "D" deny. "G101" has "1" there and is allowed
  // although ad storage is denied; "G1-" is too short to have one and "G1-x" holds another letter,
  // so neither counts as a denial.
  for (const auto& c : std::vector<Case>{{"G100", true}, {"G110", true}, {"G10d", true}, {"G1-D", true},
                                         {"G101", false}, {"G011", false}, {"G1-", false}, {"", false}, {"G1-x", false}}) {
    EXPECT_EQ(VUZIsAnalyticsStorageDenied(c.signals), c.analyticsDenied) << c.signals;
  }
}

}  // namespace
