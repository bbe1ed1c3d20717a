#pragma once
// Helpers of the remote-settings tests, benchmark and fuzz target (header
// only): configuration messages built field by field, and an event editor
// that records what it is given.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/VUZEventEditing.h"

namespace remote_config_test {

inline const std::string kAppID = "1:123456:macos:abcdef";

// A configuration message, written through the accessors the way a decoded one reads.
class ConfigBuilder {
 public:
  explicit ConfigBuilder(const std::string& appID = kAppID) : config_(ANMPBMeasurementConfig::initWithMessageInfo()) {
    NANOSetString(config_, 1, appID);
  }
  ConfigBuilder& version(std::int64_t v) {
    NANOSetInt64(config_, 0, v);
    return *this;
  }
  ConfigBuilder& withoutAppID() {
    NANOClearField(config_, 1);
    return *this;
  }
  ConfigBuilder& setting(const std::string& key, const std::string& value) {
    auto s = ANMPBSetting::initWithMessageInfo();
    NANOSetString(s, 0, key);
    NANOSetString(s, 1, value);
    return append(3, s);
  }
  // A setting without a value, or without a key.
  ConfigBuilder& settingWithoutValue(const std::string& key) {
    auto s = ANMPBSetting::initWithMessageInfo();
    NANOSetString(s, 0, key);
    return append(3, s);
  }
  ConfigBuilder& eventConfig(const std::string& name, std::optional<bool> blocked = std::nullopt,
                             std::optional<bool> customConversion = std::nullopt,
                             std::optional<std::int32_t> samplingRate = std::nullopt) {
    auto e = ANMPBEventConfig::initWithMessageInfo();
    NANOSetString(e, 0, name);
    if (blocked) NANOSetBool(e, 1, *blocked);
    if (customConversion) NANOSetBool(e, 2, *customConversion);
    if (samplingRate) NANOSetInt32(e, 3, *samplingRate);
    return append(4, e);
  }
  // A program of that many (empty) entities, so that a test can tell programs apart.
  ConfigBuilder& program(std::size_t entities) {
    auto p = ANMPBProgram::initWithMessageInfo();
    for (std::size_t i = 0; i < entities; ++i) appendTo(p, 0, ANMPBRuntimeEntity::initWithMessageInfo());
    return append(8, p);
  }
  ConfigBuilder& dataControl(const std::optional<std::string>& name) {
    auto d = ANMPBDataControl::initWithMessageInfo();
    if (name) NANOSetString(d, 0, *name);
    return append(9, d);
  }
  ConfigBuilder& uploadSubdomain(const std::string& subdomain) {
    NANOSetString(config_, 10, subdomain);
    return *this;
  }
  // An empty consent block (DMA region absent) unless entries follow.
  ConfigBuilder& consent(std::optional<bool> isDMARegion = std::nullopt) {
    consent_ = ANMPBConsentConfig::initWithMessageInfo();
    if (isDMARegion) NANOSetBool(consent_, 3, *isDMARegion);
    return *this;
  }
  ConfigBuilder& consentDefault(std::int32_t type, std::int32_t status) { return consentEntry(0, type, status); }
  ConfigBuilder& regionalDefault(std::int32_t type, std::int32_t status) { return consentEntry(4, type, status); }
  ConfigBuilder& consentDelegation(std::int32_t type, std::int32_t delegatedTo) {
    ensureConsent();
    auto e = ANMPBConsentDelegationEntry::initWithMessageInfo();
    NANOSetInt32(e, 0, type);
    NANOSetInt32(e, 1, delegatedTo);
    appendTo(consent_, 1, e);
    return *this;
  }
  ConfigBuilder& corePlatformService(const std::optional<std::string>& name) {
    ensureConsent();
    auto e = ANMPBCorePlatformServiceEntry::initWithMessageInfo();
    if (name) NANOSetString(e, 0, *name);
    appendTo(consent_, 2, e);
    return *this;
  }
  // Fields 1 to 3 of the private set membership block; none: absent.
  ConfigBuilder& psm(std::optional<std::int32_t> email, std::optional<std::int32_t> phone,
                     std::optional<std::int32_t> signInDelay) {
    auto p = ANMPBPsmSetting::initWithMessageInfo();
    if (email) NANOSetInt32(p, 0, *email);
    if (phone) NANOSetInt32(p, 1, *phone);
    if (signInDelay) NANOSetInt32(p, 2, *signInDelay);
    NANOSetMessage(config_, 13, p);
    return *this;
  }
  ConfigBuilder& sst(const std::optional<std::string>& uploadURL, const std::optional<std::string>& headers = {},
                     const std::optional<std::string>& alternateURL = {},
                     std::optional<std::int32_t> percentage = std::nullopt) {
    auto s = ANMPBSstSetting::initWithMessageInfo();
    if (uploadURL) NANOSetString(s, 0, *uploadURL);
    if (headers) NANOSetString(s, 1, *headers);
    if (alternateURL) NANOSetString(s, 2, *alternateURL);
    if (percentage) NANOSetInt32(s, 3, *percentage);
    NANOSetMessage(config_, 14, s);
    return *this;
  }
  ConfigBuilder& experimentIDs(const ns::Array& ids) {
    NANOSetArray(config_, 16, ids);
    return *this;
  }

  std::shared_ptr<ANMPBMeasurementConfig> build() {
    if (consent_) NANOSetMessage(config_, 12, consent_);
    return ANMPBMeasurementConfig::initWithMessageInfo(config_->messageInfo());
  }

 private:
  template <class T>
  ConfigBuilder& append(std::int32_t index, const std::shared_ptr<T>& element) {
    appendTo(config_, index, element);
    return *this;
  }
  template <class M, class T>
  static void appendTo(const std::shared_ptr<M>& message, std::int32_t index, const std::shared_ptr<T>& element) {
    ns::Value list = NANOGetArray(message, index, T::messageClass());
    ns::Array items = list.isArray() ? list.asArray() : ns::Array{};
    items.emplace_back(element);
    NANOSetArray(message, index, items);
  }
  void ensureConsent() {
    if (!consent_) consent_ = ANMPBConsentConfig::initWithMessageInfo();
  }
  ConfigBuilder& consentEntry(std::int32_t index, std::int32_t type, std::int32_t status) {
    ensureConsent();
    auto e = ANMPBConsentDefaultEntry::initWithMessageInfo();
    NANOSetInt32(e, 0, type);
    NANOSetInt32(e, 1, status);
    appendTo(consent_, index, e);
    return *this;
  }

  std::shared_ptr<ANMPBMeasurementConfig> config_;
  std::shared_ptr<ANMPBConsentConfig> consent_;
};

// An editor that records the modules and programs it is given and fails to
// load a program when told to.
class RecordingEditor : public VUZEventEditing {
 public:
  explicit RecordingEditor(bool fails) : fails_(fails) {}

  void setModuleCreator(VUZEventEditingModuleCreator creator, const std::string& name) override {
    std::lock_guard lock(mutex_);
    creators_[name] = std::move(creator);
  }
  void loadProgram(const std::shared_ptr<ANMPBProgram>& program, ns::Error* error) override {
    const ns::Value entities = NANOGetArray(program, 0, ANMPBRuntimeEntity::messageClass());
    std::lock_guard lock(mutex_);
    loaded_.push_back(entities.count());
    if (fails_ && error) *error = ns::Error("ANMPErrorDomain", 18);
  }

  // The number of entities of each program loaded, in order.
  std::vector<std::size_t> loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  // A new module from the creator of that name.
  std::optional<VUZEventEditingModule> module(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = creators_.find(name);
    if (it == creators_.end()) return std::nullopt;
    return it->second();
  }

 private:
  const bool fails_;
  mutable std::mutex mutex_;
  std::map<std::string, VUZEventEditingModuleCreator> creators_;
  std::vector<std::size_t> loaded_;
};

// Installs a maker of recording editors (failing ones when `fails`) and keeps
// every editor it made.
class Editors {
 public:
  explicit Editors(bool fails = false) {
    VUZSetEventEditingMaker([this, fails] {
      auto editor = std::make_shared<RecordingEditor>(fails);
      std::lock_guard lock(mutex_);
      made_.push_back(editor);
      return editor;
    });
  }
  ~Editors() { VUZSetEventEditingMaker(nullptr); }
  Editors(const Editors&) = delete;
  Editors& operator=(const Editors&) = delete;

  std::vector<std::shared_ptr<RecordingEditor>> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingEditor>> made_;
};

}  // namespace remote_config_test
