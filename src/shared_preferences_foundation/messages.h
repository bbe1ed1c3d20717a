#pragma once
// The preferences plugin's typed host APIs: the options record, the module's
// codec, and the setups that bind the suite API and the legacy API to their
// channels ("dev.flutter.pigeon.shared_preferences_foundation.<API>.<method>").

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flutter/FlutterBinaryMessenger.h"
#include "host_api/HostApiCodec.h"

namespace shared_preferences_foundation {

using PigeonError = host_api::PigeonError;

inline constexpr std::string_view kPackage = "shared_preferences_foundation";

// Which defaults a suite-API call works on: a suite, or (no name) the application's own.
class SharedPreferencesPigeonOptions : public host_api::PigeonRecord {
 public:
  explicit SharedPreferencesPigeonOptions(std::optional<std::string> suiteName = std::nullopt)
      : suiteName(std::move(suiteName)) {}
  // [suiteName]: null for no name, else a string (anything else raises PigeonError).
  static std::shared_ptr<SharedPreferencesPigeonOptions> fromList(const ns::Array& list);

  std::string typeName() const override { return "SharedPreferencesPigeonOptions"; }
  std::vector<std::string> fieldNames() const override { return {"suiteName"}; }
  ns::Array toList() const override;

  std::optional<std::string> suiteName;
};

// Type 129 SharedPreferencesPigeonOptions (its list).
class MessagesPigeonCodecReaderWriter : public host_api::CodecReaderWriter {
 public:
  MessagesPigeonCodecReaderWriter();
};
class MessagesPigeonCodec {
 public:
  // Made once, on first use, and shared by the channels of both APIs.
  static std::shared_ptr<FlutterStandardMessageCodec> shared();
};

namespace MessagesPigeonInternal {
inline bool deepEquals(const ns::Value& lhs, const ns::Value& rhs) { return host_api::deepEquals(lhs, rhs); }
inline void deepHash(const ns::Value& value, host_api::Hasher& hasher) { host_api::deepHash(value, hasher); }
}  // namespace MessagesPigeonInternal

using AllowList = std::optional<std::vector<std::string>>;

// The suite API. Failures are raised (FlutterError or PigeonError) and
// answered as the error triple.
class UserDefaultsApi {
 public:
  virtual ~UserDefaultsApi() = default;
  virtual void set(const std::string& key, const ns::Value& value, const SharedPreferencesPigeonOptions& options) = 0;
  virtual void clear(const AllowList& allowList, const SharedPreferencesPigeonOptions& options) = 0;
  virtual ns::Dictionary getAll(const AllowList& allowList, const SharedPreferencesPigeonOptions& options) = 0;
  // Null when there is no (type-compatible) value.
  virtual ns::Value getValue(const std::string& key, const SharedPreferencesPigeonOptions& options) = 0;
  virtual std::vector<std::string> getKeys(const AllowList& allowList, const SharedPreferencesPigeonOptions& options) = 0;
};

class UserDefaultsApiSetup {
 public:
  // Binds set, clear, getAll, getValue and getKeys; without an API their handlers are removed.
  static void setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                    const std::shared_ptr<UserDefaultsApi>& api, const std::string& messageChannelSuffix = "");
};

// The legacy API: every value in the application's standard defaults, read
// and cleared by key prefix.
class LegacyUserDefaultsApi {
 public:
  virtual ~LegacyUserDefaultsApi() = default;
  virtual void remove(const std::string& key) = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  virtual void setDouble(const std::string& key, double value) = 0;
  virtual void setValue(const std::string& key, const ns::Value& value) = 0;
  virtual ns::Dictionary getAll(const std::string& prefix, const AllowList& allowList) = 0;
  virtual bool clear(const std::string& prefix, const AllowList& allowList) = 0;
};

class LegacyUserDefaultsApiSetup {
 public:
  // Binds remove, setBool, setDouble, setValue, getAll and clear; without an API their handlers are removed.
  static void setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                    const std::shared_ptr<LegacyUserDefaultsApi>& api, const std::string& messageChannelSuffix = "");
};

}  // namespace shared_preferences_foundation
