#pragma once
// The URL launcher's typed host API: its enum and record, its codec and the
// setup that binds each method to its channel.

#include <memory>
#include <optional>
#include <string>

#include "flutter/FlutterBinaryMessenger.h"
#include "host_api/HostApiCodec.h"

namespace url_launcher_macos {

using PigeonError = host_api::PigeonError;

enum class UrlLauncherError { invalidUrl = 0 };

std::shared_ptr<host_api::PigeonEnumValue> toWire(UrlLauncherError error);

class UrlLauncherBoolResult : public host_api::PigeonRecord {
 public:
  UrlLauncherBoolResult(bool value, std::optional<UrlLauncherError> error) : value(value), error(error) {}
  static std::shared_ptr<UrlLauncherBoolResult> fromList(const ns::Array& list);

  std::string typeName() const override { return "UrlLauncherBoolResult"; }
  std::vector<std::string> fieldNames() const override { return {"value", "error"}; }
  ns::Array toList() const override;

  bool value;
  std::optional<UrlLauncherError> error;
};

// Type 129 UrlLauncherError (its number), 130 UrlLauncherBoolResult (its list).
class MessagesPigeonCodecReaderWriter : public host_api::CodecReaderWriter {
 public:
  MessagesPigeonCodecReaderWriter();
};
class MessagesPigeonCodec {
 public:
  // Made once, on first use, and shared by every channel of the module.
  static std::shared_ptr<FlutterStandardMessageCodec> shared();
};

namespace MessagesPigeonInternal {
inline bool deepEquals(const ns::Value& lhs, const ns::Value& rhs) { return host_api::deepEquals(lhs, rhs); }
inline void deepHash(const ns::Value& value, host_api::Hasher& hasher) { host_api::deepHash(value, hasher); }
}  // namespace MessagesPigeonInternal

class UrlLauncherApi {
 public:
  virtual ~UrlLauncherApi() = default;
  virtual UrlLauncherBoolResult canLaunch(const std::string& url) = 0;
  virtual UrlLauncherBoolResult launch(const std::string& url) = 0;
};

class UrlLauncherApiSetup {
 public:
  // Binds canLaunchUrl and launchUrl; without an API their handlers are removed.
  static void setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                    const std::shared_ptr<UrlLauncherApi>& api, const std::string& messageChannelSuffix = "");
};

}  // namespace url_launcher_macos
