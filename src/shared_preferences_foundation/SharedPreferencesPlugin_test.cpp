/*
 * Drives both preference APIs as the Dart side would: arguments are encoded, sent over an engine's
 * channels, and the reply lists compared, while ns::UserDefaults is read directly to see what was
 * really stored. The fixture sets up a home, a bundle and an engine, and resetting the
 * process-wide defaults stands in for a restart, so that what follows comes from the files.
 * Several tests write those files by hand or from another process, to cover content the APIs
 * themselves would not store. The options record and the type check are also tested without an
 * engine.
 */
#include "shared_preferences_foundation/SharedPreferencesPlugin.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/Limits.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "shared_preferences_foundation/LegacySharedPreferencesPlugin.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/KilledWriter.h"
#include "testsupport/SharedObjectPlists.h"
#include "testsupport/StandardWriterPlists.h"
#include "testsupport/TestHome.h"

namespace {

using shared_preferences_foundation::MessagesPigeonCodec;
using Options = shared_preferences_foundation::SharedPreferencesPigeonOptions;
using Keys = std::set<std::string>;

// A channel is one of these two prefixes followed by the method name, so kSuiteApi + "getAll" and
// kLegacyApi + "getAll" reach different handlers.
const std::string kSuiteApi = "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.";
const std::string kLegacyApi = "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.";
const std::string kAppId = "com.example.prefs";
const std::string kFrameKey = "NSWindow Frame MainWindow";

// Options without a suite name select the application's own defaults; suite() selects a named
// suite instead.
ns::Value app() { return ns::Value(std::make_shared<Options>()); }
ns::Value suite(const std::string& name) { return ns::Value(std::make_shared<Options>(name)); }
// Null stands for no allow-list at all, which is not the same as list({}): an empty allow-list
// lets no key through.
ns::Value noList() { return ns::Value(); }
ns::Value list(std::initializer_list<std::string> keys) {
  ns::Array out;
  for (const auto& k : keys) out.emplace_back(k);
  return ns::Value(std::move(out));
}

Keys keysOf(const ns::Value& map) {
  Keys out;
  // A value that is not a dictionary gives the empty set.
  if (auto d = map.ifDictionary()) {
    for (const auto& [k, v] : *d) out.insert(k);
  }
  return out;
}
// Turns a getKeys reply into a set, which drops the order and merges repeated names. A test that
// cares about repeats has to compare the count as well.
Keys keysOfList(const ns::Value& strings) {
  Keys out;
  if (auto a = strings.ifArray()) {
    for (const auto& s : *a) out.insert(s.asString());
  }
  return out;
}

// `levels` lists, the innermost holding "a" or nothing.
ns::Value nestedLists(int levels, bool emptyInnermost) {
  ns::Value v = emptyInnermost ? ns::Value(ns::Array{}) : ns::Value(ns::Array{"a"});
  // The innermost list is already level one, so levels - 1 wraps remain: 3 gives a list in a list
  // in a list. Wrapping from the inside out needs no recursion, which matters for the million
  // levels asked for further down.
  for (int i = 1; i < levels; ++i) v = ns::Value(ns::Array{v});
  return v;
}

// What the application's domain holds at the start of the table tests.
ns::Dictionary seeded() {
  // The rows differ in the rule that keeps or drops them. The date, the data and the list holding
  // a map fail the type check, the frame key and the "/rarure/" key carry reserved prefixes, and
  // "other.str" is there to fall outside the "flutter." prefix.
  return ns::Dictionary{
      {"flutter.int", 1},
      {"flutter.date", ns::Date{1000}},
      {"flutter.strings", ns::Array{"a", "b"}},
      {"flutter.empty", ns::Array{}},
      {"flutter.nested", ns::Array{ns::Array{"a"}, ns::Array{"b", "c"}}},
      {"flutter.mixed", ns::Array{"a", ns::Dictionary{{"m", 1}}}},
      {"flutter.data", ns::Data{1, 2}},
      {"other.str", "x"},
      {kFrameKey, "33 44 900 650 0 0 1920 1080"},
      {"/rarure/vivodivu/debug_mode", true},
  };
}
// The type-compatible keys of seeded() outside the host's reserved prefixes.
const Keys kAppKeys = {"flutter.int", "flutter.strings", "flutter.empty", "flutter.nested", "other.str"};

// Shared ground for the channel tests. A test sends messages through call or result and checks the
// outcome against the defaults, which belong to the process and not to the fixture, so they are
// reset at both ends of a test.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bundle identifier names the domain that getAllPrefs reads, so the bundle is in place
    // before the plugin can be called.
    useBundle(ns::Dictionary{{"CFBundleIdentifier", kAppId}});
    engine_ = FlutterEngine::create();
    SharedPreferencesPlugin::registerWith(engine_->registrarForPlugin("SharedPreferencesPlugin"));
  }
  void TearDown() override {
    // The defaults and the main bundle outlive the fixture object. Left alone, they would carry
    // one test's values and identifier into the next.
    ns::UserDefaults::resetForTest();
    ns::Bundle::resetMainBundleForTest();
  }
  // Writes an Info.plist with the given entries and makes its folder the main bundle. The defaults
  // are reset last, so that nothing held in memory under the former identifier is used under the
  // new one.
  void useBundle(const ns::Dictionary& info) {
    auto bytes = ns::PropertyList::write(info, ns::PropertyList::Format::XML, nullptr);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(ns::FileManager::writeAtomically(bundle_.path() + "/Info.plist", *bytes, nullptr));
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(bundle_.path()));
    ns::UserDefaults::resetForTest();
  }
  // The application's domain as seeded(), a value only in the global domain
  // and one only among the registered defaults.
  void seed() {
    // Table tests call this again for each row, which puts back what the row before cleared.
    auto d = ns::UserDefaults::standardUserDefaults();
    ASSERT_TRUE(d->setPersistentDomain(seeded(), kAppId));
    // The global domain and the registered defaults are visible to getValue, which searches the
    // whole list, but not to getAll, which reads one domain. These two values let the tests tell
    // the two kinds of read apart.
    ASSERT_TRUE(d->setPersistentDomain(ns::Dictionary{{"flutter.global", "g"}}, std::string(ns::NSGlobalDomain)));
    d->registerDefaults(ns::Dictionary{{"flutter.registered", 5}});
  }
  Keys storedKeys(const std::string& domain) {
    // A domain that is absent counts as one without keys, so a test need not know whether clearing
    // the last key also removes the domain.
    return keysOf(ns::Value(ns::UserDefaults::standardUserDefaults()->persistentDomainForName(domain).value_or(ns::Dictionary{})));
  }

  // The whole reply list of a call.
  ns::Value call(const std::string& channel, const ns::Array& args) {
    // The message takes the same codec as in the running application, so arguments and replies are
    // tested in their encoded form too. With no reply the check fails and null is returned, which
    // lets the test go on.
    auto reply = engine_->dartSide().sendMessage(channel, ns::Value(args), *MessagesPigeonCodec::shared());
    EXPECT_TRUE(reply) << channel;
    return reply.value_or(ns::Value());
  }
  // The result of a call that must succeed.
  ns::Value result(const std::string& channel, const ns::Array& args) {
    auto reply = call(channel, args);
    // A success is a list of one element, null for a method without a result, and an error is a
    // list of three. The count alone therefore tells them apart.
    EXPECT_EQ(reply.count(), 1u) << channel << " answered " << reply;
    // After an error this null could pass for the result of a method that returns nothing, but the
    // check above has failed the test by then.
    return reply.count() == 1 ? reply.asArray()[0] : ns::Value();
  }

  // Members are destroyed in reverse order, so the engine goes first, while the home and the
  // bundle folder still exist.
  testsupport::ScopedHome home_;
  testsupport::TempDir bundle_;
  std::shared_ptr<FlutterEngine> engine_;
};

TEST_F(PrefsTest, RegistrationOpensBothApisAndSetUpWithoutApiRemovesThem) {
  auto channels = engine_->channelsWithHandlers();
  std::vector<std::string> expected;
  for (auto m : {"set", "clear", "getAll", "getValue", "getKeys"}) expected.push_back(kSuiteApi + m);
  for (auto m : {"remove", "setBool", "setDouble", "setValue", "getAll", "clear"}) expected.push_back(kLegacyApi + m);
  // Each expected name is looked for by itself rather than comparing the whole list, so channels
  // opened by other parts of the engine do not matter. A count of exactly 1 also catches a name
  // listed twice.
  for (const auto& name : expected) EXPECT_EQ(std::count(channels.begin(), channels.end(), name), 1) << name;

  // Setting up with no API takes the handlers away again, which the second round of counts sees as
  // 0 for all eleven names.
  shared_preferences_foundation::UserDefaultsApiSetup::setUp(engine_->binaryMessenger(), nullptr);
  shared_preferences_foundation::LegacyUserDefaultsApiSetup::setUp(engine_->binaryMessenger(), nullptr);
  channels = engine_->channelsWithHandlers();
  for (const auto& name : expected) EXPECT_EQ(std::count(channels.begin(), channels.end(), name), 0) << name;
}

// Legacy getAll and clear: allow-list, then type, then prefix.
TEST_F(PrefsTest, LegacyGetAllAndClearByPrefixAndAllowList) {
  struct Case {
    std::string prefix;
    ns::Value allowList;
    Keys expected;
  };
  // In the third row only "flutter.int" passes every filter: "other.str" lacks the prefix, the
  // date and the mixed list fail the type check, and "missing" is not stored. The row naming the
  // frame key lists it because an allow-list takes the place of the reserved-key check.
  const Case cases[] = {
      {"flutter.", noList(), {"flutter.int", "flutter.strings", "flutter.empty", "flutter.nested"}},
      {"flutter.", list({}), {}},
      {"flutter.", list({"flutter.int", "other.str", "flutter.date", "flutter.mixed", "missing"}), {"flutter.int"}},
      {"", noList(), kAppKeys},
      {"", list({kFrameKey}), {kFrameKey}},
      {"nothing.", noList(), {}},
  };
  const auto all = seeded();
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix '" + c.prefix + "', allow-list " + c.allowList.description());
    seed();
    auto got = result(kLegacyApi + "getAll", {c.prefix, c.allowList});
    EXPECT_EQ(keysOf(got), c.expected);
    // The keys alone would not show a value that was altered on its way through the codec, so the
    // values are compared with the seeded ones.
    for (const auto& key : c.expected) EXPECT_EQ(got[key], all.at(key)) << key;

    // True is also the answer when there is nothing to remove, as with the empty allow-list and
    // the prefix "nothing.".
    EXPECT_EQ(result(kLegacyApi + "clear", {c.prefix, c.allowList}), ns::Value(true));
    // Everything getAll did not report has to survive, including the date, the data and the mixed
    // list under the cleared prefix.
    Keys left;
    for (const auto& [k, v] : all) {
      if (!c.expected.count(k)) left.insert(k);
    }
    EXPECT_EQ(storedKeys(kAppId), left);
    // Values outside the application's domain are neither listed nor removed.
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->objectForKey("flutter.global"), ns::Value("g"));
  }
}

TEST_F(PrefsTest, SuiteReadsAndClearsOfTheApplicationDefaults) {
  struct Case {
    ns::Value allowList;
    Keys listed;   // by getAll and getKeys
    Keys removed;  // by clear
  };
  // The third row shows where the two calls differ. With an allow-list, clear hands the names to
  // the defaults without a type check, so "flutter.date" is removed although getAll leaves it out.
  // Without a list, clear removes just what getAll reports. The last row names one key twice and
  // expects it once.
  const Case cases[] = {
      {noList(), kAppKeys, kAppKeys},
      {list({}), {}, {}},
      {list({"flutter.int", "flutter.date", "missing"}), {"flutter.int"}, {"flutter.int", "flutter.date"}},
      {list({kFrameKey, "flutter.int", "flutter.int"}), {kFrameKey, "flutter.int"}, {kFrameKey, "flutter.int"}},
  };
  const auto all = seeded();
  for (const auto& c : cases) {
    SCOPED_TRACE("allow-list " + c.allowList.description());
    seed();
    auto got = result(kSuiteApi + "getAll", {c.allowList, app()});
    EXPECT_EQ(keysOf(got), c.listed);
    for (const auto& key : c.listed) EXPECT_EQ(got[key], all.at(key)) << key;
    auto keys = result(kSuiteApi + "getKeys", {c.allowList, app()});
    // The set built on the next line would hide a key reported twice, so the number of names is
    // compared first.
    EXPECT_EQ(keys.count(), c.listed.size());
    EXPECT_EQ(keysOfList(keys), c.listed);

    // This clear has no result, so success is null here where the legacy clear answers true.
    EXPECT_EQ(result(kSuiteApi + "clear", {c.allowList, app()}), ns::Value());
    // The expected remainder is worked out from the removed set, not the listed one, because the
    // two differ in the row with the date.
    Keys left;
    for (const auto& [k, v] : all) {
      if (!c.removed.count(k)) left.insert(k);
    }
    EXPECT_EQ(storedKeys(kAppId), left);
  }
}

TEST_F(PrefsTest, ClearWithoutAllowListKeepsTheWindowFrameAndOtherKeysOfTheHost) {
  seed();
  EXPECT_EQ(result(kSuiteApi + "clear", {noList(), app()}), ns::Value());
  ns::UserDefaults::resetForTest();  // as read back after a restart
  auto d = ns::UserDefaults::standardUserDefaults();
  EXPECT_EQ(d->objectForKey(kFrameKey), ns::Value("33 44 900 650 0 0 1920 1080"));
  EXPECT_EQ(d->objectForKey("/rarure/vivodivu/debug_mode"), ns::Value(true));
  // The null for an ordinary key shows that the clear did reach the file and that the host's keys
  // were not kept merely because nothing was written.
  EXPECT_EQ(d->objectForKey("flutter.int"), ns::Value());
  // A suite belongs to the Dart side entirely.
  EXPECT_EQ(result(kSuiteApi + "set", {kFrameKey, "in a suite", suite("group.example")}), ns::Value());
  // getAllPrefs asks isReservedKey only when the options carry no suite name, so the same key that
  // is hidden in the application's defaults is listed in a suite.
  EXPECT_EQ(keysOf(result(kSuiteApi + "getAll", {noList(), suite("group.example")})), Keys{kFrameKey});
}

// Counts how often a file of the preferences folder is opened, through the
// kernel's file events: the domain's lock file is opened once for each write
// of the domain.
class OpenCounter {
 public:
  // The watch is set on the folder, so it also sees a lock file that does not exist yet. Counting
  // starts here, and opens made before construction are not included.
  OpenCounter(const std::string& folder, std::string name) : name_(std::move(name)) {
    // Without the non-blocking flag the read in take() would wait for further events once the
    // queue is empty, and the test would hang.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0) << folder;
  }
  ~OpenCounter() { close(fd_); }
  // Returns the opens since construction or since the previous call, because reading the events
  // also removes them from the kernel's queue.
  int take() {
    int count = 0;
    // The bytes are read as inotify_event records in place, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t got;
    // An empty queue makes the read return -1, which ends the loop; one read may deliver many
    // events.
    while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        // An event without a name has a length of 0 and is skipped before its name is touched. The
        // name may be padded with NULs, and comparing it as a C string stops at the first one.
        if (event->len > 0 && name_ == event->name) ++count;
        // Records vary in size: the header is 16 bytes, so one with a name field of 32 bytes moves
        // the pointer on by 48.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// A clear writes the domain once, however many keys it names or removes: a
// message of a few kilobytes must not make the host rewrite (and sync) the
// whole file once per key.
TEST_F(PrefsTest, ClearWritesTheDomainOnceWhateverTheNumberOfKeys) {
  // The allow-list ends up with 401 names: 200 stored keys, 200 that do not exist and one repeat.
  // Neither the absent names nor the repeat may cost a further write.
  constexpr int kKeys = 200;
  ns::Array named;
  ns::Dictionary stored;
  for (int i = 0; i < kKeys; ++i) {
    named.emplace_back("flutter.k" + std::to_string(i));
    named.emplace_back("flutter.absent" + std::to_string(i));
    stored["flutter.k" + std::to_string(i)] = i;
  }
  named.emplace_back("flutter.k0");  // named twice
  // The four rows are the ways a clear gets its keys: from the caller's list, from everything
  // reported, from a prefix, and from a prefix and a list together.
  struct Case {
    const char* name;
    std::string channel;
    ns::Array args;
  } cases[] = {
      {"suite API, allow-list", kSuiteApi + "clear", {ns::Value(named), app()}},
      {"suite API, everything", kSuiteApi + "clear", {noList(), app()}},
      {"legacy API, by prefix", kLegacyApi + "clear", {"flutter.", noList()}},
      {"legacy API, allow-list", kLegacyApi + "clear", {"flutter.", ns::Value(named)}},
  };
  for (const auto& c : cases) {
    auto defaults = ns::UserDefaults::standardUserDefaults();
    // This fills the domain again for each row. It is a write too, so it has to come before the
    // counter is made, or the count below would include it.
    ASSERT_TRUE(defaults->setPersistentDomain(stored, kAppId));
    // The counter watches the lock file by its exact name, so opens of the property list itself
    // are not counted.
    OpenCounter opens(ns::preferencesDirectory(), "." + kAppId + ".plist.lock");
    auto reply = call(c.channel, c.args);
    EXPECT_EQ(reply.count(), 1u) << c.name << " answered " << reply;
    EXPECT_EQ(storedKeys(kAppId), Keys{}) << c.name;
    EXPECT_EQ(opens.take(), 1) << c.name << ": the domain's file was written that many times";
    // What reached the file is what a restart reads.
    ns::UserDefaults::resetForTest();
    EXPECT_EQ(storedKeys(kAppId), Keys{}) << c.name;
  }
}

TEST_F(PrefsTest, GetValueLooksThroughTheSearchListForCompatibleValues) {
  seed();
  // An expected null has two causes here. "missing" is found nowhere, while the date, the data and
  // the mixed list are found and then withheld by the type check in getValue. The global and the
  // registered value come from outside the application's domain.
  const std::pair<std::string, ns::Value> cases[] = {
      {"flutter.int", 1},
      {"flutter.strings", ns::Array{"a", "b"}},
      {"flutter.nested", ns::Array{ns::Array{"a"}, ns::Array{"b", "c"}}},
      {"flutter.date", ns::Value()},
      {"flutter.mixed", ns::Value()},
      {"flutter.data", ns::Value()},
      {"flutter.global", "g"},
      {"flutter.registered", 5},
      {"missing", ns::Value()},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(result(kSuiteApi + "getValue", {key, app()}), expected) << key;
  }
  // Seen through the search list, but not part of the domain that getAll lists.
  EXPECT_EQ(keysOf(result(kSuiteApi + "getAll", {list({"flutter.global", "flutter.registered"}), app()})), Keys{});
  // The global value is still found after this clear, since only keys of the application's domain
  // are removed.
  result(kSuiteApi + "clear", {noList(), app()});
  EXPECT_EQ(result(kSuiteApi + "getValue", {"flutter.global", app()}), ns::Value("g"));
}

TEST_F(PrefsTest, KindsSurviveTheRoundTrip) {
  // The rows take the edges of each kind: the smallest 64-bit integer, a double without a
  // fraction, an empty list, and a string with a NUL inside. That string is given its length of 3
  // because a plain literal would end at the NUL.
  const std::pair<std::string, ns::Value> values[] = {
      {"b", true}, {"i", 42}, {"big", INT64_MIN}, {"d", 1.5}, {"whole", 2.0}, {"s", "text"},
      {"l", ns::Array{"x", "y"}}, {"e", ns::Array{}}, {"nul", std::string("a\0b", 3)},
  };
  for (const auto& [key, value] : values) {
    EXPECT_EQ(result(kSuiteApi + "set", {key, value, suite("kinds")}), ns::Value());
    EXPECT_EQ(result(kSuiteApi + "getValue", {key, suite("kinds")}), value) << key;
    // The second copy goes to the application's defaults under the "flutter." prefix, so that a
    // single legacy getAll after the loop can check every row together.
    EXPECT_EQ(result(kLegacyApi + "setValue", {"flutter." + key, value}), ns::Value());
  }
  EXPECT_EQ(result(kLegacyApi + "setBool", {"flutter.sb", true}), ns::Value());
  EXPECT_EQ(result(kLegacyApi + "setDouble", {"flutter.sd", 1.0}), ns::Value());
  auto all = result(kLegacyApi + "getAll", {"flutter.", noList()});
  for (const auto& [key, value] : values) EXPECT_EQ(all["flutter." + key], value) << key;
  EXPECT_EQ(all["flutter.sb"], ns::Value(true));
  EXPECT_EQ(all["flutter.sd"], ns::Value(1.0));

  EXPECT_EQ(result(kLegacyApi + "remove", {"flutter.b"}), ns::Value());
  // Removing a key that was never stored is a success as well.
  EXPECT_EQ(result(kLegacyApi + "remove", {"never.there"}), ns::Value());
  // "flutter.b" is also the start of "flutter.big". The prefix read therefore still finds the
  // longer key, which shows that remove matched the whole name and not a prefix.
  EXPECT_EQ(keysOf(result(kLegacyApi + "getAll", {"flutter.b", noList()})), Keys{"flutter.big"});
}

TEST_F(PrefsTest, ABundleWithoutIdentifierListsNothing) {
  // Without an identifier getAllPrefs has no domain name to ask for and returns empty, while set
  // and getValue go straight to the defaults and still work. The test pins both halves.
  useBundle(ns::Dictionary{{"CFBundleName", "No Identifier"}});
  EXPECT_EQ(result(kSuiteApi + "set", {"flutter.k", "v", app()}), ns::Value());
  EXPECT_EQ(result(kSuiteApi + "getValue", {"flutter.k", app()}), ns::Value("v"));
  EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), app()}), ns::Value(ns::Dictionary{}));
  EXPECT_EQ(result(kSuiteApi + "getKeys", {noList(), app()}), ns::Value(ns::Array{}));
  EXPECT_EQ(result(kLegacyApi + "getAll", {"", noList()}), ns::Value(ns::Dictionary{}));
  // Both clears get their keys from the listing, which is empty here. They succeed without
  // removing anything, and the value is still found on the last line.
  EXPECT_EQ(result(kLegacyApi + "clear", {"", noList()}), ns::Value(true));
  EXPECT_EQ(result(kSuiteApi + "clear", {noList(), app()}), ns::Value());
  EXPECT_EQ(result(kSuiteApi + "getValue", {"flutter.k", app()}), ns::Value("v"));
}

TEST_F(PrefsTest, ARefusedSuiteNameFailsEveryMethodAndChangesNothing) {
  // The three names are the global domain, the application's own identifier and a name holding a
  // slash. For each, initWithSuiteName gives no defaults, and getUserDefaults turns that into the
  // error.
  for (const std::string& name : {std::string(ns::NSGlobalDomain), kAppId, std::string("a/b")}) {
    const ns::Value expected(ns::Array{"Argument Error", "The provided Suite Name '" + name + "' does not exist", ""});
    const std::pair<std::string, ns::Array> calls[] = {
        {"set", {"k", "v", suite(name)}},
        {"clear", {noList(), suite(name)}},
        {"getAll", {noList(), suite(name)}},
        {"getValue", {"k", suite(name)}},
        {"getKeys", {list({"k"}), suite(name)}},
    };
    // The whole triple is compared, so code, message and details must be the same for all five
    // methods.
    for (const auto& [method, args] : calls) EXPECT_EQ(call(kSuiteApi + method, args), expected) << method << " " << name;
  }
  // A refused set must not fall back to the application's own defaults.
  EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->objectForKey("k"), ns::Value());
}

// A value reads would never hand back is refused rather than answered as
// stored: the error says which key and what kind of value.
TEST_F(PrefsTest, ValuesReadsWouldNotHandBackAreRefusedAndTheHostLivesOn) {
  // A map with a number as its key, which is held as a FlutterStandardMap and not as an
  // ns::Dictionary. The error has to call both of them a map.
  auto map = std::make_shared<FlutterStandardMap>();
  map->set(ns::Value(1), ns::Value("one"));
  // The second part of a pair is text the error message must contain. The search for the offending
  // part goes down through lists only, so a map is named as a map whatever it holds, and " inside
  // a list" is added only when the part is not the value itself. The long string passes the type
  // check and is refused later, by the defaults, for its size.
  const std::pair<ns::Value, std::string> values[] = {
      {ns::Value(FlutterStandardTypedData::typedDataWithBytes({1, 2, 3})), "typed data"},
      {ns::Value(FlutterStandardTypedData::fromElements<std::int32_t>({1, 2})), "typed data"},
      {ns::Value(map), "a map"},
      {ns::Dictionary{{"a", 1}}, "a map"},
      {ns::Array{"a", ns::Dictionary{{"a", 1}}}, "a map inside a list"},
      {ns::Array{"a", nullptr}, "null inside a list"},
      {ns::Dictionary{{"k", ns::Array{ns::Value(FlutterStandardTypedData::typedDataWithBytes({1}))}}}, "a map"},
      {std::string(ns::limits::kPropertyListBudgetBytes, 'x'), "too large"},
  };
  for (const auto& [value, said] : values) {
    SCOPED_TRACE(said);
    for (const auto& [channel, args] : std::vector<std::pair<std::string, ns::Array>>{
             {kSuiteApi + "set", {"bad", value, suite("s")}}, {kLegacyApi + "setValue", {"flutter.bad", value}}}) {
      auto reply = call(channel, args);
      // The count is asserted before the elements are read, since a success reply would have only
      // one.
      ASSERT_EQ(reply.count(), 3u) << channel;
      EXPECT_EQ(reply.asArray()[0], ns::Value("invalid-arguments"));
      const std::string message = reply.asArray()[1].isString() ? reply.asArray()[1].asString() : "";
      // The message puts the key in single quotes, so this ending matches both "bad" and
      // "flutter.bad".
      EXPECT_NE(message.find("bad'"), std::string::npos) << message;
      EXPECT_NE(message.find(said), std::string::npos) << message;
    }
  }
  EXPECT_TRUE(ns::UserDefaults::initWithSuiteName("s")->objectForKey("bad").isNull());
  EXPECT_TRUE(ns::UserDefaults::standardUserDefaults()->objectForKey("flutter.bad").isNull());
  // A NUL in a value is text like any other to the binary form the domains are written in.
  EXPECT_EQ(result(kSuiteApi + "set", {"nul", std::string("a\0b", 3), suite("s")}), ns::Value());
  EXPECT_EQ(ns::UserDefaults::initWithSuiteName("s")->objectForKey("nul"), ns::Value(std::string("a\0b", 3)));

  // A key no property list can hold is refused (setBool and setDouble, which
  // report no errors, drop it), and later values still reach the files.
  const std::string nulKey("flutter.a\0b", 11);
  // The key is given as 11 characters: eight for "flutter.", then a, NUL and b. The value "v" is
  // an ordinary one, so the refusal can only come from the key, which store checks before the
  // value.
  for (const auto& [channel, args] : std::vector<std::pair<std::string, ns::Array>>{
           {kSuiteApi + "set", {nulKey, "v", suite("s")}}, {kLegacyApi + "setValue", {nulKey, "v"}}}) {
    auto reply = call(channel, args);
    ASSERT_EQ(reply.count(), 3u) << channel;
    EXPECT_EQ(reply.asArray()[0], ns::Value("invalid-arguments"));
  }
  // These two setters go past store and have no way to report an error, so the reply is a plain
  // success; the listing at the end shows that nothing was kept.
  EXPECT_EQ(result(kLegacyApi + "setBool", {nulKey, true}), ns::Value());
  EXPECT_EQ(result(kLegacyApi + "setDouble", {nulKey, 1.5}), ns::Value());
  EXPECT_EQ(result(kSuiteApi + "set", {"later", "v", suite("s")}), ns::Value());
  EXPECT_EQ(result(kLegacyApi + "setValue", {"flutter.later", "v"}), ns::Value());
  ns::UserDefaults::resetForTest();  // as read back after a restart
  EXPECT_EQ(result(kSuiteApi + "getValue", {"later", suite("s")}), ns::Value("v"));
  // One entry is all that may be in the file. Anything stored by the refused calls above would
  // show up here as an extra key.
  EXPECT_EQ(result(kLegacyApi + "getAll", {"", noList()}), ns::Value(ns::Dictionary{{"flutter.later", "v"}}));
}

// The application's preferences as a standard writer left them, holding
// dates of 1900 and 2100 (which reads leave out) beside what they report: a
// set lands, and a clear by either API removes every key it reports for
// good, the next start showing them gone and the dates still there.
TEST_F(PrefsTest, AStandardWritersDomainWithDatesOfAnyYearTakesSetsAndClears) {
  const struct {
    const char* name;
    std::string file;
    bool legacyClear;
  } rows[] = {
      {"binary, cleared by the suite API", testsupport::datesDomainBinary(), false},
      {"XML, cleared by the legacy API", testsupport::datesDomainXML(), true},
  };
  // The file of a domain is its name followed by ".plist" in the preferences folder, which is how
  // the tests put a file in place of the one the defaults would write.
  const std::string path = ns::preferencesDirectory() + "/" + kAppId + ".plist";
  // The prepared file is expected to hold these entries and the two dates below. Together they let
  // the test check both what is reported and what must be left alone.
  const ns::Dictionary listed{{"flutter.counter", 3}, {"flutter.name", "Ada"}, {"flutter.list", ns::Array{"a", "b"}}};
  const ns::Dictionary dates{{"flutter.far", ns::Date{testsupport::kYear2100}},
                             {"flutter.early", ns::Date{testsupport::kYear1900}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file changes without the defaults knowing, so they are reset straight after it to drop
    // what they hold in memory.
    ASSERT_TRUE(ns::FileManager::writeAtomically(path, row.file, nullptr));
    ns::UserDefaults::resetForTest();  // as read at a start
    EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), app()}), ns::Value(listed));
    EXPECT_EQ(call(kSuiteApi + "set", {"flutter.added", 1, app()}), ns::Value(ns::Array{nullptr}));
    // The reset between the set and the read makes the new key come from the file; without it, a
    // value still waiting in memory would look the same.
    ns::UserDefaults::resetForTest();
    ns::Dictionary withAdded = listed;
    withAdded["flutter.added"] = 1;
    EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), app()}), ns::Value(withAdded));

    if (row.legacyClear) {
      EXPECT_EQ(call(kLegacyApi + "clear", {"", noList()}), ns::Value(ns::Array{true}));
    } else {
      EXPECT_EQ(call(kSuiteApi + "clear", {noList(), app()}), ns::Value(ns::Array{nullptr}));
    }
    // Checked before and after a reset: the first read shows the state in memory, the second what
    // reached the file.
    EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), app()}), ns::Value(ns::Dictionary{}));
    ns::UserDefaults::resetForTest();
    EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), app()}), ns::Value(ns::Dictionary{})) << "back at the next start";
    // The stored domain is compared, not the listing, because reads leave dates out and would look
    // equally empty if the dates had been lost.
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->persistentDomainForName(kAppId), dates);
  }
}

// Whatever the writer takes, no call is answered as done that the next
// start does not show: on the preferences a standard writer left, holding
// dates of 1900 and 2100, each call either lands for good or answers that
// it cannot (the triple "unwritable-preferences" naming the key that stops
// it, not blaming the value; the legacy clear false) and changes nothing.
TEST_F(PrefsTest, ACallThePreferencesCannotWriteSaysSoAndChangesNothing) {
  const std::string path = ns::preferencesDirectory() + "/" + kAppId + ".plist";
  // A model of what the file should hold. It changes only when a call answers that it is done, so
  // a refusal that altered something and a success that did not land both show up as a difference.
  ns::Dictionary expected = testsupport::datesDomain();
  // Reading through a reset each time means a value that is only in memory does not count as
  // stored.
  auto onDisk = [&] {
    ns::UserDefaults::resetForTest();  // as the next start reads it
    return ns::UserDefaults::standardUserDefaults()->persistentDomainForName(kAppId).value_or(ns::Dictionary{});
  };
  // The calls run in order on one file, each starting from what the ones before left. landed
  // applies to the model the change that a success promises.
  const struct {
    const char* name;
    std::string channel;
    ns::Array args;
    ns::Value done;  // the reply when it lands
    std::function<void(ns::Dictionary&)> landed;
  } calls[] = {
      {"set", kSuiteApi + "set", {"flutter.added", 1, app()}, ns::Array{nullptr},
       [](ns::Dictionary& x) { x["flutter.added"] = 1; }},
      {"the legacy setValue", kLegacyApi + "setValue", {"flutter.legacy", "v"}, ns::Array{nullptr},
       [](ns::Dictionary& x) { x["flutter.legacy"] = "v"; }},
      {"clear of an allow-list", kSuiteApi + "clear", {list({"flutter.counter"}), app()}, ns::Array{nullptr},
       [](ns::Dictionary& x) { x.erase("flutter.counter"); }},
      {"clear", kSuiteApi + "clear", {noList(), app()}, ns::Array{nullptr},
       [](ns::Dictionary& x) {
         // The list includes the keys of the two sets above. Erasing one that did not land does
         // nothing, so the step fits either outcome.
         for (const char* key : {"flutter.counter", "flutter.name", "flutter.list", "flutter.added", "flutter.legacy"}) {
           x.erase(key);
         }
       }},
      {"the legacy clear", kLegacyApi + "clear", {"flutter.", noList()}, ns::Array{true}, [](ns::Dictionary&) {}},
  };
  // The only time the file is written by hand; from here on its content comes from the calls in
  // the table.
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, testsupport::datesDomainBinary(), nullptr));
  ASSERT_EQ(onDisk(), expected);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const ns::Value reply = call(c.channel, c.args);
    // Three answers are accepted: done, false, or an error triple. The test does not fix which one
    // a call gives, but holds it to what that answer means.
    if (reply == c.done) {
      c.landed(expected);
    } else if (reply == ns::Value(ns::Array{false})) {
      // False is an answer only the legacy clear can give; from another channel it would be a
      // wrong reply.
      EXPECT_EQ(c.channel, kLegacyApi + "clear") << reply;
    } else {
      ASSERT_EQ(reply.count(), 3u) << reply;
      EXPECT_EQ(reply.asArray()[0], ns::Value(std::string(kUnwritablePreferencesCode)));
      const std::string message = reply.asArray()[1].isString() ? reply.asArray()[1].asString() : "";
      // The date's key in the message shows that the refusal is put down to what the file holds
      // and not to the key being set.
      EXPECT_NE(message.find("\"flutter.early\""), std::string::npos) << message;
      // These words belong to the messages store gives with "invalid-arguments", where the
      // caller's own value is at fault.
      EXPECT_EQ(message.find("value for the key"), std::string::npos) << "blames the value: " << message;
    }
    // Compared after refusals as well, where the model has not moved and the file must therefore
    // be the same as before the call.
    EXPECT_EQ(onDisk(), expected);
  }
}

// A suite's file of 3,585 bytes whose shared references would expand to
// 65 MB is damaged: the suite reads as empty, its file is kept aside and a
// new value goes to a new file; the application's keys and another suite's
// are untouched.
TEST_F(PrefsTest, AFileThatWouldExpandFarPastItsSizeIsDamaged) {
  seed();
  // A second suite with good content, to show that one damaged file does not affect its
  // neighbours.
  ASSERT_EQ(result(kSuiteApi + "set", {"kept", "yes", suite("other")}), ns::Value());
  const std::string directory = ns::preferencesDirectory();
  const std::string expanding = testsupport::expandingBinaryPlist();
  // The file name makes this the stored content of the suite "big", which has not been used
  // before.
  ASSERT_TRUE(ns::FileManager::writeAtomically(directory + "/big.plist",
                                               ns::Data(expanding.begin(), expanding.end()), nullptr));
  ns::UserDefaults::resetForTest();  // as read after a restart

  EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), suite("big")}), ns::Value(ns::Dictionary{}));
  EXPECT_EQ(result(kSuiteApi + "getValue", {"k", suite("big")}), ns::Value());
  // The reads above are what first load the suite, so by now its file must have been moved away
  // from its normal name.
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(directory + "/big.plist"));
  std::size_t keptAside = 0;
  for (const auto& entry : ns::FileManager::contentsOfDirectoryAtPath(directory, nullptr).value_or(
           std::vector<ns::DirectoryEntry>{})) {
    if (entry.name.starts_with("big.plist.unreadable-")) ++keptAside;
  }
  // Exactly one copy: two reads were made, and the second must not set anything aside again.
  EXPECT_EQ(keptAside, 1u);

  // Storing works again at once, and the read after it must show the new entry alone, with nothing
  // carried over from the damaged file.
  EXPECT_EQ(result(kSuiteApi + "set", {"n", 1, suite("big")}), ns::Value());
  EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), suite("big")}), ns::Value(ns::Dictionary{{"n", 1}}));
  EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), suite("other")}), ns::Value(ns::Dictionary{{"kept", "yes"}}));
  EXPECT_EQ(keysOf(result(kSuiteApi + "getAll", {noList(), app()})), kAppKeys);
  Keys seededKeys;
  for (const auto& [k, v] : seeded()) seededKeys.insert(k);
  // The check before this one sees only reported keys; this one looks at the stored domain, so the
  // dates, the data and the host's entries are covered too.
  EXPECT_EQ(storedKeys(kAppId), seededKeys);
}

// What the Dart side stores reads back, and so does a file a standard
// writer made: 400 copies of one 4 KB text (1.6 MB, which the file stores
// once) and another key, set by either API or found in the application's
// file, come back whole from both APIs after a restart, with no file set
// aside.
TEST_F(PrefsTest, SharedTextReadsBackWhoeverStoredIt) {
  // As separate copies the text comes to 400 times 4,096, or 1,638,400 characters, so a size check
  // that counted each copy would see far more than the file holds.
  const ns::Value copies(ns::Array(400, ns::Value(std::string(4096, 'r'))));
  const ns::Dictionary stored{{"flutter.keep", "kept"}, {"flutter.rep", copies}};
  const std::string directory = ns::preferencesDirectory();
  const std::string file = directory + "/" + kAppId + ".plist";
  // The rows differ only in how the content gets into the application's domain. The checks after
  // store are the same for all three.
  struct Case {
    const char* what;
    std::function<void()> store;
  } cases[] = {
      {"set",
       [&] {
         EXPECT_EQ(result(kSuiteApi + "set", {"flutter.rep", copies, app()}), ns::Value());
         EXPECT_EQ(result(kSuiteApi + "set", {"flutter.keep", "kept", app()}), ns::Value());
       }},
      {"the legacy setValue",
       [&] {
         EXPECT_EQ(result(kLegacyApi + "setValue", {"flutter.rep", copies}), ns::Value());
         EXPECT_EQ(result(kLegacyApi + "setValue", {"flutter.keep", "kept"}), ns::Value());
       }},
      {"a standard writer's file",
       [&] {
         const std::string bytes = testsupport::sharedStringPlist();
         ASSERT_TRUE(ns::FileManager::writeAtomically(file, ns::Data(bytes.begin(), bytes.end()), nullptr));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is removed before the reset, so that neither the disk nor the memory brings the row
    // before into this one.
    ns::FileManager::removeItemAtPath(file, nullptr);
    ns::UserDefaults::resetForTest();
    c.store();
    ns::UserDefaults::resetForTest();  // as read after a restart
    EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), app()}), ns::Value(stored));
    EXPECT_EQ(result(kSuiteApi + "getValue", {"flutter.rep", app()}), copies);
    EXPECT_EQ(result(kLegacyApi + "getAll", {"flutter.", noList()}), ns::Value(stored));
    for (const auto& entry : ns::FileManager::contentsOfDirectoryAtPath(directory, nullptr).value_or(
             std::vector<ns::DirectoryEntry>{})) {
      // The values could be right and a file still have been set aside on the way, so the folder
      // is searched as well.
      EXPECT_EQ(entry.name.find(".unreadable-"), std::string::npos) << entry.name;
    }
  }
}

// The deepest list the Dart side can set, by either API, and the deepest a
// preferences file may hold come back from getValue, getAll and the legacy
// getAll, before and after a restart, and the other keys with them. A
// file's list one level deeper is left out (as a map would be) instead of
// leaving the replies unwritable; a set one level deeper never decodes.
TEST_F(PrefsTest, TheDeepestValuesComeBackFromEveryRead) {
  // The route a value takes decides which limit applies: the two calls pass the message reader and
  // then store, while a file bypasses both.
  enum class Way { Set, SetValue, File };
  const int fromDart = FlutterStandardReader::kMaxNestingDepth - 1;  // below the message's argument list
  const int fromFile = SharedPreferencesPlugin::kMaxListNesting;
  // A list sent by the Dart side already lies inside the argument list, which uses one of the
  // reader's 128 levels and leaves 127. The exact numbers are asserted so that a change of either
  // limit is noticed here.
  ASSERT_EQ(fromDart, 127);
  ASSERT_EQ(fromFile, 128);
  // Only the file row with 129 levels is expected to be left out. Its neighbour with 128 is the
  // last that passes, so the two rows fix the limit from both sides.
  const struct {
    const char* name;
    Way way;
    int levels;
    bool comesBack;
  } cases[] = {
      {"set", Way::Set, fromDart, true},
      {"setValue", Way::SetValue, fromDart, true},
      {"a file", Way::File, fromDart, true},
      {"a file, as deep as it may", Way::File, fromFile, true},
      {"a file, one level deeper", Way::File, fromFile + 1, false},
  };
  const std::string key = "flutter.deep";
  const std::string path = ns::preferencesDirectory() + "/" + kAppId + ".plist";
  for (const auto& c : cases) {
    // An empty innermost list still counts as a level, so both forms must come out the same at
    // each depth.
    for (bool emptyInnermost : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.levels) + " levels" +
                   (emptyInnermost ? ", empty innermost" : ""));
      const ns::Value value = nestedLists(c.levels, emptyInnermost);
      switch (c.way) {
        case Way::Set:
          // A plain value is stored beside the deep one, to show that a deep list does not cost
          // the caller the other keys in the same reply.
          ASSERT_EQ(result(kSuiteApi + "set", {"flutter.other", "x", app()}), ns::Value());
          ASSERT_EQ(result(kSuiteApi + "set", {key, value, app()}), ns::Value());
          break;
        case Way::SetValue:
          ASSERT_EQ(result(kLegacyApi + "setValue", {"flutter.other", "x"}), ns::Value());
          ASSERT_EQ(result(kLegacyApi + "setValue", {key, value}), ns::Value());
          break;
        case Way::File: {
          // The XML is put together by hand because store would refuse the deepest row. The array
          // tags are repeated once per level, which gives the same value as nestedLists.
          const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>flutter.other</key><string>x</string><key>" + key + "</key>" +
                                  testsupport::repeatedText("<array>", static_cast<std::size_t>(c.levels)) +
                                  (emptyInnermost ? "" : "<string>a</string>") +
                                  testsupport::repeatedText("</array>", static_cast<std::size_t>(c.levels)) +
                                  "</dict></plist>";
          ASSERT_TRUE(ns::FileManager::writeAtomically(path, ns::Data(xml.begin(), xml.end()), nullptr));
          ns::UserDefaults::resetForTest();  // read from the file, as at a start
          // Asserts that the defaults hold the list whatever its depth. When the reads below leave
          // it out, that is then their own type check and not a failure to load the file.
          ASSERT_EQ(ns::UserDefaults::standardUserDefaults()->objectForKey(key), value);
          break;
        }
      }
      const ns::Value expected = c.comesBack ? value : ns::Value();
      ns::Dictionary listed{{"flutter.other", "x"}};
      if (c.comesBack) listed.emplace(key, value);
      for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
        if (restarted) ns::UserDefaults::resetForTest();
        EXPECT_EQ(result(kSuiteApi + "getValue", {key, app()}), expected);
        EXPECT_EQ(result(kSuiteApi + "getAll", {noList(), app()}), ns::Value(listed));
        EXPECT_EQ(result(kLegacyApi + "getAll", {"flutter.", noList()}), ns::Value(listed));
      }
      // The legacy clear passes its allow-list through getAllPrefs, so it skips the list of 129
      // levels just as a read does. The direct removal on the next line takes that one away, and
      // the next row starts without it.
      result(kLegacyApi + "clear", {"", list({key, "flutter.other"})});
      ns::UserDefaults::standardUserDefaults()->removeObjectForKey(key);
    }
  }

  // One level more than the reader takes: answered with an error, nothing stored.
  for (const auto& [channel, args] : std::vector<std::pair<std::string, ns::Array>>{
           {kSuiteApi + "set", {key, nestedLists(fromDart + 1, true), app()}},
           {kLegacyApi + "setValue", {key, nestedLists(fromDart + 1, false)}}}) {
    auto reply = call(channel, args);
    ASSERT_EQ(reply.count(), 3u) << channel;
    EXPECT_EQ(reply.asArray()[0], ns::Value("invalid-arguments"));
  }
  EXPECT_TRUE(ns::UserDefaults::standardUserDefaults()->objectForKey(key).isNull());

  // A C++ caller's list too deep for getAll's reply is refused as such, even a million levels deep.
  SharedPreferencesPlugin plugin;
  // A direct call has no codec in front of it, so store's own check has to stop these. Its
  // recursion ends as soon as it meets a list at depth 128, so a million levels cost no more stack
  // than 129.
  for (int levels : {fromFile + 1, 1'000'000}) {
    try {
      plugin.set(key, nestedLists(levels, false), Options());
      // Reached only if set returned instead of throwing.
      ADD_FAILURE() << levels << " levels stored";
    } catch (const host_api::PigeonError& e) {
      // Expects the wording for depth, which firstIncompatible selects through tooDeep. Without it
      // the message would say that a list cannot be stored, although lists can.
      EXPECT_NE(e.message().value_or("").find("lists nested more than 128 deep are never read back"), std::string::npos)
          << e.message().value_or("");
    }
  }
  EXPECT_TRUE(ns::UserDefaults::standardUserDefaults()->objectForKey(key).isNull());
}

TEST_F(PrefsTest, MessagesOutsideTheContractGetAnErrorTriple) {
  // Each row breaks one rule: a null value, options of the wrong type, a number in the allow-list,
  // a missing argument, an integer where a boolean belongs, and a message that is not a list.
  const std::pair<std::string, ns::Value> cases[] = {
      {kSuiteApi + "set", ns::Array{"k", nullptr, app()}},
      {kSuiteApi + "set", ns::Array{"k", "v", "not options"}},
      {kSuiteApi + "getAll", ns::Array{ns::Array{1}, app()}},
      {kSuiteApi + "getValue", ns::Array{"k"}},
      {kLegacyApi + "setBool", ns::Array{"k", 1}},
      {kLegacyApi + "getAll", ns::Value("flutter.")},
  };
  for (const auto& [channel, message] : cases) {
    // Sent without the call helper, which takes a list of arguments and so could not send the last
    // row.
    auto reply = engine_->dartSide().sendMessage(channel, message, *MessagesPigeonCodec::shared());
    ASSERT_TRUE(reply) << channel;
    ASSERT_EQ(reply->count(), 3u) << channel << " " << message;
    EXPECT_EQ(reply->asArray()[0], ns::Value("invalid-arguments"));
  }
  // Options records that are not [null] or [string].
  for (ns::Data bytes : {ns::Data{12, 2, 0, 129, 7, 1, 'x'}, ns::Data{12, 2, 0, 129, 12, 1, 3, 5, 0, 0, 0},
                         ns::Data{12, 2, 0, 129, 12, 0}}) {
    // An Options object cannot take these shapes, so the bytes are sent as they are and the reply
    // is decoded here by hand.
    auto raw = engine_->dartSide().sendAndWait(kSuiteApi + "getKeys", bytes);
    ASSERT_TRUE(raw);
    auto decoded = MessagesPigeonCodec::shared()->decode(*raw);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->count(), 3u);
    EXPECT_EQ(decoded->asArray()[0], ns::Value("invalid-arguments"));
  }
}

TEST(PrefsOptionsTest, RecordOnTheWireAndItsIdentity) {
  auto codec = MessagesPigeonCodec::shared();
  // Compares the pointers: both calls must hand out the same codec object.
  EXPECT_EQ(codec, MessagesPigeonCodec::shared());
  EXPECT_EQ(codec->encode(ns::Value(std::make_shared<Options>("s"))), (ns::Data{129, 12, 1, 7, 1, 's'}));
  EXPECT_EQ(codec->encode(ns::Value(std::make_shared<Options>())), (ns::Data{129, 12, 1, 0}));
  // A missing suite name has to come back missing and not as an empty string, since
  // getUserDefaults and getAllPrefs choose the domain by whether there is a name.
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("group.x")}) {
    auto back = codec->decode(codec->encode(ns::Value(std::make_shared<Options>(name))));
    ASSERT_TRUE(back);
    auto options = back->ifObject<Options>();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->suiteName, name);
  }
  // Two separate objects are made for each content, so the checks can tell equality by suite name
  // from equality by identity.
  Options none, none2, named("a"), named2("a"), other("b");
  EXPECT_TRUE(none.isEqual(none2));
  EXPECT_TRUE(named.isEqual(named2));
  EXPECT_FALSE(named.isEqual(other));
  EXPECT_FALSE(named.isEqual(none));
  // Equal options must have equal hashes. Nothing is asked of the hashes of unequal ones, which
  // may coincide.
  EXPECT_EQ(named.hash(), named2.hash());
  EXPECT_EQ(none.hash(), none2.hash());
  // A result of 0 from rfind started at position 0 means the text begins with these words; what
  // follows them is left open.
  EXPECT_EQ(named.description().rfind("SharedPreferencesPigeonOptions(suiteName: ", 0), 0u);
}

TEST(PrefsTypeTest, TypeCompatibleValues) {
  // The last four rows sit on either side of the depth limit. The 129th list is met at depth 128
  // and refused before its elements are looked at, so it makes no difference that it is empty.
  const std::pair<ns::Value, bool> cases[] = {
      {true, true}, {1, true}, {1.5, true}, {"s", true}, {ns::Array{}, true},
      {ns::Array{ns::Array{"a"}, ns::Array{}}, true}, {ns::Array{"a", ns::Dictionary{}}, false},
      {ns::Dictionary{}, false}, {ns::Data{1}, false}, {ns::Date{0}, false}, {ns::Value(), false},
      {nestedLists(SharedPreferencesPlugin::kMaxListNesting, false), true},
      {nestedLists(SharedPreferencesPlugin::kMaxListNesting, true), true},
      {nestedLists(SharedPreferencesPlugin::kMaxListNesting + 1, false), false},
      {nestedLists(SharedPreferencesPlugin::kMaxListNesting + 1, true), false},
  };
  // The type check is static and touches no stored data, so neither the fixture nor an engine is
  // needed.
  for (const auto& [value, compatible] : cases) EXPECT_EQ(SharedPreferencesPlugin::isTypeCompatible(value), compatible) << value;

}

// Another process, started after this one wrote, reads the kinds back from the file.
TEST_F(PrefsTest, KindsSurviveARestart) {
  const ns::Dictionary values = {
      {"flutter.b", true}, {"flutter.i", 7}, {"flutter.d", 0.25}, {"flutter.l", ns::Array{"p", "q"}}};
  for (const auto& [key, value] : values) {
    // The same values go to the application's defaults and to a suite, so that the files of both
    // kinds of domain are read by the child.
    EXPECT_EQ(result(kLegacyApi + "setValue", {key, value}), ns::Value());
    EXPECT_EQ(result(kSuiteApi + "set", {key, value, suite("restart")}), ns::Value());
  }
  // The child compares whole dictionaries and answers with 0 or 1, because a failed expectation
  // inside it would not be recorded in this process.
  const int child = testsupport::runInChild([&] {
    ns::UserDefaults::resetForTest();  // nothing from the parent's memory
    bool ok = LegacySharedPreferencesPlugin::getAllPrefs("flutter.", std::nullopt) == values &&
              SharedPreferencesPlugin::getAllPrefs(std::nullopt, Options("restart")) == values;
    return ok ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
}

// A process killed in the middle of a run of writes leaves a file that parses.
TEST_F(PrefsTest, AKilledWriterLeavesAReadableFile) {
  const std::string path = ns::preferencesDirectory() + "/killed.plist";
  // The kill falls at a random moment, so three rounds give it more chances to land inside a
  // write. The later rounds go on with the file the earlier ones left.
  for (int round = 0; round < 3; ++round) {
    const auto run = testsupport::killWriter(
        [&](testsupport::WriterProgress& progress) {
          SharedPreferencesPlugin plugin;
          const Options killed("killed");
          // The loop has no end of its own; the writer stops when it is killed.
          for (int i = 0;; ++i) {
            // The remainder limits the names to k0 up to k39, so the file stops growing after 40
            // passes while its content keeps changing.
            plugin.set("k" + std::to_string(i % 40), ns::Array{std::string(512, 'v'), std::to_string(i)}, killed);
            plugin.set("n", i, killed);
            // Acknowledged only after both sets of the pass have returned, so an acknowledged pass
            // has its key and its number stored.
            progress.acknowledge(i);
          }
        },
        testsupport::KillPoint::randomlyAfter(20, std::chrono::microseconds(2100)));
    ASSERT_TRUE(run.killed()) << run.description;
    // The bytes are read and parsed directly, before the defaults see the file. Going through the
    // defaults first could hide a damaged file, since they set such a file aside and show an empty
    // suite.
    auto bytes = ns::FileManager::contentsAtPath(path, nullptr);
    ASSERT_TRUE(bytes) << "round " << round;
    auto parsed = ns::PropertyList::read(*bytes, nullptr);
    ASSERT_TRUE(parsed && parsed->isDictionary()) << "round " << round;
    ns::UserDefaults::resetForTest();
    auto all = SharedPreferencesPlugin::getAllPrefs(std::nullopt, Options("killed"));
    // Twenty passes store k0 to k19 and "n", which makes 21 keys. Further passes add keys or
    // replace values and do not remove any.
    EXPECT_GE(all.size(), 21u) << "round " << round;
    // Indexing would add a null under an absent key, and a null is not an integer, so a missing
    // "n" fails here too.
    EXPECT_TRUE(all["n"].isInteger());
  }
}

}  // namespace
