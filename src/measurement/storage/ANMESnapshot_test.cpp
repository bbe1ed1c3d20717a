/*
 * Checks experiments, snapshots and the SDK property in memory, on the wire and as database rows.
 * Objects go out through proto() and protoBuffer() and come back through initWithProtobuf or
 * ANMESnapshotFromRecord, then are compared by ID, flag value and time. Refusals are checked both
 * by the null result and by the codes that a MonitorReports, declared ahead of the calls, has
 * gathered. The last test also changes process-wide state (the shared persisted configuration and
 * the engine answers), so its steps depend on their order.
 */
#include "measurement/storage/ANMESnapshot.h"

#include <gtest/gtest.h>

#include <limits>

#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMESDKProperty.h"
#include "measurement/storage/ANMETestSupport.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

using anme_test::experiment;
using anme_test::flagValue;
using anme_test::ids;
using anme_test::kStart;
using anme_test::snapshot;
using core_test::MonitorReports;

class ANMESnapshotTest : public anme_test::ExperimentsTest {};

// The name is wrapped because ANMEFlagWithName takes it as a Value, like the flag's value.
std::shared_ptr<ANMPBFlag> flag(const std::string& name, const ns::Value& value) {
  return ANMEFlagWithName(ns::Value(name), value);
}

TEST_F(ANMESnapshotTest, AnExperimentIDMustBeAnInt32Number) {
  struct Case {
    const char* name;
    ns::Value id;
    std::optional<std::int32_t> made;  // none: refused
    // Compared for refused rows only; accepted rows carry 0 as filler.
    std::int64_t code;
  };
  // The range ends exactly at int32: 2147483647 is taken, 1 << 31 = 2147483648 is not. 9.0 passes
  // because it has no fraction, 1.5 fails. A missing ID has a code of its own, 870000, apart from
  // 870001 for an unusable one.
  const Case cases[] = {
      {"integer", ns::Value(7), 7, 0},
      {"negative", ns::Value(-5), -5, 0},
      {"integral double", ns::Value(9.0), 9, 0},
      {"int32 maximum", ns::Value(std::numeric_limits<std::int32_t>::max()), std::numeric_limits<std::int32_t>::max(), 0},
      {"one above int32", ns::Value(std::int64_t{1} << 31), std::nullopt, 870001},
      {"fraction", ns::Value(1.5), std::nullopt, 870001},
      {"NaN", ns::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt, 870001},
      {"string", ns::Value("7"), std::nullopt, 870001},
      {"none", ns::Value(), std::nullopt, 870000},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that the single report expected below belongs to this row and
    // not to an earlier one.
    MonitorReports reports;
    const auto made = ANMEExperiment::initWithExperimentID(c.id, ns::Value(ns::Array{}));
    if (c.made) {
      // An assertion rather than an expectation, since the next line dereferences the result.
      ASSERT_TRUE(made) << c.name;
      EXPECT_EQ(made->experimentID(), *c.made) << c.name;
    } else {
      EXPECT_FALSE(made) << c.name;
      EXPECT_EQ(reports.withCode(c.code).size(), 1u) << c.name;
    }
  }
  MonitorReports reports;
  // The ID is valid in both calls, so the refusals come from the flags argument: something other
  // than an array gives 870002, an array with an element that is no flag gives 870003.
  EXPECT_FALSE(ANMEExperiment::initWithExperimentID(ns::Value(1), ns::Value("flags")));
  EXPECT_FALSE(ANMEExperiment::initWithExperimentID(ns::Value(1), ns::Value(ns::Array{ns::Value("not a flag")})));
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{870002, 870003}));
}

TEST_F(ANMESnapshotTest, AnExperimentKeepsOneFlagPerName) {
  // Has a value but no name, so there is nothing to file it under.
  auto nameless = ANMPBFlag::initWithMessageInfo();
  NANOSetInt64(nameless, ANMPBFlagField::int_value, 1);
  const auto made = ANMEExperiment::initWithExperimentID(
      ns::Value(3), ns::Value(ns::Array{ns::Value(flag("a", ns::Value(1))), ns::Value(flag("b", ns::Value("x"))),
                                        ns::Value(flag("a", ns::Value(2))), ns::Value(nameless)}));
  ASSERT_TRUE(made);
  // Four flags go in and two remain: the second "a" replaces the first, and the nameless one is
  // dropped without failing the whole experiment.
  ASSERT_EQ(made->flags().size(), 2u);
  EXPECT_EQ(ANMEValueFromFlagProto(made->flagWithName("a")), ns::Value(2));

  // Declared after the experiment is made, so the list below is compared with the four calls that
  // follow and not with the construction.
  MonitorReports reports;
  made->addFlag(ns::Value());
  made->addFlag(ns::Value("not a flag"));
  made->addFlag(nameless);
  EXPECT_FALSE(made->flagWithName(""));
  // One code per kind of refusal, in call order: no value, a value that is no flag, a flag without
  // a name, a lookup by empty name.
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{870004, 870005, 870006, 870007}));
  // Adding under a taken name replaces the value, 2 becoming 3, and the count stays at two.
  made->addFlag(flag("a", ns::Value(3)));
  EXPECT_EQ(ANMEValueFromFlagProto(made->flagWithName("a")), ns::Value(3));
  EXPECT_EQ(made->flags().size(), 2u);
}

// IDs are int32 on the wire; bundles and configurations carry the same bits as uint32.
TEST_F(ANMESnapshotTest, ANegativeExperimentIDCrossesTheWireAndBecomesItsUint32Form) {
  const auto proto = experiment(-5, {{"f", ns::Value(1)}})->proto();
  // Goes through encoded bytes, not just the message object, so the encoding of a negative int32
  // is covered too.
  const auto decoded = ANMPBExperiment::initWithBuffer(*proto->protoBuffer());
  const auto read = ANMEExperiment::initWithProtobuf(decoded);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->experimentID(), -5);
  // The same 32 bits read as unsigned: 4294967296 - 5 = 4294967291.
  EXPECT_EQ(ANMEExperimentIDForBundle(read->experimentID()), 4294967291u);
  EXPECT_EQ(ANMEExperimentIDForBundle(7), 7u);

  // Without experiment_id the experiment is the launched one.
  auto bare = ANMPBExperiment::initWithMessageInfo();
  EXPECT_EQ(ANMEExperiment::initWithProtobuf(bare)->experimentID(), ANMELaunchedExperimentID);
}

TEST_F(ANMESnapshotTest, ASnapshotKeepsOneExperimentPerIDAndCopiesThem) {
  MonitorReports reports;
  EXPECT_FALSE(ANMESnapshot::initWithSDKName("", {}));
  EXPECT_FALSE(ANMESnapshot::initWithSDKName("sdk", {nullptr}));
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{840000, 840002}));

  const auto first = experiment(0, {{"f", ns::Value("old")}});
  // ID 0 is given twice. The later experiment takes the place of the earlier, which leaves IDs 0
  // and 4 and the value "new".
  const auto made = ANMESnapshot::initWithSDKName("sdk", {first, experiment(4, {}), experiment(0, {{"f", ns::Value("new")}})});
  ASSERT_TRUE(made);
  EXPECT_EQ(ids(made), (std::vector<std::int32_t>{0, 4}));
  EXPECT_EQ(flagValue(made, "f"), ns::Value("new"));
  // Exact equality works because the test clock stands still until a test advances it.
  EXPECT_EQ(made->timestamp(), kStart);
  EXPECT_FALSE(made->manuallyActivated());
  // The snapshot holds copies: a later change of the experiment given does not reach it.
  first->addFlag(flag("g", ns::Value(1)));
  EXPECT_TRUE(flagValue(made, "g").isNull());
  // An empty list of experiments is valid, unlike an empty name.
  EXPECT_TRUE(ANMESnapshot::initWithSDKName("sdk", {}));
}

TEST_F(ANMESnapshotTest, FlagsAddedToASnapshotGoToTheirExperiment) {
  const auto made = snapshot("sdk", {{5, {{"a", ns::Value(1)}}}});
  // Experiment 5 exists, so "b" joins "a" there; 9 does not, so the next call makes it with "c" as
  // its one flag.
  made->addFlag(flag("b", ns::Value(2)), 5);
  made->addFlag(flag("c", ns::Value(3)), 9);
  EXPECT_EQ(ids(made), (std::vector<std::int32_t>{5, 9}));
  // Index 0 is experiment 5, because experiments() lists in ID order.
  EXPECT_EQ(made->experiments()[0]->flags().size(), 2u);
  EXPECT_EQ(flagValue(made, "c"), ns::Value(3));

  MonitorReports reports;
  made->addFlag(flag("d", ns::Value(1)), std::nullopt);
  made->addFlag(nullptr, 5);
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{840003, 840004}));
}

TEST_F(ANMESnapshotTest, ARowBecomesASnapshotAndItsCopyTakesTheTimeOfCopying) {
  const auto stored = snapshot("sdk", {{0, {{"f", ns::Value(1)}}}, {7, {{"g", ns::Value(2.5)}}}});
  const ns::Data bytes = *stored->proto()->protoBuffer();
  // The time and the mark differ from what a newly made snapshot would have (now and false), which
  // shows that they were taken from the row.
  const auto read = ANMESnapshotFromRecord(
      {{"snapshotProto", ns::Value(bytes)}, {"timestamp", ns::Value(123.5)}, {"manually_activated", ns::Value(1)}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->SDKName(), "sdk");
  EXPECT_EQ(ids(read), (std::vector<std::int32_t>{0, 7}));
  EXPECT_EQ(flagValue(read, "g"), ns::Value(2.5));
  EXPECT_EQ(read->timestamp(), 123.5);
  EXPECT_TRUE(read->manuallyActivated());

  // Sets the time of copying apart from both the row's 123.5 and kStart.
  ns::Clock::advance(60);
  const auto copy = read->copy();
  EXPECT_EQ(copy->timestamp(), kStart + 60);
  EXPECT_FALSE(copy->manuallyActivated());
  EXPECT_EQ(ids(copy), ids(read));

  // A snapshot without experiments still has to keep its name across the wire.
  const auto empty = ANMESnapshot::initWithSDKName("e", {})->proto();
  EXPECT_EQ(ANMESnapshot::initWithProtobuf(ANMPBSnapshot::initWithBuffer(*empty->protoBuffer()))->SDKName(), "e");
}

TEST_F(ANMESnapshotTest, RowsThatGiveNoSnapshotAreListedApart) {
  const ns::Data good = *snapshot("a", {{1, {{"f", ns::Value(1)}}}})->proto()->protoBuffer();
  const ns::Data nameless = *ANMPBSnapshot::initWithMessageInfo()->protoBuffer();
  // Two good rows enclose three that fail differently: bytes that do not decode, a message without
  // sdk_name, and text where data is expected.
  const std::vector<ns::Dictionary> rows = {
      {{"rowid", ns::Value(1)}, {"snapshotProto", ns::Value(good)}, {"timestamp", ns::Value(1.0)}},
      {{"rowid", ns::Value(2)}, {"snapshotProto", ns::Value(ns::Data{0xff, 0xff, 0xff})}, {"timestamp", ns::Value(2.0)}},
      {{"rowid", ns::Value(3)}, {"snapshotProto", ns::Value(nameless)}, {"timestamp", ns::Value(3.0)}},
      {{"rowid", ns::Value(4)}, {"snapshotProto", ns::Value("text")}, {"timestamp", ns::Value(4.0)}},
      {{"rowid", ns::Value(5)}, {"snapshotProto", ns::Value(good)}, {"timestamp", ns::Value(5.0)}},
  };
  const ANMESnapshotRecords records = ANMESnapshotsFromRecords(rows);
  ASSERT_EQ(records.snapshots.size(), 2u);
  // The second snapshot is row 5, so row order is kept and the failed rows leave no gap.
  EXPECT_EQ(records.snapshots[1]->timestamp(), 5.0);
  EXPECT_EQ(records.unreadableRowIDs, (std::vector<std::int64_t>{2, 3, 4}));
}

// Shares the key "b" with the static properties set in the test below and adds "c", so the merged
// result shows which side wins.
class CustomPropertiesProvider : public ANMESDKPropertyProviderDelegate {
 public:
  std::optional<ANMECustomProperties> dynamicCustomPropertiesForSDKProperty(const ANMESDKProperty&) override {
    return ANMECustomProperties{{"b", "dynamic"}, {"c", "3"}};
  }
};

// Flattens the list into a map for comparison. A missing key or value becomes "?", so a malformed
// entry shows up as a difference instead of vanishing; a field that holds no array gives an empty
// map.
std::map<std::string, std::string> customProperties(const std::shared_ptr<ANMPBClientProperty>& proto) {
  std::map<std::string, std::string> out;
  const ns::Value list =
      NANOGetArray(proto, ANMPBClientPropertyField::custom_properties, ANMPBCustomProperty::messageClass());
  for (const ns::Value& element : list.isArray() ? list.asArray() : ns::Array{}) {
    const auto custom = element.ifObject<ANMPBCustomProperty>();
    out[NANOGetString(custom, ANMPBCustomPropertyField::key).value_or("?")] =
        NANOGetString(custom, ANMPBCustomPropertyField::value).value_or("?");
  }
  return out;
}

TEST_F(ANMESnapshotTest, TheClientPropertyTakesTheSDKsDiversionKeyElseTheIdentitys) {
  MonitorReports reports;
  EXPECT_FALSE(ANMESDKProperty::initWithName(ns::Value(3)));
  EXPECT_EQ(reports.withCode(860000).size(), 1u);

  const auto property = ANMESDKProperty::initWithName("app_measurement");
  property->setVersion(121902);
  property->setAppID("1:123:ios:abc");
  // Neither the SDK nor the identity has a key.
  EXPECT_FALSE(property->proto());
  EXPECT_EQ(reports.withCode(860001).size(), 1u);

  VUZPersistedConfig::sharedInstance()->setDiversionKey("identity-key");
  // An empty key of its own counts as none, so the shared configuration's key is used. Key and SDK
  // name are joined with a hyphen: "identity-key" and "app_measurement" give
  // "identity-key-app_measurement".
  property->setDiversionKey("");
  auto proto = property->proto();
  ASSERT_TRUE(proto);
  EXPECT_EQ(NANOGetString(proto, ANMPBClientPropertyField::name), "app_measurement");
  EXPECT_EQ(NANOGetString(proto, ANMPBClientPropertyField::diversion_key), "identity-key-app_measurement");
  EXPECT_EQ(NANOGetString(proto, ANMPBClientPropertyField::app_id), "1:123:ios:abc");
  EXPECT_EQ(NANOGetInt64(proto, ANMPBClientPropertyField::version), 121902);
  EXPECT_TRUE(customProperties(proto).empty());
  EXPECT_EQ(NANOGetArray(proto, ANMPBClientPropertyField::custom_properties).count(), 0u);

  // The engine's key replaces the stand-in's; the SDK's own key comes first.
  VUZSetEngineAnswers({.diversionKey = [] { return std::optional<std::string>("engine-key"); }});
  // The property has not been touched since the last call; the new key appears because proto()
  // looks it up afresh.
  EXPECT_EQ(NANOGetString(property->proto(), ANMPBClientPropertyField::diversion_key), "engine-key-app_measurement");
  property->setDiversionKey("own");
  EXPECT_EQ(NANOGetString(property->proto(), ANMPBClientPropertyField::diversion_key), "own-app_measurement");

  const auto provider = std::make_shared<CustomPropertiesProvider>();
  property->setCustomProperties({{"a", "1"}, {"b", "static"}});
  property->setDelegate(provider);
  // "a" stays from the static properties, "b" is in both and the delegate's value wins, "c" comes
  // from the delegate alone.
  EXPECT_EQ(customProperties(property->proto()),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "dynamic"}, {"c", "3"}}));

  // No delayed write of the persisted state outlives the test and its home.
  VUZPersistedConfig::sharedInstance()->synchronizeToDisk();
  VUZPersistedConfig::sharedInstance()->cancelScheduledSynchronize();
}

}  // namespace
