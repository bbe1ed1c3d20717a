/*
 * Exercises the heartbeat logger with a scoped home and a clock that the tests set and move by
 * hand. The cases look at one rule from several sides: a recorded heartbeat is handed out once,
 * whether as today's code, a header or a payload, and there is another after a put-back or a new
 * day's log. The last case covers the default provider and a missing one.
 */
#include "VivodivuCore/RIRHeartbeatLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCoreInternal/HeartbeatsPayload.h"
#include "foundation/Date.h"
#include "testsupport/TestHome.h"

namespace {

constexpr double kDay = 86400;
constexpr double kMarch11 = 1710115200;  // 2024-03-11T00:00:00Z

class RIRHeartbeatLoggerTest : public ::testing::Test {
 protected:
  // Starts at 1710115200 + 36000 = 1710151200, which is 10:00 UTC, so advancing by kDay gives
  // 10:00 on March 12, one date later.
  void SetUp() override { ns::Clock::setNow(kMarch11 + 10 * 3600); }
  // The clock is shared by the whole process, so the system clock must be back before another test
  // runs.
  void TearDown() override { ns::Clock::useSystem(); }
  testsupport::ScopedHome home_;
};

TEST_F(RIRHeartbeatLoggerTest, TodaysCodeIsTwoOnceThenZeroUntilTheNextDay) {
  std::atomic<int> asked{0};
  RIRHeartbeatLogger logger("1:123:ios:abc", [&] {
    ++asked;
    return std::string("agent/1");
  });
  EXPECT_EQ(logger.heartbeatCodeForToday(), RIRDailyHeartbeatCodeNone);
  logger.log();
  // log() calls the provider on the calling thread, so the count is settled here without waiting
  // for the store.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(logger.heartbeatCodeForToday(), RIRDailyHeartbeatCodeSome);
  EXPECT_EQ(logger.heartbeatCodeForToday(), RIRDailyHeartbeatCodeNone);  // the first call took it
  logger.log();  // still today: nothing new is recorded
  EXPECT_EQ(logger.heartbeatCodeForToday(), RIRDailyHeartbeatCodeNone);
  // Taking the heartbeat did not make room for another one today; a new date does.
  ns::Clock::advance(kDay);
  logger.log();
  EXPECT_EQ(logger.heartbeatCodeForToday(), RIRDailyHeartbeatCodeSome);
}

TEST_F(RIRHeartbeatLoggerTest, HeaderValueIsNothingWhenNoHeartbeatIsStored) {
  RIRHeartbeatLogger logger("1:123:ios:def", [] { return std::string("agent/2"); });
  EXPECT_EQ(logger.headerValue(), std::nullopt);
  logger.log();
  const std::optional<std::string> header = logger.headerValue();
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->empty());
  EXPECT_EQ(logger.headerValue(), std::nullopt);  // flushed
  EXPECT_EQ(RIRHeaderValueFromHeartbeatsPayload(nullptr), std::nullopt);
  // An empty store gives a payload object that is empty, not a null pointer.
  EXPECT_TRUE(logger.flushHeartbeatsIntoPayload()->isEmpty());

  // The asynchronous forms hand over the same, once.
  ns::Clock::advance(kDay);
  logger.log();
  std::promise<std::optional<std::string>> asyncHeader;
  logger.asyncHeaderValueWithCompletionHandler([&](std::optional<std::string> value) { asyncHeader.set_value(value); });
  // Blocks until the handler has delivered its value.
  const auto value = asyncHeader.get_future().get();
  EXPECT_TRUE(value && !value->empty());
  std::promise<bool> emptyPayload;
  logger.flushHeartbeatsIntoPayloadWithCompletionHandler(
      [&](std::shared_ptr<RIRHeartbeatsPayload> payload) { emptyPayload.set_value(payload && payload->isEmpty()); });
  // The asynchronous header call took the new day's heartbeat, so this payload arrives non-null
  // and empty.
  EXPECT_TRUE(emptyPayload.get_future().get());
  std::promise<std::optional<std::string>> none;
  logger.asyncHeaderValueWithCompletionHandler([&](std::optional<std::string> v) { none.set_value(v); });
  EXPECT_EQ(none.get_future().get(), std::nullopt);
}

TEST_F(RIRHeartbeatLoggerTest, APutBackHeaderValueIsSentAgain) {
  RIRHeartbeatLogger logger("1:123:ios:put", [] { return std::string("agent/3"); });
  logger.log();
  const std::optional<std::string> header = logger.headerValue();
  ASSERT_TRUE(header);
  // The store is empty at this point, so anything a malformed value added would show in the next
  // read.
  logger.putBackHeaderValue("not a header value");
  EXPECT_EQ(logger.headerValue(), std::nullopt);
  logger.putBackHeaderValue(*header);
  const std::optional<std::string> again = logger.headerValue();
  ASSERT_TRUE(again);
  // Compares decoded payloads, so the check does not depend on both texts being identical byte for
  // byte.
  EXPECT_EQ(HeartbeatsPayload::fromHeaderValue(*again), HeartbeatsPayload::fromHeaderValue(*header));
  EXPECT_EQ(logger.headerValue(), std::nullopt);
}

TEST_F(RIRHeartbeatLoggerTest, TheDefaultProviderIsTheRegistrysUserAgentAndNoProviderRecordsNothing) {
  RIRHeartbeatLogger logger("1:123:ios:0f");
  EXPECT_EQ(logger.userAgentProvider()(), RIRApp::vivodivuUserAgent());
  // Leaves an empty std::function, which log() tests for before calling.
  logger.setUserAgentProvider(nullptr);
  logger.log();
  EXPECT_EQ(logger.heartbeatCodeForToday(), RIRDailyHeartbeatCodeNone);
  logger.setUserAgentProvider(RIRHeartbeatLogger::currentUserAgentProvider());
  // Still the same day: the log() without a provider returned before reaching the controller, so
  // it did not use up today's heartbeat.
  logger.log();
  EXPECT_EQ(logger.heartbeatCodeForToday(), RIRDailyHeartbeatCodeSome);
}

}  // namespace
