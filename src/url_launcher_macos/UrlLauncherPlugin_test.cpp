/*
 * Drives the URL launcher over an engine's message channels, from the encoded message to the
 * decoded reply, with scripts in place of xdg-open and xdg-mime. The fixture registers the plugin
 * on a new engine for each test; call sends a message and result takes the record out of the
 * reply. Tests that reach a desktop tool make a FakeTools first, add scripts that record their
 * arguments, and compare the recorded text afterwards. The last two tests need no engine and work
 * on the record and the constructor directly.
 */
#include "url_launcher_macos/UrlLauncherPlugin.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "testsupport/FakeTools.h"

namespace {

using url_launcher_macos::MessagesPigeonCodec;
using url_launcher_macos::UrlLauncherBoolResult;
using url_launcher_macos::UrlLauncherError;

// Both names are written out in full, so that a changed package, API or method name, which would
// cut off the Dart side, fails here.
const std::string kCanLaunch = "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.canLaunchUrl";
const std::string kLaunch = "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.launchUrl";

using testsupport::FakeTools;
using testsupport::slurp;

class UrlLauncherChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = FlutterEngine::create();
    UrlLauncherPlugin::registerWith(engine_->registrarForPlugin("UrlLauncherPlugin"));
  }
  // A missing reply is marked as a failure but still gives a null value, so the caller's own
  // checks run on instead of reading an empty optional.
  ns::Value call(const std::string& channel, const ns::Value& message) {
    auto reply = engine_->dartSide().sendMessage(channel, message, *MessagesPigeonCodec::shared());
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(ns::Value());
  }
  // Null for anything but a list of exactly one record. An error triple has three elements, so a
  // test that asserts the result also rules out an error reply.
  std::shared_ptr<UrlLauncherBoolResult> result(const ns::Value& reply) {
    auto list = reply.ifArray();
    if (!list || list->size() != 1) return nullptr;
    return (*list)[0].ifObject<UrlLauncherBoolResult>();
  }
  std::shared_ptr<FlutterEngine> engine_;
};

TEST_F(UrlLauncherChannelTest, EmptyStringIsInvalidUrlOnTheWire) {
  // The message is encoded by the codec but the reply is compared as raw bytes. A change to the
  // type numbers 129 and 130 or to the field order is then caught even when encoder and decoder
  // change together.
  ns::Data message = MessagesPigeonCodec::shared()->encode(ns::Array{""});
  auto reply = engine_->dartSide().sendAndWait(kCanLaunch, message);
  ASSERT_TRUE(reply);
  // [UrlLauncherBoolResult(value: false, error: invalidUrl)]
  ns::Data expected = {12, 1, 130, 12, 2, 2, 129, 3, 0, 0, 0, 0};
  EXPECT_EQ(*reply, expected);
  auto launched = result(call(kLaunch, ns::Array{""}));
  ASSERT_TRUE(launched);
  EXPECT_FALSE(launched->value);
  EXPECT_EQ(launched->error, UrlLauncherError::invalidUrl);
}

TEST_F(UrlLauncherChannelTest, MalformedMessagesGetAnErrorTripleAndTheHostLivesOn) {
  // None of these is a list of one string: null, a bare string, an empty list, a number and a null
  // where the string belongs.
  const ns::Value shapes[] = {ns::Value(), ns::Value("not a list"), ns::Array{}, ns::Array{42}, ns::Array{ns::Value()}};
  for (const auto& shape : shapes) {
    auto reply = call(kCanLaunch, shape);
    ASSERT_EQ(reply.count(), 3u) << shape.description();
    EXPECT_EQ(reply.asArray()[0], ns::Value("invalid-arguments"));
  }
  // Bytes that are no message at all, and records whose payload is not a list or lacks a field.
  const ns::Data undecodable[] = {
      {12, 5, 7},
      {12, 1, 130, 7, 1, 'x'},
      {12, 1, 130, 12, 1, 1},
      {12, 1, 130, 12, 2, 7, 1, 'x', 0},
  };
  // These go out through sendAndWait, because call takes a value and would encode it into a
  // well-formed message.
  for (const auto& bytes : undecodable) {
    auto raw = engine_->dartSide().sendAndWait(kLaunch, bytes);
    ASSERT_TRUE(raw);
    auto decoded = MessagesPigeonCodec::shared()->decode(*raw);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->count(), 3u);
    EXPECT_EQ(decoded->asArray()[0], ns::Value("invalid-arguments"));
  }
  // Still answering.
  EXPECT_TRUE(result(call(kCanLaunch, ns::Array{""})));
}

TEST_F(UrlLauncherChannelTest, LaunchHandsTheUrlToTheOpenerAsOneArgument) {
  FakeTools tools;
  // The script writes its argument count and then the first argument. A count of 1 followed by the
  // unchanged URL shows that no shell acted on the &, $(c) or ; in it.
  tools.add("xdg-open", "printf '%s\\n' \"$#\" \"$1\" > '" + tools.file("args") + "'");
  const std::string url = "https://example.com/path?q=a&b=$(c);d";
  auto launched = result(call(kLaunch, ns::Array{url}));
  ASSERT_TRUE(launched);
  EXPECT_TRUE(launched->value);
  EXPECT_FALSE(launched->error);
  EXPECT_EQ(slurp(tools.file("args")), "1\n" + url + "\n");

  // A tool that exits with 3 gives false without an error, since the URL itself did parse.
  tools.add("xdg-open", "exit 3");
  launched = result(call(kLaunch, ns::Array{"mailto:x@example.com"}));
  ASSERT_TRUE(launched);
  EXPECT_FALSE(launched->value);
  EXPECT_FALSE(launched->error);
}

// Text the Dart side sends must never reach the desktop's tools as an option
// or as more than one argument, nor name a file by a path relative to the
// host's current folder. Every tool started records its arguments, one line
// each after their count.
TEST_F(UrlLauncherChannelTest, HostileUrlsNeverBecomeOptionsOrRelativePaths) {
  FakeTools tools;
  // The record is appended, not overwritten, so a check sees the tools started since the file was
  // last removed, in their order.
  const std::string record = "printf '%s\\n' \"$(basename \"$0\")\" \"$#\" \"$@\" >> '" + tools.file("started") + "'\n";
  tools.add("xdg-open", record);
  // The fake knows an answer to both queries, so that a refused URL which did get this far would
  // come back as true and fail the test. The closing exit 0 matters: without it a last comparison
  // that does not match would become the script's exit status.
  tools.add("xdg-mime", record +
                            "[ \"$2\" = filetype ] && echo text/plain\n"
                            "[ \"$2\" = default ] && echo editor.desktop\n"
                            "exit 0");
  struct Case {
    const char* name;
    std::string url;
    bool parses;  // false: answered invalidUrl
  };
  // The first seven parse and are refused later, so they answer false with no error. The last
  // three hold a space, a newline or a tab and are answered invalidUrl.
  const Case refused[] = {
      {"an option", "--help", true},
      {"a short option", "-x", true},
      {"a relative path", "notes.txt", true},
      {"a file URL with an option for its path", "file:-x", true},
      {"a file URL with an escaped option for its path", "file:%2D%2Dhelp", true},
      {"a file URL with a relative path", "file:notes.txt", true},
      {"a file URL with a NUL in its path", "file:///tmp/a%00b", true},
      {"a space before the URL", " https://example.com/", false},
      {"a newline and a second argument", "https://example.com/\n--help", false},
      {"a tab inside", "https://example.com/\t-x", false},
  };
  for (const auto& c : refused) {
    for (const auto* channel : {&kCanLaunch, &kLaunch}) {
      auto answer = result(call(*channel, ns::Array{c.url}));
      ASSERT_TRUE(answer) << c.name;
      EXPECT_FALSE(answer->value) << c.name << " on " << *channel;
      EXPECT_EQ(answer->error.has_value(), !c.parses) << c.name << " on " << *channel;
    }
    EXPECT_EQ(slurp(tools.file("started")), "") << c.name << ": a tool was started with it";
    // Removed after each case, so that a tool started by one is not blamed on the next.
    std::remove(tools.file("started").c_str());
  }

  // Shell characters and an absolute file path go as they are, as the one argument.
  const std::string shelly = "https://example.com/a;b&c$(d)'e'!f*g,h=i+j";
  auto launched = result(call(kLaunch, ns::Array{shelly}));
  ASSERT_TRUE(launched);
  EXPECT_TRUE(launched->value);
  EXPECT_EQ(slurp(tools.file("started")), "xdg-open\n1\n" + shelly + "\n");
  std::remove(tools.file("started").c_str());
  // The path reaches xdg-mime decoded, with %20 as a space, and its leading slash keeps "-x y"
  // from looking like an option. The type from the first query, text/plain, is then the argument
  // of the second.
  auto file = result(call(kCanLaunch, ns::Array{"file:///tmp/-x%20y"}));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->value);
  EXPECT_EQ(slurp(tools.file("started")),
            "xdg-mime\n3\nquery\nfiletype\n/tmp/-x y\n"
            "xdg-mime\n3\nquery\ndefault\ntext/plain\n");
  std::remove(tools.file("started").c_str());

  // A URL too long for an argument is not opened, and the host lives on.
  auto huge = result(call(kLaunch, ns::Array{"https://example.com/" + std::string(1 << 20, 'a')}));
  // The URL carries 1,048,576 letters and still parses, so the answer is false without an error,
  // not invalidUrl.
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->value);
  EXPECT_FALSE(huge->error);
}

TEST_F(UrlLauncherChannelTest, CanLaunchAsksTheHandlerDatabase) {
  FakeTools tools;
  // Only the https scheme has an application here. For any other scheme the script prints nothing
  // yet exits with 0, so the empty output alone has to count as no application.
  tools.add("xdg-mime",
            "echo \"$@\" >> '" + tools.file("queries") + "'\n"
            "if [ \"$3\" = x-scheme-handler/https ]; then echo browser.desktop; fi");
  auto web = result(call(kCanLaunch, ns::Array{"https://example.com"}));
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->value);
  EXPECT_FALSE(web->error);
  auto unclaimed = result(call(kCanLaunch, ns::Array{"nosuchscheme://thing"}));
  ASSERT_TRUE(unclaimed);
  EXPECT_FALSE(unclaimed->value);
  EXPECT_FALSE(unclaimed->error);
  EXPECT_EQ(slurp(tools.file("queries")),
            "query default x-scheme-handler/https\nquery default x-scheme-handler/nosuchscheme\n");
}

TEST_F(UrlLauncherChannelTest, SetUpWithoutApiRemovesTheHandlers) {
  // SetUp has already bound both channels, so this second call has handlers to remove.
  url_launcher_macos::UrlLauncherApiSetup::setUp(engine_->binaryMessenger(), nullptr);
  auto channels = engine_->channelsWithHandlers();
  EXPECT_EQ(std::count(channels.begin(), channels.end(), kCanLaunch), 0);
  EXPECT_EQ(std::count(channels.begin(), channels.end(), kLaunch), 0);
}

TEST(UrlLauncherRecordTest, RecordFormAndIdentity) {
  UrlLauncherBoolResult a(true, std::nullopt), b(true, std::nullopt), c(false, UrlLauncherError::invalidUrl);
  EXPECT_TRUE(a.isEqual(b));
  // Records that compare equal must hash equal, or a hashed container could miss one of them.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a.isEqual(c));
  EXPECT_EQ(c.description(), "UrlLauncherBoolResult(value: false, error: invalidUrl)");
  // A null error, or a number naming no case, reads back as no error.
  for (ns::Data bytes : {ns::Data{130, 12, 2, 1, 0}, ns::Data{130, 12, 2, 1, 129, 3, 7, 0, 0, 0}}) {
    auto v = MessagesPigeonCodec::shared()->decode(bytes);
    ASSERT_TRUE(v);
    auto r = v->ifObject<UrlLauncherBoolResult>();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->value);
    EXPECT_FALSE(r->error);
  }
}

TEST(UrlLauncherPluginTest, NeedsAHandler) { EXPECT_THROW(UrlLauncherPlugin(nullptr), ns::Exception); }

}  // namespace
