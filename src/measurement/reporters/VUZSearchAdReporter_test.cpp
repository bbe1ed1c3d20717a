#include "measurement/reporters/VUZSearchAdReporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/JSON.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/reporters/OnDeviceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using ondevice_test::attributionAnswers;
using reporters_test::kNow;
using reporters_test::plain;

// The shipped build: no attribution class. The reporter is made and started,
// and nothing else happens.
class SearchAdShippedTest : public ondevice_test::OnDeviceTest {};

TEST_F(SearchAdShippedTest, StartLogsThatTheFrameworkIsMissingAndSendsNothing) {
  ONDEVICE_REQUIRE_ABSENT(VUZAttributionClassName);
  EXPECT_EQ(countOf(32014), 1u);
  EXPECT_EQ(reports_->withCode(32014)[0].level, 7);
  EXPECT_TRUE(onWorker([] { return static_cast<bool>(peer().searchAdReporter()); }));
  ns::Clock::advance(VUZSearchAdLookupInterval * 3);
  flush();
  EXPECT_EQ(attribution_.lookupCount(), 0u);
  EXPECT_EQ(persisted()->searchAdRetryCount(), 0);
  EXPECT_EQ(countOf(32006), 0u);
}

// With the attribution class and the local attribution service.
class SearchAdTest : public ondevice_test::OnDeviceTest {
 protected:
  void registerComponents() override {
    ondevice_test::registerAttributionClass();
    dispatch::MutexLock lock(attributionAnswers().mutex);
    attributionAnswers().token = "token-1";
    attributionAnswers().error.reset();
    attributionAnswers().calls = 0;
  }
  void beforeStart() override {
    OnDeviceTest::beforeStart();
    answerFirstLookup();
  }
  // What the service answers the token of the first lookup, before the start.
  virtual void answerFirstLookup() {}

  static std::shared_ptr<VUZSearchAdReporter> reporter() {
    return onWorker([] { return peer().searchAdReporter(); });
  }
  static std::optional<ns::Date> nextLookup() {
    return onWorker([]() -> std::optional<ns::Date> {
      const auto reporter = peer().searchAdReporter();
      if (!reporter || !reporter->searchAdReporterAlarm()) return std::nullopt;
      return reporter->searchAdReporterAlarm()->scheduledTimestamp();
    });
  }
  // Replies handled so far: each one either schedules again (the daily
  // alarm is armed: 32005; or dropped after the last lookup: 32013) or is
  // stored.
  std::size_t handledReplies() const {
    return countOf(32005) + countOf(32013) + (persisted()->searchAdCampaignValue().isNumber() ? 1 : 0);
  }
  // Forgets the reports, and with them the replies counted as handled.
  void clearReports() {
    reports_->clear();
    handled_ = handledReplies();
  }
  // Waits until the service got lookup `count` and the reporter handled its reply.
  void awaitLookup(std::size_t count) {
    ASSERT_TRUE(attribution_.waitForLookupCount(count, 10s));
    ASSERT_TRUE(eventually([&] { return handledReplies() > handled_; }));
    handled_ = handledReplies();
  }

  // Every "_cmp" stored since the start, over all of this test's events: the
  // first lookup runs at once as the engine starts, and its reply may be
  // handled, and its "_cmp" stored, before the fixture marks where the
  // test's own events begin (named() counts from that mark).
  static std::vector<reporters_test::Logged> campaignEvents() {
    std::vector<reporters_test::Logged> out;
    for (auto& event : storedEvents()) {
      if (event.name == "_cmp") out.push_back(std::move(event));
    }
    return out;
  }

  std::size_t handled_ = 0;
};

class SearchAdAttributedTest : public SearchAdTest {
 protected:
  void answerFirstLookup() override {
    attribution_.setAnswer("token-1",
                           R"({"attribution":true,"campaignId":9007199254740993,"adId":17,)"
                           R"("keywordId":18446744073709551615,"orgId":1})");
  }
};

TEST_F(SearchAdAttributedTest, TheFirstLookupRunsAtOnceAndAnAttributedInstallLogsTheCampaignOnce) {
  awaitLookup(1);
  const auto lookups = attribution_.lookups();
  ASSERT_EQ(lookups.size(), 1u);
  const auto& request = lookups[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.body, "token-1");
  EXPECT_EQ(persisted()->searchAdRetryCount(), 1);
  EXPECT_DOUBLE_EQ(persisted()->lastSearchAdLookUpTimestamp(), kNow);

  ASSERT_TRUE(eventually([&] { return !campaignEvents().empty(); }));
  const auto campaigns = campaignEvents();
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(campaigns[0].origin, "auto");
  EXPECT_EQ(plain(campaigns[0].parameters, "source"), ns::Value("Apple"));
  EXPECT_EQ(plain(campaigns[0].parameters, "medium"), ns::Value("search"));
  // Identifiers beyond a double's precision and beyond 64 signed bits arrive exactly.
  EXPECT_EQ(plain(campaigns[0].parameters, "campaign"), ns::Value("9007199254740993"));
  EXPECT_EQ(plain(campaigns[0].parameters, "term"), ns::Value("18446744073709551615"));
  const std::int64_t firstOpen = persisted()->firstOpenTimestampMilliseconds();
  ASSERT_GE(firstOpen, 2);
  EXPECT_EQ(plain(campaigns[0].parameters, "click_timestamp"), ns::Value(firstOpen - 1));
  EXPECT_EQ(persisted()->searchAdCampaignValue(), ns::Value(true));

  // Done for good: no alarm, no further lookup, and no reporter after a restart.
  EXPECT_FALSE(onWorker([] { return static_cast<bool>(peer().searchAdReporter()->searchAdReporterAlarm()); }));
  ns::Clock::advance(VUZSearchAdLookupInterval * 2);
  flush();
  EXPECT_EQ(attribution_.lookupCount(), 1u);
  relaunch();
  EXPECT_EQ(countOf(32002), 1u);
  EXPECT_FALSE(onWorker([] { return static_cast<bool>(peer().searchAdReporter()); }));
}

class SearchAdNotAttributedTest : public SearchAdTest {
 protected:
  void answerFirstLookup() override { attribution_.setAnswer("token-1", R"({"attribution":false})"); }
};

TEST_F(SearchAdNotAttributedTest, AnAnswerOfNoIsStoredAndEndsTheLookups) {
  awaitLookup(1);
  EXPECT_EQ(persisted()->searchAdCampaignValue(), ns::Value(false));
  EXPECT_TRUE(campaignEvents().empty());
  ns::Clock::advance(VUZSearchAdLookupInterval * 2);
  flush();
  EXPECT_EQ(attribution_.lookupCount(), 1u);
}

// Replies that are no answer: nothing is stored and the lookup is made again
// the next day. A reporter that a test drives directly has the same rules as
// the one the service answers, so the reply kinds are handed to it as a
// completed request would.
TEST_F(SearchAdTest, EveryReplyThatIsNoAnswerIsRetriedTheNextDay) {
  awaitLookup(1);  // an unknown token: a 404 with an error object
  EXPECT_TRUE(persisted()->searchAdCampaignValue().isNull());
  EXPECT_EQ(countOf(32015), 1u);

  struct Case {
    const char* label;
    int status;  // 0: no response
    std::string body;
    std::optional<ns::Error> error;
    std::int64_t code;  // logged, 0 for none
  };
  const ns::Error transport(ns::NSURLErrorDomain, ns::NSURLErrorTimedOut);
  const Case cases[] = {
      {"transport error", 0, "", transport, 32015},
      {"a server error with a full answer", 500, R"({"attribution":false})", std::nullopt, 32015},
      {"a client error with a full answer", 404, R"({"attribution":true,"campaignId":"1"})", std::nullopt, 32015},
      {"an error object", 200, R"({"error":"unknown"})", std::nullopt, 0},
      {"an empty object", 200, "{}", std::nullopt, 0},
      {"a number for the flag", 200, R"({"attribution":1})", std::nullopt, 0},
      {"not JSON", 200, "<html>busy</html>", std::nullopt, 32017},
      {"an array", 200, "[true]", std::nullopt, 32017},
      {"no body", 204, "", std::nullopt, 32017},
      {"test data", 200, R"({"attribution":true,"adId":1234567890,"campaignId":"1234567890"})", std::nullopt, 32016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clearReports();
    onWorker([&] {
      const auto reporter = peer().searchAdReporter();
      std::shared_ptr<ns::HTTPURLResponse> response;
      if (c.status) {
        response = std::make_shared<ns::HTTPURLResponse>(*ns::URL::URLWithString(reporter->attributionURL()),
                                                         c.status, "HTTP/1.1", std::vector<std::pair<std::string, std::string>>{});
      }
      reporter->handleAttributionResponse(response, ns::Data(c.body.begin(), c.body.end()), c.error);
    });
    EXPECT_TRUE(persisted()->searchAdCampaignValue().isNull());
    if (c.code) EXPECT_EQ(countOf(c.code), 1u);
    // The daily alarm stands.
    EXPECT_EQ(countOf(32005), 1u);
    EXPECT_EQ(nextLookup(), ns::Date{kNow + VUZSearchAdLookupInterval});
  }
  EXPECT_TRUE(campaignEvents().empty());
  clearReports();

  // A day later the lookup is made again, and this time it is answered.
  attribution_.setAnswer("token-1", R"({"attribution":true,"campaignId":"c","keywordId":""})");
  ns::Clock::advance(VUZSearchAdLookupInterval);
  awaitLookup(2);
  EXPECT_EQ(persisted()->searchAdRetryCount(), 2);
  ASSERT_TRUE(eventually([&] { return !campaignEvents().empty(); }));
  EXPECT_EQ(plain(campaignEvents()[0].parameters, "campaign"), ns::Value("c"));
  EXPECT_TRUE(plain(campaignEvents()[0].parameters, "term").isNull());
}

TEST_F(SearchAdTest, AServerErrorWithAnAnswerOfNoIsRetriedNotStored) {
  awaitLookup(1);
  attribution_.scriptReplies({services::Reply::json(500, R"({"attribution":false})")});
  ns::Clock::advance(VUZSearchAdLookupInterval);
  awaitLookup(2);
  EXPECT_TRUE(persisted()->searchAdCampaignValue().isNull());
  attribution_.setAnswer("token-1", R"({"attribution":false})");
  ns::Clock::advance(VUZSearchAdLookupInterval);
  awaitLookup(3);
  EXPECT_EQ(persisted()->searchAdCampaignValue(), ns::Value(false));
}

TEST_F(SearchAdTest, AReplyLargerThanTheCapFailsTheRequest) {
  awaitLookup(1);
  std::string huge = R"({"attribution":true,"pad":")" + std::string(VUZSearchAdMaxReplyBytes, 'x') + "\"}";
  attribution_.scriptReplies({services::Reply::json(200, huge)});
  clearReports();
  ns::Clock::advance(VUZSearchAdLookupInterval);
  awaitLookup(2);
  EXPECT_EQ(countOf(32015), 1u);
  EXPECT_TRUE(persisted()->searchAdCampaignValue().isNull());
}

TEST_F(SearchAdTest, ATokenErrorIsLoggedAndTheDailyLookupStillHappens) {
  awaitLookup(1);
  {
    dispatch::MutexLock lock(attributionAnswers().mutex);
    attributionAnswers().error = ns::Error("com.example.attribution", 3);
  }
  ns::Clock::advance(VUZSearchAdLookupInterval);
  ASSERT_TRUE(eventually([&] { return countOf(32018) == 1; }));
  EXPECT_EQ(reports_->withCode(32018)[0].level, 1);
  EXPECT_EQ(persisted()->searchAdRetryCount(), 2);
  EXPECT_EQ(attribution_.lookupCount(), 1u);
  EXPECT_EQ(nextLookup(), ns::Date{kNow + 2 * VUZSearchAdLookupInterval});
}

TEST_F(SearchAdTest, TheTenthFailedLookupEndsTheLookupsAlsoAfterARestart) {
  for (std::size_t lookup = 1; lookup <= 10; ++lookup) {
    awaitLookup(lookup);
    if (lookup < 10) ns::Clock::advance(VUZSearchAdLookupInterval);
  }
  EXPECT_EQ(persisted()->searchAdRetryCount(), 10);
  EXPECT_EQ(countOf(32007), 1u);
  EXPECT_FALSE(nextLookup());
  ns::Clock::advance(VUZSearchAdLookupInterval * 2);
  flush();
  EXPECT_EQ(attribution_.lookupCount(), 10u);

  relaunch();
  EXPECT_FALSE(onWorker([] { return static_cast<bool>(peer().searchAdReporter()); }));
}

TEST_F(SearchAdTest, DisablingCancelsTheAlarmAndEnablingLeavesItIdleUntilTheNextScheduling) {
  awaitLookup(1);
  ASSERT_TRUE(nextLookup());
  engine()->setEnabled(false);
  flush();
  EXPECT_FALSE(nextLookup());
  engine()->setEnabled(true);
  flush();
  EXPECT_FALSE(nextLookup());
  onWorker([] { peer().searchAdReporter()->scheduleSearchAdReport(); });
  EXPECT_EQ(nextLookup(), ns::Date{kNow + VUZSearchAdLookupInterval});
}

TEST(VUZSearchAdReporterIdentifiers, JSONIdentifiersAsText) {
  ns::JSONReadingOptions options;
  options.keepsOutOfRangeIntegers = true;
  const auto parsed = ns::JSON::parse(
      R"({"a":"text","b":42,"c":-9223372036854775808,"d":98765432109876543210,"e":1.5,"f":1e3,"g":true,"h":null})",
      nullptr, options);
  ASSERT_TRUE(parsed);
  const auto& fields = parsed->asDictionary();
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"a", "text"}, {"b", "42"},   {"c", "-9223372036854775808"}, {"d", "98765432109876543210"},
      {"e", "1.5"},  {"f", "1000"}, {"g", std::nullopt},           {"h", std::nullopt}};
  for (const auto& [key, text] : expected) {
    EXPECT_EQ(VUZSearchAdReporter::identifierText(fields.at(key)), text) << key;
  }
}

// No engine, but the shared monitor and persisted configuration, whose work
// reads the home: the fixture gives them a home of their own and ends them
// with the process, before the next test switches the home.
class VUZSearchAdReporterCreation : public core_test::MeasurementCoreTest {};

TEST_F(VUZSearchAdReporterCreation, WithoutQueueOrStateThereIsNoReporter) {
  core_test::MonitorReports reports;
  EXPECT_FALSE(VUZSearchAdReporter::initWithWorkerQueue(nullptr, VUZPersistedConfig::sharedInstance()));
  EXPECT_FALSE(VUZSearchAdReporter::initWithWorkerQueue(dispatch::Queue::serial("w"), nullptr));
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{32000, 32001}));
}

}  // namespace
