#pragma once
// Helpers of the automatic reporters' tests (header only): a fresh process
// over its own home whose entry class has started the engine, with the
// clock frozen, settings the test chooses and the headless application to
// activate and resign. What the reporters log is read back as the engine
// stored it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSApplication.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZAdExposureReporter.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/DatabaseTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "testsupport/Environment.h"

namespace reporters_test {

inline constexpr double kNow = 1700000000.0;

// One event as the engine stored it.
struct Logged {
  std::string origin;
  std::string name;
  ns::Dictionary parameters;  // name -> VUZValue
  double timestamp = 0;
};

// A parameter as a plain value, whether given plain or as a VUZValue.
inline ns::Value plain(const ns::Dictionary& parameters, const std::string& key) {
  const auto found = parameters.find(key);
  if (found == parameters.end()) return ns::Value();
  if (const auto value = found->second.ifObject<VUZValue>()) return value->value();
  return found->second;
}

class ReporterTest : public analytics_test::AnalyticsTest {
 protected:
  void SetUp() override {
    testsupport::clearVariable("DISPLAY");
    testsupport::clearVariable("WAYLAND_DISPLAY");
    AnalyticsTest::SetUp();
    NSApplication::resetForTest();
    ns::Clock::setNow(kNow);
    // As at the end of the launch.
    VUZScreenViewReporter::sharedInstance();
    beforeStart();
    start();
    ASSERT_TRUE(engine() && engine()->isEnabled());
    // The reporters read the settings the test chooses: the engine's session
    // reporter as the engine hands it its own, the code without an owner at
    // hand through the measurement code's.
    settings_ = std::make_shared<database_test::TestSettings>();
    VUZEngineAnswers answers = VUZCurrentEngineAnswers();
    answers.remoteSettings = settings_;
    VUZSetEngineAnswers(std::move(answers));
    engine()->sessionReporter()->setRemoteSettings(settings_);
    seen_ = storedEvents().size();
  }
  void TearDown() override {
    // A test that moved the clock past the engagement interval leaves the
    // timer's firing on its way to the main queue; left to come later, its
    // "_e" would reach the engine while the process is torn down.
    if (const auto engine = ReporterTest::engine(); engine && engine->sessionReporter()) {
      engine->sessionReporter()->userEngagementTimer()->cancel();
    }
    dispatch::runloop::drainMain();
    settleReporters();
    NSApplication::resetForTest();
    AnalyticsTest::TearDown();
  }

  // What happens before the entry class starts the engine.
  virtual void beforeStart() {}

  static std::shared_ptr<VUZMeasurement> engine() { return VUZAnalyticsEngine(); }

  static void activate() { NSApplication::sharedApplication()->activateIgnoringOtherApps(true); }
  static void resign() { NSApplication::sharedApplication()->deactivate(); }

  // Waits for the screen-view reporter's queue, then for the entry class
  // and the engine.
  static void settleReporters() {
    VUZScreenViewReporter::sharedInstance()->queue()->sync([] {});
    flush();
  }

  // Every event stored so far, in the order stored.
  static std::vector<Logged> storedEvents() {
    settleReporters();
    std::vector<Logged> out;
    const auto engine = ReporterTest::engine();
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      const auto rows = engine->database()->allRawEventsWithError(nullptr);
      if (!rows) return;
      auto sorted = *rows;
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->rowID() < b->rowID(); });
      for (const auto& row : sorted) {
        const auto& event = row->rawEvent();
        out.push_back({event->origin(), event->name(), event->parameters(), event->timestamp()});
      }
    });
    return out;
  }
  // The events stored since the fixture started, or since the last forget().
  std::vector<Logged> events() {
    auto all = storedEvents();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())));
    return all;
  }
  std::vector<Logged> named(const std::string& name) {
    std::vector<Logged> out;
    for (auto& event : events()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.name);
    return out;
  }
  void forget() { seen_ = storedEvents().size(); }

  std::shared_ptr<database_test::TestSettings> settings_;
  std::size_t seen_ = 0;
};

}  // namespace reporters_test
