/*
 * Exercises the user-defaults wrapper against ns::UserDefaults and the captured log. The fixture
 * resets the logger and the defaults around each test and empties the captured log beforehand.
 * Tests write through the wrapper, then read back through it or straight from ns::UserDefaults,
 * which shows that values reach the store. Log checks go through entries(), which waits for
 * pending writes and keeps only the utilities' subsystem, so exact counts show which calls logged
 * and which stayed silent.
 */
#include "RarureUtilities/DUVUserDefaults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "foundation/UserDefaults.h"
#include "oslog/OSLog.h"
#include "testsupport/TestHome.h"

namespace {

// An object of no property-list kind, used to get a value refused. Its description is the text
// that ends the expected "I-DUV000003" message, so the two must change together.
class NotAPropertyList : public ns::Object {
 public:
  std::string className() const override { return "NSSet"; }
  std::string description() const override { return "{(a, b)}"; }
};

class DUVUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oslog::setWritesToStandardError(false);
    DUVLoggerResetForTest();
    oslog::clearCaptured();
    ns::UserDefaults::resetForTest();
  }
  void TearDown() override {
    DUVLoggerResetForTest();
    ns::UserDefaults::resetForTest();
  }
  static std::vector<oslog::Entry> entries() {
    DUVLoggerWaitForWritesForTest();
    std::vector<oslog::Entry> out;
    for (auto& e : oslog::capturedEntries()) {
      if (e.subsystem == kDUVLoggerUtilitiesSubsystem) out.push_back(e);
    }
    return out;
  }
  // Built before SetUp and destroyed after TearDown, so both resets of the defaults run while this
  // home is still in place.
  testsupport::ScopedHome home_;
};

TEST_F(DUVUserDefaultsTest, TypedGettersTolerateOtherTypes) {
  DUVUserDefaults d("com.example.suite");
  d.setObject("42", "text42");
  d.setObject(ns::Array{1, 2}, "array");
  d.setObject(ns::Dictionary{{"a", 1}}, "dict");
  d.setInteger(5, "five");
  d.setDouble(2.5, "real");
  d.setFloat(0.25f, "float");
  d.setBool(true, "flag");
  d.setObject("YES", "yes");
  d.setObject(ns::Data{1}, "data");

  struct Case {
    const char* key;
    std::int64_t integer;
    double real;
    bool flag;
    std::optional<std::string> text;
  };
  // One stored value can read differently by type: 2.5 gives the integer 2, 0.25 gives the integer
  // 0 yet is true, and "YES" is true though both its numbers are 0. A flag therefore cannot be
  // derived from the integer getter.
  const Case cases[] = {
      {"text42", 42, 42.0, true, "42"},      {"array", 0, 0, false, std::nullopt}, {"dict", 0, 0, false, std::nullopt},
      {"data", 0, 0, false, std::nullopt},   {"five", 5, 5.0, true, "5"},          {"real", 2, 2.5, true, "2.5"},
      {"float", 0, 0.25, true, "0.25"},      {"flag", 1, 1.0, true, "1"},          {"yes", 0, 0, true, "YES"},
      {"absent", 0, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.integerForKey(c.key), c.integer) << c.key;
    EXPECT_EQ(d.doubleForKey(c.key), c.real) << c.key;
    EXPECT_EQ(d.floatForKey(c.key), static_cast<float>(c.real)) << c.key;
    EXPECT_EQ(d.boolForKey(c.key), c.flag) << c.key;
    EXPECT_EQ(d.stringForKey(c.key), c.text) << c.key;
  }
  EXPECT_EQ(d.arrayForKey("array"), (ns::Array{1, 2}));
  EXPECT_FALSE(d.arrayForKey("dict"));
  EXPECT_EQ(d.dictionaryForKey("dict"), (ns::Dictionary{{"a", 1}}));
  EXPECT_FALSE(d.dictionaryForKey("array"));
  EXPECT_EQ(d.objectForKey("five"), ns::Value(5));

  d.setDouble(1e300, "huge");
  // 1e300 is beyond the largest float, about 3.4e38, so the getter gives infinity rather than
  // clamping.
  EXPECT_EQ(d.floatForKey("huge"), std::numeric_limits<float>::infinity());
  // Reading an absent key or a value of another type is no error: none of the calls above may log.
  EXPECT_TRUE(entries().empty());
}

TEST_F(DUVUserDefaultsTest, NilRemovesAndWritesReachTheSuite) {
  DUVUserDefaults d("com.example.suite");
  d.setBool(true, "k");
  // Read through a separately obtained store, so a value held only by the wrapper would not pass.
  EXPECT_EQ(ns::UserDefaults::initWithSuiteName("com.example.suite")->objectForKey("k"), ns::Value(true));
  d.setObject(ns::Value(), "k");
  EXPECT_TRUE(d.objectForKey("k").isNull());
  d.setObject("v", "k");
  d.removeObjectForKey("k");
  EXPECT_TRUE(d.objectForKey("k").isNull());

  // What was written is in the suite's file: a restart reads it.
  d.setObject("kept", "k2");
  ns::UserDefaults::resetForTest();
  EXPECT_EQ(DUVUserDefaults("com.example.suite").stringForKey("k2"), "kept");
}

TEST_F(DUVUserDefaultsTest, NoSuiteNameMeansTheStandardDefaults) {
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    DUVUserDefaults d(name);
    d.setInteger(7, "standard-key");
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->objectForKey("standard-key"), ns::Value(7));
    // Removed so that the second round cannot pass on the 7 left by the first.
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey("standard-key");
  }
  EXPECT_EQ(DUVUserDefaults::standardUserDefaults(), DUVUserDefaults::standardUserDefaults());
  DUVUserDefaults::standardUserDefaults()->setObject("x", "through-shared");
  EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->objectForKey("through-shared"), ns::Value("x"));
}

TEST_F(DUVUserDefaultsTest, InvalidKeysAndValuesAreRefusedWithWarnings) {
  DUVUserDefaults d("com.example.suite");
  // A valid value goes in first, so that the refused writes below can be shown to leave it
  // untouched.
  d.setObject("old", "k");

  EXPECT_TRUE(d.objectForKey("").isNull());
  d.setObject("v", "");
  d.setObject(ns::Value(std::make_shared<NotAPropertyList>()), "k");
  // A null inside an array makes the whole value invalid, unlike a null passed by itself, which
  // removes the key.
  d.setObject(ns::Array{1, ns::Value()}, "k");
  EXPECT_EQ(d.objectForKey("k"), ns::Value("old"));
  EXPECT_EQ(d.integerForKey(""), 0);

  auto e = entries();
  // Five entries in call order: the read and the write with an empty key, the two refused values,
  // and integerForKey with an empty key. Reading the valid key adds none.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].category, "<RarureUtilities>");
  EXPECT_EQ(e[0].message, " - <RarureUtilities>[I-DUV000001] Cannot get object for invalid user default key.");
  EXPECT_EQ(e[1].category, "[RarureUtilities/UserDefaults]");
  EXPECT_EQ(e[1].message,
            " - [RarureUtilities/UserDefaults][I-DUV000002] Cannot set object for invalid user default key.");
  EXPECT_EQ(e[2].category, "[RarureUtilities/UserDefaults]");
  EXPECT_EQ(e[2].message,
            " - [RarureUtilities/UserDefaults][I-DUV000003] Cannot set invalid object to user defaults. Must be a "
            "string, number, array, dictionary, date, or data. Value: {(a, b)}");
  EXPECT_NE(e[3].message.find("[I-DUV000003]"), std::string::npos);
  EXPECT_NE(e[4].message.find("[I-DUV000001]"), std::string::npos) << "the numeric getters read through objectForKey";

  // Without the force flag the warnings follow the logger's level.
  oslog::clearCaptured();
  DUVSetLoggerLevel(DUVLoggerLevelError);
  d.objectForKey("");
  d.setObject("v", "");
  EXPECT_TRUE(entries().empty());
}

// A suite the defaults refuse leaves the wrapper without a store: that is
// said once when it is made, and every lost write says so.
TEST_F(DUVUserDefaultsTest, RefusedSuiteNameIsReportedAndEveryLostWriteWarns) {
  DUVUserDefaults d{std::string(ns::NSGlobalDomain)};
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].category, "[RarureUtilities/UserDefaults]");
  EXPECT_EQ(e[0].type, OS_LOG_TYPE_ERROR);
  EXPECT_EQ(e[0].message,
            " - [RarureUtilities/UserDefaults][I-DUV000004] Cannot open user defaults suite NSGlobalDomain. Reads will "
            "find nothing and writes will be lost.");

  // Drops the error logged at construction, so the three entries counted below belong to the two
  // sets and the removal; the three reads log nothing.
  oslog::clearCaptured();
  d.setObject("v", "k");
  d.setBool(true, "flag");
  d.removeObjectForKey("k");
  EXPECT_TRUE(d.objectForKey("k").isNull());
  EXPECT_EQ(d.integerForKey("k"), 0);
  EXPECT_FALSE(d.stringForKey("k"));
  e = entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].message,
            " - [RarureUtilities/UserDefaults][I-DUV000005] Cannot write user default k: the suite NSGlobalDomain "
            "could not be opened.");
  EXPECT_NE(e[1].message.find("user default flag:"), std::string::npos);
  EXPECT_NE(e[2].message.find("[I-DUV000005]"), std::string::npos);
  // The lost writes must not have landed in the global domain either.
  EXPECT_FALSE(ns::UserDefaults::standardUserDefaults()->persistentDomainForName(std::string(ns::NSGlobalDomain)));
}

}  // namespace
