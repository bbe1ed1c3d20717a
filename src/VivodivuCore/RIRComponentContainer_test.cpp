/*
 * Exercises how components are created, cached and dropped, both in containers that app
 * configuration builds and in containers made directly over a local list of registrants. The
 * configured apps draw on libraries that are registered once per process, so the fixture resets
 * the apps and the creation counts between tests but leaves the registrations in place. Counts are
 * kept per protocol and app name, which lets one test compare the default app with a named one.
 * The last tests steer the blocks of a further registered library through two global switches, to
 * check what a creation block may do while an app is being configured.
 */
#include "VivodivuCore/RIRComponentContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRLibrary.h"
#include "VivodivuCore/RIRLogger.h"
#include "foundation/Error.h"

namespace {

using core_test::countLogged;

const std::string kContainerAppID = "1:123456789:ios:abcdef";

// The sender ID is the one option that varies, because isAppForARScene weighs it together with the
// app's name; the default value makes an ordinary app.
std::shared_ptr<RIROptions> containerOptionsWith(const std::string& senderID = "123456789") {
  return RIROptions::initInternalWithOptionsDictionary(
      {{"RARURE_APP_ID", kContainerAppID}, {"VCM_SENDER_ID", senderID}, {"BUNDLE_ID", "com.example.app"}});
}

// --- Protocols and their instances ---------------------------------------------

template <int Timing, bool Cached>
struct TimedService {
  // The container keys components by name, so each of the six combinations used here needs its
  // own: TimedService<1, true> is "CoreTestEagerCached" and TimedService<2, false> is
  // "CoreTestDefaultEager".
  static constexpr std::string_view kProtocolName = Cached ? (Timing == 0   ? "CoreTestLazyCached"
                                                              : Timing == 1 ? "CoreTestEagerCached"
                                                                            : "CoreTestDefaultEagerCached")
                                                           : (Timing == 0   ? "CoreTestLazy"
                                                              : Timing == 1 ? "CoreTestEager"
                                                                            : "CoreTestDefaultEager");
  virtual ~TimedService() = default;
};

// The interface that lookups ask for. It does not mention the lifecycle, and the three values of N
// used here give three separate protocol names.
template <int N>
struct Maintained {
  static constexpr std::string_view kProtocolName = N == 0   ? "CoreTestMaintained"
                                                    : N == 1 ? "CoreTestMaintainedToo"
                                                             : "CoreTestMaintainedUncached";
  virtual ~Maintained() = default;
};

// Creation blocks return this as Maintained<N>, so its maintainer side does not show in the static
// type; tests reach the record again through dynamic_pointer_cast, which works because both bases
// are polymorphic.
template <int N>
struct MaintainedInstance : Maintained<N>, RIRComponentLifecycleMaintainer {
  // Stores the name and not the app, so the record does not keep the app alive. A call with a null
  // app would leave "(gone)" and fail the comparison with "blue".
  void appWillBeDeleted(const std::shared_ptr<RIRApp>& app) override { told.push_back(app ? app->name() : "(gone)"); }
  std::vector<std::string> told;
};

// The flag is captured by value because the block runs after this function has returned.
template <int N>
std::shared_ptr<RIRComponent> maintained(bool cached) {
  return RIRComponent::componentWithProtocol<Maintained<N>>(
      [cached](RIRComponentContainer&, bool* isCacheable) -> std::shared_ptr<Maintained<N>> {
        *isCacheable = cached;
        return std::make_shared<MaintainedInstance<N>>();
      });
}

// Provided by the library class named "RIRAppCheckComponent", the one an augmented-reality scene
// app does without.
struct AppChecked {
  static constexpr std::string_view kProtocolName = "CoreTestAppCheck";
  virtual ~AppChecked() = default;
};

// Creations per (protocol, app name).
std::mutex gCountsMutex;
// Guarded by gCountsMutex. The app name is part of the key because the same registered library
// serves the containers of several apps within one test.
std::map<std::pair<std::string, std::string>, int> gCounts;

// A pair that was never counted reads as 0; find is used so that asking does not insert an entry.
int creations(std::string_view protocol, const std::string& app) {
  std::lock_guard<std::mutex> lock(gCountsMutex);
  auto it = gCounts.find({std::string(protocol), app});
  return it == gCounts.end() ? 0 : it->second;
}

// Wraps P in a component that tallies each run of its creation block. P serves as protocol and
// instance at once, so it must be default constructible.
template <class P>
std::shared_ptr<RIRComponent> counted(RIRInstantiationTiming timing, bool cached) {
  return RIRComponent::componentWithProtocol<P>(timing, [cached](RIRComponentContainer& container, bool* isCacheable) {
    {
      // The inner scope ends the counter's lock before the instance is constructed.
      std::lock_guard<std::mutex> lock(gCountsMutex);
      // The app is reached through the container's weak reference; a creation after the app is
      // gone would be counted under the empty name.
      ++gCounts[{std::string(P::kProtocolName), container.app() ? container.app()->name() : ""}];
    }
    *isCacheable = cached;
    return std::make_shared<P>();
  });
}

// The libraries registered with the app registry, once per process.
void registerTestLibraries() {
  // The initializer of a function-local static runs once, so calling this from every SetUp neither
  // makes nor registers the classes again.
  static const bool registered = [] {
    objc::Class* timed = RIRMakeLibraryClass("CoreTestTimedLibrary", [] {
      using T = RIRInstantiationTiming;
      // Each of the three timings appears uncached and cached, followed by two cached maintainers
      // and one uncached.
      return std::vector<std::shared_ptr<RIRComponent>>{
          counted<TimedService<0, false>>(T::Lazy, false),
          counted<TimedService<0, true>>(T::Lazy, true),
          counted<TimedService<1, false>>(T::AlwaysEager, false),
          counted<TimedService<1, true>>(T::AlwaysEager, true),
          counted<TimedService<2, false>>(T::EagerInDefaultApp, false),
          counted<TimedService<2, true>>(T::EagerInDefaultApp, true),
          maintained<0>(true),
          maintained<1>(true),
          maintained<2>(false),
      };
    });
    RIRApp::registerInternalLibrary(timed, "vvd-test-timed");
    // The class name matters here: the container matches it when it decides what to leave out for
    // an augmented-reality scene app.
    objc::Class* appCheck = RIRMakeLibraryClass("RIRAppCheckComponent", [] {
      return std::vector<std::shared_ptr<RIRComponent>>{counted<AppChecked>(RIRInstantiationTiming::Lazy, true)};
    });
    RIRApp::registerInternalLibrary(appCheck, "vvd-test-appcheck");
    return true;
  }();
  (void)registered;
}

class RIRComponentContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::captureAllLogLevels();
    RIRApp::resetApps();
    // Has to come before a test configures an app, because a container collects the registered
    // components when it is made.
    registerTestLibraries();
    {
      std::lock_guard<std::mutex> lock(gCountsMutex);
      gCounts.clear();
    }
  }
  void TearDown() override {
    // Apps a test left behind go through deleteApp, the path that empties their containers, before
    // the registry itself is reset.
    if (auto apps = RIRApp::allApps()) {
      for (const auto& [name, app] : *apps) app->deleteApp(nullptr);
    }
    RIRApp::resetApps();
  }
  // Matches the BUNDLE_ID in containerOptionsWith, so the options and the bundle agree.
  core_test::TestBundle bundle_{{{"CFBundleIdentifier", "com.example.app"}}};
};

// Both apps are configured before anything is looked up, so the first counts read show eager
// creation alone.
TEST_F(RIRComponentContainerTest, TimingsAndCachingInTheDefaultAndANamedApp) {
  RIRApp::configureWithOptions(containerOptionsWith());
  RIRApp::configureWithName("blue", containerOptionsWith());
  struct Case {
    std::string_view protocol;
    // A plain function pointer erases the service type, which lets six different lookups share one
    // array.
    std::shared_ptr<void> (*lookup)(RIRComponentContainer&);
    int timing;
    bool cached;
  };
  // The null pointer argument serves only to deduce P, and the unary plus turns the inner lambda,
  // which captures nothing, into a function pointer.
  auto lookup = []<class P>(P*) {
    return +[](RIRComponentContainer& c) -> std::shared_ptr<void> { return c.instanceForProtocol<P>(); };
  };
  const Case cases[] = {
      {TimedService<0, false>::kProtocolName, lookup(static_cast<TimedService<0, false>*>(nullptr)), 0, false},
      {TimedService<0, true>::kProtocolName, lookup(static_cast<TimedService<0, true>*>(nullptr)), 0, true},
      {TimedService<1, false>::kProtocolName, lookup(static_cast<TimedService<1, false>*>(nullptr)), 1, false},
      {TimedService<1, true>::kProtocolName, lookup(static_cast<TimedService<1, true>*>(nullptr)), 1, true},
      {TimedService<2, false>::kProtocolName, lookup(static_cast<TimedService<2, false>*>(nullptr)), 2, false},
      {TimedService<2, true>::kProtocolName, lookup(static_cast<TimedService<2, true>*>(nullptr)), 2, true},
  };
  for (const std::string name : {"__RIRAPP_DEFAULT", "blue"}) {
    const auto container = RIRApp::appNamed(name)->container();
    EXPECT_EQ(container->eagerProtocolsToInstantiate(), std::nullopt);  // made, and forgotten
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + std::string(c.protocol));
      // CoreTestDefaultEager is eager in the default app, so its count there starts at 1 and
      // reaches 3 after the two lookups below; in "blue" it goes from 0 to 2. Its cached twin ends
      // at 1 in both apps.
      const bool eager = c.timing == 1 || (c.timing == 2 && name == "__RIRAPP_DEFAULT");
      EXPECT_EQ(creations(c.protocol, name), eager ? 1 : 0);
      // Both results stay alive until they are compared; otherwise a second uncached instance
      // could reuse the address of a freed first one and look the same.
      const auto first = c.lookup(*container);
      const auto second = c.lookup(*container);
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first == second, c.cached);
      // A cached instance is made once per container; an uncached one on every request
      // (an eager one that was not cached was made and dropped).
      EXPECT_EQ(creations(c.protocol, name), c.cached ? 1 : (eager ? 3 : 2));
    }
    // Eager creation runs once.
    container->instantiateEagerComponents();
    // Three is one eager creation during the configure plus two uncached lookups; a second eager
    // run would have made it 4.
    EXPECT_EQ(creations(TimedService<1, false>::kProtocolName, name), 3);
  }
}

// The test holds the container and the instances itself, so they outlive the deletion and can be
// inspected afterwards.
TEST_F(RIRComponentContainerTest, DeletingTheAppEmptiesTheContainerAndTellsMaintainersOnce) {
  RIRApp::configureWithName("blue", containerOptionsWith());
  const auto app = RIRApp::appNamed("blue");
  const auto container = app->container();
  EXPECT_EQ(container->app(), app);
  const auto first = std::dynamic_pointer_cast<MaintainedInstance<0>>(container->instanceForProtocol<Maintained<0>>());
  const auto second = std::dynamic_pointer_cast<MaintainedInstance<1>>(container->instanceForProtocol<Maintained<1>>());
  // Not cached: the container does not keep it, so it is not told.
  const auto uncached = std::dynamic_pointer_cast<MaintainedInstance<2>>(container->instanceForProtocol<Maintained<2>>());
  ASSERT_TRUE(first && second && uncached);
  // Looked up so that it is created and cached too; its timing is lazy.
  ASSERT_TRUE(container->instanceForProtocol<AppChecked>());
  // "CoreTestEagerCached" is listed without a lookup because configuring "blue" made it, while the
  // default-eager one is absent since "blue" is not the default app. The names come in the sorted
  // order of the map's keys.
  EXPECT_EQ(container->cachedInstanceProtocols(),
            (std::vector<std::string>{"CoreTestAppCheck", "CoreTestEagerCached", "CoreTestMaintained",
                                      "CoreTestMaintainedToo"}));

  app->deleteApp(nullptr);
  EXPECT_EQ(first->told, (std::vector<std::string>{"blue"}));
  EXPECT_EQ(second->told, (std::vector<std::string>{"blue"}));
  EXPECT_TRUE(uncached->told.empty());
  EXPECT_TRUE(container->componentProtocols().empty());
  EXPECT_TRUE(container->cachedInstanceProtocols().empty());
  EXPECT_EQ(container->instanceForProtocol<Maintained<0>>(), nullptr);
  EXPECT_EQ(container->instanceForProtocol<Maintained<2>>(), nullptr);
  EXPECT_EQ(container->instanceForProtocol<AppChecked>(), nullptr);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((container->instanceForProtocol<TimedService<0, false>>()), nullptr);
  EXPECT_EQ((container->instanceForProtocol<TimedService<1, true>>()), nullptr);
  // Both maintainers are still alive through the local pointers, so a repeated removal could reach
  // them if the cache had kept them; the sizes below must stay at 1.
  container->removeAllCachedInstances();
  EXPECT_EQ(first->told.size(), 1u);
  EXPECT_EQ(second->told.size(), 1u);
  // With no container at all, the typed helper answers null without dereferencing it.
  EXPECT_EQ(RIRComponentType<Maintained<0>>::instanceForProtocol(nullptr), nullptr);
}

// Name and sender ID must both match: the pair drops the component, while the name with sender "1"
// or the ID under the name "other" keeps it.
TEST_F(RIRComponentContainerTest, AnArSceneAppGoesWithoutTheAppCheckComponent) {
  RIRApp::configureWithName("ARSceneRIRApp", containerOptionsWith("480963775968"));
  EXPECT_EQ(RIRApp::appNamed("ARSceneRIRApp")->container()->instanceForProtocol<AppChecked>(), nullptr);
  EXPECT_TRUE(RIRComponentContainer::isAppForARScene(RIRApp::appNamed("ARSceneRIRApp")));
  // Deleted so that the same name can be configured again with a different sender ID.
  RIRApp::appNamed("ARSceneRIRApp")->deleteApp(nullptr);
  RIRApp::configureWithName("ARSceneRIRApp", containerOptionsWith("1"));
  EXPECT_NE(RIRApp::appNamed("ARSceneRIRApp")->container()->instanceForProtocol<AppChecked>(), nullptr);
  RIRApp::configureWithName("other", containerOptionsWith("480963775968"));
  EXPECT_NE(RIRApp::appNamed("other")->container()->instanceForProtocol<AppChecked>(), nullptr);
}

// --- Containers over registrants of their own -----------------------------------------

struct Shared {
  static constexpr std::string_view kProtocolName = "CoreTestShared";
  virtual ~Shared() = default;
  virtual std::string who() const = 0;
};
// Carries a label, so a test can tell which library's creation block supplied the instance.
struct Named : Shared {
  explicit Named(std::string w) : w_(std::move(w)) {}
  std::string who() const override { return w_; }
  std::string w_;
};
// Another type under the same protocol name.
struct Impostor {
  // Unrelated to Shared. instanceForProtocol ends in a static_pointer_cast, so without the check
  // of the requested type a lookup through this one would yield a pointer to an object of another
  // type.
  static constexpr std::string_view kProtocolName = "CoreTestShared";
};

// The label is copied into the block, which runs after the caller's string may be gone.
std::shared_ptr<RIRComponent> sharedBy(const std::string& who) {
  return RIRComponent::componentWithProtocol<Shared>([who](RIRComponentContainer&, bool* isCacheable) -> std::shared_ptr<Shared> {
    *isCacheable = true;
    return std::make_shared<Named>(who);
  });
}

// "zed" registers before "alpha", so picking by registration order gives a different winner than
// picking by name would.
TEST_F(RIRComponentContainerTest, TheFirstRegistrantOfAProtocolWinsInRegistrationOrder) {
  objc::Class* zed = RIRMakeLibraryClass("CoreTestZedLibrary", [] { return std::vector{sharedBy("zed")}; });
  objc::Class* alpha = RIRMakeLibraryClass("CoreTestAlphaLibrary", [] { return std::vector{sharedBy("alpha"), sharedBy("alpha2")}; });
  RIRComponentContainer::Registrants registrants;
  // This overload fills the local list, so the process-wide registrants stay as they are for other
  // tests.
  RIRComponentContainer::registerAsComponentRegistrant(zed, registrants);
  RIRComponentContainer::registerAsComponentRegistrant(alpha, registrants);
  RIRComponentContainer::registerAsComponentRegistrant(zed, registrants);  // once
  ASSERT_EQ(registrants, (RIRComponentContainer::Registrants{zed, alpha}));
  // The container refers to its app weakly, so the test has to keep the app alive itself.
  const auto app = RIRApp::initInstanceWithName("loose", containerOptionsWith());
  // Earlier messages are dropped, so the count below covers only the construction that follows.
  oslog::clearCaptured();
  RIRComponentContainer container(app, registrants);
  // The component from "zed" is kept; "alpha" and "alpha2" are each refused, which makes two
  // messages, one of them for a duplicate within a single library.
  EXPECT_EQ(countLogged("[I-COR000029] Attempted to register protocol CoreTestShared, but it already has an implementation."), 2u);
  EXPECT_EQ(container.instanceForProtocol<Shared>()->who(), "zed");
  // An empty list, not nullopt: constructing the container collects components but does not run
  // the eager pass, and only that pass clears the optional.
  EXPECT_EQ(container.eagerProtocolsToInstantiate(), std::vector<std::string>{});
}

TEST_F(RIRComponentContainerTest, ALookupThroughAnotherTypeOfTheSameNameAnswersNothing) {
  // The creation block refers to this local, so it is declared before the container and outlives
  // it.
  std::atomic<int> made{0};
  objc::Class* library = RIRMakeLibraryClass("CoreTestSharedLibrary", [&made] {
    return std::vector{RIRComponent::componentWithProtocol<Shared>([&made](RIRComponentContainer&, bool* isCacheable) -> std::shared_ptr<Shared> {
      ++made;
      *isCacheable = true;
      return std::make_shared<Named>("real");
    })};
  });
  const auto app = RIRApp::initInstanceWithName("loose", containerOptionsWith());
  RIRComponentContainer container(app, {library});
  oslog::clearCaptured();
  EXPECT_EQ(container.instanceForProtocol<Impostor>(), nullptr);  // not made, not cached
  EXPECT_EQ(made.load(), 0);
  EXPECT_TRUE(container.cachedInstanceProtocols().empty());
  EXPECT_EQ(container.instanceForProtocol<Shared>()->who(), "real");
  EXPECT_EQ(container.instanceForProtocol<Impostor>(), nullptr);  // the cached one is not handed out either
  // One message comes from the lookup before an instance existed, the other from the lookup after
  // it was cached.
  EXPECT_EQ(countLogged("[I-COR000030] An instance conforming to CoreTestShared was requested, but the instance "
                        "provided does not conform to the protocol"),
            2u);
  EXPECT_EQ(made.load(), 1);
}

struct Nothing {
  static constexpr std::string_view kProtocolName = "CoreTestNothing";
};
// Keeps what its creation block obtained from the container, to be compared with a later direct
// lookup.
struct Outer {
  static constexpr std::string_view kProtocolName = "CoreTestOuter";
  std::shared_ptr<Shared> inner;
};

TEST_F(RIRComponentContainerTest, CreationBlocksMayUseTheirContainerAndNilIsNeverCached) {
  std::atomic<int> nilCalls{0};
  objc::Class* library = RIRMakeLibraryClass("CoreTestNestedLibrary", [&nilCalls] {
    return std::vector{
        sharedBy("inner"),
        RIRComponent::componentWithProtocol<Outer>([](RIRComponentContainer& container, bool*) {
          auto outer = std::make_shared<Outer>();
          // Runs while the container is still creating Outer and holds its lock, so this thread
          // locks it a second time; a mutex that is not recursive could not allow that.
          outer->inner = container.instanceForProtocol<Shared>();
          return outer;
        }),
        RIRComponent::componentWithProtocol<Nothing>([&nilCalls](RIRComponentContainer&, bool* isCacheable) -> std::shared_ptr<Nothing> {
          ++nilCalls;
          *isCacheable = true;
          return nullptr;
        }),
        RIRComponent::componentWithProtocol<Impostor>(nullptr),
    };
  });
  const auto app = RIRApp::initInstanceWithName("loose", containerOptionsWith());
  RIRComponentContainer container(app, {library});
  const auto outer = container.instanceForProtocol<Outer>();
  ASSERT_TRUE(outer && outer->inner);
  // The nested lookup cached its result, so the direct lookup finds the same instance.
  EXPECT_EQ(outer->inner, container.instanceForProtocol<Shared>());
  EXPECT_EQ(container.instanceForProtocol<Nothing>(), nullptr);
  EXPECT_EQ(container.instanceForProtocol<Nothing>(), nullptr);
  // The block asks for caching but returns null. Two calls for two lookups show that null is not
  // stored and that each request tries again.
  EXPECT_EQ(nilCalls.load(), 2);
  EXPECT_EQ(container.instanceForProtocol<Impostor>(), nullptr);  // no creation block
}

TEST_F(RIRComponentContainerTest, ACachedComponentIsMadeOnceUnderConcurrentLookups) {
  std::atomic<int> made{0};
  objc::Class* library = RIRMakeLibraryClass("CoreTestConcurrentLibrary", [&made] {
    return std::vector{RIRComponent::componentWithProtocol<Shared>([&made](RIRComponentContainer&, bool* isCacheable) -> std::shared_ptr<Shared> {
      ++made;
      *isCacheable = true;
      // Invites the other threads to run in the middle of a creation; if the lock did not span
      // both the cache check and the creation, several could enter this block.
      std::this_thread::yield();
      return std::make_shared<Named>("once");
    })};
  });
  const auto app = RIRApp::initInstanceWithName("loose", containerOptionsWith());
  RIRComponentContainer container(app, {library});
  std::vector<std::thread> threads;
  // Sized before the threads start, so it never reallocates under them, and each thread writes
  // only its own element.
  std::vector<std::shared_ptr<Shared>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&, i] { seen[i] = container.instanceForProtocol<Shared>(); });
  }
  // Joining makes the threads' writes to the results visible before they are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// --- Creation blocks and the app registry ------------------------------------------------

struct RegistryUser {
  static constexpr std::string_view kProtocolName = "CoreTestRegistryUser";
  bool sawApps = false;
};
struct Failing {
  static constexpr std::string_view kProtocolName = "CoreTestFailing";
};
// Both switches start off and are turned off again by the tests that set them, because the library
// below stays registered and its eager blocks run for apps configured later in the process.
std::atomic<bool> gUseRegistry{false};
std::atomic<bool> gFail{false};

// Called by the tests that need it and not by SetUp, so the library joins the registrants only
// from the first such test onward.
void registerRegistryLibrary() {
  static const bool registered = [] {
    objc::Class* library = RIRMakeLibraryClass("CoreTestRegistryLibrary", [] {
      return std::vector{
          RIRComponent::componentWithProtocol<RegistryUser>(
              RIRInstantiationTiming::AlwaysEager,
              [](RIRComponentContainer&, bool*) {
                // The cacheable flag is left alone, so the eager instance is not kept and a later
                // lookup runs this block again, which the registry test depends on.
                auto user = std::make_shared<RegistryUser>();
                if (gUseRegistry) user->sawApps = RIRApp::allApps().has_value();
                return user;
              }),
          RIRComponent::componentWithProtocol<Failing>(RIRInstantiationTiming::AlwaysEager,
                                                       [](RIRComponentContainer&, bool*) -> std::shared_ptr<Failing> {
                                                         if (gFail) throw std::runtime_error("creation failed");
                                                         // With the switch off the block answers null, so
                                                         // nothing is cached and configuring goes on.
                                                         return nullptr;
                                                       }),
      };
    });
    RIRApp::registerInternalLibrary(library, "vvd-test-registry");
    return true;
  }();
  (void)registered;
}

// The same block runs in two settings. During the configure its thread already holds the
// registry's lock, taken before the container's; in a later lookup it holds only the container's,
// and entering the registry then would reverse that order and risk a deadlock with a configure on
// another thread.
TEST_F(RIRComponentContainerTest, ACreationBlockMayEnterTheRegistryOnlyWhileItConfigures) {
  registerRegistryLibrary();
  gUseRegistry = true;
  RIRApp::configureWithName("blue", containerOptionsWith());  // eager: inside the configure, on its thread
  const auto container = RIRApp::appNamed("blue")->container();
  // A later lookup runs the block under the container's lock only: entering the registry raises.
  try {
    container->instanceForProtocol<RegistryUser>();
    ADD_FAILURE() << "no exception";
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), "com.vivodivu.core");
    EXPECT_NE(e.reason().find("must not configure, look up or delete apps"), std::string::npos);
  }
  // The mark for a running creation must also be cleared when the block leaves by an exception, or
  // this thread would stay barred from the registry.
  EXPECT_FALSE(RIRComponentContainer::isCreatingInstanceOnThisThread());
  gUseRegistry = false;
  // The failed creation leaves the component in place: with the switch off, the same lookup
  // succeeds.
  EXPECT_NE(container->instanceForProtocol<RegistryUser>(), nullptr);
  EXPECT_NE(RIRApp::appNamed("blue"), nullptr);  // the registry still works afterwards
}

TEST_F(RIRComponentContainerTest, AnEagerCreationThatRaisesRollsTheConfigurationBack) {
  registerRegistryLibrary();
  RIRApp::configureWithName("kept", containerOptionsWith());
  // Taken with "kept" already configured, so any observer that a failed configure left behind
  // would raise the number above this baseline.
  const std::size_t observers = ns::NotificationCenter::defaultCenter()->observerCount();
  gFail = true;
  for (const std::string name : {"__RIRAPP_DEFAULT", "blue"}) {
    SCOPED_TRACE(name);
    // The exception of the creation block leaves the configure with its own type, not wrapped in
    // another.
    EXPECT_THROW(RIRApp::configureWithName(name, containerOptionsWith()), std::runtime_error);
    EXPECT_EQ(RIRApp::appNamed(name), nullptr);
    EXPECT_FALSE(RIRApp::isDefaultAppConfigured());
    EXPECT_EQ(ns::NotificationCenter::defaultCenter()->observerCount(), observers);
  }
  gFail = false;
  // Both names failed before and can now be configured, so the rollback did not leave them
  // occupied.
  RIRApp::configureWithName("blue", containerOptionsWith());
  RIRApp::configureWithOptions(containerOptionsWith());
  EXPECT_TRUE(RIRApp::isDefaultAppConfigured());
  // The three are "kept", "blue" and the default app; the failed attempts add nothing.
  EXPECT_EQ(RIRApp::allApps()->size(), 3u);
}

}  // namespace
