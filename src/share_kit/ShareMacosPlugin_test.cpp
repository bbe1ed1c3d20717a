/*
 * Drives the share plugin from the Dart side of a real engine object, with a test chooser playing
 * the user in front of the menu. The fixture registers the plugin, records each menu its default
 * chooser sees and picks "Copy"; tests that need another choice install their own chooser. The
 * cases check what reaches the menu, what comes back as the reply, and that each call is answered
 * exactly once even when menus overlap. The last test works on the delegates directly, without an
 * engine.
 */
#include "share_kit/ShareMacosPlugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appkit/NSView.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "testsupport/TestHome.h"

namespace {

using Kind = FlutterDartSide::MethodReply::Kind;

// Builds the expected item through the same URL conversion as the plugin, so a path with a space
// such as "/a b" is treated alike on both sides.
ns::Value fileItem(const std::string& path) { return ns::Value(std::make_shared<NSURLItem>(ns::URL::fileURLWithPath(path))); }

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = FlutterEngine::create();
    engine_->setView(view_);
    ShareMacosPlugin::registerWith(engine_->registrarForPlugin("ShareMacosPlugin"));
    // By default every menu picks "Copy" and is remembered.
    NSSharingServicePicker::setChooserForTest([this](const NSSharingServicePickerPresentation& menu, auto choose) {
      menus_.push_back(menu);
      choose("Copy");
    });
  }
  // The chooser is static and captures this fixture or locals of a test by reference, so it must
  // not outlive the test.
  void TearDown() override { NSSharingServicePicker::setChooserForTest(nullptr); }

  // Gives back a finished reply, which suits one menu at a time; the concurrent test uses send()
  // instead because its calls have to stay pending.
  FlutterDartSide::MethodReply share(const ns::Value& arguments) {
    return engine_->dartSide().invokeMethod(kShareChannelName, "share", arguments);
  }

  std::shared_ptr<FlutterView> view_ = std::make_shared<FlutterView>(std::weak_ptr<NSWindow>());
  std::shared_ptr<FlutterEngine> engine_;
  std::vector<NSSharingServicePickerPresentation> menus_;
};

TEST_F(ShareTest, WhatIsSharedAndUnderWhichSubject) {
  // Relative paths are resolved against the folder the test runs in, so the expected URL for
  // "r.txt" has to be built from it at run time.
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string name;
    ns::Dictionary arguments;
    ns::Array items;
    std::optional<std::string> subject;
  };
  const Case cases[] = {
      {"uri over text", {{"uri", "https://example.com/x y"}, {"text", "t"}, {"paths", ns::Array{"/a"}}},
       {"https://example.com/x y"}, std::nullopt},
      {"paths over text", {{"paths", ns::Array{"/a b", "/c"}}, {"text", "t"}}, {fileItem("/a b"), fileItem("/c")}, std::nullopt},
      {"empty paths count as absent", {{"paths", ns::Array{}}, {"text", "t"}}, {"t"}, std::nullopt},
      {"empty path strings are skipped", {{"paths", ns::Array{"", "/d", ""}}}, {fileItem("/d")}, std::nullopt},
      {"only empty path strings", {{"paths", ns::Array{""}}, {"text", "t"}}, {"t"}, std::nullopt},
      {"paths that are not strings", {{"paths", ns::Array{"/a", 1}}, {"text", "t"}}, {"t"}, std::nullopt},
      {"relative path", {{"paths", ns::Array{"r.txt"}}}, {fileItem(here + "/r.txt")}, std::nullopt},
      {"uri that is not a string", {{"uri", 5}, {"text", "t"}}, {"t"}, std::nullopt},
      {"title over subject", {{"text", "t"}, {"title", "T"}, {"subject", "S"}}, {"t"}, "T"},
      {"subject alone", {{"text", "t"}, {"subject", "S"}}, {"t"}, "S"},
      {"title that is not a string", {{"text", "t"}, {"title", true}, {"subject", "S"}}, {"t"}, "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that the size check below counts only this case's menu.
    menus_.clear();
    auto reply = share(ns::Value(c.arguments));
    ASSERT_EQ(reply.kind, Kind::Success);
    EXPECT_EQ(reply.result, ns::Value("Copy"));
    ASSERT_EQ(menus_.size(), 1u);
    EXPECT_EQ(menus_[0].items, c.items);
    // An assertion, since the next lines index the first service. That service is the one the
    // chooser picks, so its subject shows what the delegate handed over; nullopt means none was
    // set.
    ASSERT_FALSE(menus_[0].services.empty());
    EXPECT_EQ(menus_[0].services[0]->title(), "Copy");
    EXPECT_EQ(menus_[0].services[0]->subject(), c.subject);
  }
}

TEST_F(ShareTest, TheMenuOpensNextToTheOriginRectangleOfTheView) {
  const double nan = std::nan("");
  // The last case mixes bad values with a good one: the integer 10, the string "20" and NaN each
  // become 0 while 4.0 stays, giving (0, 0, 0, 4). One bad number does not discard the others.
  const std::pair<ns::Dictionary, NSRect> cases[] = {
      {{{"text", "t"}}, NSRect{}},
      {{{"text", "t"}, {"originX", 10.5}, {"originY", 20.0}, {"originWidth", 30.0}, {"originHeight", 40.0}},
       NSMakeRect(10.5, 20, 30, 40)},
      {{{"text", "t"}, {"originX", 10}, {"originY", "20"}, {"originWidth", nan}, {"originHeight", 4.0}},
       NSMakeRect(0, 0, 0, 4)},
  };
  for (const auto& [arguments, rect] : cases) {
    menus_.clear();
    ASSERT_EQ(share(ns::Value(arguments)).kind, Kind::Success);
    ASSERT_EQ(menus_.size(), 1u);
    EXPECT_EQ(menus_[0].rect, rect) << NSStringFromRect(rect);
    EXPECT_EQ(menus_[0].view, std::static_pointer_cast<NSView>(view_));
    EXPECT_EQ(menus_[0].preferredEdge, NSRectEdgeMaxY);
  }
}

TEST_F(ShareTest, AnswersTheChosenServiceOrNothing) {
  // Each pair is the title the chooser picks and the expected reply. Picking nothing and picking a
  // title that is not on offer both count as a dismissal, which is a success with "".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"Copy", "Copy"}, {"Mail", "Mail"}, {std::nullopt, ""}, {"Not offered", ""}};
  // The mail client is a stand-in that leaves a mark.
  testsupport::TempDir tools;
  const std::string mark = tools.path() + "/mailed";
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before it is made executable.
  std::ofstream(tools.path() + "/xdg-email") << "#!/bin/sh\ntouch '" << mark << "'\n";
  chmod((tools.path() + "/xdg-email").c_str(), 0755);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The folder goes in front of the old PATH, so this xdg-email is found before an installed one.
  setenv("PATH", (tools.path() + ":" + path).c_str(), 1);
  for (const auto& [choice, answer] : cases) {
    // The init-capture gives the lambda its own copy; before C++20 a structured binding cannot be
    // captured by its plain name.
    NSSharingServicePicker::setChooserForTest([choice = choice](const auto&, auto choose) { choose(choice); });
    auto reply = share(ns::Dictionary{{"text", "t"}});
    EXPECT_EQ(reply.kind, Kind::Success);
    EXPECT_EQ(reply.result, ns::Value(answer));
  }
  // The chosen service runs after the answer.
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return std::filesystem::exists(mark); }));
  // Put back only after the wait above, because the mail service runs later than the reply and
  // still needs the changed PATH.
  setenv("PATH", path.c_str(), 1);
}

TEST_F(ShareTest, ErrorsAnsweredAtOnce) {
  // A title or subject alone is not content, null and a plain string hold no keys, and a "text" or
  // "uri" of the wrong type counts as absent.
  const ns::Value noContent[] = {
      ns::Dictionary{{"subject", "only a subject"}, {"title", "and a title"}},
      ns::Dictionary{},
      ns::Value(),
      ns::Value("not a map"),
      ns::Dictionary{{"text", 5}, {"uri", ns::Array{}}},
  };
  for (const auto& arguments : noContent) {
    auto reply = share(arguments);
    ASSERT_EQ(reply.kind, Kind::Error) << arguments;
    EXPECT_EQ(reply.error->code(), "error");
    EXPECT_EQ(reply.error->message(), "No content to share");
    EXPECT_EQ(reply.error->details(), ns::Value());
  }
  // The method name is checked before the arguments, so an unknown method gets "not implemented"
  // rather than the content error.
  EXPECT_EQ(engine_->dartSide().invokeMethod(kShareChannelName, "shareFiles", ns::Dictionary{}).kind, Kind::NotImplemented);

  // Removed after registration, with valid content, so that only the view check can fail.
  engine_->setView(nullptr);
  auto reply = share(ns::Dictionary{{"text", "t"}});
  ASSERT_EQ(reply.kind, Kind::Error);
  EXPECT_EQ(reply.error->code(), "error");
  EXPECT_EQ(reply.error->message(), "No view to show the share menu in");
  // Covers the whole test: none of the calls above got as far as opening a menu.
  EXPECT_TRUE(menus_.empty());
}

TEST_F(ShareTest, ConcurrentSharesEachCompleteOnce) {
  // Keeps each menu's choice callback with its text, which leaves all four menus open until the
  // test decides.
  std::vector<std::pair<std::string, NSSharingServicePickerChoice>> open;
  NSSharingServicePicker::setChooserForTest([&](const NSSharingServicePickerPresentation& menu, auto choose) {
    open.emplace_back(menu.items.at(0).asString(), choose);
  });
  const auto& codec = *FlutterStandardMethodCodec::sharedInstance();
  std::vector<std::shared_ptr<FlutterDartSide::PendingReply>> pending;
  for (const char* text : {"a", "b", "c", "d"}) {
    pending.push_back(engine_->dartSide().send(
        std::string(kShareChannelName), codec.encodeMethodCall({"share", ns::Dictionary{{"text", text}}})));
  }
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return open.size() == 4; }));
  // All four menus are up and no choice is made yet, so a finished reply here would have come too
  // early.
  for (const auto& p : pending) EXPECT_FALSE(p->isDone());
  // Answered in another order than asked; "d" is dropped by the chooser, which dismisses it.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    const auto& [text, choose] = *it;
    if (text == "b") choose(std::nullopt);
    if (text == "a" || text == "c") choose("Copy");
  }
  // Drops the last copies of the callbacks; for "d", never called, this is what dismisses its
  // menu.
  open.clear();
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] {
    return std::all_of(pending.begin(), pending.end(), [](const auto& p) { return p->isDone(); });
  }));
  // In the order of asking: "a" and "c" were copied, "b" was dismissed by choice and "d" by being
  // dropped.
  const std::string expected[] = {"Copy", "", "Copy", ""};
  for (std::size_t i = 0; i < pending.size(); ++i) {
    ASSERT_TRUE(pending[i]->bytes()) << i;
    EXPECT_EQ(codec.decodeEnvelope(*pending[i]->bytes()), ns::Value(expected[i])) << i;
  }
  // Gives a stray second reply time to arrive before the fault counters are read.
  for (int i = 0; i < 5; ++i) dispatch::runloop::drainMain();
  EXPECT_EQ(engine_->replyFaults().repliedTwice, 0u);
  EXPECT_EQ(engine_->replyFaults().neverReplied, 0u);
}

TEST(ShareDelegateTest, SetsTheSubjectAndKeepsTheServiceDelegate) {
  auto services = NSSharingService::sharingServicesForItems({"x"});
  ASSERT_FALSE(services.empty());
  auto service = services[0];
  service->setSubject("old");
  // No registrar is needed here. The plugin's own subject is unset, so "old" is cleared, and the
  // null result is the service's own delegate, which was never set.
  ShareMacosPlugin plugin(nullptr);
  EXPECT_EQ(plugin.sharingServicePickerDelegateForSharingService(nullptr, service), nullptr);
  EXPECT_EQ(service->subject(), std::nullopt);

  std::vector<ns::Value> answers;
  auto delegate = std::make_shared<ShareMacosSuccessDelegate>("s", [&](const ns::Value& v) { answers.push_back(v); });
  std::weak_ptr<ShareMacosSuccessDelegate> weak = delegate;
  delegate->keepAlive();
  delegate.reset();
  ASSERT_FALSE(weak.expired());  // holds itself until it answers
  weak.lock()->sharingServicePickerDelegateForSharingService(nullptr, service);
  EXPECT_EQ(service->subject(), "s");
  // The locked pointer is a temporary that lives to the end of this statement. Once the delegate
  // has answered and let go of itself, nothing else holds it, so the weak pointer is expired on
  // the next line.
  weak.lock()->sharingServicePickerDidChooseSharingService(nullptr, service);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(answers, std::vector<ns::Value>{ns::Value(service->title())});
}

}  // namespace
