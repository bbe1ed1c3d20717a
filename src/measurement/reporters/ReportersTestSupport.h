#pragma once
// Helpers of the automatic reporters' tests (header only): a fresh process
// over its own home with the clock frozen, settings the test chooses, the
// headless application to activate and resign, and a record of what the
// reporters hand to the entry class.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSApplication.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZAdExposureReporter.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/storage/DatabaseTestSupport.h"

namespace reporters_test {

inline constexpr double kNow = 1700000000.0;

// One event or user property as a reporter handed it over.
struct Logged {
  std::string origin;
  std::string name;
  ns::Dictionary parameters;
  std::optional<double> timestamp;  // given by the reporter, else none
};

// A parameter as a plain value, whether given plain or as a VUZValue.
inline ns::Value plain(const ns::Dictionary& parameters, const std::string& key) {
  const auto found = parameters.find(key);
  if (found == parameters.end()) return ns::Value();
  if (const auto value = found->second.ifObject<VUZValue>()) return value->value();
  return found->second;
}

class Recorder {
 public:
  void add(Logged logged) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(logged));
  }
  std::vector<Logged> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  std::vector<Logged> named(const std::string& name) const {
    std::vector<Logged> out;
    for (auto& logged : all()) {
      if (logged.name == name) out.push_back(logged);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& logged : all()) out.push_back(logged.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    all_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Logged> all_;
};

class ReporterTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    MeasurementCoreTest::SetUp();
    NSApplication::resetForTest();
    ns::Clock::setNow(kNow);
    settings_ = std::make_shared<database_test::TestSettings>();
    VUZSetEngineAnswers({.remoteSettings = settings_});
    VUZMeasurementHooks hooks;
    hooks.logInternalEventWithOrigin = [events = events_](const std::string& origin, const std::string& name,
                                                          const ns::Dictionary& parameters) {
      events->add({origin, name, parameters, std::nullopt});
    };
    hooks.logInternalEventWithTimestamp = [events = events_](const std::string& origin, const std::string& name,
                                                             double timestamp, const ns::Dictionary& parameters) {
      events->add({origin, name, parameters, timestamp});
    };
    hooks.setInternalUserProperty = [properties = properties_](const ns::Value& value, const std::string& name,
                                                                const std::string& origin) {
      properties->add({origin, name, {{"value", value}}, std::nullopt});
    };
    VUZMeasurement::setHooksForTesting(std::move(hooks));
    // The screen-view reporter exists from the end of the launch on.
    VUZScreenViewReporter::sharedInstance();
  }
  void TearDown() override {
    settleReporters();
    dispatch::runloop::drainMain();
    NSApplication::resetForTest();
    VUZSetEngineAnswers({});
    MeasurementCoreTest::TearDown();
  }

  static void activate() { NSApplication::sharedApplication()->activateIgnoringOtherApps(true); }
  static void resign() { NSApplication::sharedApplication()->deactivate(); }

  // Waits for the reporters' queues.
  static void settleReporters() {
    VUZScreenViewReporter::sharedInstance()->queue()->sync([] {});
    VUZScreenViewReporter::sharedInstance()->queue()->sync([] {});
  }

  std::shared_ptr<database_test::TestSettings> settings_;
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> properties_ = std::make_shared<Recorder>();
};

}  // namespace reporters_test
