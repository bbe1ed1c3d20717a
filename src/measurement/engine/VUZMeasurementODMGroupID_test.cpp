// The group-ID query: refused without a group client (the shipped build),
// and with a stand-in client at most once a day.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/reporters/OnDeviceTestSupport.h"
#include "measurement/reporters/VUZGroupContext.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"

namespace {

using ondevice_test::groupAnswers;
using reporters_test::kNow;

// Handed to codesAmong so that the whole-list comparisons below fix which of these codes were
// reported and in what order, while reports with other codes leave the result alone.
const std::set<std::int64_t> kGroupCodes = {23307, 23308, 23309, 23310, 23311, 23312,
                                            23313, 23314, 23315};

class GroupIDShippedTest : public ondevice_test::OnDeviceTest {};

TEST_F(GroupIDShippedTest, TriggersAreRefusedBeforeAnyQuery) {
  ONDEVICE_REQUIRE_ABSENT(ODCPrivateSetMembershipGroupClientClassName);
  // Expired settings at the first start: no query at start.
  EXPECT_TRUE(codesAmong(kGroupCodes).empty());
  // Each trigger stops at its first refusal. With the switch still off that is 23308; once the
  // setting is 1 the same call gets one check further and stops at 23309, hence one code per call
  // in the list below.
  onWorker([] { peer().initiateODMGroupIDProtocol(); });
  setSetting("measurement.odm2_enabled", 1);
  onWorker([] { peer().initiateODMGroupIDProtocol(); });
  EXPECT_EQ(codesAmong(kGroupCodes), (std::vector<std::int64_t>{23308, 23309}));
  EXPECT_EQ(reports_->withCode(23308)[0].level, 4);
  EXPECT_EQ(reports_->withCode(23309)[0].level, 1);

  // A start with unexpired settings asks (and is refused).
  configure(config());
  relaunch();
  // The list has exactly one entry, so the start was stopped at the feature switch (23308) and did
  // not get as far as 23309.
  EXPECT_EQ(codesAmong(kGroupCodes), (std::vector<std::int64_t>{23308}));
}

class GroupIDTest : public ondevice_test::OnDeviceTest {
 protected:
  void registerComponents() override {
    ondevice_test::registerGroupClientClass();
    auto& answers = groupAnswers();
    dispatch::MutexLock lock(answers.mutex);
    answers.initialisers.clear();
    answers.groupID = "group-1";
    answers.error.reset();
    answers.fetches = 0;
    answers.hold.reset();
  }
  // The base set-up has to come first, since the setting and the cached input are written through
  // what it starts. The reports are cleared last so that refusals made during the start are not
  // counted by the tests.
  void SetUp() override {
    OnDeviceTest::SetUp();
    setSetting("measurement.odm2_enabled", 1);
    cache(ANMPSMInputTypeHashedEmail, "h-email");
    reports_->clear();
  }

  // The type and the input are stored separately, so a test can also arrange a mismatch or, with
  // type 0 and a null value, an empty cache.
  static void cache(std::int64_t inputType, const ns::Value& input) {
    persisted()->setPSMInputType(inputType);
    persisted()->setPSMHashedInputData(input);
  }
  static int fetches() {
    dispatch::MutexLock lock(groupAnswers().mutex);
    return groupAnswers().fetches;
  }
  void trigger() { onWorker([] { peer().initiateODMGroupIDProtocol(); }); }
  // Triggers and waits for the query's answer to be handled.
  void query() {
    // Reports add up over a test, so the wait is for a rise above the earlier total and not for a
    // fixed number; this lets a test call query() twice. A refused trigger raises none of the
    // three codes and fails the wait. ASSERT_TRUE leaves only this helper, not the calling test.
    const std::size_t answered = countOf(23313) + countOf(23314) + countOf(23315);
    trigger();
    ASSERT_TRUE(eventually([&] { return countOf(23313) + countOf(23314) + countOf(23315) > answered; }));
  }
  static std::int64_t today() {
    return *ANMDayIndex(ns::Clock::now(), persisted()->midnightOffset());
  }
};

TEST_F(GroupIDTest, OneCompletedQueryADay) {
  query();
  EXPECT_EQ(countOf(23315), 1u);
  EXPECT_EQ(row(VUZDatabaseODM1GroupID), "group-1");
  EXPECT_EQ(persisted()->PSMCurrentDay(), ns::Value(today()));
  {
    dispatch::MutexLock lock(groupAnswers().mutex);
    // A single entry means that one client was created for the query, and its text begins with the
    // input cached in SetUp.
    EXPECT_EQ(groupAnswers().initialisers,
              std::vector<std::string>{"h-email 3 " + *engine()->identity()->appID() + " 22"});
    EXPECT_TRUE(groupAnswers().networkWasGiven);
  }
  const auto context = onWorker([] { return peer().ODM1GroupContext(); });
  ASSERT_TRUE(context);
  // Once the answer is handled the context has dropped both its in-progress flag and the client.
  EXPECT_FALSE(context->isPSMRequestInProgress());
  EXPECT_FALSE(context->ODCGroupClient());

  trigger();
  EXPECT_EQ(countOf(23312), 1u);
  EXPECT_EQ(fetches(), 1);

  // The next day: a new query; an empty answer keeps the stored group ID.
  ns::Clock::advance(86400);
  {
    dispatch::MutexLock lock(groupAnswers().mutex);
    groupAnswers().groupID = "";
  }
  query();
  EXPECT_EQ(countOf(23314), 1u);
  EXPECT_EQ(row(VUZDatabaseODM1GroupID), "group-1");
  // An empty answer still completes the query, so the mark moves to the new day although the group
  // ID is unchanged.
  EXPECT_EQ(persisted()->PSMCurrentDay(), ns::Value(today()));
}

TEST_F(GroupIDTest, AFailedQueryLeavesNoMarkSoTheSameDayMayAskAgain) {
  {
    dispatch::MutexLock lock(groupAnswers().mutex);
    groupAnswers().error = ns::Error("com.example.group", 7);
  }
  query();
  EXPECT_EQ(countOf(23313), 1u);
  // The day mark is what refuses a second query with 23312, so a failure must not write it.
  EXPECT_TRUE(persisted()->PSMCurrentDay().isNull());
  EXPECT_FALSE(row(VUZDatabaseODM1GroupID));
  {
    dispatch::MutexLock lock(groupAnswers().mutex);
    groupAnswers().error.reset();
  }
  // The clock has not moved since the failure, so this second fetch falls on the same day.
  query();
  EXPECT_EQ(fetches(), 2);
  EXPECT_EQ(row(VUZDatabaseODM1GroupID), "group-1");
}

TEST_F(GroupIDTest, RefusalsInOrder) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::int64_t code;
    VUZLogLevel level;
  };
  // The rows run in this order on one fixture and build on each other: each arrange step removes
  // the obstacle of the row before where needed and leaves the next one standing. Moving a row can
  // change which refusal is met first.
  const Case cases[] = {
      {"ad storage denied",
       [] { VUZConsentSettingsUtil::setConsentSettings(ns::Dictionary{{"ad_storage", "denied"}}); }, 23307, 4},
      {"feature switch off",
       [] {
         VUZConsentSettingsUtil::setConsentSettings(std::nullopt);
         setSetting("measurement.odm2_enabled", 0);
       },
       23308, 4},
      {"nothing cached",
       [] {
         setSetting("measurement.odm2_enabled", 1);
         cache(0, ns::Value());
       },
       23310, 5},
      {"an empty input", [] { cache(ANMPSMInputTypeEmail, ns::Value("")); }, 23310, 5},
      {"a phone number", [] { cache(ANMPSMInputTypePhone, ns::Value("p")); }, 23311, 5},
      {"a hashed phone number", [] { cache(ANMPSMInputTypeHashedPhone, ns::Value("p")); }, 23311, 5},
      {"today's query done",
       [] {
         // The row before left a phone type in the cache, which would be refused with 23311 before
         // the day mark is looked at.
         cache(ANMPSMInputTypeEmail, ns::Value("e"));
         persisted()->setPSMCurrentDay(ns::Value(today()));
       },
       23312, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    // Cleared after arranging, so that only what the trigger itself reports is compared.
    reports_->clear();
    trigger();
    EXPECT_EQ(codesAmong(kGroupCodes), std::vector<std::int64_t>{c.code});
    EXPECT_EQ(reports_->withCode(c.code).at(0).level, c.level);
  }
  EXPECT_EQ(fetches(), 0);
}

TEST_F(GroupIDTest, TwoTriggersCloseTogetherMakeOneQuery) {
  const auto hold = std::make_shared<dispatch::Semaphore>(0);
  {
    dispatch::MutexLock lock(groupAnswers().mutex);
    groupAnswers().hold = hold;
  }
  trigger();
  trigger();
  EXPECT_EQ(fetches(), 1);
  hold->signal();
  ASSERT_TRUE(eventually([&] { return countOf(23315) == 1; }));
  EXPECT_EQ(row(VUZDatabaseODM1GroupID), "group-1");
}

// A client that never calls back holds later queries only until the
// network's time-out has passed; its late answer still counts.
TEST_F(GroupIDTest, AQueryThatNeverAnswersHoldsOthersOnlyForTheNetworkTimeOut) {
  const auto hold = std::make_shared<dispatch::Semaphore>(0);
  {
    dispatch::MutexLock lock(groupAnswers().mutex);
    groupAnswers().hold = hold;
  }
  trigger();
  // One second short of the time-out the open query still blocks. The advance by 2 below brings
  // the total to the time-out plus 1, and the next trigger fetches.
  ns::Clock::advance(kDUVNetworkTimeOutInterval - 1);
  trigger();
  EXPECT_EQ(fetches(), 1);
  ns::Clock::advance(2);
  trigger();
  EXPECT_EQ(fetches(), 2);
  // Two fetches are waiting by now, and each signal releases one of them.
  hold->signal();
  hold->signal();
  ASSERT_TRUE(eventually([&] { return countOf(23315) == 2; }));
  EXPECT_EQ(row(VUZDatabaseODM1GroupID), "group-1");
}

}  // namespace
