#pragma once
// VUZEntryCalls: what the engine and the layers below it ask of the entry
// class (VUZAnalytics), as an interface the entry class gives the engine when
// it makes it (VUZMeasurement::initializeSharedInstanceWithAppID) and the
// layers below reach through VUZEngineCalls: the events they log themselves,
// taken as the entry class takes an internal event; a user property or a
// consent setting, checked and applied as its public calls are; the
// listeners told of a logged event; and work put in line with the entry
// class's calls. Neither the engine nor the layers include the entry class.
//
// Thread-safety: every member may be called from any thread; each returns
// once the call is queued (or applied, for consent), as the entry class's
// call it stands for does.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Dispatch.h"
#include "foundation/Value.h"

class VUZEvent;

class VUZEntryCalls {
 public:
  virtual ~VUZEntryCalls() = default;

  // An internal event (no name check), stamped now on the entry class's
  // road, or with the caller's timestamp (no screen-view road, no timestamp
  // lock), or of the in-app purchase reporter with its purchase's fingerprint.
  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                const ns::Dictionary& parameters) = 0;
  virtual void logInternalEvent(const std::string& origin, const std::string& name, double timestamp,
                                const ns::Dictionary& parameters) = 0;
  virtual void logPurchaseEvent(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                                const std::optional<std::string>& purchaseFingerprint) = 0;
  // A user property under an internal name with an explicit origin (null removes).
  virtual void setInternalUserProperty(const ns::Value& value, const std::string& name,
                                       const std::string& origin) = 0;
  // Consent settings under the key that names their source.
  virtual void setConsent(const ns::Dictionary& settings, const std::string& key) = 0;
  // The listeners hear a logged event (on the entry class's serial queue).
  virtual void notifyEventListeners(const std::shared_ptr<VUZEvent>& event) = 0;
  // Work that keeps its place among the entry class's calls (through its
  // operation queue, to its serial queue); false when it was dropped.
  virtual bool queueOperation(dispatch::Work work, std::string_view what) = 0;
};
