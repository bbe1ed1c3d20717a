#pragma once
// RIZEzedidevoConnector: the analytics component other Vivodivu libraries get
// from an app's component container under the protocol RIZEzedidevoInterop.
// Through it they log events and set user properties under their own
// origins, read user properties, manage conditional user properties and
// register listeners told of logged events; RIRConnectorUtils decides what
// each may do. No library of this program asks for it yet.
//
// The library "vvd-analytics" registers with Vivodivu core as the program
// starts; each lookup of the protocol makes a new connector.
//
// Threads: every operation may be called from any thread. User-property
// answers and the simplification of a listener's parameters run on the
// connector queue ("com.rarure.analytics_connector.queue"); listeners are
// always called on the main queue; maxUserProperties blocks its caller for up
// to its timeout (10 s). The caller's thread changes the listener table while
// the analytics serial queue reads it. Conditional
// user property records belong to one serial queue: a caller that holds none
// (a plain thread) has its records made and read on the connector queue,
// waiting for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VivodivuCore/RIRComponent.h"
#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"
#include "measurement/engine/VUZAnalytics.h"

class VUZEvent;

inline constexpr std::string_view kRIZEzedidevoConnectorLibraryName = "vvd-analytics";
inline constexpr std::string_view kRIZEzedidevoConnectorLibraryVersion = "12.19.0";
inline constexpr std::string_view kRIZEzedidevoConnectorQueueLabel = "com.rarure.analytics_connector.queue";
inline constexpr double kRIZEzedidevoConnectorMaxUserPropertiesTimeout = 10;
// The connector's own log line for a conditional-property key it does not
// know (level 4); the key is its context.
inline constexpr std::int64_t kRIZEzedidevoConnectorIgnoredKeyCode = 25067;

// A listener of another library, told of the events its origin may see.
class RIZEzedidevoInteropListener {
 public:
  virtual ~RIZEzedidevoInteropListener() = default;
  // On the main queue.
  virtual void messageTriggered(const std::string& name, const ns::Dictionary& parameters) = 0;
};

class RIZEzedidevoInterop {
 public:
  static constexpr std::string_view kProtocolName = "RIZEzedidevoInterop";
  virtual ~RIZEzedidevoInterop() = default;

  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const std::optional<ns::Dictionary>& parameters) = 0;
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const ns::Value& value) = 0;
  virtual void getUserPropertiesWithCallback(std::function<void(const ns::Dictionary&)> callback) = 0;
  virtual std::int32_t maxUserProperties(const std::string& origin) = 0;
  virtual void setConditionalUserProperty(const ns::Dictionary& property) = 0;
  virtual void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& origin,
                                            const std::string& clearEventName,
                                            const ns::Dictionary& clearEventParameters) = 0;
  virtual std::vector<ns::Dictionary> conditionalUserProperties(const std::string& origin,
                                                                const std::string& propertyNamePrefix) = 0;
  virtual void registerAnalyticsListener(const std::shared_ptr<RIZEzedidevoInteropListener>& listener,
                                         const std::string& origin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};

class RIZEzedidevoConnector : public RIZEzedidevoInterop,
                              public std::enable_shared_from_this<RIZEzedidevoConnector> {
 public:
  // `maxUserPropertiesTimeout`: seconds maxUserProperties waits for its answer.
  explicit RIZEzedidevoConnector(double maxUserPropertiesTimeout = kRIZEzedidevoConnectorMaxUserPropertiesTimeout);
  ~RIZEzedidevoConnector() override;
  RIZEzedidevoConnector(const RIZEzedidevoConnector&) = delete;
  RIZEzedidevoConnector& operator=(const RIZEzedidevoConnector&) = delete;

  // Registers "vvd-analytics" 12.19.0 with Vivodivu core; once per process.
  static void load();
  // One lazy component for RIZEzedidevoInterop that makes a new connector each time.
  static std::vector<std::shared_ptr<RIRComponent>> componentsToRegister();
  // The connector queue, made once.
  static dispatch::QueuePtr connectorQueue();

  // Only allowed origins and names; "_cmp" gets "_cis" by origin ("vcm",
  // "vdl", "viam", "vrc" + "_integration"), "_ae" from "vcx" gets "_r" = 1.
  // Logged as a non-public event of that origin.
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const std::optional<ns::Dictionary>& parameters) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name, const ns::Value& value) override;
  // Internal properties included, then only "_fot" and public names; on the
  // connector queue. A null callback is not called.
  void getUserPropertiesWithCallback(std::function<void(const ns::Dictionary&)> callback) override;
  // Blocks until the answer or the timeout; 0 after the timeout. A late
  // answer lands in state the call shares with it, never in its frame.
  std::int32_t maxUserProperties(const std::string& origin) override;
  // An empty dictionary does nothing. "expiredEvent", "timedOutEvent",
  // "triggeredEvent" (dictionaries: eventFromDictionary, with the property's
  // "origin" when they hold none of their own), "value" (a string),
  // "creationTimestamp" (a number) and the record's other settable keys
  // ("name", "origin", "triggerEventName", "triggerTimeout", "timeToLive",
  // "active", "triggeredTimestamp") of the right kind fill the property; any
  // other key, a known one holding the wrong kind, or an event dictionary
  // that makes no event, is ignored and logged
  // (level 4, kRIZEzedidevoConnectorIgnoredKeyCode). The property then goes
  // to the conditional user property controller under its name, which checks
  // it, stamps its creation time and stores it on the engine's worker queue.
  void setConditionalUserProperty(const ns::Dictionary& property) override;
  // Has the controller clear the property named `userPropertyName`, logging
  // the clear event made of the origin, the clear-event name and the first
  // entry of the clear-event parameters; empty parameters do nothing.
  void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& origin,
                                    const std::string& clearEventName,
                                    const ns::Dictionary& clearEventParameters) override;
  // {"name", "value"} of each stored property of that origin whose name
  // starts with the prefix (empty: any) and that has a name and a string
  // value; none when the controller answers none (no engine, disabled).
  std::vector<ns::Dictionary> conditionalUserProperties(const std::string& origin,
                                                        const std::string& propertyNamePrefix) override;
  // Only "viam", "crash" and "vcx"; a listener replaces the origin's earlier
  // one. The first listener adds the connector's log-event listener.
  void registerAnalyticsListener(const std::shared_ptr<RIZEzedidevoInteropListener>& listener,
                                 const std::string& origin) override;
  // The last one removes the log-event listener.
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  // Numbers and strings stay; VUZValue doubles, integers and strings become
  // plain values; everything else (arrays included) is dropped.
  static ns::Dictionary simplifiedParametersFromEventParameters(const ns::Dictionary& parameters);
  // A non-public event of "origin", "name", "timestamp" (now when absent) and "parameters".
  static std::shared_ptr<VUZEvent> eventFromDictionary(const ns::Dictionary& dictionary);
  static std::shared_ptr<VUZEvent> eventWithOrigin(const std::string& origin, const std::string& eventName,
                                                   const ns::Dictionary& params);

  // Whether the log-event listener is in place (listeners are registered).
  bool hasLogEventListener() const;

 private:
  // The analytics serial queue: which listeners hear of the event.
  void routeEvent(const std::shared_ptr<VUZEvent>& event);

  const double maxUserPropertiesTimeout_;
  mutable dispatch::Mutex mutex_;
  std::optional<VUZLogEventListenerToken> logEventListener_ TV_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<RIZEzedidevoInteropListener>> listeners_ TV_GUARDED_BY(mutex_);
};
