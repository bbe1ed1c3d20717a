/*
 * Checks the log's handles, its configuration from the environment, and its two outputs, standard
 * error and the in-memory queue. All of that state belongs to the process, so the fixture empties
 * the queue before each test and resets both configuration and queue afterwards. Tests that switch
 * printing off have to switch it on again themselves, because the fixture does not.
 */
#include "oslog/OSLog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class OSLogTest : public testing::Test {
 protected:
  void SetUp() override { oslog::clearCaptured(); }
  // The variable has to go before the reload, or the reload would apply the old rules again to the
  // handles that live on.
  void TearDown() override {
    unsetenv("TARVOLEN_OS_LOG");
    oslog::reloadConfiguration();
    oslog::clearCaptured();
  }
  static void configure(const char* value) {
    // The variable is otherwise read only at the first use, so a new value takes effect through
    // the reload.
    setenv("TARVOLEN_OS_LOG", value, 1);
    oslog::reloadConfiguration();
  }
};

TEST_F(OSLogTest, OneHandlePerSubsystemAndCategory) {
  os_log_t a = os_log_create("com.example.a", "one");
  EXPECT_EQ(a, os_log_create("com.example.a", "one"));
  EXPECT_NE(a, os_log_create("com.example.a", "two"));
  EXPECT_NE(a, os_log_create("com.example.b", "one"));
  EXPECT_EQ(OS_LOG_DEFAULT, os_log_create("", ""));
}

TEST_F(OSLogTest, TypesEnabledByConfiguration) {
  struct Case {
    const char* config;
    bool info;
    bool debug;
  };
  // Two rows pair a general "debug" with a narrower "default" in either order: the narrower rule
  // wins although it allows less. The last row has unknown levels, which are ignored.
  const Case cases[] = {
      {"", false, false},
      {"info", true, false},
      {"debug", true, true},
      {"com.example.c=debug", true, true},
      {"com.example.other=debug", false, false},
      {"com.example.c:cat=info", true, false},
      {"com.example.c:other=debug", false, false},
      {"debug,com.example.c=default", false, false},
      {"com.example.c:cat=default,debug", false, false},
      {"loud,com.example.c=verbose", false, false},
  };
  // Made once before the loop, so each row also checks that a reload reaches an existing handle.
  os_log_t log = os_log_create("com.example.c", "cat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    EXPECT_TRUE(os_log_type_enabled(log, OS_LOG_TYPE_DEFAULT));
    EXPECT_TRUE(os_log_type_enabled(log, OS_LOG_TYPE_ERROR));
    EXPECT_TRUE(os_log_type_enabled(log, OS_LOG_TYPE_FAULT));
    EXPECT_EQ(c.info, os_log_type_enabled(log, OS_LOG_TYPE_INFO));
    EXPECT_EQ(c.debug, os_log_type_enabled(log, OS_LOG_TYPE_DEBUG));
  }
}

TEST_F(OSLogTest, SinkKeepsEnabledEntriesOnly) {
  configure("com.example.d=info");
  os_log_t log = os_log_create("com.example.d", "x");
  os_log(log, "plain");
  os_log_info(log, "informative");
  os_log_debug(log, "chatty");
  os_log_error(log, "broken");
  os_log_fault(log, "very broken");
  auto entries = oslog::capturedEntries();
  // Five entries were logged, and the debug one was dropped because the level is info.
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ("com.example.d", entries[0].subsystem);
  EXPECT_EQ("x", entries[0].category);
  EXPECT_EQ(OS_LOG_TYPE_DEFAULT, entries[0].type);
  EXPECT_EQ(OS_LOG_TYPE_INFO, entries[1].type);
  EXPECT_EQ(OS_LOG_TYPE_ERROR, entries[2].type);
  EXPECT_EQ(OS_LOG_TYPE_FAULT, entries[3].type);
  EXPECT_EQ((std::vector<std::string>{"plain", "informative", "broken", "very broken"}), oslog::capturedMessages());
  oslog::clearCaptured();
  EXPECT_TRUE(oslog::capturedEntries().empty());
}

TEST_F(OSLogTest, StandardErrorGetsOneEscapedLinePerEntry) {
  testing::internal::CaptureStderr();
  // The space after \x7f matters: a hex escape takes in as many hex digits as follow it.
  os_log_error(os_log_create("com.example.e", "net"), "first\nsecond\t\x01\x7f end");
  os_log(OS_LOG_DEFAULT, "bare");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("[com.example.e:net] <Error> first\\nsecond\\t\\x01\\x7F end\n<Default> bare\n", err);
  EXPECT_EQ((std::vector<std::string>{"first\\nsecond\\t\\x01\\x7F end", "bare"}), oslog::capturedMessages());
}

TEST_F(OSLogTest, StandardErrorCanBeSilenced) {
  oslog::setWritesToStandardError(false);
  testing::internal::CaptureStderr();
  os_log(OS_LOG_DEFAULT, "quiet");
  // Ending the capture here and starting another keeps the silenced entry and the fault entry
  // apart.
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  os_log_fault(OS_LOG_DEFAULT, "last word");
  std::string fault = testing::internal::GetCapturedStderr();
  oslog::setWritesToStandardError(true);
  EXPECT_EQ("", err);
  EXPECT_EQ("<Fault> last word\n", fault);
  EXPECT_EQ((std::vector<std::string>{"quiet", "last word"}), oslog::capturedMessages());
}

TEST_F(OSLogTest, SinkIsBounded) {
  oslog::setWritesToStandardError(false);
  // Writes 4106 entries, "0" to "4105". The queue holds 4096, so the ten oldest drop out and "10"
  // comes first. Printing is off to keep them out of the test output.
  for (std::size_t i = 0; i < oslog::kSinkCapacity + 10; ++i) os_log(OS_LOG_DEFAULT, std::to_string(i));
  oslog::setWritesToStandardError(true);
  auto messages = oslog::capturedMessages();
  ASSERT_EQ(oslog::kSinkCapacity, messages.size());
  EXPECT_EQ("10", messages.front());
  EXPECT_EQ(std::to_string(oslog::kSinkCapacity + 9), messages.back());
}

}  // namespace
