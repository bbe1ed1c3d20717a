#pragma once

// The engine as the folders below it see it. Inside the SDK library the
// folders stand one on the other: the engine on top (it creates the
// reporters and the consent code and owns their data), the reporters below
// it, the consent code at the bottom. Code below the engine never includes
// an engine header; what it needs of the engine is declared here, in the
// lowest of the three folders, and the engine defines it
// (engine/VUZEngineCalls.cpp). The library links as one, so the definitions
// are always there. The folder-boundary check holds the order.
//
// Each call does exactly what the engine operation it names does, on the
// caller's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

class VUZDatabase;
class VUZEvent;
class VUZScheduler;

// The engine as the conditional user properties use it: its state, its
// database, its worker queue and the event road from that queue on. Holding
// one holds the engine.
class VUZWorkerEngine {
 public:
  virtual ~VUZWorkerEngine() = default;

  // VUZMeasurement::isEnabled.
  virtual bool isEnabled() const = 0;
  // VUZMeasurement::database: the open database, or none.
  virtual std::shared_ptr<VUZDatabase> database() const = 0;
  // VUZMeasurement::scheduler: the worker queue's scheduler.
  virtual const std::shared_ptr<VUZScheduler>& scheduler() const = 0;
  // VUZMeasurement::scheduleOnWorkerQueue: runs `work` on the worker queue.
  virtual void scheduleOnWorkerQueue(const std::string& blockID, std::function<void()> work) = 0;
  // VUZMeasurementEvents::writeEventOnWorkerQueue and writeFilteredEventOnWorkerQueue.
  virtual void writeEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) = 0;
  virtual void writeFilteredEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event) = 0;
  // VUZMeasurement::makeOwedReset, on the worker queue.
  virtual void makeOwedReset() = 0;
};

// The engine's operations the reporters and the consent code call. Any
// thread.
class VUZEngineCalls {
 public:
  // VUZMeasurement::hasSharedInstance.
  static bool hasSharedEngine();
  // VUZMeasurement::sharedInstance (with its warning when asked before the
  // engine's creation), as the worker engine above; none without an engine.
  static std::shared_ptr<VUZWorkerEngine> sharedEngine();

  // VUZAnalytics::logInternalEventWithOrigin, without and with the caller's
  // timestamp.
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const ns::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                         const ns::Dictionary& parameters);
  // VUZAnalytics::logPurchaseEventWithOrigin.
  static void logPurchaseEventWithOrigin(const std::string& origin, const std::string& name,
                                         const ns::Dictionary& parameters,
                                         const std::optional<std::string>& purchaseFingerprint);
  // The shared analytics instance's setInternalUserProperty.
  static void setInternalUserProperty(const ns::Value& value, const std::string& name, const std::string& origin);
  // VUZAnalytics::setConsent(settings, key).
  static void setConsent(const ns::Dictionary& settings, const std::string& key);
};
