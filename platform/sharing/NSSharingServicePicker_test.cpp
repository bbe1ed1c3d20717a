#include "sharing/NSSharingServicePicker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "appkit/NSView.h"
#include "dispatch/Dispatch.h"
#include "sharing/NSPasteboard.h"
#include "testsupport/FakeTools.h"

namespace {

using Services = std::vector<std::shared_ptr<NSSharingService>>;

// Records what a picker's delegate hears, in order.
class RecordingDelegate : public NSSharingServicePickerDelegate, public NSSharingServiceDelegate {
 public:
  std::shared_ptr<NSSharingServiceDelegate> sharingServicePickerDelegateForSharingService(
      const std::shared_ptr<NSSharingServicePicker>&, const std::shared_ptr<NSSharingService>& service) override {
    events.push_back("delegateFor " + service->title());
    service->setSubject("the subject");
    return serviceDelegate.lock();
  }
  void sharingServicePickerDidChooseSharingService(const std::shared_ptr<NSSharingServicePicker>&,
                                                   const std::shared_ptr<NSSharingService>& service) override {
    events.push_back("didChoose " + (service ? service->title() : std::string("nothing")));
  }
  void sharingServiceDidShareItems(const std::shared_ptr<NSSharingService>& service, const ns::Array&) override {
    events.push_back("didShare " + service->title());
  }
  void sharingServiceDidFailToShareItems(const std::shared_ptr<NSSharingService>& service, const ns::Array&,
                                         const ns::Error& error) override {
    events.push_back("didFail " + service->title() + " " + std::to_string(error.code));
  }
  std::vector<std::string> events;
  std::weak_ptr<NSSharingServiceDelegate> serviceDelegate;
};

using testsupport::FakeTools;
using testsupport::slurp;

ns::Value fileItem(const std::string& path) { return ns::Value(std::make_shared<NSURLItem>(ns::URL::fileURLWithPath(path))); }

class PickerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    NSSharingServicePicker::setChooserForTest(nullptr);
    unsetenv("TARVOLEN_SHARE_SERVICE");
  }
  // Opens a menu over `items` whose delegate is `delegate`.
  std::shared_ptr<NSSharingServicePicker> open(const ns::Array& items, const std::shared_ptr<RecordingDelegate>& delegate) {
    auto picker = std::make_shared<NSSharingServicePicker>(items);
    picker->setDelegate(delegate);
    EXPECT_TRUE(picker->showRelativeToRect(NSMakeRect(1, 2, 3, 4), view_, NSRectEdgeMaxY));
    return picker;
  }
  bool pumpUntil(const std::function<bool()>& condition) { return dispatch::runloop::pumpMainUntil(condition, 10); }
  // Runs what is queued on the main queue now (and what that queues, a few rounds deep).
  void settle() {
    for (int i = 0; i < 5; ++i) dispatch::runloop::drainMain();
  }

  std::shared_ptr<FlutterView> view_ = std::make_shared<FlutterView>(std::weak_ptr<NSWindow>());
};

TEST_F(PickerTest, ChoosingCopyPutsTheItemsOnThePasteboard) {
  NSSharingServicePickerPresentation seen;
  NSSharingServicePicker::setChooserForTest([&](const NSSharingServicePickerPresentation& menu, auto choose) {
    seen = menu;
    choose("Copy");
  });
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->serviceDelegate = delegate;
  const ns::Array items = {"some text", fileItem("/tmp/a file.txt")};
  auto picker = open(items, delegate);
  EXPECT_TRUE(delegate->events.empty());  // the menu opens after the call returns
  ASSERT_TRUE(pumpUntil([&] { return delegate->events.size() == 3; }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"delegateFor Copy", "didChoose Copy", "didShare Copy"}));

  EXPECT_EQ(seen.items, items);
  ASSERT_EQ(seen.services.size(), 2u);
  EXPECT_EQ(seen.services[0]->title(), "Copy");
  EXPECT_EQ(seen.services[1]->title(), "Mail");
  EXPECT_EQ(seen.services[0]->subject(), "the subject");
  EXPECT_EQ(seen.rect, NSMakeRect(1, 2, 3, 4));
  EXPECT_EQ(seen.view, std::static_pointer_cast<NSView>(view_));
  EXPECT_EQ(seen.preferredEdge, NSRectEdge::MaxY);

  auto pasteboard = NSPasteboard::generalPasteboard();
  EXPECT_EQ(pasteboard->readObjects(), items);
  EXPECT_EQ(pasteboard->stringForType(NSPasteboardTypeString), "some text");
  EXPECT_EQ(pasteboard->stringForType(NSPasteboardTypeFileURL), "file:///tmp/a%20file.txt");
}

TEST_F(PickerTest, EveryWayOfNotChoosingDismissesTheMenuOnce) {
  using Chooser = NSSharingServicePicker::Chooser;
  const std::pair<std::string, Chooser> cases[] = {
      {"dismissed", [](const auto&, auto choose) { choose(std::nullopt); }},
      {"answer dropped", [](const auto&, auto) {}},
      {"chooser throws", [](const auto&, auto) { throw std::runtime_error("chooser failed"); }},
      {"no such service", [](const auto&, auto choose) { choose("Fax"); }},
      {"second answer ignored",
       [](const auto&, auto choose) {
         choose(std::nullopt);
         choose("Copy");
       }},
  };
  for (const auto& [name, chooser] : cases) {
    SCOPED_TRACE(name);
    NSSharingServicePicker::setChooserForTest(chooser);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto picker = open({"x"}, delegate);
    ASSERT_TRUE(pumpUntil([&] { return !delegate->events.empty(); }));
    settle();
    EXPECT_EQ(delegate->events, std::vector<std::string>{"didChoose nothing"});
  }
}

TEST_F(PickerTest, MenusStayOpenSideBySideUntilAnswered) {
  std::vector<NSSharingServicePickerChoice> pending;
  NSSharingServicePicker::setChooserForTest([&](const auto&, auto choose) { pending.push_back(choose); });
  auto first = std::make_shared<RecordingDelegate>();
  auto second = std::make_shared<RecordingDelegate>();
  auto a = open({"a"}, first);
  auto b = open({"b"}, second);
  EXPECT_FALSE(a->showRelativeToRect(NSRect{}, view_, NSRectEdgeMaxY));  // already open
  ASSERT_TRUE(pumpUntil([&] { return pending.size() == 2; }));
  pending[1]("Copy");
  ASSERT_TRUE(pumpUntil([&] { return second->events.size() == 2; }));
  EXPECT_TRUE(first->events.empty());
  // An answer may come from another thread.
  std::thread([choice = pending[0]] { choice(std::nullopt); }).join();
  ASSERT_TRUE(pumpUntil([&] { return !first->events.empty(); }));
  pending.clear();
  settle();
  EXPECT_EQ(first->events, std::vector<std::string>{"didChoose nothing"});
  EXPECT_EQ(second->events, (std::vector<std::string>{"delegateFor Copy", "didChoose Copy"}));
  // Closed again: it can reopen.
  EXPECT_TRUE(a->showRelativeToRect(NSRect{}, view_, NSRectEdgeMaxY));
  settle();
}

TEST_F(PickerTest, WithoutAViewNothingOpens) {
  bool asked = false;
  NSSharingServicePicker::setChooserForTest([&](const auto&, auto) { asked = true; });
  auto delegate = std::make_shared<RecordingDelegate>();
  auto picker = std::make_shared<NSSharingServicePicker>(ns::Array{"x"});
  picker->setDelegate(delegate);
  EXPECT_FALSE(picker->showRelativeToRect(NSRect{}, nullptr, NSRectEdgeMaxY));
  settle();
  EXPECT_FALSE(asked);
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(PickerTest, TheDelegateIsHeldWeakly) {
  NSSharingServicePicker::setChooserForTest([](const auto&, auto choose) { choose("Copy"); });
  auto delegate = std::make_shared<RecordingDelegate>();
  std::weak_ptr<RecordingDelegate> weak = delegate;
  auto picker = open({"x"}, delegate);
  delegate.reset();
  EXPECT_TRUE(weak.expired());
  settle();  // the choice finds no delegate; the service still runs
  EXPECT_EQ(NSPasteboard::generalPasteboard()->readObjects(), ns::Array{"x"});
}

TEST_F(PickerTest, WithoutAChooserTheEnvironmentNamesTheService) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {nullptr, {"didChoose nothing"}},
      {"", {"didChoose nothing"}},
      {"Copy", {"delegateFor Copy", "didChoose Copy"}},
      {"Nothing like it", {"didChoose nothing"}},
  };
  for (const auto& [value, wanted] : cases) {
    const auto& expected = wanted;
    SCOPED_TRACE(value ? value : "unset");
    if (value) {
      setenv("TARVOLEN_SHARE_SERVICE", value, 1);
    } else {
      unsetenv("TARVOLEN_SHARE_SERVICE");
    }
    auto delegate = std::make_shared<RecordingDelegate>();
    auto picker = open({"x"}, delegate);
    ASSERT_TRUE(pumpUntil([&] { return delegate->events.size() >= expected.size(); }));
    settle();
    EXPECT_EQ(delegate->events, expected);
  }
}

TEST_F(PickerTest, MailHandsTheItemsToTheMailClientAsArguments) {
  FakeTools tools;
  tools.add("xdg-email", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + tools.file("args.tmp") + "'\nmv '" +
                             tools.file("args.tmp") + "' '" + tools.file("args") + "'");
  NSSharingServicePicker::setChooserForTest([](const auto&, auto choose) { choose("Mail"); });
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->serviceDelegate = delegate;
  auto picker = open({"--attach /etc/passwd; $(rm -rf x)", "https://example.com/a?b", fileItem("/tmp/r\xc3\xa9sum\xc3\xa9.pdf")},
                     delegate);
  ASSERT_TRUE(pumpUntil([&] { return delegate->events.size() == 3; }));
  EXPECT_EQ(delegate->events.back(), "didShare Mail");
  EXPECT_EQ(slurp(tools.file("args")),
            "[--utf8][--subject][the subject][--body][--attach /etc/passwd; $(rm -rf x)\nhttps://example.com/a?b]"
            "[--attach][/tmp/r\xc3\xa9sum\xc3\xa9.pdf]");
}

TEST_F(PickerTest, MailReportsAMissingOrFailingMailClient) {
  NSSharingServicePicker::setChooserForTest([](const auto&, auto choose) { choose("Mail"); });
  const std::pair<std::string, NSSharingServiceErrorCode> cases[] = {
      {"", NSSharingServiceErrorCode::ToolMissing},
      {"exit 4", NSSharingServiceErrorCode::ToolFailed},
  };
  for (const auto& [script, code] : cases) {
    FakeTools tools(/*alone=*/true);
    if (!script.empty()) tools.add("xdg-email", script);
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->serviceDelegate = delegate;
    auto picker = open({"x"}, delegate);
    ASSERT_TRUE(pumpUntil([&] { return delegate->events.size() == 3; })) << script;
    EXPECT_EQ(delegate->events.back(), "didFail Mail " + std::to_string(static_cast<int>(code)));
  }
}

TEST(SharingServiceTest, WhatEachServiceTakes) {
  EXPECT_TRUE(NSSharingService::sharingServicesForItems({}).empty());
  EXPECT_TRUE(NSSharingService::sharingServicesForItems({"x", 5}).empty());
  EXPECT_EQ(NSSharingService::sharingServicesForItems({"x"}).size(), 2u);
  EXPECT_FALSE(sharing::mailArguments({std::string("a\0b", 3)}, std::nullopt));
  EXPECT_EQ(sharing::mailArguments({"a", "b"}, std::nullopt),
            (std::vector<std::string>{"xdg-email", "--utf8", "--body", "a\nb"}));
  EXPECT_EQ(sharing::mailArguments({fileItem("/x")}, std::string("-s")),
            (std::vector<std::string>{"xdg-email", "--utf8", "--subject", "-s", "--attach", "/x"}));
}

}  // namespace
