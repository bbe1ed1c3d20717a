// The parse of a configuration into the remote settings' caches.

#include <charconv>
#include <utility>

#include "foundation/Bundle.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/storage/VUZMeasurementServices.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/storage/VUZRemoteConfigInternal.h"

using namespace vuz_config_fields;

namespace {

// The private set membership block's fields and the settings they override.
constexpr std::pair<std::int32_t, const char*> kPSMSettings[] = {
    {0, "measurement.psm_prefix_email"},
    {1, "measurement.psm_prefix_phone"},
    {2, "measurement.psm_signin_delay"},
};

const std::string kModuleRemoteConfig = "internal.remoteConfig";
const std::string kModuleAppMetadata = "internal.appMetadata";
const std::string kModuleLogger = "internal.logger";

std::string consentTypeName(std::int32_t type) {
  switch (type) {
    case 1: return "ad_storage";
    case 2: return "analytics_storage";
    case 3: return "ad_user_data";
    case 4: return "ad_personalization";
    default: return "";
  }
}

std::string consentStatusName(std::int32_t status) {
  switch (status) {
    case 1: return "granted";
    case 2: return "denied";
    default: return "";
  }
}

// The elements of a message list as objects of their class.
template <class T>
std::vector<std::shared_ptr<T>> messagesIn(const ns::Value& list) {
  std::vector<std::shared_ptr<T>> out;
  if (const ns::Array* items = list.ifArray()) {
    out.reserve(items->size());
    for (const auto& item : *items) {
      if (auto element = item.ifObject<T>()) out.push_back(std::move(element));
    }
  }
  return out;
}
template <class T>
std::vector<std::shared_ptr<T>> messagesOf(NANOMessageRef message, std::int32_t index) {
  return messagesIn<T>(NANOGetArray(message, index, T::messageClass()));
}

// A number's text as a program reads it: integers plainly, doubles in their
// shortest form that reads back the same.
std::string numberText(const ns::Value& number) {
  if (const auto* i = number.ifInteger()) return std::to_string(*i);
  if (const auto* b = number.ifBool()) return *b ? "1" : "0";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number.numberAsDouble());
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// Consent type name -> consent status name. Unknown values are kept under, or
// as, the empty name; a later entry of a type replaces an earlier one.
std::map<std::string, std::string> consentDefaultsOf(NANOMessageRef consent, std::int32_t index) {
  std::map<std::string, std::string> defaults;
  for (const auto& entry : messagesOf<ANMPBConsentDefaultEntry>(consent, index)) {
    defaults[consentTypeName(NANOGetInt32(entry, kConsentEntryType))] =
        consentStatusName(NANOGetInt32(entry, kConsentEntryStatus));
  }
  return defaults;
}

}  // namespace

void VUZRemoteConfig::parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config) {
  // A list, also an empty one, is what makes a configuration.
  const ns::Value settingsList = config ? NANOGetArray(config, kConfigSettings, ANMPBSetting::messageClass()) : ns::Value();
  if (!settingsList.isArray()) {
    VUZMeasurementMonitor().logWithLevel(2, 29012, "Cannot parse empty measurement config. Using default values");
    return;
  }
  if (NANOGetString(config, kConfigAppID) != appID_) return;

  // Settings: the strings, a later one replacing an earlier one of the same
  // key; the private set membership numbers replace settings of their keys
  // and are bounded like them when looked up.
  SettingsCache::Values values;
  for (const auto& setting : messagesIn<ANMPBSetting>(settingsList)) {
    const auto key = NANOGetString(setting, kSettingKey);
    const auto value = NANOGetString(setting, kSettingValue);
    if (!key || key->empty() || !value) {
      VUZMeasurementMonitor().logWithLevel(5, 29019, "Cannot cache empty configuration value");
      continue;
    }
    values[*key] = *value;
  }
  if (NANOHasField(config, kConfigPSM)) {
    const auto psm = NANOGetMessage<ANMPBPsmSetting>(config, kConfigPSM);
    for (const auto& [index, key] : kPSMSettings) {
      if (NANOHasField(psm, index)) values[key] = std::to_string(NANOGetInt32(psm, index));
    }
  }
  settings_->replaceAll(std::move(values));

  // Event configs, under the internal name of a public event that has one.
  auto parsed = std::make_shared<Parsed>();
  const auto& internalNames = VUZInternalEventNames();
  for (auto& eventConfig : messagesOf<ANMPBEventConfig>(config, kConfigEventConfigs)) {
    const auto name = NANOGetString(eventConfig, kEventConfigName);
    if (!name || name->empty()) {
      VUZMeasurementMonitor().logWithLevel(5, 29013,
                                           "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    const auto internal = internalNames.find(*name);
    parsed->eventConfigs[internal == internalNames.end() ? *name : internal->second] = std::move(eventConfig);
  }
  if (NANOHasField(config, kConfigVersion)) {
    VUZMeasurementMonitor().logWithLevel(7, 29014, "Successfully parsed a configuration. Version",
                                         NANOGetInt64(config, kConfigVersion));
  }

  // Programs: a new editor for the first one. Without programs the editor in
  // force stays; a program that fails to load leaves none.
  const auto programs = messagesOf<ANMPBProgram>(config, kConfigPrograms);
  bool changesEditor = false;
  std::shared_ptr<VUZEventEditing> editor;
  if (!programs.empty()) {
    changesEditor = true;
    editor = VUZMakeEventEditing();
    ns::Error error;
    bool loaded = false;
    if (editor) {
      // The settings object lives as long as this one and holds the settings in force.
      editor->setModuleCreator(
          [settings = settings_]() -> VUZEventEditingModule {
            return VUZKeyValueStoreModule{kModuleRemoteConfig, [settings](const std::string& key) -> std::optional<std::string> {
                                            const ns::Value value = settings->valueForKey(key);
                                            if (const auto* text = value.ifString()) return *text;
                                            if (value.isNumber()) return numberText(value);
                                            return std::nullopt;
                                          }};
          },
          kModuleRemoteConfig);
      editor->setModuleCreator(
          []() -> VUZEventEditingModule {
            return VUZObjectProviderModule{kModuleAppMetadata, [] {
                                             ns::Dictionary metadata{{"platform", "macos"},
                                                                     {"ziv_version", VUZMeasurementLibraryVersion}};
                                             const auto bundle = ns::Bundle::mainBundle();
                                             if (auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt) {
                                               metadata["package_name"] = *identifier;
                                             }
                                             if (auto appVersion = VUZMeasurementAppVersion()) {
                                               metadata["app_version"] = *appVersion;
                                             }
                                             return metadata;
                                           }};
          },
          kModuleAppMetadata);
      editor->setModuleCreator([]() -> VUZEventEditingModule { return VUZMessageLoggerModule{}; }, kModuleLogger);
      editor->loadProgram(programs.front(), &error);
      loaded = error == ns::Error();
    }
    if (loaded) {
      VUZMeasurementMonitor().logWithLevel(7, 29027, "Loading Event Modification and Creation programs",
                                           static_cast<std::int64_t>(programs.size()));
    } else {
      VUZMeasurementMonitor().logWithLevel(1, 29026, "Failed to initiate event editing instance");
      editor = nullptr;
    }
  }

  // Data controls.
  for (const auto& control : messagesOf<ANMPBDataControl>(config, kConfigDataControls)) {
    if (auto name = NANOGetString(control, kDataControlName)) parsed->dataControls.push_back(std::move(*name));
  }

  // Consent. Without a consent block the region stays what it was.
  std::optional<bool> isDMARegion;
  if (NANOHasField(config, kConfigConsent)) {
    const auto consent = NANOGetMessage<ANMPBConsentConfig>(config, kConfigConsent);
    isDMARegion = NANOGetBool(consent, kConsentDMARegion);
    parsed->consentDefaults = consentDefaultsOf(consent, kConsentDefaults);
    for (const auto& entry : messagesOf<ANMPBConsentDelegationEntry>(consent, kConsentDelegations)) {
      parsed->consentDelegations[consentTypeName(NANOGetInt32(entry, kConsentEntryType))] =
          consentTypeName(NANOGetInt32(entry, kConsentDelegatedType));
    }
    for (const auto& service : messagesOf<ANMPBCorePlatformServiceEntry>(consent, kConsentCorePlatformServices)) {
      if (auto name = NANOGetString(service, kCorePlatformServiceName)) parsed->corePlatformServices.insert(*name);
    }
    parsed->regionalDefaults = consentDefaultsOf(consent, kConsentRegionalDefaults);
  }

  std::lock_guard lock(mutex_);
  parsed->isDMARegion = isDMARegion.value_or(parsed_->isDMARegion);
  parsed_ = std::move(parsed);
  if (changesEditor) eventEditing_ = std::move(editor);
}
