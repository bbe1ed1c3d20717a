// The host executable itself, started as its own process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "Runner/HostProcessTestSupport.h"
#include "Runner/RunnerTestSupport.h"
#include "foundation/FileManager.h"
#include "foundation/JSON.h"
#include "foundation/PropertyList.h"
#include "services/InstallationsService.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/TestHome.h"

namespace {

using runner_test::Host;
using runner_test::Outcome;
using runner_test::runHost;

ns::Dictionary parseLine(const std::string& line) {
  ns::Error error;
  auto v = ns::JSON::parse(line, &error);
  EXPECT_TRUE(v && v->isDictionary()) << line;
  return v && v->isDictionary() ? v->asDictionary() : ns::Dictionary{};
}

TEST(HostProcessTest, TheTourRunsHeadlessAndPrintsEveryReply) {
  testsupport::TempDir home;
  auto outcome = runHost({"--script", std::string(TV_SOURCE_DIR) + "/examples/tour.json"}, home.path());
  ASSERT_EQ(outcome.status, 0) << outcome.errors;
  ASSERT_GE(outcome.lines.size(), 4u) << outcome.errors;

  // The first message is answered by the package info plugin, from the shipped bundle.
  auto first = parseLine(outcome.lines[0]);
  EXPECT_EQ(first["channel"], ns::Value("dev.hostplugins/package_info"));
  auto all = first["result"];
  ASSERT_TRUE(all.isDictionary()) << outcome.lines[0];
  EXPECT_EQ(all.count(), 7u);
  EXPECT_EQ(all["appName"], ns::Value("Tarvolen VPN"));
  EXPECT_EQ(all["packageName"], ns::Value("com.tarvolen.vpn"));
  EXPECT_EQ(all["version"], ns::Value("1.0.0"));
  EXPECT_EQ(all["buildNumber"], ns::Value("1"));
  EXPECT_EQ(all["installerStore"], ns::Value());
  EXPECT_TRUE(all["updateTime"].isString());
  EXPECT_EQ(all["installTime"], all["updateTime"]);

  EXPECT_EQ(parseLine(outcome.lines[1])["notImplemented"], ns::Value(true));
  EXPECT_EQ(outcome.lines[2],
            R"({"channel":"dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.canLaunchUrl","reply":[{"$custom":130,"value":[false,{"$custom":129,"value":0}]}]})");
  // Whether a browser is installed depends on the machine; the answer is a result record either way.
  EXPECT_NE(outcome.lines[3].find(R"("reply":[{"$custom":130,"value":[)"), std::string::npos) << outcome.lines[3];
  // One line for every entry that is not a comment or a wait.
  std::ifstream tour(std::string(TV_SOURCE_DIR) + "/examples/tour.json");
  std::string text((std::istreambuf_iterator<char>(tour)), std::istreambuf_iterator<char>());
  auto entries = ns::JSON::parse(text, nullptr);
  ASSERT_TRUE(entries && entries->isArray());
  std::size_t expected = 0;
  for (const auto& e : entries->asArray()) expected += e.find("comment") || e.find("wait") ? 0 : 1;
  EXPECT_EQ(outcome.lines.size(), expected);
}

TEST(HostProcessTest, RawBytesGoOutAndComeBackAsBase64) {
  testsupport::TempDir home;
  std::string script = home.path() + "/raw.json";
  // The method call "getAll" in the standard method codec, written by hand: string "getAll", then null.
  std::ofstream(script) << R"([{"channel": "dev.hostplugins/package_info", "base64": "BwZnZXRBbGwA"},
                               {"channel": "no.such.channel", "base64": "AA=="}])";
  auto outcome = runHost({"--script", script}, home.path());
  ASSERT_EQ(outcome.status, 0) << outcome.errors;
  ASSERT_EQ(outcome.lines.size(), 2u);
  auto reply = parseLine(outcome.lines[0]);
  auto text = reply["base64"].ifString();
  ASSERT_TRUE(text) << outcome.lines[0];
  EXPECT_EQ(text->rfind("AA0H", 0), 0u) << *text;  // success envelope (0), then a map (13)
  EXPECT_EQ(outcome.lines[1], R"({"channel":"no.such.channel","base64":""})");
}

TEST(HostProcessTest, AScriptThatCannotBeReadEndsWithAnError) {
  testsupport::TempDir home;
  std::string script = home.path() + "/bad.json";
  std::ofstream(script) << R"([{"channel": "x", "message": {"$bytes": "!"}}])";
  auto outcome = runHost({"--script", script}, home.path());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_NE(outcome.errors.find("entry 1: \"message\": \"$bytes\" is not valid base64"), std::string::npos) << outcome.errors;
  outcome = runHost({"--script", home.path() + "/missing.json"}, home.path());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.errors.find("cannot read the script"), std::string::npos) << outcome.errors;
}

// A record of the typed host APIs as the script's output writes it.
ns::Value custom(int typeByte, ns::Value value) {
  return ns::Dictionary{{"$custom", typeByte}, {"value", std::move(value)}};
}

// Options as the Dart side sends them: the four required fields, an auth domain, the rest absent.
std::string optionsJSON(const std::string& apiKey, const std::string& appID, const std::string& project) {
  return R"({"$custom": 129, "value": [")" + apiKey + R"(", ")" + appID + R"(", "777", ")" + project +
         R"(", "auth.example", null, null, null, null, null, null, null, null, null]})";
}

TEST(HostProcessTest, VivodivuIsInitialisedThroughTheChannelsWithTheShippedOptions) {
  testsupport::TempDir home;
  // Configuring creates each app's installations, which asks the service nothing yet.
  // The host is told its installations service through its own environment:
  // this process's stays as it is, since its threads read it.
  services::InstallationsService installations;
  const std::string core = "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuCoreHostApi.";
  const std::string app = "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuAppHostApi.";
  const std::string key = "ATarvolenHostTestKey-0123456789abcdefgh";
  const std::string script = home.path() + "/vivodivu.json";
  std::ofstream(script) << "[" <<
      R"({"channel": ")" << core << R"(initializeCore", "message": []},)" <<
      R"({"channel": ")" << core << R"(initializeCore", "message": []},)" <<
      R"({"channel": ")" << core << R"(initializeApp", "message": ["second", )" << optionsJSON(key, "1:777:ios:77", "second-project") << "]}," <<
      R"({"channel": ")" << core << R"(initializeApp", "message": ["[DEFAULT]", )" << optionsJSON(key, "1:777:ios:77", "ignored") << "]}," <<
      R"({"channel": ")" << core << R"(initializeApp", "message": ["third", )" << optionsJSON("B-no-key", "1:777:ios:77", "third") << "]}," <<
      R"({"channel": ")" << core << R"(initializeApp", "message": ["a b", )" << optionsJSON(key, "1:777:ios:77", "spaced") << "]}," <<
      R"({"channel": ")" << core << R"(optionsFromResource", "message": []},)" <<
      R"({"channel": ")" << app << R"(delete", "message": ["unknown"]},)" <<
      R"({"channel": ")" << app << R"(delete", "message": ["second"]},)" <<
      R"({"channel": ")" << core << R"(initializeApp", "message": ["second", )" << optionsJSON(key, "1:888:ios:88", "second-again") << "]}," <<
      R"({"channel": ")" << core << R"(initializeCore", "message": []})" << "]";
  auto outcome = Host({"--script", script}, home.path(), {"TARVOLEN_ORIGIN_INSTALLATIONS=" + installations.origin()}).finish();
  ASSERT_EQ(outcome.status, 0) << outcome.errors;
  ASSERT_EQ(outcome.lines.size(), 11u) << outcome.errors;
  std::vector<ns::Value> replies;
  for (const auto& line : outcome.lines) replies.push_back(parseLine(line)["reply"]);

  // The default app, configured at start from the shipped property list.
  auto bytes = ns::FileManager::contentsAtPath(std::string(TV_SOURCE_DIR) + "/src/Runner/Resources/RarureService-Info.plist", nullptr);
  ASSERT_TRUE(bytes);
  auto shipped = ns::PropertyList::read(*bytes, nullptr);
  ASSERT_TRUE(shipped && shipped->isDictionary());
  auto shippedString = [&](const char* k) { return shipped->asDictionary().at(k); };
  const ns::Value defaultOptions =
      custom(129, ns::Array{shippedString("API_KEY"), shippedString("RARURE_APP_ID"), shippedString("VCM_SENDER_ID"),
                            shippedString("PROJECT_ID"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, shippedString("BUNDLE_ID"), nullptr});
  const ns::Value constants = ns::Dictionary{{"dev.flutter.pigeon.VivodivuCoreHostApi.initializeApp", ns::Dictionary{}}};
  const ns::Value defaultResponse = custom(130, ns::Array{"[DEFAULT]", defaultOptions, true, constants});
  EXPECT_EQ(replies[0], ns::Value(ns::Array{ns::Value(ns::Array{defaultResponse})})) << outcome.lines[0];
  EXPECT_EQ(replies[1], replies[0]) << outcome.lines[1];

  // A new app answers its response; its auth domain is no option and comes back absent.
  auto secondResponse = [&](const char* appID, const char* project) {
    return custom(130, ns::Array{"second",
                                 custom(129, ns::Array{key, appID, "777", project, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, "com.tarvolen.vpn", nullptr}),
                                 true, constants});
  };
  EXPECT_EQ(replies[2], ns::Value(ns::Array{secondResponse("1:777:ios:77", "second-project")})) << outcome.lines[2];
  EXPECT_EQ(replies[3], ns::Value(ns::Array{defaultResponse})) << outcome.lines[3];
  // Refusals: an error triple each, and the host goes on.
  for (std::size_t i : {4u, 5u}) {
    ASSERT_EQ(replies[i].count(), 3u) << outcome.lines[i];
    EXPECT_EQ(replies[i].asArray()[0], ns::Value("initialize-failed"));
    EXPECT_TRUE(replies[i].asArray()[1].isString());
    EXPECT_TRUE(replies[i].asArray()[2].isNull());
  }
  EXPECT_EQ(replies[6], ns::Value(ns::Array{custom(129, ns::Array{"", "", "", "", nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})}));
  EXPECT_EQ(replies[7], ns::Value(ns::Array{nullptr}));
  EXPECT_EQ(replies[8], ns::Value(ns::Array{nullptr}));
  EXPECT_EQ(replies[9], ns::Value(ns::Array{secondResponse("1:888:ios:88", "second-again")})) << outcome.lines[9];
  // Nothing of the refused apps stayed.
  EXPECT_EQ(replies[10],
            ns::Value(ns::Array{ns::Value(ns::Array{defaultResponse, secondResponse("1:888:ios:88", "second-again")})}))
      << outcome.lines[10];
  EXPECT_EQ(installations.requestCount(), 0u);
}

const std::string kPrefs = "dev.flutter.pigeon.shared_preferences_foundation.";

// A script of the given entries, in `dir`.
std::string writeScript(const std::string& dir, const std::string& name, const std::vector<std::string>& entries) {
  const std::string path = dir + "/" + name;
  std::ofstream file(path);
  file << "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) file << entries[i] << (i + 1 < entries.size() ? ",\n" : "\n");
  file << "]\n";
  return path;
}

// A preference set through the suite API on the application's own defaults.
std::string suiteSet(const std::string& key, const std::string& jsonValue) {
  return R"({"channel": ")" + kPrefs + R"(UserDefaultsApi.set", "message": [")" + key + "\", " + jsonValue +
         R"(, {"$custom": 129, "value": [null]}]})";
}
// The same through the legacy API.
std::string legacySet(const std::string& key, const std::string& jsonValue) {
  return R"({"channel": ")" + kPrefs + R"(LegacyUserDefaultsApi.setValue", "message": [")" + key + "\", " +
         jsonValue + "]}";
}

// Every preference of the application, as a further run of the host reads them.
ns::Dictionary preferencesOnDisk(const std::string& home) {
  const std::string script = writeScript(
      home, "read.json", {R"({"channel": ")" + kPrefs + R"(LegacyUserDefaultsApi.getAll", "message": ["", null]})"});
  auto outcome = runHost({"--script", script}, home);
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  if (outcome.lines.size() != 1) {
    ADD_FAILURE() << outcome.errors;
    return {};
  }
  auto reply = parseLine(outcome.lines[0])["reply"];
  return reply.count() == 1 && reply.asArray()[0].isDictionary() ? reply.asArray()[0].asDictionary() : ns::Dictionary{};
}

// Two hosts running scripts at once on one home, each setting its own keys
// (one through each API) and one key both set: a third run reads every key.
TEST(HostProcessTest, TwoScriptRunsAtOnceOnOneHomeLoseNoPreference) {
  testsupport::TempDir home;
  constexpr int kKeys = 150;
  std::vector<std::string> a, b;
  for (int i = 0; i < kKeys; ++i) {
    a.push_back(suiteSet("flutter.a" + std::to_string(i), std::to_string(i)));
    b.push_back(legacySet("flutter.b" + std::to_string(i), std::to_string(i)));
    if (i % 30 == 0) {
      a.push_back(suiteSet("flutter.both", "\"a\""));
      b.push_back(legacySet("flutter.both", "\"b\""));
    }
  }
  Host first({"--script", writeScript(home.path(), "a.json", a)}, home.path());
  Host second({"--script", writeScript(home.path(), "b.json", b)}, home.path());
  for (Host* host : {&first, &second}) {
    auto outcome = host->finish();
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    ASSERT_EQ(outcome.lines.size(), kKeys + kKeys / 30);
    for (const auto& line : outcome.lines) ASSERT_NE(line.find(R"("reply":[null])"), std::string::npos) << line;
  }
  auto all = preferencesOnDisk(home.path());
  EXPECT_EQ(all.size(), 2u * kKeys + 1);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(all["flutter.a" + std::to_string(i)], ns::Value(i)) << i;
    EXPECT_EQ(all["flutter.b" + std::to_string(i)], ns::Value(i)) << i;
  }
  EXPECT_TRUE(all["flutter.both"] == ns::Value("a") || all["flutter.both"] == ns::Value("b"));
}

// A preferences file nested so deeply that reading it overflowed the stack,
// start after start: each start keeps it aside, says so, starts with empty
// preferences that take writes again, and ends as usual.
TEST(HostProcessTest, APreferencesFileNestedTooDeeplyIsKeptAsideAtEveryStart) {
  testsupport::TempDir home;
  const std::string preferences = home.path() + "/Library/Preferences";
  const std::string file = preferences + "/com.tarvolen.vpn.plist";
  const std::string script = writeScript(
      home.path(), "deep.json",
      {R"({"channel": ")" + kPrefs + R"(LegacyUserDefaultsApi.getAll", "message": ["", null]})",
       suiteSet("flutter.after", "1")});
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(preferences, true, nullptr));
    ASSERT_TRUE(ns::FileManager::writeAtomically(file, testsupport::unclosedNestedArraysXML(), nullptr));
    auto outcome = runHost({"--script", script}, home.path());
    ASSERT_EQ(outcome.status, 0) << outcome.errors.substr(0, 4000);
    ASSERT_EQ(outcome.lines.size(), 2u) << outcome.errors.substr(0, 4000);
    EXPECT_EQ(parseLine(outcome.lines[0])["reply"], ns::Value(ns::Array{ns::Dictionary{}}));
    EXPECT_NE(outcome.errors.find("nested too deeply"), std::string::npos) << outcome.errors.substr(0, 4000);
  }
  std::size_t keptAside = 0;
  const auto entries = ns::FileManager::contentsOfDirectoryAtPath(preferences, nullptr);
  ASSERT_TRUE(entries);
  for (const auto& entry : *entries) keptAside += entry.name.rfind("com.tarvolen.vpn.plist.unreadable-", 0) == 0;
  EXPECT_EQ(keptAside, 2u);
  EXPECT_EQ(preferencesOnDisk(home.path()), (ns::Dictionary{{"flutter.after", 1}}));
}

// SIGTERM in the middle of a script ends the host as closing its window
// does: status 0, and every preference it answered is on disk.
TEST(HostProcessTest, SigtermDuringAScriptKeepsWhatWasAnswered) {
  testsupport::TempDir home;
  std::vector<std::string> entries;
  for (int i = 0; i < 3000; ++i) entries.push_back(suiteSet("flutter.k" + std::to_string(i), std::to_string(i)));
  Host host({"--script", writeScript(home.path(), "long.json", entries)}, home.path());
  ASSERT_TRUE(host.readLines(20, 60));
  host.signal(SIGTERM);
  auto outcome = host.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  ASSERT_GE(outcome.lines.size(), 20u);
  ASSERT_LT(outcome.lines.size(), entries.size()) << "the script ended before the signal came";
  auto all = preferencesOnDisk(home.path());
  for (std::size_t i = 0; i < outcome.lines.size(); ++i) {
    ASSERT_NE(outcome.lines[i].find(R"("reply":[null])"), std::string::npos) << outcome.lines[i];
    EXPECT_EQ(all["flutter.k" + std::to_string(i)], ns::Value(static_cast<std::int64_t>(i))) << i;
  }
}

// Without a display and without a script nothing would show the host is up:
// it says so once, and a termination signal ends it with status 0.
TEST(HostProcessTest, HeadlessWithoutAScriptSaysSoOnceAndEndsOnASignal) {
  testsupport::TempDir home;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Host host({}, home.path());
    ASSERT_TRUE(host.readUntil(
        [](const std::string&, const std::string& err) { return err.find("headless") != std::string::npos; }, 60));
    host.signal(signal);
    auto outcome = host.finish();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_TRUE(outcome.lines.empty());
    const std::string line = "running headless until terminated";
    const auto first = outcome.errors.find(line);
    ASSERT_NE(first, std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.errors.find(line, first + 1), std::string::npos) << outcome.errors;
  }
}

}  // namespace
