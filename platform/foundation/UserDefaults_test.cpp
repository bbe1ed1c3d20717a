#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/Limits.h"
#include "foundation/ProcessInfo.h"
#include "foundation/PropertyList.h"
#include "oslog/OSLog.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/KilledWriter.h"
#include "testsupport/StandardWriterPlists.h"
#include "testsupport/TestHome.h"

namespace {

// The writer a killed-writer test holds for its kill (in the child).
testsupport::WriterProgress* defaultsWriterToKill = nullptr;

using ns::UserDefaults;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UD_UNDER_TSAN 1
#endif
#endif

// Thousands of file writes by other processes, or files of 64 MiB, cost a
// minute under ThreadSanitizer and hold no threads to check; the
// AddressSanitizer run covers them.
#ifdef UD_UNDER_TSAN
#define SKIP_HEAVY_FILE_WORK_UNDER_TSAN() GTEST_SKIP() << "processes and large files: covered by the AddressSanitizer run"
#else
#define SKIP_HEAVY_FILE_WORK_UNDER_TSAN() (void)0
#endif

// The bytes this thread allocates, counted through the sanitizers' hooks
// (the test trees run under one): what a call costs, counted rather than
// timed.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UD_COUNTS_ALLOCATIONS 1
#endif
#endif
#ifdef UD_COUNTS_ALLOCATIONS
thread_local std::uint64_t* allocationsCounted = nullptr;
void countAllocation(const volatile void*, std::size_t size) {
  if (allocationsCounted) *allocationsCounted += size;
}
void countNothing(const volatile void*) {}
#endif

// The bytes `f` allocates on this thread; none when they cannot be counted.
std::optional<std::uint64_t> bytesAllocatedBy(const std::function<void()>& f) {
#ifdef UD_COUNTS_ALLOCATIONS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, countNothing) != 0;
  if (!installed) return std::nullopt;
  std::uint64_t bytes = 0;
  allocationsCounted = &bytes;
  f();
  allocationsCounted = nullptr;
  return bytes;
#else
  f();
  return std::nullopt;
#endif
}

// ---- child processes on the test's home ----
// fork() without exec: a child runs the code under test directly, with
// nothing of the parent's defaults in memory once it calls resetForTest().

using testsupport::forkChild;
using testsupport::waitForExit;

std::vector<oslog::Entry> errorsLogged() {
  std::vector<oslog::Entry> out;
  for (auto& e : oslog::capturedEntries()) {
    if (e.type == OS_LOG_TYPE_ERROR && e.subsystem == "com.tarvolen.foundation") out.push_back(e);
  }
  return out;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { useBundle(ns::Dictionary{{"CFBundleIdentifier", "com.example.app"}}); }
  void TearDown() override {
    ns::Clock::useSystem();
    UserDefaults::resetForTest();
    ns::Bundle::resetMainBundleForTest();
    ns::ProcessInfo::setProcessInfoForTest(nullptr);
  }
  void useBundle(const ns::Dictionary& info) {
    auto bytes = ns::PropertyList::write(info, ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(ns::FileManager::writeAtomically(bundle.path() + "/Info.plist", *bytes, nullptr));
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(bundle.path()));
    UserDefaults::resetForTest();
  }
  void useArguments(std::vector<std::string> args) {
    auto info = std::make_shared<ns::ProcessInfo>();
    info->setArgumentsForTest(std::move(args));
    ns::ProcessInfo::setProcessInfoForTest(info);
    UserDefaults::resetForTest();
  }
  std::string file(const std::string& name) const { return ns::preferencesDirectory() + "/" + name; }
  std::optional<ns::Value> readFile(const std::string& name) const {
    auto bytes = ns::FileManager::contentsAtPath(file(name), nullptr);
    if (!bytes) return std::nullopt;
    return ns::PropertyList::read(*bytes, nullptr);
  }

  testsupport::ScopedHome home;
  testsupport::TempDir bundle;
};

TEST_F(UserDefaultsTest, StoresKindsAndWritesTheApplicationFile) {
  auto d = UserDefaults::standardUserDefaults();
  EXPECT_EQ(d, UserDefaults::standardUserDefaults());
  EXPECT_EQ(d->persistentDomainName(), "com.example.app");
  ns::Error error;
  ASSERT_TRUE(d->setBool(true, "b", &error)) << error.description();
  ASSERT_TRUE(d->setInteger(-3, "i"));
  ASSERT_TRUE(d->setDouble(1.5, "d"));
  ASSERT_TRUE(d->setObject(ns::Array{"x", ns::Array{}}, "a"));
  ASSERT_TRUE(d->setObject(ns::Date{1700000000.25}, "when"));
  ASSERT_TRUE(d->setObject(ns::Data{1, 2}, "data"));
  EXPECT_EQ(d->objectForKey("b"), ns::Value(true));
  EXPECT_EQ(d->objectForKey("i"), ns::Value(-3));
  EXPECT_EQ(d->objectForKey("d"), ns::Value(1.5));
  EXPECT_TRUE(d->objectForKey("missing").isNull());

  auto onDisk = readFile("com.example.app.plist");
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->asDictionary(), *d->persistentDomainForName("com.example.app"));
  EXPECT_EQ((*onDisk)["when"], ns::Value(ns::Date{1700000000.25}));
  EXPECT_EQ(ns::FileManager::attributesOfItemAtPath(file("com.example.app.plist"), nullptr)->permissions, 0600u);

  ASSERT_TRUE(d->removeObjectForKey("b"));
  EXPECT_TRUE(d->objectForKey("b").isNull());
  EXPECT_EQ(readFile("com.example.app.plist")->find("b"), nullptr);
}

TEST_F(UserDefaultsTest, SurvivesARestart) {
  ASSERT_TRUE(UserDefaults::initWithSuiteName("group.one")->setObject("kept", "k"));
  UserDefaults::resetForTest();
  EXPECT_EQ(UserDefaults::initWithSuiteName("group.one")->stringForKey("k"), "kept");
}

TEST_F(UserDefaultsTest, OneDomainPerSuiteInAProcess) {
  auto a = UserDefaults::initWithSuiteName("s");
  auto b = UserDefaults::initWithSuiteName("s");
  ASSERT_TRUE(a && b);
  a->setInteger(7, "n");
  EXPECT_EQ(b->integerForKey("n"), 7);
  EXPECT_EQ(UserDefaults::initWithSuiteName("other")->integerForKey("n"), 0);
  // nullopt names the application's own domain.
  UserDefaults::initWithSuiteName(std::nullopt)->setInteger(9, "app");
  EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("app"), 9);
}

TEST_F(UserDefaultsTest, RefusedSuiteNames) {
  for (std::string name : std::vector<std::string>{"NSGlobalDomain", "NSArgumentDomain", "NSRegistrationDomain", "com.example.app", "",
                           ".hidden", "a/b", "../x", std::string(250, 'x')}) {
    EXPECT_EQ(UserDefaults::initWithSuiteName(name), nullptr) << name;
  }
  EXPECT_NE(UserDefaults::initWithSuiteName("com.example.app.shared"), nullptr);
}

// A long suite name is either refused or works: the file beside which its
// lock, temporary and kept-aside files are made must leave them room within a
// file name.
TEST_F(UserDefaultsTest, TheLongestSuiteNameTakenIsWrittenAndReadBack) {
  std::string longest;
  for (std::size_t length = 200; length <= 260; ++length) {
    const std::string name(length, 'n');
    if (UserDefaults::initWithSuiteName(name)) longest = name;
  }
  ASSERT_FALSE(longest.empty());
  EXPECT_EQ(UserDefaults::initWithSuiteName(longest + "n"), nullptr);
  ns::Error error;
  testing::internal::CaptureStderr();
  const bool written = UserDefaults::initWithSuiteName(longest)->setObject("kept", "k", &error);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << longest.size() << " bytes: " << error.description();
  UserDefaults::resetForTest();
  EXPECT_EQ(UserDefaults::initWithSuiteName(longest)->stringForKey("k"), "kept");

  // Damaged, it is kept aside, and the domain takes writes again.
  ASSERT_TRUE(ns::FileManager::writeAtomically(file(longest + ".plist"), "damaged", nullptr));
  UserDefaults::resetForTest();
  auto d = UserDefaults::initWithSuiteName(longest);
  EXPECT_FALSE(d->persistentDomainForName(longest));
  EXPECT_TRUE(d->setObject("again", "k", &error)) << error.description();
  EXPECT_EQ(readFile(longest + ".plist")->asDictionary(), (ns::Dictionary{{"k", "again"}}));
  int kept = 0;
  const auto entries = ns::FileManager::contentsOfDirectoryAtPath(ns::preferencesDirectory(), nullptr);
  ASSERT_TRUE(entries);
  for (const auto& entry : *entries) {
    kept += entry.name.find(".unreadable-") != std::string::npos &&
            ns::FileManager::stringContentsAtPath(entry.path, nullptr) == "damaged";
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(UserDefaultsTest, NoBundleIdentifierUsesTheFallbackDomain) {
  useBundle(ns::Dictionary{});
  auto d = UserDefaults::standardUserDefaults();
  EXPECT_EQ(d->persistentDomainName(), ns::kFallbackApplicationDomain);
  ASSERT_TRUE(d->setInteger(1, "k"));
  EXPECT_TRUE(readFile(std::string(ns::kFallbackApplicationDomain) + ".plist"));
  EXPECT_EQ(UserDefaults::initWithSuiteName(std::string(ns::kFallbackApplicationDomain)), nullptr);
}

TEST_F(UserDefaultsTest, RefusesValuesThatAreNotPropertyLists) {
  struct Thing : ns::Object {
    std::string className() const override { return "Thing"; }
  };
  auto d = UserDefaults::standardUserDefaults();
  ASSERT_TRUE(d->setInteger(1, "k"));
  // As deep as a property list may nest, which under the domain's dictionary is a level too deep.
  ns::Value deepest(ns::Array{});
  for (std::size_t level = 1; level < ns::limits::kPropertyListMaxDepth; ++level) deepest = ns::Value(ns::Array{deepest});
  for (ns::Value bad : {ns::Value(std::make_shared<Thing>()), ns::Value(ns::Array{nullptr}),
                        ns::Value(ns::Dictionary{{"x", ns::Value(std::make_shared<Thing>())}}), deepest}) {
    ns::Error error;
    EXPECT_FALSE(d->setObject(bad, "k", &error));
    EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
    EXPECT_EQ(d->objectForKey("k"), ns::Value(1));
    EXPECT_FALSE(d->setPersistentDomain({{"k", bad}}, "com.example.app", &error));
  }
  // A key that no property list can hold is refused too, and does not stop later writes reaching the file.
  const std::string nulKey("a\0b", 3);
  ns::Error error;
  EXPECT_FALSE(d->setObject(2, nulKey, &error));
  EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
  EXPECT_TRUE(d->objectForKey(nulKey).isNull());
  EXPECT_FALSE(d->setPersistentDomain({{"k", 1}, {nulKey, 2}}, "com.example.app", &error));
  ASSERT_TRUE(d->setInteger(3, "later"));
  EXPECT_EQ(readFile("com.example.app.plist")->asDictionary(), (ns::Dictionary{{"k", 1}, {"later", 3}}));
  ASSERT_TRUE(d->removeObjectForKey("later"));
  EXPECT_EQ(readFile("com.example.app.plist")->asDictionary(), (ns::Dictionary{{"k", 1}}));
  // Null removes, as storing nothing would.
  EXPECT_TRUE(d->setObject(ns::Value(), "k"));
  EXPECT_TRUE(d->objectForKey("k").isNull());
}

TEST_F(UserDefaultsTest, SearchListOrder) {
  useArguments({"/bin/app", "-fromArgs", "arg", "-shadowed", "arg", "-n", "<integer>5</integer>", "stray",
                "-list", "<array><string>a</string></array>", "-text", "<not xml"});
  auto d = UserDefaults::initWithSuiteName("suite");
  auto global = UserDefaults::standardUserDefaults();
  ASSERT_TRUE(global->setPersistentDomain({{"shadowed", "global"}, {"g", "global"}, {"p", "global"}}, "NSGlobalDomain"));
  d->registerDefaults({{"shadowed", "registered"}, {"g", "registered"}, {"r", "registered"}, {"p", "registered"}});
  ASSERT_TRUE(d->setObject("persistent", "p"));
  ASSERT_TRUE(d->setObject("persistent", "shadowed"));

  EXPECT_EQ(d->objectForKey("fromArgs"), ns::Value("arg"));
  EXPECT_EQ(d->objectForKey("shadowed"), ns::Value("arg"));
  EXPECT_EQ(d->objectForKey("p"), ns::Value("persistent"));
  EXPECT_EQ(d->objectForKey("g"), ns::Value("global"));
  EXPECT_EQ(d->objectForKey("r"), ns::Value("registered"));
  EXPECT_EQ(d->objectForKey("n"), ns::Value(5));
  EXPECT_EQ(d->stringArrayForKey("list"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(d->objectForKey("text"), ns::Value("<not xml"));

  auto all = d->dictionaryRepresentation();
  EXPECT_EQ(all["shadowed"], ns::Value("arg"));
  EXPECT_EQ(all["p"], ns::Value("persistent"));
  EXPECT_EQ(all["g"], ns::Value("global"));
  EXPECT_EQ(all["r"], ns::Value("registered"));
  EXPECT_EQ(all.count("stray"), 0u);

  // Removing works on the persistent domain only: the next domain shows through.
  ASSERT_TRUE(d->removeObjectForKey("p"));
  EXPECT_EQ(d->objectForKey("p"), ns::Value("global"));
  EXPECT_EQ(*d->persistentDomainForName("suite"), (ns::Dictionary{{"shadowed", "persistent"}}));
  EXPECT_TRUE(readFile(".GlobalPreferences.plist"));
}

TEST_F(UserDefaultsTest, TypedGettersConvert) {
  auto d = UserDefaults::initWithSuiteName("typed");
  d->setPersistentDomain({{"yes", "YES"}, {"true", "true"}, {"no", "no"}, {"num", " -12abc"}, {"real", "2.5"},
                          {"one", 1}, {"half", 0.5}, {"nan", NAN}, {"huge", 1e300}, {"flag", true},
                          {"list", ns::Array{"a", 1}}, {"data", ns::Data{9}}, {"dict", ns::Dictionary{}}},
                         "typed");
  EXPECT_TRUE(d->boolForKey("yes"));
  EXPECT_TRUE(d->boolForKey("true"));
  EXPECT_FALSE(d->boolForKey("no"));
  EXPECT_TRUE(d->boolForKey("one"));
  EXPECT_TRUE(d->boolForKey("half"));
  EXPECT_FALSE(d->boolForKey("missing"));
  EXPECT_EQ(d->integerForKey("num"), -12);
  EXPECT_EQ(d->integerForKey("real"), 2);
  EXPECT_EQ(d->integerForKey("half"), 0);
  EXPECT_EQ(d->integerForKey("nan"), 0);
  EXPECT_EQ(d->integerForKey("huge"), 0);
  EXPECT_EQ(d->integerForKey("flag"), 1);
  EXPECT_EQ(d->doubleForKey("real"), 2.5);
  EXPECT_EQ(d->doubleForKey("one"), 1.0);
  EXPECT_EQ(d->stringForKey("one"), "1");
  EXPECT_EQ(d->stringForKey("half"), "0.5");
  EXPECT_FALSE(d->stringForKey("list"));
  EXPECT_FALSE(d->stringArrayForKey("list"));
  EXPECT_EQ(d->arrayForKey("list")->size(), 2u);
  EXPECT_EQ(d->dataForKey("data"), (ns::Data{9}));
  EXPECT_FALSE(d->dataForKey("list"));
  EXPECT_EQ(d->dictionaryForKey("dict"), ns::Dictionary{});
  EXPECT_FALSE(d->dictionaryForKey("data"));
}

TEST_F(UserDefaultsTest, PersistentDomains) {
  auto d = UserDefaults::standardUserDefaults();
  EXPECT_FALSE(d->persistentDomainForName("never"));
  ASSERT_TRUE(d->setPersistentDomain({{"a", 1}}, "other.suite"));
  EXPECT_EQ(*d->persistentDomainForName("other.suite"), (ns::Dictionary{{"a", 1}}));
  EXPECT_EQ(UserDefaults::initWithSuiteName("other.suite")->integerForKey("a"), 1);
  ASSERT_TRUE(d->removePersistentDomainForName("other.suite"));
  EXPECT_FALSE(d->persistentDomainForName("other.suite"));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(file("other.suite.plist")));
  ns::Error error;
  EXPECT_FALSE(d->setPersistentDomain({}, "../escape", &error));
  EXPECT_FALSE(d->persistentDomainForName("../escape"));
  EXPECT_FALSE(d->setPersistentDomain({}, "NSArgumentDomain", &error));
}

// A file that cannot be taken as a domain is never overwritten: it is
// renamed aside with the time in its name, the domain starts empty, and
// nothing else is touched.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsKeptAside) {
  ns::Clock::setNow(1714558272.5);  // 2024-05-01T10:11:12.5Z
  const std::string stamp = "20240501T101112Z";
  ASSERT_TRUE(UserDefaults::initWithSuiteName("other")->setInteger(1, "kept"));
  auto writeDictionary = [](const std::string& path) {
    auto bytes = ns::PropertyList::write(ns::Dictionary{{"k", 1}}, ns::PropertyList::Format::Binary, nullptr);
    ASSERT_TRUE(ns::FileManager::writeAtomically(path, *bytes, nullptr));
  };
  struct Case {
    const char* suite;
    std::function<void(const std::string& path)> make;
    const char* why = nullptr;  // in the line logged, when given
  } cases[] = {
      {"damaged", [](const std::string& path) { ASSERT_TRUE(ns::FileManager::writeAtomically(path, "not a plist", nullptr)); }},
      {"not.a.dictionary",
       [](const std::string& path) {
         auto bytes = ns::PropertyList::write(ns::Array{1}, ns::PropertyList::Format::Binary, nullptr);
         ASSERT_TRUE(ns::FileManager::writeAtomically(path, *bytes, nullptr));
       }},
      {"over.the.limit",
       [&](const std::string& path) {
         writeDictionary(path);
         ASSERT_EQ(truncate(path.c_str(), ns::limits::kPreferencesMaxFileBytes + 1), 0);  // sparse: costs no disk
       }},
      // Far deeper than the depth cap: refused without being nested.
      {"nested.too.deeply",
       [](const std::string& path) {
         ASSERT_TRUE(ns::FileManager::writeAtomically(path, testsupport::unclosedNestedArraysXML(), nullptr));
       },
       "nested too deeply"},
      {"ten.million.dicts",
       [](const std::string& path) {
         ASSERT_TRUE(ns::FileManager::writeAtomically(path, testsupport::manyDictTagsXML(), nullptr));
       },
       "a value without a key"},
      // Tags ended by a NUL, which the library reads as containers.
      {"nul.ended.arrays",
       [](const std::string& path) {
         ASSERT_TRUE(ns::FileManager::writeAtomically(path, testsupport::nulEndedArrayTagsXML(), nullptr));
       },
       "malformed XML property list"},
      {"nul.ended.dicts",
       [](const std::string& path) {
         ASSERT_TRUE(ns::FileManager::writeAtomically(path, testsupport::nulEndedDictTagsXML(), nullptr));
       },
       "malformed XML property list"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.suite);
    const std::string name = c.suite;
    c.make(file(name + ".plist"));
    auto attributes = ns::FileManager::attributesOfItemAtPath(file(name + ".plist"), nullptr);
    ASSERT_TRUE(attributes);
    oslog::clearCaptured();

    auto d = UserDefaults::initWithSuiteName(name);
    EXPECT_FALSE(d->persistentDomainForName(name));
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(file(name + ".plist")));
    const std::string aside = file(name + ".plist.unreadable-" + stamp);
    auto moved = ns::FileManager::attributesOfItemAtPath(aside, nullptr);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size, attributes->size);
    auto errors = errorsLogged();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("\"" + name + "\""), std::string::npos) << errors[0].message;
    EXPECT_NE(errors[0].message.find(aside), std::string::npos) << errors[0].message;
    if (c.why) EXPECT_NE(errors[0].message.find(c.why), std::string::npos) << errors[0].message;

    ASSERT_TRUE(d->setInteger(2, "new"));
    EXPECT_EQ(readFile(name + ".plist")->asDictionary(), (ns::Dictionary{{"new", 2}}));
    EXPECT_TRUE(ns::FileManager::fileExistsAtPath(aside));
  }
  // The same again within the second: the name is taken, so a number follows.
  ASSERT_TRUE(ns::FileManager::writeAtomically(file("damaged.plist"), "damaged again", nullptr));
  UserDefaults::resetForTest();
  EXPECT_FALSE(UserDefaults::initWithSuiteName("damaged")->persistentDomainForName("damaged"));
  EXPECT_EQ(*ns::FileManager::stringContentsAtPath(file("damaged.plist.unreadable-" + stamp + "-2"), nullptr),
            "damaged again");
  EXPECT_EQ(UserDefaults::initWithSuiteName("other")->integerForKey("kept"), 1);
}

// When the file turns unreadable while the process runs, the next write
// keeps it aside and writes what this process holds: nothing of it is lost.
TEST_F(UserDefaultsTest, AFileDamagedLaterLosesNothingThisProcessHolds) {
  auto d = UserDefaults::initWithSuiteName("later");
  ASSERT_TRUE(d->setObject("one", "a"));
  ASSERT_TRUE(d->setObject("two", "b"));
  ASSERT_TRUE(ns::FileManager::writeAtomically(file("later.plist"), "bplist00 damaged", nullptr));
  oslog::clearCaptured();
  ASSERT_TRUE(d->setObject("three", "c"));
  EXPECT_EQ(readFile("later.plist")->asDictionary(), (ns::Dictionary{{"a", "one"}, {"b", "two"}, {"c", "three"}}));
  EXPECT_EQ(errorsLogged().size(), 1u);
  int kept = 0;
  auto entries = ns::FileManager::contentsOfDirectoryAtPath(ns::preferencesDirectory(), nullptr);
  ASSERT_TRUE(entries);
  for (auto& e : *entries) {
    kept += e.name.rfind("later.plist.unreadable-", 0) == 0;
  }
  EXPECT_EQ(kept, 1);
}

// One budget for reading and writing: a domain exactly at the budget reads
// back after a restart, a change past it is refused and changes nothing; so
// does a value the writer stores once for many occurrences.
TEST_F(UserDefaultsTest, WhatIsWrittenReadsBackAfterARestart) {
  SKIP_HEAVY_FILE_WORK_UNDER_TSAN();
  using ns::limits::kPropertyListBudgetBytes;
  using ns::limits::kPropertyListObjectBytes;
  testsupport::ScopedHome inMemory(testsupport::Medium::Memory);
  UserDefaults::resetForTest();
  const ns::Value copies(ns::Array(1100, ns::Value(std::string(1000, 'x'))));
  auto shared = UserDefaults::initWithSuiteName("shared");
  ASSERT_TRUE(shared->setObject("frame", "NSWindow Frame MainWindow"));
  ASSERT_TRUE(shared->setObject(copies, "copies"));

  // {"big": data}: three objects, the key's three bytes and the data's.
  const std::size_t dataBytes = kPropertyListBudgetBytes - 3 * kPropertyListObjectBytes - 3;
  ns::Data big(dataBytes, 0x5A);
  big.front() = 1;
  auto limit = UserDefaults::initWithSuiteName("limit");
  ns::Error error;
  ASSERT_TRUE(limit->setObject(big, "big", &error)) << error.description();

  EXPECT_FALSE(limit->setObject(true, "", &error)) << "two objects more";
  EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
  EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
  EXPECT_TRUE(limit->objectForKey("").isNull());
  EXPECT_TRUE(limit->synchronize(&error)) << error.description();  // nothing left over to write

  const pid_t reader = forkChild([&] {
    UserDefaults::resetForTest();
    auto again = UserDefaults::initWithSuiteName("shared");
    auto atLimit = UserDefaults::initWithSuiteName("limit")->persistentDomainForName("limit");
    const bool ok = again->objectForKey("copies") == copies &&
                    again->stringForKey("NSWindow Frame MainWindow") == "frame" && atLimit &&
                    *atLimit == ns::Dictionary{{"big", big}};
    return ok ? 0 : 1;
  });
  EXPECT_EQ(waitForExit(reader), 0);
}

// Files a standard writer makes read as the domain they hold, whatever the
// size it chose for them: a key spelled <key/> (the empty key), beside which
// the domain takes writes, and a domain within the budget that the writer's
// XML makes five times larger than its text (every '&' is "&amp;"): 31.5 MB
// of text in 157 MB of XML, past the file size that would do for binary.
TEST_F(UserDefaultsTest, AStandardWritersFileReadsAsItsDomain) {
  struct Row {
    const char* name;
    bool heavy;
    std::function<bool(const std::string& path)> write;
    std::function<ns::Dictionary()> domain;
  } rows[] = {
      {"the empty key as <key/>", false,
       [](const std::string& path) {
         return ns::FileManager::writeAtomically(
             path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "\t<key/>\n\t<string>empty</string>\n\t<key>k</key>\n\t<integer>1</integer>\n"
                   "</dict>\n</plist>\n",
             nullptr);
       },
       [] { return ns::Dictionary{{"", "empty"}, {"k", 1}}; }},
      {"four strings of 7,864,320 '&' in XML", true,
       [](const std::string& path) { return testsupport::writeAmpersandsDomainXML(path, 4, 7864320); },
       [] { return testsupport::ampersandsDomain(4, 7864320); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
#ifdef UD_UNDER_TSAN
    if (row.heavy) continue;  // a file of 157 MB: the AddressSanitizer run reads it
#endif
    testsupport::ScopedHome inMemory(testsupport::Medium::Memory);
    UserDefaults::resetForTest();
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::preferencesDirectory(), true, nullptr));
    ASSERT_TRUE(row.write(file("standard.plist")));
    oslog::clearCaptured();
    auto d = UserDefaults::initWithSuiteName("standard");
    ns::Dictionary expected = row.domain();
    EXPECT_TRUE(d->persistentDomainForName("standard") == expected) << "read otherwise, or not at all";
    EXPECT_TRUE(errorsLogged().empty()) << errorsLogged()[0].message;
    if (row.heavy) continue;  // read again by the write: twice the heavy work for nothing more
    ns::Error error;
    ASSERT_TRUE(d->setInteger(2, "added", &error)) << error.description();
    expected["added"] = 2;
    UserDefaults::resetForTest();
    EXPECT_TRUE(UserDefaults::initWithSuiteName("standard")->persistentDomainForName("standard") == expected);
  }
}

// A standard writer's domain holding dates of 1900 and 2100: no call on it
// is answered as done that its file does not hold at the next start. A
// change the store cannot write (while the domain holds a value its writer
// refuses) is refused with an error naming the key that holds it, not the
// change, changes nothing, and the domain logs it once; a change that
// changes nothing, and one that removes what the writer refuses, land.
TEST_F(UserDefaultsTest, NoCallOnAStandardWritersDomainIsAnsweredAsDoneUnlessItLands) {
  const std::pair<const char*, std::string> files[] = {
      {"binary", testsupport::datesDomainBinary()},
      {"XML", testsupport::datesDomainXML()},
  };
  for (const auto& [form, bytes] : files) {
    SCOPED_TRACE(form);
    const std::string suite = std::string("dates.") + form;
    ASSERT_TRUE(ns::FileManager::writeAtomically(file(suite + ".plist"), bytes, nullptr));
    UserDefaults::resetForTest();
    oslog::clearCaptured();
    ns::Dictionary expected = testsupport::datesDomain();
    auto onDisk = [&] {
      UserDefaults::resetForTest();  // as the next start reads it
      return UserDefaults::initWithSuiteName(suite)->persistentDomainForName(suite).value_or(ns::Dictionary{});
    };
    ASSERT_EQ(UserDefaults::initWithSuiteName(suite)->persistentDomainForName(suite), expected);

    // Lands for good, or is refused for the dates and changes nothing.
    auto call = [&](const char* what, const std::function<bool(UserDefaults&, ns::Error*)>& change,
                    const std::function<void(ns::Dictionary&)>& landed) {
      SCOPED_TRACE(what);
      auto d = UserDefaults::initWithSuiteName(suite);
      oslog::clearCaptured();
      ns::Error error;
      if (change(*d, &error)) {
        landed(expected);
        EXPECT_EQ(*d->persistentDomainForName(suite), expected);
        EXPECT_EQ(onDisk(), expected);
        return;
      }
      EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
      const std::string said = error.localizedDescription();
      EXPECT_NE(said.find("\"" + suite + "\""), std::string::npos) << said;
      EXPECT_NE(said.find("\"flutter.early\""), std::string::npos) << said;
      EXPECT_TRUE(error.underlyingError()) << error.description();
      EXPECT_EQ(*d->persistentDomainForName(suite), expected) << "nothing changed";
      EXPECT_FALSE(change(*d, &error)) << "the same again";
      const auto errors = errorsLogged();
      ASSERT_EQ(errors.size(), 1u) << "one line for the domain, however many calls it refuses";
      EXPECT_NE(errors[0].message.find("\"" + suite + "\""), std::string::npos) << errors[0].message;
      EXPECT_NE(errors[0].message.find("\"flutter.early\""), std::string::npos) << errors[0].message;
      EXPECT_EQ(onDisk(), expected);
    };
    // Changing nothing lands whatever the writer takes.
    auto d = UserDefaults::initWithSuiteName(suite);
    ns::Error error;
    EXPECT_TRUE(d->removeObjectForKey("never.there", &error)) << error.description();
    EXPECT_TRUE(d->setObject("Ada", "flutter.name", &error)) << error.description();
    EXPECT_TRUE(errorsLogged().empty());

    call("a set", [](UserDefaults& d, ns::Error* e) { return d.setInteger(1, "flutter.added", e); },
         [](ns::Dictionary& x) { x["flutter.added"] = 1; });
    call("removing what the preferences API lists",
         [](UserDefaults& d, ns::Error* e) {
           return d.removeObjectsForKeys({"flutter.counter", "flutter.name", "flutter.list"}, e);
         },
         [](ns::Dictionary& x) {
           for (const char* key : {"flutter.counter", "flutter.name", "flutter.list"}) x.erase(key);
         });
    call("replacing one of the two dates", [](UserDefaults& d, ns::Error* e) { return d.setInteger(0, "flutter.far", e); },
         [](ns::Dictionary& x) { x["flutter.far"] = 0; });

    // Removing every date lands whatever the writer takes, and so do the changes after it.
    ASSERT_TRUE(d->removeObjectsForKeys({"flutter.far", "flutter.early"}, &error)) << error.description();
    expected.erase("flutter.far");
    expected.erase("flutter.early");
    ASSERT_TRUE(d->setInteger(2, "flutter.after", &error)) << error.description();
    expected["flutter.after"] = 2;
    EXPECT_EQ(onDisk(), expected);
  }
}

TEST_F(UserDefaultsTest, ManyThreads) {
  auto d = UserDefaults::initWithSuiteName("threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto mine = UserDefaults::initWithSuiteName("threads");
      for (int i = 0; i < 10; ++i) {
        mine->setInteger(i, "k" + std::to_string(t));
        (void)d->dictionaryRepresentation();
      }
    });
  }
  for (auto& t : threads) t.join();
  UserDefaults::resetForTest();
  auto all = *UserDefaults::initWithSuiteName("threads")->persistentDomainForName("threads");
  EXPECT_EQ(all, (ns::Dictionary{{"k0", 9}, {"k1", 9}, {"k2", 9}, {"k3", 9}}));
}

// ---- writes the disk refused ----

// A value too large for any domain's file, cheap to copy: the writer refuses
// it before encoding a byte.
ns::Value tooLargeValue() {
  return ns::Value(ns::Array{ns::Value(ns::Data(ns::limits::kPropertyListBudgetBytes + 1))});
}

// The preferences' file writes refused as a full disk refuses them, until
// allowed again; the clock frozen, so that the test decides when an attempt
// is due.
class UserDefaultsRetryTest : public UserDefaultsTest {
 protected:
  void SetUp() override {
    UserDefaultsTest::SetUp();
    ns::Clock::setNow(1700000000.0);
    oslog::setWritesToStandardError(false);
    oslog::clearCaptured();
  }
  void TearDown() override {
    allowWrites();
    oslog::setWritesToStandardError(true);
    UserDefaultsTest::TearDown();
  }
  static void refuseWrites() { ns::setAtomicWriteRefusalForTesting(ns::preferencesDirectory(), ENOSPC); }
  static void allowWrites() { ns::setAtomicWriteRefusalForTesting("", 0); }

  // Waits until the domain's attempt that the clock has made due has ended
  // (real time, at most 30 s: the attempt runs on the thread that makes them).
  static bool attemptEnded(const std::string& domain) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto retry = UserDefaults::writeRetryForTesting(domain);
      if (!retry || retry->nextAttemptAt > ns::Clock::uptime()) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Moves the clock to the domain's next attempt and waits until it has
  // ended; answers how long after `since` it was due, and moves `since` there.
  static double runNextAttempt(const std::string& domain, double& since) {
    const auto retry = UserDefaults::writeRetryForTesting(domain);
    if (!retry) {
      ADD_FAILURE() << "no attempt is waiting";
      return 0;
    }
    const double waited = retry->nextAttemptAt - since;
    ns::Clock::advance(waited);
    EXPECT_TRUE(attemptEnded(domain));
    since = ns::Clock::uptime();
    return waited;
  }

  static std::vector<oslog::Entry> linesOf(os_log_type_t type, const std::string& domain) {
    std::vector<oslog::Entry> out;
    for (auto& e : oslog::capturedEntries()) {
      if (e.type == type && e.subsystem == "com.tarvolen.foundation" &&
          e.message.find("\"" + domain + "\"") != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }
};

// A write refused, then the same key and another changed while it waits;
// the attempts back off from 1 s, doubling up to the domain's ceiling, and
// neither a writer nor synchronize() meanwhile starts the back-off again.
// Once the disk takes writes again, the next attempt writes the newest
// state with no call made; one error line when the writes began to fail,
// one line when they landed.
TEST_F(UserDefaultsRetryTest, ARefusedWriteLandsOnItsOwnAfterTheBackOff) {
  struct Row {
    const char* name;
    std::optional<double> ceiling;  // set on the writer, else the default
    std::vector<double> waits;      // between the refusal and the attempts, while refused
    double lastWait;                // before the attempt that lands
  } rows[] = {
      {"the default ceiling", std::nullopt, {1, 2, 4, 8, 16, 30, 30}, 30},
      {"a ceiling of 4 s", 4, {1, 2, 4, 4}, 4},
      {"a ceiling below the first wait", 0.5, {0.5, 0.5}, 0.5},
      {"a ceiling below the shortest", 0.01, {0.25, 0.25}, 0.25},
      {"NaN as the ceiling", std::nan(""), {0.25}, 0.25},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string suite = "refused." + std::to_string(n++);
    auto d = UserDefaults::initWithSuiteName(suite);
    if (row.ceiling) d->setWriteRetryCeiling(*row.ceiling);
    ASSERT_TRUE(d->setObject("kept", "other"));
    refuseWrites();
    oslog::clearCaptured();

    ns::Error error;
    EXPECT_FALSE(d->setInteger(1, "k", &error));
    EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);
    EXPECT_NE(error.localizedDescription().find("No space left on device"), std::string::npos) << error.description();
    double since = ns::Clock::uptime();
    for (std::size_t i = 0; i < row.waits.size(); ++i) {
      EXPECT_EQ(runNextAttempt(suite, since), row.waits[i]) << "attempt " << i + 1;
      EXPECT_EQ(UserDefaults::writeRetryForTesting(suite)->attempts, static_cast<int>(i + 1));
      if (i == 0) {
        // A newer value of the key, and a removal, while the first waits.
        EXPECT_FALSE(d->setInteger(2, "k", &error));
        EXPECT_FALSE(d->removeObjectForKey("other", &error));
        EXPECT_FALSE(d->synchronize(&error));
        EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);
      }
    }
    EXPECT_EQ(readFile(suite + ".plist")->asDictionary(), (ns::Dictionary{{"other", "kept"}}));
    EXPECT_EQ(d->integerForKey("k"), 2);  // this process sees it all along

    allowWrites();
    EXPECT_EQ(readFile(suite + ".plist")->asDictionary(), (ns::Dictionary{{"other", "kept"}}))
        << "nothing is written before the attempt is due";
    EXPECT_EQ(runNextAttempt(suite, since), row.lastWait);
    EXPECT_EQ(readFile(suite + ".plist")->asDictionary(), (ns::Dictionary{{"k", 2}}));
    EXPECT_FALSE(UserDefaults::writeRetryForTesting(suite));
    EXPECT_TRUE(d->synchronize(&error)) << error.description();

    const auto errors = linesOf(OS_LOG_TYPE_ERROR, suite);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("No space left on device"), std::string::npos) << errors[0].message;
    const auto landed = linesOf(OS_LOG_TYPE_DEFAULT, suite);
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_NE(landed[0].message.find("saved again"), std::string::npos) << landed[0].message;
  }
}

// A write refused for what lies where the file goes (a folder, which makes
// the rename fail, even for root): reported, kept for this process, and
// written by the domain's next attempt once the folder has gone;
// synchronize() meanwhile answers false without trying the disk.
TEST_F(UserDefaultsRetryTest, FailedWriteIsReportedAndRetried) {
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(file("blocked.plist"), true, nullptr));
  auto d = UserDefaults::initWithSuiteName("blocked");
  ns::Error error;
  EXPECT_FALSE(d->setInteger(4, "k", &error));
  EXPECT_FALSE(d->synchronize(&error));
  EXPECT_EQ(error.domain, ns::NSCocoaErrorDomain);
  EXPECT_EQ(d->integerForKey("k"), 4);  // still there for this process
  double since = ns::Clock::uptime();
  ASSERT_TRUE(ns::FileManager::removeItemAtPath(file("blocked.plist"), nullptr));
  EXPECT_FALSE(d->synchronize(&error)) << "before the attempt is due";
  EXPECT_EQ(runNextAttempt("blocked", since), 1);
  EXPECT_TRUE(d->synchronize(&error)) << error.description();
  EXPECT_EQ(readFile("blocked.plist")->asDictionary(), (ns::Dictionary{{"k", 4}}));
}

// Flushes of the domain "joined" that took its file lock.
std::atomic<int> joinedFlushes{0};
void countJoinedFlushes(const std::string& domain) {
  if (domain == "joined") ++joinedFlushes;
}

// Only the attempts try the disk: while a domain waits for its next attempt,
// writes of every kind (a key written again and again, several keys at
// once, a removal) and synchronize() join what is pending and are answered
// at once, false with the disk's refusal: one flush a back-off step, however
// many writes come meanwhile, and what is pending holds each key once. The
// attempt after the disk frees writes the newest of it all.
TEST_F(UserDefaultsRetryTest, WritesMadeWhileRefusedWaitForTheNextAttempt) {
  joinedFlushes = 0;
  UserDefaults::setFileLockedHookForTesting(countJoinedFlushes);
  auto d = UserDefaults::initWithSuiteName("joined");
  ASSERT_TRUE(d->setObject("kept", "other"));
  refuseWrites();
  joinedFlushes = 0;
  EXPECT_FALSE(d->setInteger(0, "k"));  // the first refusal: a flush of its own
  EXPECT_EQ(joinedFlushes, 1);
  double since = ns::Clock::uptime();
  const double waits[] = {1, 2, 4};
  int last = 0;
  for (int step = 1; step <= 3; ++step) {
    for (int i = 0; i < 200; ++i) {
      last = step * 1000 + i;
      ns::Error error;
      EXPECT_FALSE(d->setInteger(last, "k", &error));
      EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);
      EXPECT_FALSE(d->setObjects(ns::Dictionary{{"a", i}, {"b", i}}));
      EXPECT_FALSE(d->removeObjectForKey("other"));
      EXPECT_FALSE(d->synchronize(&error));
      EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);
    }
    EXPECT_EQ(joinedFlushes, step) << "no flush of their own";
    const auto retry = UserDefaults::writeRetryForTesting("joined");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->pendingChanges, 3u) << "k; a and b; the removal";
    EXPECT_EQ(runNextAttempt("joined", since), waits[step - 1]);
    EXPECT_EQ(joinedFlushes, step + 1);
  }
  EXPECT_EQ(d->integerForKey("k"), last);
  EXPECT_EQ(readFile("joined.plist")->asDictionary(), (ns::Dictionary{{"other", "kept"}}));
  allowWrites();
  EXPECT_EQ(runNextAttempt("joined", since), 8);
  EXPECT_EQ(readFile("joined.plist")->asDictionary(), (ns::Dictionary{{"k", last}, {"a", 199}, {"b", 199}}));
  EXPECT_FALSE(UserDefaults::writeRetryForTesting("joined"));
  UserDefaults::setFileLockedHookForTesting(nullptr);
}

// A change joining a domain that waits for its attempt is judged at once,
// on top of what is pending: past the budget (alone, or with the rest of the
// domain), it is refused as it would be with the disk free (the Dart side
// says so to its caller), and takes back nothing pending of the keys it
// would have set: the attempt after the disk frees writes the rest.
TEST_F(UserDefaultsRetryTest, AChangeTooLargeWhileRefusedIsRefusedAtOnceAlone) {
  const ns::Value half(ns::Data(ns::limits::kPropertyListBudgetBytes / 2));
  struct Row {
    const char* name;
    bool halfTheBudgetHeld;  // the domain holds a value of half the budget
    std::function<bool(UserDefaults&, ns::Error*)> write;
  } rows[] = {
      {"a value too large alone", false,
       [](UserDefaults& d, ns::Error* e) { return d.setObject(tooLargeValue(), "k", e); }},
      {"one of several keys too large", false,
       [](UserDefaults& d, ns::Error* e) {
         return d.setObjects(ns::Dictionary{{"k", "v3"}, {"l", tooLargeValue()}}, e);
       }},
      {"a whole domain too large", false,
       [](UserDefaults& d, ns::Error* e) {
         return d.setPersistentDomain(ns::Dictionary{{"k", tooLargeValue()}}, d.persistentDomainName(), e);
       }},
      {"a value too large with the domain", true, [&](UserDefaults& d, ns::Error* e) { return d.setObject(half, "k", e); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string suite = "judged." + std::to_string(n++);
    auto d = UserDefaults::initWithSuiteName(suite);
    ns::Dictionary held{{"k", "old"}};
    if (row.halfTheBudgetHeld) held["big"] = half;
    ASSERT_TRUE(d->setObjects(held));
    refuseWrites();
    EXPECT_FALSE(d->setObject("v1", "k"));  // the first refusal
    EXPECT_FALSE(d->setObject("v2", "k"));  // joins
    ns::Error error;
    EXPECT_FALSE(row.write(*d, &error));
    EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError) << error.description();
    EXPECT_EQ(d->stringForKey("k"), "v2");
    EXPECT_TRUE(d->objectForKey("l").isNull());
    EXPECT_EQ(UserDefaults::writeRetryForTesting(suite)->pendingChanges, 1u);
    allowWrites();
    double since = ns::Clock::uptime();
    EXPECT_EQ(runNextAttempt(suite, since), 1);
    held["k"] = "v2";
    EXPECT_EQ(readFile(suite + ".plist")->asDictionary(), held);
  }
}

// A change is judged by what the domain costs, kept as its keys change:
// after sets of text of every kind, data and containers, a larger and a
// smaller value, removals, a whole domain set and another process's key
// merged in, a domain waiting for its attempt takes a change that fills the
// budget to its last byte, and refuses one byte more. A change joining a
// waiting domain is judged on top of the changes made before it only, and
// one refused takes nothing back from a change made after it, of the same
// key or another.
TEST_F(UserDefaultsRetryTest, AChangeIsJudgedByWhatTheDomainCostsKeptAsItChanges) {
  using ns::limits::kPropertyListBudgetBytes;
  using ns::limits::kPropertyListObjectBytes;
  const std::string suite = "kept.cost";
  auto d = UserDefaults::initWithSuiteName(suite);
  ASSERT_TRUE(d->setPersistentDomain({{"replaced", ns::Array{"x"}}}, suite));
  ASSERT_TRUE(d->setObjects({{"ascii", "plain"},
                             {"other", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
                             {"invalid", std::string("\xFF\xFE text")},
                             {"data", ns::Data(1000, 7)},
                             {"nested", ns::Array{ns::Dictionary{{"k", ns::Array{1, 2.5, true}}}, ns::Date{0}}},
                             {"gone", 1}}));
  ASSERT_TRUE(d->setObject(std::string(5000, 'x'), "ascii"));
  ASSERT_TRUE(d->setObject("s", "other"));
  ASSERT_TRUE(d->removeObjectForKey("gone"));
  const pid_t other = forkChild([&] {
    UserDefaults::resetForTest();
    return UserDefaults::initWithSuiteName(suite)->setObject(ns::Dictionary{{"from", "another"}}, "theirs") ? 0 : 1;
  });
  ASSERT_EQ(waitForExit(other), 0);
  ASSERT_TRUE(d->setInteger(1, "mine"));  // reads the other process's key
  ASSERT_FALSE(d->objectForKey("theirs").isNull());
  ns::Error error;
  refuseWrites();
  EXPECT_FALSE(d->setInteger(2, "mine", &error));  // the first refusal
  EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);

  // What is left of the budget, as a count of the whole domain finds it.
  const std::uint64_t left =
      kPropertyListBudgetBytes - *ns::PropertyList::budgetCost(ns::Value(*d->persistentDomainForName(suite)));
  // The key "fill" with a value that leaves `spare` bytes of it: a list of a
  // shared list of objects (copied without copying its elements) and data
  // of the last bytes.
  const ns::Value objects(ns::Array((left - 4096) / kPropertyListObjectBytes, ns::Value(true)));
  const std::uint64_t objectsCost = *ns::PropertyList::budgetCost(objects);
  auto filler = [&](std::int64_t spare) {
    return ns::Value(ns::Array{objects, ns::Data(left - ns::PropertyList::keyBudgetCost("fill") - 2 * kPropertyListObjectBytes -
                                                 objectsCost - spare)});
  };
  auto fill = d->beginSetObjects({{"fill", filler(0)}});
  auto after = d->beginSetObjects({{"after", true}});
  EXPECT_FALSE(fill.wait(&error));
  EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError) << "taken, judged without the change made after it";
  EXPECT_FALSE(after.wait(&error));
  EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError) << error.description();
  EXPECT_NE(error.localizedDescription().find("too large"), std::string::npos) << error.description();
  EXPECT_TRUE(d->objectForKey("after").isNull());
  EXPECT_EQ(d->objectForKey("fill"), filler(0));

  auto past = d->beginSetObjects({{"fill", filler(-1)}});
  auto within = d->beginSetObjects({{"fill", filler(1)}});
  auto removal = d->beginSetObjects({{"mine", nullptr}});
  EXPECT_FALSE(past.wait(&error));
  EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError) << "one byte past the budget";
  EXPECT_FALSE(within.wait(&error));
  EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);
  EXPECT_FALSE(removal.wait(&error));
  EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);
  EXPECT_EQ(d->objectForKey("fill"), filler(1));
  EXPECT_TRUE(d->objectForKey("mine").isNull());

  // What is pending lands as this process sees it (the large value taken
  // out again first, to keep the file small).
  EXPECT_FALSE(d->removeObjectForKey("fill"));
  allowWrites();
  double since = ns::Clock::uptime();
  runNextAttempt(suite, since);
  EXPECT_FALSE(UserDefaults::writeRetryForTesting(suite));
  auto written = readFile(suite + ".plist");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->asDictionary(), *d->persistentDomainForName(suite));
  for (const char* key : {"fill", "after", "mine"}) EXPECT_EQ(written->asDictionary().count(key), 0u) << key;
  EXPECT_EQ(written->asDictionary().count("theirs"), 1u);
}

// Beside a value of 25 MiB pending on a full disk, a call costs what its
// own change holds, in bytes allocated: a set of a small key, a read, and a
// change past the budget, which is refused without counting, copying or
// writing the domain to judge it or to word the refusal.
TEST_F(UserDefaultsRetryTest, ACallBesideALargePendingValueCostsWhatItsChangeHolds) {
  SKIP_HEAVY_FILE_WORK_UNDER_TSAN();
  auto d = UserDefaults::initWithSuiteName("pending.large");
  ASSERT_TRUE(d->setObject("small", "k"));
  refuseWrites();
  EXPECT_FALSE(d->setObject(ns::Data(std::size_t{25} << 20, 0x5A), "large"));
  const ns::Value past(std::string(std::size_t{8} << 20, 'q'));
  EXPECT_EQ(d->objectForKey("k"), ns::Value("small"));  // the search list's domains read once, before counting
  const struct {
    const char* name;
    std::function<void()> call;
    std::uint64_t most;
  } calls[] = {
      {"a set of a small key", [&] { EXPECT_FALSE(d->setInteger(1, "k")); }, 64 << 10},
      {"a read", [&] { EXPECT_EQ(d->objectForKey("k"), ns::Value(1)); }, 4 << 10},
      {"a change past the budget",
       [&] {
         ns::Error error;
         EXPECT_FALSE(d->setObject(past, "past", &error));
         EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
       },
       // the change's own copy of the value: judged before the view's is made
       (std::size_t{8} << 20) + (64 << 10)},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const auto bytes = bytesAllocatedBy(c.call);
    if (!bytes) GTEST_SKIP() << "allocations are counted under a sanitizer";
    EXPECT_LE(*bytes, c.most);
  }
  EXPECT_EQ(UserDefaults::writeRetryForTesting("pending.large")->pendingChanges, 2u);
}

// A domain whose writes land again starts its back-off afresh when they
// fail once more, and says so once more; a write to another domain lands
// nothing of it.
TEST_F(UserDefaultsRetryTest, EachSpellOfRefusalsHasItsOwnBackOffAndLines) {
  auto d = UserDefaults::initWithSuiteName("spells");
  refuseWrites();
  EXPECT_FALSE(d->setInteger(1, "k"));
  double since = ns::Clock::uptime();
  EXPECT_EQ(runNextAttempt("spells", since), 1);
  EXPECT_EQ(runNextAttempt("spells", since), 2);
  allowWrites();
  EXPECT_FALSE(d->setInteger(2, "k")) << "it waits for the domain's attempt";
  EXPECT_EQ(runNextAttempt("spells", since), 4);
  EXPECT_FALSE(UserDefaults::writeRetryForTesting("spells"));
  EXPECT_EQ(readFile("spells.plist")->asDictionary(), (ns::Dictionary{{"k", 2}}));
  refuseWrites();
  EXPECT_FALSE(d->setInteger(3, "k"));
  since = ns::Clock::uptime();
  EXPECT_EQ(runNextAttempt("spells", since), 1);
  EXPECT_EQ(linesOf(OS_LOG_TYPE_ERROR, "spells").size(), 2u);
  EXPECT_EQ(linesOf(OS_LOG_TYPE_DEFAULT, "spells").size(), 1u);
  allowWrites();
  ASSERT_TRUE(UserDefaults::initWithSuiteName("elsewhere")->setInteger(1, "k"));
  EXPECT_TRUE(UserDefaults::writeRetryForTesting("spells")) << "still waiting for its attempt";
  EXPECT_EQ(runNextAttempt("spells", since), 2);
  EXPECT_EQ(readFile("spells.plist")->asDictionary(), (ns::Dictionary{{"k", 3}}));
}

// A domain far into its back-off, written by an object with a short ceiling
// (as the SDK's stores share the application's domain with other writers):
// its change waits no longer than that ceiling for the next attempt.
TEST_F(UserDefaultsRetryTest, AShorterCeilingJoiningALongBackOffBringsTheNextAttempt) {
  auto other = UserDefaults::initWithSuiteName("shared.ceiling");
  refuseWrites();
  EXPECT_FALSE(other->setInteger(1, "k"));
  double since = ns::Clock::uptime();
  for (double wait : {1, 2, 4, 8}) EXPECT_EQ(runNextAttempt("shared.ceiling", since), wait);
  auto sdk = UserDefaults::initWithSuiteName("shared.ceiling");
  sdk->setWriteRetryCeiling(1);
  EXPECT_FALSE(sdk->setBool(true, "optOut"));
  allowWrites();
  EXPECT_EQ(runNextAttempt("shared.ceiling", since), 1);
  EXPECT_EQ(readFile("shared.ceiling.plist")->asDictionary(), (ns::Dictionary{{"k", 1}, {"optOut", true}}));
}

// The ordered end's step: the attempts stop, and each domain still holding a
// refused change gets one last attempt at once, whatever the clock says; what
// it cannot write is logged as lost. After it nothing is attempted on its own.
TEST_F(UserDefaultsRetryTest, TheEndMakesOneLastAttempt) {
  using Steady = std::chrono::steady_clock;
  struct Row {
    const char* name;
    bool allowedAtTheEnd;
    bool timeIsUp;  // the end's deadline has passed
    bool written;
  } rows[] = {
      {"the disk takes it again", true, false, true},
      {"the disk still refuses it", false, false, false},
      {"the end's time is up", true, true, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string suite = "ending." + std::to_string(n++);
    auto d = UserDefaults::initWithSuiteName(suite);
    refuseWrites();
    oslog::clearCaptured();
    EXPECT_FALSE(d->setInteger(1, "k"));
    if (row.allowedAtTheEnd) allowWrites();
    const auto now = Steady::now();
    const auto ended = UserDefaults::endWriteRetries(row.timeIsUp ? now : now + std::chrono::seconds(30),
                                                     now + std::chrono::seconds(60));
    EXPECT_TRUE(ended.heldInTime);
    EXPECT_EQ(ended.skipped, row.timeIsUp ? 1u : 0u);
    EXPECT_EQ(readFile(suite + ".plist").has_value(), row.written);
    EXPECT_EQ(linesOf(OS_LOG_TYPE_ERROR, suite).size(), row.written ? 1u : 2u);
    if (!row.written) {
      EXPECT_NE(linesOf(OS_LOG_TYPE_ERROR, suite)[1].message.find("lost"), std::string::npos);
    }

    refuseWrites();
    EXPECT_FALSE(d->setInteger(2, "k"));
    EXPECT_FALSE(UserDefaults::writeRetryForTesting(suite)) << "no attempt after the end";
    allowWrites();
    UserDefaults::resetForTest();  // as the next process: attempts again
  }
}

// ---- writers that come together ----

// Flushes of one domain, held once they took the domain's file lock (through
// the flush hook) until released, and counted.
struct HeldFlushes {
  std::mutex mutex;
  std::condition_variable changed;
  std::string domain;
  bool holding = false;
  int arrived = 0;  // flushes of the domain that took its file lock
};

HeldFlushes& heldFlushes() {
  static auto* held = new HeldFlushes();  // never destroyed: flushing threads may outlive a test
  return *held;
}

void holdFlushAtFileLock(const std::string& domain) {
  auto& h = heldFlushes();
  std::unique_lock lock(h.mutex);
  if (domain != h.domain) return;
  ++h.arrived;
  h.changed.notify_all();
  h.changed.wait(lock, [&] { return !h.holding; });
}

class UserDefaultsGroupTest : public UserDefaultsTest {
 protected:
  void SetUp() override {
    UserDefaultsTest::SetUp();
    UserDefaults::setFileLockedHookForTesting(holdFlushAtFileLock);
  }
  void TearDown() override {
    release();
    for (auto& t : threads_) t.join();
    UserDefaults::setFileLockedHookForTesting(nullptr);
    {
      std::lock_guard lock(heldFlushes().mutex);
      heldFlushes().domain.clear();
    }
    UserDefaultsTest::TearDown();
  }

  // Counts the flushes of `domain`, holding each once it took the file lock when `hold`.
  void watch(const std::string& domain, bool hold) {
    auto& h = heldFlushes();
    std::lock_guard lock(h.mutex);
    h.domain = domain;
    h.holding = hold;
    h.arrived = 0;
  }
  void release() {
    auto& h = heldFlushes();
    std::lock_guard lock(h.mutex);
    h.holding = false;
    h.changed.notify_all();
  }
  void waitForFlushes(int n) {
    auto& h = heldFlushes();
    std::unique_lock lock(h.mutex);
    h.changed.wait(lock, [&] { return h.arrived >= n; });
  }
  int flushes() {
    std::lock_guard lock(heldFlushes().mutex);
    return heldFlushes().arrived;
  }

  // Runs a write on a thread of its own; its answer and error come back through the future.
  std::future<std::pair<bool, ns::Error>> write(std::function<bool(ns::Error*)> call) {
    auto promise = std::make_shared<std::promise<std::pair<bool, ns::Error>>>();
    auto answer = promise->get_future();
    threads_.emplace_back([promise, call = std::move(call)] {
      ns::Error error;
      const bool ok = call(&error);
      promise->set_value({ok, error});
    });
    return answer;
  }
  // The same, once its change shows in memory: it then waits for its flush.
  std::future<std::pair<bool, ns::Error>> writeAndWaitUntilSeen(const std::string& suite, std::function<bool(ns::Error*)> call,
                                                                 const std::string& key, const ns::Value& seen) {
    auto answer = write(std::move(call));
    auto d = UserDefaults::initWithSuiteName(suite);
    while (d->objectForKey(key) != seen) std::this_thread::yield();
    return answer;
  }

 private:
  std::vector<std::thread> threads_;
};

// While a flush of a domain is held on its file, reads of every domain and a
// write to another domain complete; writers of the held domain wait, and the
// flush after the held one writes all of their changes at once.
TEST_F(UserDefaultsGroupTest, AFlushOnItsFileHoldsUpOnlyTheWritersOfItsDomain) {
  ASSERT_TRUE(UserDefaults::initWithSuiteName("elsewhere")->setObject("before", "k"));
  UserDefaults::resetForTest();  // "elsewhere" is read from its file while the flush is held
  watch("held", true);
  auto held = UserDefaults::initWithSuiteName("held");
  auto first = write([&](ns::Error* error) { return held->setObject("first", "k", error); });
  waitForFlushes(1);

  // On a thread of their own, so that a deadlock fails the test instead of hanging it.
  auto others = std::async(std::launch::async, [&] {
    auto elsewhere = UserDefaults::initWithSuiteName("elsewhere");
    ns::Error error;
    const bool ok = held->objectForKey("k") == ns::Value("first") && held->persistentDomainForName("held") &&
                    held->dictionaryRepresentation().count("k") == 1 && elsewhere->stringForKey("k") == "before" &&
                    elsewhere->setObject("during", "k", &error) && UserDefaults::standardUserDefaults()->setInteger(1, "app");
    return ok ? std::string() : "a read or write went wrong: " + error.description();
  });
  const bool done = others.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  release();
  ASSERT_TRUE(done) << "a read, or a write to another domain, waited for the held flush";
  EXPECT_EQ(others.get(), "");
  EXPECT_EQ(readFile("elsewhere.plist")->asDictionary(), (ns::Dictionary{{"k", "during"}}));
  ASSERT_TRUE(first.get().first);
  EXPECT_EQ(flushes(), 1);

  // Three writers come while the flush is held: one flush writes them all.
  watch("held", true);
  auto next = write([&](ns::Error* error) { return held->setObject("second", "k", error); });
  waitForFlushes(1);
  std::vector<std::future<std::pair<bool, ns::Error>>> waiting;
  for (const char* key : {"a", "b", "c"}) {
    waiting.push_back(writeAndWaitUntilSeen(
        "held", [&, key](ns::Error* error) { return held->setObject(key, key, error); }, key, ns::Value(key)));
  }
  release();
  EXPECT_TRUE(next.get().first);
  for (auto& w : waiting) EXPECT_TRUE(w.get().first);
  EXPECT_EQ(flushes(), 2);
  EXPECT_EQ(readFile("held.plist")->asDictionary(),
            (ns::Dictionary{{"k", "second"}, {"a", "a"}, {"b", "b"}, {"c", "c"}}));
}

// A change too large for the file, flushed in one group with small ones:
// it alone is refused and taken back; the small ones before and after it
// are written, and each writer hears its own outcome.
TEST_F(UserDefaultsGroupTest, AChangeTooLargeIsRefusedAloneInItsGroup) {
  auto d = UserDefaults::initWithSuiteName("group");
  ASSERT_TRUE(d->setObject("old", "shared"));
  watch("group", true);
  auto holder = write([&](ns::Error* error) { return d->setInteger(0, "k0", error); });
  waitForFlushes(1);
  auto before = writeAndWaitUntilSeen(
      "group", [&](ns::Error* error) { return d->setObject("small", "shared", error); }, "shared", ns::Value("small"));
  auto large = writeAndWaitUntilSeen(
      "group",
      [&](ns::Error* error) { return d->setObjects({{"shared", tooLargeValue()}, {"with.large", 1}}, error); },
      "with.large", ns::Value(1));
  auto after = writeAndWaitUntilSeen(
      "group", [&](ns::Error* error) { return d->setInteger(2, "k2", error); }, "k2", ns::Value(2));
  auto removal = writeAndWaitUntilSeen(
      "group", [&](ns::Error* error) { return d->removeObjectForKey("k0", error); }, "k0", ns::Value());
  release();

  EXPECT_TRUE(holder.get().first);
  EXPECT_TRUE(before.get().first);
  const auto [largeWritten, largeError] = large.get();
  EXPECT_FALSE(largeWritten);
  EXPECT_EQ(largeError.code, ns::NSPropertyListWriteInvalidError);
  EXPECT_TRUE(after.get().first);
  EXPECT_TRUE(removal.get().first);
  EXPECT_EQ(flushes(), 2);
  const ns::Dictionary expected{{"shared", "small"}, {"k2", 2}};
  EXPECT_EQ(*d->persistentDomainForName("group"), expected);
  EXPECT_EQ(readFile("group.plist")->asDictionary(), expected);
  EXPECT_TRUE(d->synchronize());  // nothing of the refused change is left to write
}

// Several keys as one change: all of it reaches the file with one write, or
// none of it changes.
TEST_F(UserDefaultsGroupTest, SetObjectsIsOneChange) {
  auto d = UserDefaults::initWithSuiteName("several");
  ASSERT_TRUE(d->setObjects({{"a", 1}, {"b", "x"}, {"gone", true}}));
  watch("several", false);
  ASSERT_TRUE(d->setObjects({{"a", 2}, {"c", ns::Array{"y"}}, {"gone", nullptr}, {"never.there", nullptr}}));
  EXPECT_EQ(flushes(), 1);
  const ns::Dictionary written{{"a", 2}, {"b", "x"}, {"c", ns::Array{"y"}}};
  EXPECT_EQ(readFile("several.plist")->asDictionary(), written);

  struct Case {
    const char* name;
    ns::Dictionary changes;
  } refused[] = {
      {"a value that is not a property-list value", {{"a", 3}, {"bad", ns::Array{nullptr}}}},
      {"a key holding a NUL byte", {{"a", 3}, {std::string("n\0l", 3), 1}}},
      {"a value past the size limit", {{"a", 3}, {"gone.too", nullptr}, {"large", tooLargeValue()}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(d->setObjects(c.changes, &error));
    EXPECT_EQ(error.code, ns::NSPropertyListWriteInvalidError);
    EXPECT_EQ(*d->persistentDomainForName("several"), written);
    EXPECT_EQ(readFile("several.plist")->asDictionary(), written);
  }
  EXPECT_TRUE(d->setObjects({}));
  EXPECT_EQ(flushes(), 2);  // the one refused for its size was judged by a flush; the others and the empty one took none
}

// A write made while an attempt of its refused domain is under way joins
// what waits and is answered at once, instead of waiting for the attempt's
// file work; should that attempt land, what joined is written right after
// it, with no call made.
TEST_F(UserDefaultsGroupTest, AWriteWhileAnAttemptIsUnderWayIsAnsweredAtOnceAndLandsAfterIt) {
  ns::Clock::setNow(1700000000.0);
  testing::internal::CaptureStderr();
  auto d = UserDefaults::initWithSuiteName("attempted");
  ASSERT_TRUE(d->setObject("kept", "other"));
  ns::setAtomicWriteRefusalForTesting(ns::preferencesDirectory(), ENOSPC);
  EXPECT_FALSE(d->setInteger(1, "k"));  // the first refusal
  watch("attempted", true);
  ns::Clock::advance(UserDefaults::kFirstWriteRetryDelay);
  waitForFlushes(1);  // the attempt, held on the file
  ns::setAtomicWriteRefusalForTesting("", 0);
  auto joined = std::async(std::launch::async, [&] {
    ns::Error error;
    const bool written = d->setInteger(2, "joined", &error);
    return std::make_pair(written, error);
  });
  const bool answered = joined.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  release();
  ASSERT_TRUE(answered) << "the write waited for the attempt";
  const auto [written, error] = joined.get();
  EXPECT_FALSE(written);
  EXPECT_EQ(error.code, ns::NSFileWriteOutOfSpaceError);

  const ns::Dictionary all{{"other", "kept"}, {"k", 1}, {"joined", 2}};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (readFile("attempted.plist")->asDictionary() != all && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(readFile("attempted.plist")->asDictionary(), all);
  EXPECT_EQ(flushes(), 2) << "the attempt, and the write right after it";
  EXPECT_FALSE(UserDefaults::writeRetryForTesting("attempted"));
  EXPECT_TRUE(d->synchronize());
  testing::internal::GetCapturedStderr();
}

// Eight threads writing one domain at once, each its own key and all one
// shared key: once every call has returned, the file holds every thread's
// last value, and the shared key the value of a call that no other call
// began after the end of.
TEST_F(UserDefaultsGroupTest, EightThreadsWritingOneDomainLoseNothing) {
  testsupport::ScopedHome inMemory(testsupport::Medium::Memory);
  UserDefaults::resetForTest();
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  struct SharedCall {
    std::int64_t value;
    std::uint64_t began;
    std::uint64_t ended;
  };
  std::atomic<std::uint64_t> ticks{0};
  std::vector<std::vector<SharedCall>> calls(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto d = UserDefaults::initWithSuiteName("eight");
      for (int i = 0; i < kCalls; ++i) {
        if (!d->setInteger(i, "own." + std::to_string(t))) ++failures;
        const std::int64_t value = t * 1000 + i;
        const std::uint64_t began = ticks++;
        if (!d->setInteger(value, "shared")) ++failures;
        calls[t].push_back({value, began, ticks++});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::uint64_t lastBegan = 0;
  for (const auto& mine : calls) {
    for (const auto& c : mine) lastBegan = std::max(lastBegan, c.began);
  }
  std::set<std::int64_t> allowed;  // calls that no other began after the end of
  for (const auto& mine : calls) {
    for (const auto& c : mine) {
      if (c.ended > lastBegan || c.began == lastBegan) allowed.insert(c.value);
    }
  }
  const ns::Value seenInMemory = UserDefaults::initWithSuiteName("eight")->objectForKey("shared");
  UserDefaults::resetForTest();
  auto all = UserDefaults::initWithSuiteName("eight")->persistentDomainForName("eight");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kThreads + 1u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ((*all)["own." + std::to_string(t)], ns::Value(kCalls - 1)) << t;
  const ns::Value shared = (*all)["shared"];
  EXPECT_EQ(shared, seenInMemory);
  ASSERT_TRUE(shared.isInteger());
  EXPECT_EQ(allowed.count(shared.asInteger()), 1u) << shared.asInteger();
}

// Another process reads from disk what this one wrote, and the other way round.
TEST_F(UserDefaultsTest, AnotherProcessReadsTheFile) {
  ASSERT_TRUE(UserDefaults::initWithSuiteName("shared")->setObject("from parent", "k"));
  const pid_t child = forkChild([] {
    UserDefaults::resetForTest();  // nothing inherited from the parent's memory
    auto d = UserDefaults::initWithSuiteName("shared");
    return d->stringForKey("k") == "from parent" && d->setObject("from child", "k") ? 0 : 1;
  });
  ASSERT_EQ(waitForExit(child), 0);
  UserDefaults::resetForTest();
  EXPECT_EQ(UserDefaults::initWithSuiteName("shared")->stringForKey("k"), "from child");
}

// Sets and removals of another process are merged, never undone: a process
// writes only the keys it changed, whatever it last read.
TEST_F(UserDefaultsTest, ChangesOfAnotherProcessAreMergedNotUndone) {
  auto d = UserDefaults::initWithSuiteName("merged");
  ASSERT_TRUE(d->setInteger(1, "a"));
  ASSERT_TRUE(d->setInteger(2, "b"));
  const pid_t other = forkChild([] {
    UserDefaults::resetForTest();
    auto mine = UserDefaults::initWithSuiteName("merged");
    return mine->setInteger(3, "c") && mine->removeObjectForKey("a") && mine->setInteger(5, "e") ? 0 : 1;
  });
  ASSERT_EQ(waitForExit(other), 0);
  EXPECT_EQ(d->integerForKey("a"), 1);  // this process has not read the file again
  ASSERT_TRUE(d->setInteger(4, "d"));
  const ns::Dictionary merged{{"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  EXPECT_EQ(readFile("merged.plist")->asDictionary(), merged);
  EXPECT_EQ(*d->persistentDomainForName("merged"), merged);

  const pid_t again = forkChild([] {
    UserDefaults::resetForTest();
    return UserDefaults::initWithSuiteName("merged")->setInteger(6, "f") ? 0 : 1;
  });
  ASSERT_EQ(waitForExit(again), 0);
  // A key this process has not seen yet is removed all the same.
  ASSERT_TRUE(d->removeObjectForKey("f"));
  EXPECT_EQ(readFile("merged.plist")->asDictionary(), merged);
}

// Two processes setting 100 keys each at the same time on one home: every
// key of both is on disk afterwards; a key both write ends with one of the
// two values. Twenty rounds, for the interleavings, each a test of its own
// so that they run side by side. Each set rewrites the whole file, so the
// cost grows with the square of the keys: a hundred a writer keeps the two
// writers overlapping for hundreds of sets at a sixth of the time of 300.
class TwoProcessesTest : public UserDefaultsTest, public ::testing::WithParamInterface<int> {};

TEST_P(TwoProcessesTest, SettingKeysAtOnceLosesNothing) {
  SKIP_HEAVY_FILE_WORK_UNDER_TSAN();
  // Hundreds of writes: what is checked (locking, merging, renaming) does
  // not depend on the disk.
  testsupport::ScopedHome inMemory(testsupport::Medium::Memory);
  constexpr int kKeys = 100;
  const std::string suite = "together." + std::to_string(GetParam());
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = forkChild([&, w] {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // both are released when the pipe closes
      UserDefaults::resetForTest();
      auto d = UserDefaults::initWithSuiteName(suite);
      for (int i = 0; i < kKeys; ++i) {
        if (!d->setInteger(i, "w" + std::to_string(w) + "." + std::to_string(i))) return 1;
        if (i % 20 == 0 && !d->setInteger(w, "both")) return 1;
      }
      return 0;
    });
  }
  close(go[0]);
  close(go[1]);
  for (pid_t writer : writers) ASSERT_EQ(waitForExit(writer), 0);

  UserDefaults::resetForTest();
  auto all = UserDefaults::initWithSuiteName(suite)->persistentDomainForName(suite);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u * kKeys + 1);
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "w" + std::to_string(w) + "." + std::to_string(i);
      ASSERT_EQ((*all)[key], ns::Value(i)) << key;
    }
  }
  EXPECT_TRUE((*all)["both"] == ns::Value(0) || (*all)["both"] == ns::Value(1)) << (*all)["both"].description();
}

INSTANTIATE_TEST_SUITE_P(Rounds, TwoProcessesTest, ::testing::Range(0, 20));

// A writer killed at some point of a run of sets: every set it was answered
// is on disk, the file reads, and what the dead writer left half done is
// cleaned up by the next process.
TEST_F(UserDefaultsTest, AKilledWriterLosesNoAnsweredSet) {
  const std::string pad(8192, 'p');
  for (int killAfter : {1, 7, 30}) {
    SCOPED_TRACE("killed after " + std::to_string(killAfter));
    const std::string suite = "killed." + std::to_string(killAfter);
    const auto run = testsupport::killWriter(
        [&](testsupport::WriterProgress& progress) {
          UserDefaults::resetForTest();
          auto d = UserDefaults::initWithSuiteName(suite);
          for (int i = 0;; ++i) {
            if (!d->setObject(ns::Dictionary{{"i", i}, {"pad", pad}}, "k" + std::to_string(i))) return 1;
            progress.acknowledge(i);
          }
        },
        testsupport::KillPoint::afterStep(killAfter - 1));
    ASSERT_TRUE(run.killed()) << run.description;
    std::set<int> acknowledged;  // answered before it died
    for (int k = 0; k <= run.lastAcknowledged; ++k) acknowledged.insert(k);

    UserDefaults::resetForTest();
    auto all = UserDefaults::initWithSuiteName(suite)->persistentDomainForName(suite);
    ASSERT_TRUE(all);
    for (int k : acknowledged) {
      EXPECT_EQ((*all)["k" + std::to_string(k)], ns::Value(ns::Dictionary{{"i", k}, {"pad", pad}})) << k;
    }
    auto entries = ns::FileManager::contentsOfDirectoryAtPath(ns::preferencesDirectory(), nullptr);
    ASSERT_TRUE(entries);
    for (auto& e : *entries) {
      EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
    }
  }
}

// A writer killed inside the first write of a domain leaves a temporary file
// and no domain file yet: the next process to use the domain removes it
// under the domain's lock, and nothing else (another domain's stays).
TEST_F(UserDefaultsTest, ATemporaryFileOfAKilledFirstWriteIsRemovedByTheNextProcess) {
  const std::string suite = "killed.first";
  const auto run = testsupport::killWriter(
      [&](testsupport::WriterProgress& progress) {
        defaultsWriterToKill = &progress;
        ns::setBeforeAtomicReplaceHookForTesting([](const std::string&) { defaultsWriterToKill->holdForKill(); });
        UserDefaults::resetForTest();
        UserDefaults::initWithSuiteName(suite)->setObject(ns::Value(1), "k");
        return 1;  // the write was not held
      },
      testsupport::KillPoint::whenHeld());
  ASSERT_TRUE(run.killed()) << run.description;
  const std::string path = file(suite + ".plist");
  ASSERT_FALSE(ns::FileManager::fileExistsAtPath(path));
  ASSERT_TRUE(ns::hasAtomicWriteLeftovers(path));
  const std::string other = file(".other.plist.tmp-abc123");
  ASSERT_TRUE(ns::FileManager::writeAtomically(other, "another domain's", nullptr));

  UserDefaults::resetForTest();
  EXPECT_TRUE(UserDefaults::initWithSuiteName(suite)->objectForKey("k").isNull());
  EXPECT_FALSE(ns::hasAtomicWriteLeftovers(path));
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(other));
}

}  // namespace
