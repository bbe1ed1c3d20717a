#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/ProcessInfo.h"
#include "foundation/PropertyList.h"
#include "testsupport/TestHome.h"

namespace {

using ns::UserDefaults;

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { useBundle(ns::Dictionary{{"CFBundleIdentifier", "com.example.app"}}); }
  void TearDown() override {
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

TEST_F(UserDefaultsTest, NoBundleIdentifierUsesTheFallbackDomain) {
  useBundle(ns::Dictionary{});
  auto d = UserDefaults::standardUserDefaults();
  EXPECT_EQ(d->persistentDomainName(), ns::kFallbackApplicationDomain);
  ASSERT_TRUE(d->setInteger(1, "k"));
  EXPECT_TRUE(readFile(ns::kFallbackApplicationDomain + ".plist"));
  EXPECT_EQ(UserDefaults::initWithSuiteName(ns::kFallbackApplicationDomain), nullptr);
}

TEST_F(UserDefaultsTest, RefusesValuesThatAreNotPropertyLists) {
  struct Thing : ns::Object {
    std::string className() const override { return "Thing"; }
  };
  auto d = UserDefaults::standardUserDefaults();
  ASSERT_TRUE(d->setInteger(1, "k"));
  for (ns::Value bad : {ns::Value(std::make_shared<Thing>()), ns::Value(ns::Array{nullptr}),
                        ns::Value(ns::Dictionary{{"x", ns::Value(std::make_shared<Thing>())}})}) {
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

TEST_F(UserDefaultsTest, UnreadableFileIsEmptyAndKeptUntilTheFirstWrite) {
  ASSERT_TRUE(ns::FileManager::writeAtomically(file("broken.plist"), "not a plist", nullptr));
  testing::internal::CaptureStderr();
  auto d = UserDefaults::initWithSuiteName("broken");
  EXPECT_TRUE(d->objectForKey("k").isNull());
  EXPECT_FALSE(d->persistentDomainForName("broken"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("broken"), std::string::npos);
  EXPECT_EQ(*ns::FileManager::stringContentsAtPath(file("broken.plist"), nullptr), "not a plist");
  d->removeObjectForKey("k");  // removing nothing is not a write
  EXPECT_EQ(*ns::FileManager::stringContentsAtPath(file("broken.plist"), nullptr), "not a plist");
  ASSERT_TRUE(d->setInteger(1, "k"));
  EXPECT_EQ(readFile("broken.plist")->asDictionary(), (ns::Dictionary{{"k", 1}}));
}

TEST_F(UserDefaultsTest, FailedWriteIsReportedAndRetried) {
  // A folder where the file should be makes the rename fail, even for root.
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(file("blocked.plist"), true, nullptr));
  auto d = UserDefaults::initWithSuiteName("blocked");
  ns::Error error;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(d->setInteger(4, "k", &error));
  EXPECT_FALSE(d->synchronize(&error));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.domain, ns::NSCocoaErrorDomain);
  EXPECT_EQ(d->integerForKey("k"), 4);  // still there for this process
  ASSERT_TRUE(ns::FileManager::removeItemAtPath(file("blocked.plist"), nullptr));
  EXPECT_TRUE(d->synchronize(&error));
  EXPECT_EQ(readFile("blocked.plist")->asDictionary(), (ns::Dictionary{{"k", 4}}));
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

int waitFor(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another process reads from disk what this one wrote, and the other way round.
TEST_F(UserDefaultsTest, AnotherProcessReadsTheFile) {
  ASSERT_TRUE(UserDefaults::initWithSuiteName("shared")->setObject("from parent", "k"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UserDefaults::resetForTest();  // nothing inherited from the parent's memory
    auto d = UserDefaults::initWithSuiteName("shared");
    bool ok = d->stringForKey("k") == "from parent" && d->setObject("from child", "k");
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(waitFor(child), 0);
  UserDefaults::resetForTest();
  EXPECT_EQ(UserDefaults::initWithSuiteName("shared")->stringForKey("k"), "from child");
}

// A process killed in the middle of a run of writes leaves a file that parses.
TEST_F(UserDefaultsTest, KilledWriterLeavesAReadableFile) {
  std::string big(4096, 'v');
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto d = UserDefaults::initWithSuiteName("killed");
      for (int i = 0;; ++i) {
        d->setObject(ns::Dictionary{{"i", i}, {"pad", big}}, "entry" + std::to_string(i % 50));
        if (i == 20) {
          char c = 1;
          (void)!write(ready[1], &c, 1);
        }
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(1000 * round));
    kill(child, SIGKILL);
    waitFor(child);
    auto v = readFile("killed.plist");
    ASSERT_TRUE(v) << "round " << round;
    EXPECT_GE(v->count(), 20u);
    UserDefaults::resetForTest();
    EXPECT_TRUE(UserDefaults::initWithSuiteName("killed")->persistentDomainForName("killed"));
  }
}

}  // namespace
