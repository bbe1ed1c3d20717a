/*
 * Tests the place that holds the engine's answers: what each getter gives while the place is
 * empty, after a full fill and after a partial one. Two further tests cover lifetime and threads:
 * a reference taken before a refill must still work, and readers running beside many refills must
 * meet only values that were in force.
 */
#include "measurement/core/VUZEngineAnswers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/RecordsTestSupport.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZRemoteSettings.h"

namespace {

using records_test::ServerSettings;

class VUZEngineAnswersTest : public core_test::MeasurementCoreTest {};

TEST_F(VUZEngineAnswersTest, EachAnswerOrWhatHoldsWithoutIt) {
  EXPECT_EQ(VUZAppDataConsentStatus(), -1);
  EXPECT_EQ(VUZSSTPreviewHeaders(), std::nullopt);
  EXPECT_EQ(VUZMeasurementAppVersion(), std::nullopt);
  EXPECT_FALSE(ANMEIsMeasurementRunning());
  EXPECT_EQ(VUZMeasurementRemoteConfig()->maxEventsPerDay(), 100000);
  VUZLogErrorEventWithCode(4);  // dropped: nobody to hear it

  std::vector<std::string> errorEvents;
  auto settings = std::make_shared<ServerSettings>(std::map<std::string, ns::Value>{
      {"measurement.upload.max_events_per_day", 7}});
  // The sink refers to the local errorEvents, while the place keeps replaced answers for good. The
  // next fill takes this sink out of force, so it is not called once the vector is gone.
  VUZSetEngineAnswers({
      .remoteSettings = settings,
      .appDataConsentStatus = [] { return std::int64_t{3}; },
      .SSTPreviewHeaders = [] { return std::optional<ns::Dictionary>(ns::Dictionary{{"X-Preview", "1"}}); },
      .appVersion = [] { return std::optional<std::string>("2.5"); },
      .errorEventSink = [&](const std::string& origin, const std::string& name,
                            const ns::Dictionary&) { errorEvents.push_back(origin + "/" + name); },
      .isMeasurementRunning = [] { return true; },
  });
  EXPECT_EQ(VUZAppDataConsentStatus(), 3);
  EXPECT_EQ(VUZSSTPreviewHeaders(), (ns::Dictionary{{"X-Preview", "1"}}));
  EXPECT_EQ(VUZMeasurementAppVersion(), "2.5");
  EXPECT_TRUE(ANMEIsMeasurementRunning());
  EXPECT_EQ(VUZMeasurementRemoteConfig(), settings);
  VUZLogErrorEventWithCode(4);
  EXPECT_EQ(errorEvents, std::vector<std::string>{"auto/_err"});

  // A fill replaces every answer: what it leaves empty holds as before.
  VUZSetEngineAnswers({.appVersion = [] { return std::optional<std::string>("3.0"); }});
  EXPECT_EQ(VUZMeasurementAppVersion(), "3.0");
  EXPECT_EQ(VUZAppDataConsentStatus(), -1);
  EXPECT_EQ(VUZMeasurementRemoteConfig()->maxEventsPerDay(), 100000);
  VUZLogErrorEventWithCode(4);
  // Still the one event from before: the second fill left errorEventSink empty, so the last error
  // event was dropped.
  EXPECT_EQ(errorEvents.size(), 1u);
}

// A reader on another thread may be in the middle of an answer when the
// engine fills the place again: the answers it holds stay alive.
TEST_F(VUZEngineAnswersTest, AnswersHeldAcrossARefillStayUsable) {
  // The closure owns its text, so the answer below depends on the closure itself still being
  // alive, not on a literal that would outlast it.
  VUZSetEngineAnswers({.appVersion = [text = std::string("held across a refill")] {
    return std::optional<std::string>(text);
  }});
  const VUZEngineAnswers& held = VUZCurrentEngineAnswers();
  VUZSetEngineAnswers({.appVersion = [] { return std::optional<std::string>("new"); }});
  // An empty set puts the first, empty answers back in force; the two sets filled in above stay
  // stored, which keeps held valid.
  VUZSetEngineAnswers({});
  EXPECT_EQ(held.appVersion(), "held across a refill");
  EXPECT_EQ(VUZMeasurementAppVersion(), std::nullopt);
}

// Settings whose one setting changes under readers on other threads.
class Moving : public VUZRemoteSettings {
 public:
  // Answers one key from the atomic and every other key with the caller's default; the remaining
  // arguments are ignored.
  ns::Value numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue, const ns::Value&,
                                   const ns::Value&, const NumberBlock&) override {
    return key == "measurement.upload.max_events_per_day" ? ns::Value(perDay_.load()) : defaultValue;
  }
  void set(std::int64_t perDay) {
    // The value is stored before the change is announced, so a reader that asks again because of
    // the announcement finds the new number.
    perDay_.store(perDay);
    settingsDidChange();
  }

 private:
  std::atomic<std::int64_t> perDay_{0};
};

// Readers on several threads while the engine fills its answers and its
// settings change: every read answers a value that was in force, and once
// the changes are over no reader remembers an older one.
TEST_F(VUZEngineAnswersTest, ReadersOnOtherThreadsSeeWholeAnswersAndTheLastChange) {
  auto first = std::make_shared<Moving>();
  auto second = std::make_shared<Moving>();
  constexpr int kChanges = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // Filled before the readers start: with an empty place they would get the default limit of
  // 100000, which is above kChanges and would count as wrong.
  VUZSetEngineAnswers({.remoteSettings = second});
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto settings = VUZMeasurementRemoteConfig();
        const std::int32_t perDay = settings->maxEventsPerDay();
        const std::int64_t status = VUZAppDataConsentStatus();
        // The limit and the status come from separate reads, and a refill may fall between them,
        // so each is checked alone and not as a pair. A status of -1 is right until the loop's
        // first fill, since the fill above sets only the settings.
        if (perDay < 0 || perDay > kChanges || (status != -1 && status != 1 && status != 2)) ++wrong;
      }
    });
  }
  for (int i = 1; i <= kChanges; ++i) {
    // Odd steps change and install first, even steps second. The last step, 2000, therefore leaves
    // second in force with status 2, and first keeps 1999.
    const bool odd = i % 2 != 0;
    (odd ? first : second)->set(i);
    VUZSetEngineAnswers({.remoteSettings = odd ? first : second,
                         .appDataConsentStatus = [odd] { return std::int64_t{odd ? 1 : 2}; }});
  }
  done = true;
  // The readers use this test's locals by reference, so they must end before the function does;
  // joining also makes the count of wrong reads final.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(VUZMeasurementRemoteConfig()->maxEventsPerDay(), kChanges);
  EXPECT_EQ(first->maxEventsPerDay(), kChanges - 1);
  EXPECT_EQ(VUZAppDataConsentStatus(), 2);
}

}  // namespace
