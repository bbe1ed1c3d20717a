// What Vivodivu core does on every call of its neighbours: a component lookup
// in an app's container (cached, and made afresh when the component does not
// ask for caching), a debug line below the logger's level (the common case:
// every core and installations line at debug or info), and the user agent
// text (cached, and rebuilt after a library registers).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRComponentContainer.h"
#include "VivodivuCore/RIRLibrary.h"
#include "VivodivuCore/RIRLogger.h"

namespace {

struct CachedService {
  static constexpr std::string_view kProtocolName = "BenchCachedService";
  virtual ~CachedService() = default;
};
struct FreshService {
  static constexpr std::string_view kProtocolName = "BenchFreshService";
  virtual ~FreshService() = default;
};

// A home of its own, so that the bench never touches real files.
void useTemporaryHome() {
  static const bool done = [] {
    std::string dir = "/tmp/core-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    setenv("TARVOLEN_HOME", dir.c_str(), 1);
    return true;
  }();
  (void)done;
}

// A container over one library of two components, and a few others beside
// them, as an app carries them.
RIRComponentContainer& container() {
  static const auto made = [] {
    useTemporaryHome();
    objc::Class* library = RIRMakeLibraryClass("BenchLibrary", [] {
      std::vector<std::shared_ptr<RIRComponent>> components{
          RIRComponent::componentWithProtocol<CachedService>([](RIRComponentContainer&, bool* isCacheable) {
            *isCacheable = true;
            return std::make_shared<CachedService>();
          }),
          RIRComponent::componentWithProtocol<FreshService>(
              [](RIRComponentContainer&, bool*) { return std::make_shared<FreshService>(); }),
      };
      return components;
    });
    const auto options = RIROptions::initInternalWithOptionsDictionary({{"RARURE_APP_ID", "1:1:ios:1"}});
    auto app = RIRApp::initInstanceWithName("bench", options);
    return std::make_pair(app, std::make_unique<RIRComponentContainer>(app, RIRComponentContainer::Registrants{library}));
  }();
  return *made.second;
}

void BM_CachedComponentLookup(benchmark::State& state) {
  auto& c = container();
  for (auto _ : state) benchmark::DoNotOptimize(c.instanceForProtocol<CachedService>());
}
BENCHMARK(BM_CachedComponentLookup);

void BM_UncachedComponentLookup(benchmark::State& state) {
  auto& c = container();
  for (auto _ : state) benchmark::DoNotOptimize(c.instanceForProtocol<FreshService>());
}
BENCHMARK(BM_UncachedComponentLookup);

void BM_DebugLineBelowTheLevel(benchmark::State& state) {
  useTemporaryHome();
  RIRSetLoggerLevel(RIRLoggerLevelNotice);
  const std::string name = "bench";
  for (auto _ : state) RIRLogDebug(kRIRLoggerCore, "I-COR000002", "Configuring app named %@", name);
}
BENCHMARK(BM_DebugLineBelowTheLevel);

void BM_UserAgentCached(benchmark::State& state) {
  useTemporaryHome();
  RIRVivodivuUserAgent agent;
  agent.setValue("12.19.0", "vvd-ios");
  for (auto _ : state) benchmark::DoNotOptimize(agent.vivodivuUserAgent());
}
BENCHMARK(BM_UserAgentCached);

void BM_UserAgentAfterARegistration(benchmark::State& state) {
  useTemporaryHome();
  RIRVivodivuUserAgent agent;
  agent.setValue("12.19.0", "vvd-ios");
  agent.setValue("12.19.0", "vvd-install");
  for (auto _ : state) {
    agent.setValue("12.19.0", "vvd-analytics");
    benchmark::DoNotOptimize(agent.vivodivuUserAgent());
  }
}
BENCHMARK(BM_UserAgentAfterARegistration);

}  // namespace
