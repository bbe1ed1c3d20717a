#pragma once
// The raw-event metadata template as plain values, so that the last one
// built can be kept and used again while nothing it is made of has changed.
//
// Every stored event needs the template. Reading what it is made of is
// cheap next to building the message from it, encoding it and freeing it,
// and from one event to the next the values are nearly always the same.
// So the worker reads every value the template is made of into these facts
// (the same reads, in the same order, as building it directly), and builds
// the message only from the facts. The kept template is used again only
// when the new facts equal the kept ones in every member: there is no list
// of writers to keep up to date, a value that is not in the facts cannot
// reach the template, and a value that changed gives other facts.
//
// The writer of raw rows (the engine) keeps the last template in a
// VUZRawEventTemplateCache. Worker queue only (the cache's test switch: any
// thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "measurement/consent/VUZConsentSignals.h"
#include "measurement/proto/ANMPBMessages.h"

// A user property as its template entry shows it.
struct VUZTemplateUserAttribute {
  std::string name;
  int type = 0;  // VUZValueType; -1 without a value
  std::int64_t integer = 0;
  std::uint64_t doubleBits = 0;  // compared as bits: 0.0 and -0.0 differ on the wire, NaN equals itself
  std::string string;
  std::int64_t setTimestampMillis = 0;
  friend bool operator==(const VUZTemplateUserAttribute&, const VUZTemplateUserAttribute&) = default;
};

struct VUZRawEventTemplateFacts {
  bool hasIdentity = false;
  std::optional<std::string> appID;
  bool fromAppStore = false;
  std::optional<std::string> appVersion;
  std::optional<std::string> zivAppID;
  std::int64_t libraryVersion = 0;
  std::optional<std::string> installationID;
  std::optional<std::string> sessionStitchingToken;
  std::optional<std::int64_t> appVersionMajor;
  std::optional<std::int64_t> appVersionMinor;
  std::optional<std::int64_t> appVersionRelease;
  std::optional<std::int64_t> sbtMicros;

  // Consent signals and identifiers (with settings and identity).
  bool hasConsent = false;
  std::string consentSignals;
  VUZIdentitySnapshot identitySnapshot;
  // DMA signals (with settings).
  bool hasDMA = false;
  std::string consentDiagnostics;
  bool adUserDataDenied = false;
  // What both read of the settings.
  VUZConsentSettingsSnapshot consentSettings;

  std::string deviceModel;
  std::string osVersion;
  std::int32_t timeZoneOffsetMinutes = 0;
  std::optional<std::string> language;

  bool hasUserAttributes = false;  // the list given was not empty
  std::vector<VUZTemplateUserAttribute> userAttributes;  // in the order given, then a stored "_npa" if added

  // The on-device values as their encoded message (empty: none stored).
  ns::Data onDeviceMeasurementInfo;
  std::int32_t featureFlags = 0;

  friend bool operator==(const VUZRawEventTemplateFacts&, const VUZRawEventTemplateFacts&) = default;
};

class VUZUserAttribute;

// What the facts pin by value but the template is built from as objects:
// the user properties (each given its entry in the facts) and the on-device
// values' message (its encoding in the facts).
struct VUZRawEventTemplateSources {
  std::vector<std::shared_ptr<VUZUserAttribute>> userAttributes;
  std::shared_ptr<ANMPBOnDeviceMeasurementInfo> onDevice;
};

// The last template built: its facts, its encoding and what the worker
// asks of it.
struct VUZKeptRawEventTemplate {
  VUZRawEventTemplateFacts facts;
  ns::Data encoding;
  bool hasResettableDeviceID = false;
};

// The last template built, used again while the facts it was built from
// are equal to the new ones.
class VUZRawEventTemplateCache {
 public:
  // The template of these facts: the kept one while the facts are equal,
  // else built by `build` and kept. Debug and sanitizer builds build it
  // anyway and stop the process when it differs from the kept one.
  const VUZKeptRawEventTemplate& templateFor(const VUZRawEventTemplateFacts& facts,
                                             const std::function<std::shared_ptr<ANMPBMeasurementBundle>()>& build);
  // Off: every template is built anew (tests compare both ways). Any thread.
  void setReuse(bool reuse) { reuse_.store(reuse, std::memory_order_relaxed); }

 private:
  std::shared_ptr<VUZKeptRawEventTemplate> kept_;
  std::atomic<bool> reuse_{true};
};
