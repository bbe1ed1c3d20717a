/*
 * Exercises the window model without a display: shape and minimum size, rejected frames, the
 * content view, autosave, and closing. The fixture gives tests a scoped home and resets the shared
 * application and user defaults around them, because both are process-wide. Most expected origins
 * and saved strings follow from the 1920 by 1080 headless screen. Autosave tests check the frame
 * together with the stored string, since a restore can itself cause a save.
 */
#include "appkit/NSWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "appkit/NSApplication.h"
#include "appkit/NSScreen.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterViewController.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "testsupport/TestHome.h"

namespace {

const NSWindowStyleMask kNibStyle = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;

class NSWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model alone, whatever the machine running the tests has.
    unsetenv("DISPLAY");
    // Both variables are cleared before the application is reset, so that an application created
    // afterwards finds no display to connect to.
    unsetenv("WAYLAND_DISPLAY");
    NSApplication::resetForTest();
    ns::UserDefaults::resetForTest();
  }
  void TearDown() override {
    // Runs the work still queued on the main thread before the reset, so that it does not spill
    // into the next test.
    dispatch::runloop::drainMain();
    NSApplication::resetForTest();
    ns::UserDefaults::resetForTest();
  }
  static std::shared_ptr<NSWindow> makeWindow() {
    return std::make_shared<NSWindow>(NSMakeRect(0, 0, 800, 600), kNibStyle, NSBackingStoreType::Buffered, false);
  }
  // As the main window shapes itself when it wakes.
  static void shape(NSWindow& w) {
    w.setStyleMask(w.styleMask() | NSWindowStyleMaskResizable);
    // The size is set before center(), which computes the origin from it: (1920 - 1100) / 2 = 410
    // and (1080 - 720) / 3 = 120. The minimum of 400x600 is below this size and changes nothing.
    w.setContentSize(NSMakeSize(1100, 720));
    w.setContentMinSize(NSMakeSize(400, 600));
    w.setAppearance(NSAppearance::appearanceNamed(NSAppearanceNameDarkAqua));
    w.setTitle("Tarvolen VPN");
    w.center();
    w.setRestorable(false);
  }
  static ns::Value savedFrame(const std::string& name) {
    return ns::UserDefaults::standardUserDefaults()->objectForKey(NSWindow::frameDefaultsKey(name));
  }
  // As a member it is built before SetUp() and destroyed after TearDown(), so the resets run while
  // the scoped home is still in place.
  testsupport::ScopedHome home;
};

TEST_F(NSWindowTest, KeepsItsShapeHeadless) {
  auto w = makeWindow();
  shape(*w);
  EXPECT_FALSE(NSApplication::sharedApplication()->hasDisplay());
  EXPECT_FALSE(w->hasNativeWindow());
  EXPECT_EQ(w->styleMask(), kNibStyle | NSWindowStyleMaskResizable);
  // Pins the numeric value of the resizable bit, 1 << 3, apart from its constant.
  EXPECT_EQ(w->styleMask() & 8, 8u);
  EXPECT_EQ(w->frame().size, NSMakeSize(1100, 720));
  EXPECT_EQ(w->contentMinSize(), NSMakeSize(400, 600));
  ASSERT_NE(w->appearance(), nullptr);
  EXPECT_EQ(w->appearance()->name(), "NSAppearanceNameDarkAqua");
  EXPECT_TRUE(w->appearance()->isDark());
  EXPECT_EQ(w->title(), "Tarvolen VPN");
  EXPECT_FALSE(w->isRestorable());
  // Centred horizontally, a third of the free height above it.
  EXPECT_EQ(w->frame().origin, NSMakePoint((1920 - 1100) / 2, (1080 - 720) / 3));
}

TEST_F(NSWindowTest, AppearancesAreKnownByName) {
  EXPECT_EQ(NSAppearance::appearanceNamed(NSAppearanceNameAqua)->name(), NSAppearanceNameAqua);
  EXPECT_FALSE(NSAppearance::appearanceNamed(NSAppearanceNameAqua)->isDark());
  // Compares pointers: asking twice for one name gives the same object.
  EXPECT_EQ(NSAppearance::appearanceNamed(NSAppearanceNameDarkAqua), NSAppearance::appearanceNamed(NSAppearanceNameDarkAqua));
  EXPECT_EQ(NSAppearance::appearanceNamed("NSAppearanceNameVibrantPurple"), nullptr);
  EXPECT_EQ(NSAppearance::appearanceNamed(""), nullptr);
}

TEST_F(NSWindowTest, TheMinimumContentSizeHoldsOnEveryResize) {
  auto w = makeWindow();
  shape(*w);
  // Width and height are held separately: 399x1000 grows only in width, 1000x599 only in height.
  // The last case leaves the window at 1500x900, which the checks after the loop start from.
  struct Case {
    NSSize asked;
    NSSize expected;
  } cases[] = {
      {{100, 100}, {400, 600}},  {{399, 1000}, {400, 1000}}, {{1000, 599}, {1000, 600}},
      {{600, 400}, {600, 600}},  {{400, 600}, {400, 600}},   {{0, 0}, {400, 600}},
      {{1500, 900}, {1500, 900}},
  };
  for (const auto& c : cases) {
    w->setContentSize(c.asked);
    EXPECT_EQ(w->frame().size, c.expected) << c.asked.width << "x" << c.asked.height;
    // The same sizes through setFrame() show that growing leaves the origin at 5, 6.
    w->setFrame(NSRect{{5, 6}, c.asked});
    EXPECT_EQ(w->frame(), (NSRect{{5, 6}, c.expected}));
  }
  // A larger minimum takes effect at the next resize.
  w->setContentMinSize(NSMakeSize(700, 700));
  // Still above its new minimum of 700x700, so this alone does not show whether the setter
  // resizes; the 500x500 request below shows the minimum in force.
  EXPECT_EQ(w->frame().size, NSMakeSize(1500, 900));
  w->setContentSize(NSMakeSize(500, 500));
  EXPECT_EQ(w->frame().size, NSMakeSize(700, 700));
}

TEST_F(NSWindowTest, RefusesFramesThatAreNotFinite) {
  auto w = makeWindow();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The negative width reaches the sign check; the other three fail the finite check, one of them
  // through its origin and not its size.
  for (NSRect bad : {NSMakeRect(nan, 0, 10, 10), NSMakeRect(0, inf, 10, 10), NSMakeRect(0, 0, -1, 10), NSMakeRect(0, 0, 10, nan)}) {
    EXPECT_THROW(w->setFrame(bad), ns::Exception);
  }
  // The check throws before the state is touched, so the window still has the frame it was made
  // with.
  EXPECT_EQ(w->frame(), NSMakeRect(0, 0, 800, 600));
  EXPECT_THROW(w->setContentMinSize(NSMakeSize(-1, 3)), ns::Exception);
}

TEST_F(NSWindowTest, TheContentViewControllerGetsAFlutterViewOfTheWindow) {
  auto w = makeWindow();
  auto controller = std::make_shared<FlutterViewController>();
  w->setContentViewController(controller);
  EXPECT_EQ(w->contentViewController(), controller);
  auto view = std::dynamic_pointer_cast<FlutterView>(w->contentView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(controller->view(), view);
  // The view finds its window through weak_from_this(), which works because makeWindow() creates
  // it with make_shared.
  EXPECT_EQ(view->window(), w);
  EXPECT_EQ(view->bounds(), NSMakeRect(0, 0, 800, 600));
  // Plugins see it through their registrar.
  EXPECT_EQ(controller->registrarForPlugin("P")->view(), view);
}

TEST_F(NSWindowTest, AutosaveSavesMovesAndResizesAndRestoresThemInTheNextRun) {
  {
    // The block ends this window's life, so its hold on the name has expired when the second
    // window asks for "MainWindow".
    auto w = makeWindow();
    shape(*w);
    ASSERT_TRUE(w->setFrameAutosaveName("MainWindow"));
    EXPECT_EQ(w->frameAutosaveName(), "MainWindow");
    // Nothing saved yet: the current frame is saved at once.
    EXPECT_EQ(savedFrame("MainWindow"), ns::Value("410 120 1100 720 0 0 1920 1080"));
    w->setFrameOrigin(NSMakePoint(33, 44));
    EXPECT_EQ(savedFrame("MainWindow"), ns::Value("33 44 1100 720 0 0 1920 1080"));
    // The fraction shows that sizes are saved without rounding: 900.5 is written as it stands.
    w->setContentSize(NSMakeSize(900.5, 650));
    EXPECT_EQ(savedFrame("MainWindow"), ns::Value("33 44 900.5 650 0 0 1920 1080"));
  }
  // The file on disk holds it.
  auto path = ns::preferencesDirectory() + "/" + ns::UserDefaults::applicationDomainName() + ".plist";
  auto bytes = ns::FileManager::contentsAtPath(path, nullptr);
  ASSERT_TRUE(bytes);
  auto plist = ns::PropertyList::read(*bytes, nullptr);
  ASSERT_TRUE(plist);
  EXPECT_EQ((*plist)["NSWindow Frame MainWindow"], ns::Value("33 44 900.5 650 0 0 1920 1080"));

  // A second run: a fresh application and defaults read from the file.
  NSApplication::resetForTest();
  // Drops the defaults held in memory, so the restored frame below has to come from the file.
  ns::UserDefaults::resetForTest();
  auto w = makeWindow();
  shape(*w);
  // The new window has its default place until the name is set; only then does the saved frame
  // replace it.
  EXPECT_EQ(w->frame(), NSMakeRect(410, 120, 1100, 720));
  ASSERT_TRUE(w->setFrameAutosaveName("MainWindow"));
  EXPECT_EQ(w->frame(), NSMakeRect(33, 44, 900.5, 650));
}

TEST_F(NSWindowTest, ARestoredFrameIsHeldToTheMinimum) {
  // The stored size of 100x100 is well-formed but below the minimum of 400x600, so it is restored
  // and grown, with the origin 10, 20 kept.
  ns::UserDefaults::standardUserDefaults()->setObject("10 20 100 100", NSWindow::frameDefaultsKey("MainWindow"));
  auto w = makeWindow();
  shape(*w);
  ASSERT_TRUE(w->setFrameAutosaveName("MainWindow"));
  EXPECT_EQ(w->frame(), NSMakeRect(10, 20, 400, 600));
  // The grown frame is also written back, because the name is already stored when the restore
  // changes the frame.
  EXPECT_EQ(savedFrame("MainWindow"), ns::Value("10 20 400 600 0 0 1920 1080"));
}

TEST_F(NSWindowTest, MalformedSavedFramesAreIgnored) {
  // The entries reach different checks: wrong count, text that is no number, a size that is not
  // positive, values that are not finite or out of range, a size above the limit, trailing
  // characters, over 512 characters, and values that are not strings.
  const ns::Value bad[] = {
      ns::Value(""),
      ns::Value("1 2 3"),
      ns::Value("1 2 3 4 5"),
      ns::Value("a b c d"),
      ns::Value("0 0 -5 10"),
      ns::Value("0 0 10 0"),
      ns::Value("nan 0 10 10"),
      ns::Value("inf 0 10 10"),
      ns::Value("1e400 0 10 10"),
      ns::Value("0 0 1e9 10"),
      ns::Value("0 0 10 10x"),
      ns::Value("0,0,10,10"),
      ns::Value(std::string(600, '1')),
      ns::Value(std::int64_t{42}),
      ns::Value(ns::Array{1, 2, 3, 4}),
  };
  for (const auto& value : bad) {
    NSApplication::resetForTest();
    ns::UserDefaults::standardUserDefaults()->setObject(value, NSWindow::frameDefaultsKey("W"));
    // Local to the loop body, so the name "W" is free again at the next value.
    auto w = makeWindow();
    // Setting the name succeeds even if the saved value is useless; false is kept for a name in
    // use by another window.
    EXPECT_TRUE(w->setFrameAutosaveName("W")) << value.description();
    EXPECT_EQ(w->frame(), NSMakeRect(0, 0, 800, 600)) << value.description();
    // The malformed value is replaced by the current frame.
    EXPECT_EQ(savedFrame("W"), ns::Value("0 0 800 600 0 0 1920 1080")) << value.description();
  }
  // The short form (frame only) and extra spaces are read.
  EXPECT_EQ(NSWindow::frameFromSavedString("1 2 300 400"), NSMakeRect(1, 2, 300, 400));
  // Spaces before, between and after the numbers are skipped, and a negative origin is valid. The
  // eight values give a frame from the first four.
  EXPECT_EQ(NSWindow::frameFromSavedString(" -5  6 300 400 0 0 10 10 "), NSMakeRect(-5, 6, 300, 400));
}

TEST_F(NSWindowTest, AnAutosaveNameBelongsToOneWindow) {
  auto a = makeWindow();
  auto b = makeWindow();
  EXPECT_TRUE(a->setFrameAutosaveName("Shared"));
  EXPECT_FALSE(b->setFrameAutosaveName("Shared"));
  // A refused window keeps its earlier name, here none.
  EXPECT_EQ(b->frameAutosaveName(), "");
  // The owner may ask for its own name again.
  EXPECT_TRUE(a->setFrameAutosaveName("Shared"));
  // Released when the owner takes another name, or goes.
  EXPECT_TRUE(a->setFrameAutosaveName("Other"));
  EXPECT_TRUE(b->setFrameAutosaveName("Shared"));
  // The registry holds its windows weakly, so dropping the last pointer frees "Other" without an
  // explicit release.
  a.reset();
  auto c = makeWindow();
  EXPECT_TRUE(c->setFrameAutosaveName("Other"));
  // The empty name turns autosave off: moves are not saved.
  EXPECT_TRUE(c->setFrameAutosaveName(""));
  // Taken after autosave is off, so a save caused by the move would show as a difference.
  auto before = savedFrame("Other");
  c->setFrameOrigin(NSMakePoint(1, 1));
  EXPECT_EQ(savedFrame("Other"), before);
}

// An application delegate that counts how often it is asked about terminating and gives a fixed
// answer. Its class is built at run time on top of the Flutter delegate class, so that the
// application finds the method by selector.
class Delegate : public objc::Object {
 public:
  static objc::Class* objcClass() {
    // The static initializer registers the class once, however many delegates are made.
    static objc::Class* cls = [] {
      objc::Class* c = objc::objc_allocateClassPair(FlutterAppDelegateClass(), "WindowTestDelegate", 0);
      objc::class_addMethod(c, kApplicationShouldTerminateAfterLastWindowClosedSelector,
                            objc::imp_implementationWithBlock([](const objc::Id& self, const objc::Args& args) {
                              EXPECT_EQ(args.at(0).ifObject<NSApplication>(), NSApplication::sharedApplication());
                              // The block belongs to the class and not to one delegate, so the
                              // instance has to be taken from the receiver.
                              auto d = objc::receiverAs<Delegate>(self, "");
                              ++d->asked;
                              return ns::Value(d->terminate_);
                            }),
                            "c24@0:8@16");
      objc::objc_registerClassPair(c);
      return c;
    }();
    return cls;
  }
  explicit Delegate(bool terminate) : objc::Object(objcClass()), terminate_(terminate) {}
  int asked = 0;

 private:
  bool terminate_;
};

TEST_F(NSWindowTest, ClosingTheLastWindowAsksTheDelegate) {
  // Both answers are tried, each with a fresh application, as the first leaves it terminating.
  for (bool answer : {true, false}) {
    NSApplication::resetForTest();
    auto app = NSApplication::sharedApplication();
    auto delegate = std::make_shared<Delegate>(answer);
    app->setDelegate(delegate);
    auto a = makeWindow();
    auto b = makeWindow();
    a->makeKeyAndOrderFront();
    b->makeKeyAndOrderFront();
    EXPECT_EQ(app->windows().size(), 2u);
    EXPECT_TRUE(b->isKeyWindow());
    EXPECT_TRUE(a->isVisible());
    a->close();
    // Lets a queued question arrive before the count is checked; with b still open there must be
    // none.
    dispatch::runloop::drainMain();
    EXPECT_EQ(delegate->asked, 0);
    EXPECT_FALSE(a->isVisible());
    b->close();
    b->close();  // a second close does nothing
    // The question may come through the main run loop, so the test pumps it until the count rises
    // or the limit of 5 is reached.
    dispatch::runloop::pumpMainUntil([&] { return delegate->asked > 0; }, 5);
    // Exactly one question for two close() calls on b: the second returns at the closed flag and
    // does not tell the application.
    EXPECT_EQ(delegate->asked, 1);
    EXPECT_EQ(app->isTerminating(), answer);
    EXPECT_TRUE(app->windows().empty());
    EXPECT_EQ(app->keyWindow(), nullptr);
    // A closed window does not come back.
    a->makeKeyAndOrderFront();
    EXPECT_FALSE(a->isVisible());
  }
}

TEST_F(NSWindowTest, PerformCloseNeedsACloseButton) {
  auto app = NSApplication::sharedApplication();
  // Titled but not closable, so performClose() must leave the window visible until the closable
  // bit is added below.
  auto w = std::make_shared<NSWindow>(NSMakeRect(0, 0, 10, 10), NSWindowStyleMaskTitled, NSBackingStoreType::Buffered, false);
  w->makeKeyAndOrderFront();
  w->performClose();
  EXPECT_TRUE(w->isVisible());
  w->setStyleMask(NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
  w->performClose();
  EXPECT_FALSE(w->isVisible());
}

}  // namespace
