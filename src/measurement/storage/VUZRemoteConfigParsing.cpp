// The parse of a configuration into the remote settings' caches.

#include <functional>
#include <utility>

#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "measurement/core/VUZConsentNames.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/pixie/ANMPKeyValueStore.h"
#include "measurement/pixie/ANMPMessageLogger.h"
#include "measurement/pixie/ANMPNumberText.h"
#include "measurement/pixie/ANMPObjectProvider.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZPixieLogger.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/storage/VUZRemoteConfigInternal.h"

namespace {

// The private set membership block's fields and the settings they override.
constexpr std::pair<std::int32_t, const char*> kPSMSettings[] = {
    {ANMPBPsmSettingField::l_email_first_open, "measurement.psm_prefix_email"},
    {ANMPBPsmSettingField::l_phone_first_open, "measurement.psm_prefix_phone"},
    {ANMPBPsmSettingField::max_sign_in_delay_days, "measurement.psm_signin_delay"},
};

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

// A number's text as a program reads it: integers exactly, doubles as the
// program's own number-to-text conversion prints them.
std::string numberText(const ns::Value& number) {
  if (const auto* i = number.ifInteger()) return std::to_string(*i);
  if (const auto* b = number.ifBool()) return *b ? "1" : "0";
  return ANMPNumberToText(number.numberAsDouble());
}

// A new editor offering the host's three modules, each made afresh whenever
// a program asks for it. `settingValue` answers a setting in force (null: none).
std::shared_ptr<ANMPEventEditing> makeEventEditing(std::function<ns::Value(const std::string&)> settingValue) {
  auto editor = std::make_shared<ANMPEventEditing>();
  // The module is made outside the runtime; its collector takes it in so that
  // a cycle a program makes through it is freed like the program's own values.
  // The runtime belongs to the editor and so outlives the creators it keeps.
  ANMPRuntime* runtime = &editor->runtime();
  const auto module = [runtime](ANMPRuntimeValue value) -> std::optional<ANMPRuntimeValue> {
    ANMPObjectManager::adopt(value, runtime->globalScope());
    return value;
  };
  editor->setModuleCreator(
      [module, settingValue = std::move(settingValue)] {
        return module(ANMPMake<ANMPKeyValueStore>(
            ANMPEModuleRemoteConfig, [settingValue](const std::string& key) -> std::optional<std::string> {
              const ns::Value value = settingValue(key);
              if (const auto* text = value.ifString()) return *text;
              if (value.isNumber()) return numberText(value);
              return std::nullopt;
            }));
      },
      std::u16string(ANMPEModuleRemoteConfig));
  editor->setModuleCreator(
      [module] {
        return module(ANMPMake<ANMPObjectProvider>(ANMPEModuleAppMetadata, []() -> ns::Value {
          ns::Dictionary metadata{{"platform", "macos"}, {"ziv_version", VUZMeasurementLibraryVersion}};
          const auto bundle = ns::Bundle::mainBundle();
          if (auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt) {
            metadata["package_name"] = *identifier;
          }
          if (auto appVersion = VUZMeasurementAppVersion()) metadata["app_version"] = *appVersion;
          return metadata;
        }));
      },
      std::u16string(ANMPEModuleAppMetadata));
  editor->setModuleCreator(
      [module] { return module(ANMPMake<ANMPMessageLogger>(std::make_shared<VUZPixieLogger>())); },
      std::u16string(ANMPEModuleLogger));
  return editor;
}

// Consent type name -> consent status name. Unknown values are kept under, or
// as, the empty name; a later entry of a type replaces an earlier one.
std::map<std::string, std::string> consentDefaultsOf(NANOMessageRef consent, std::int32_t index) {
  std::map<std::string, std::string> defaults;
  for (const auto& entry : messagesOf<ANMPBConsentDefaultEntry>(consent, index)) {
    defaults[VUZConsentTypeStringFromEnum(NANOGetInt32(entry, ANMPBConsentDefaultEntryField::type))] =
        VUZConsentStatusStringFromEnum(NANOGetInt32(entry, ANMPBConsentDefaultEntryField::status));
  }
  return defaults;
}

}  // namespace

void VUZRemoteConfig::parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config) {
  // A list, also an empty one, is what makes a configuration.
  const ns::Value settingsList =
      config ? NANOGetArray(config, ANMPBMeasurementConfigField::settings, ANMPBSetting::messageClass()) : ns::Value();
  if (!settingsList.isArray()) {
    VUZMeasurementMonitor().logWithLevel(2, 29012, "Cannot parse empty measurement config. Using default values");
    return;
  }
  if (NANOGetString(config, ANMPBMeasurementConfigField::ziv_app_id) != appID_) return;

  // Settings: the strings, a later one replacing an earlier one of the same
  // key; the private set membership numbers replace settings of their keys
  // and are bounded like them when looked up.
  // Entries skipped are counted and reported once per configuration, with
  // their number: a report each (a line and a turn of the monitor's sample)
  // cost a configuration of many such entries more than the rest of its parse.
  SettingsCache::Values values;
  std::int64_t settingsSkipped = 0;
  for (const auto& setting : messagesIn<ANMPBSetting>(settingsList)) {
    const auto key = NANOGetString(setting, ANMPBSettingField::name);
    const auto value = NANOGetString(setting, ANMPBSettingField::value);
    if (!key || key->empty() || !value) {
      ++settingsSkipped;
      continue;
    }
    values[*key] = *value;
  }
  if (settingsSkipped > 0) {
    VUZMeasurementMonitor().logWithLevel(5, 29019, "Cannot cache empty configuration value", settingsSkipped);
  }
  if (NANOHasField(config, ANMPBMeasurementConfigField::psm_setting)) {
    const auto psm = NANOGetMessage<ANMPBPsmSetting>(config, ANMPBMeasurementConfigField::psm_setting);
    for (const auto& [index, key] : kPSMSettings) {
      if (NANOHasField(psm, index)) values[key] = std::to_string(NANOGetInt32(psm, index));
    }
  }
  settings_->replaceAll(std::move(values));
  settingsDidChange();

  // Event configs, under the internal name of a public event that has one.
  auto parsed = std::make_shared<Parsed>();
  const auto& internalNames = VUZInternalEventNames();
  std::int64_t eventConfigsSkipped = 0;
  for (auto& eventConfig : messagesOf<ANMPBEventConfig>(config, ANMPBMeasurementConfigField::event_config)) {
    const auto name = NANOGetString(eventConfig, ANMPBEventConfigField::name);
    if (!name || name->empty()) {
      ++eventConfigsSkipped;
      continue;
    }
    const auto internal = internalNames.find(*name);
    parsed->eventConfigs[internal == internalNames.end() ? *name : internal->second] = std::move(eventConfig);
  }
  if (eventConfigsSkipped > 0) {
    VUZMeasurementMonitor().logWithLevel(5, 29013, "Cannot cache event configuration with an empty configuration name",
                                         eventConfigsSkipped);
  }
  if (NANOHasField(config, ANMPBMeasurementConfigField::version)) {
    VUZMeasurementMonitor().logWithLevel(7, 29014, "Successfully parsed a configuration. Version",
                                         NANOGetInt64(config, ANMPBMeasurementConfigField::version));
  }

  // Programs: a new editor for the first one. Without programs the editor in
  // force stays; a program that fails to load leaves none, and the sections
  // after it are parsed all the same (a bad program must not freeze the
  // consent and data-control settings of the previous configuration).
  // The first program is loaded where it lies in the configuration: a copy
  // would hold the largest program twice while it loads.
  const std::int64_t programCount = NANOGetArrayCount(config, ANMPBMeasurementConfigField::dynamic_event_editing);
  const bool changesEditor = programCount > 0;
  std::shared_ptr<ANMPEventEditing> editor;
  if (changesEditor) {
    // The settings object lives as long as this one and always holds the settings in force.
    editor = makeEventEditing([settings = settings_](const std::string& key) { return settings->valueForKey(key); });
    ns::Error error;
    bool loaded = false;
    NANOForEachArrayMessage(config, ANMPBMeasurementConfigField::dynamic_event_editing, [&](NANOMessageRef program) {
      if (program && std::string_view(program->messageID()) == "Program") {
        editor->loadProgram(*program.get(), &error);
        loaded = true;
      }
      return false;
    });
    if (!loaded || error != ns::Error()) {
      VUZMeasurementMonitor().logWithLevel(1, 29026, "Failed to initiate event editing instance");
      editor = nullptr;
    } else {
      VUZMeasurementMonitor().logWithLevel(7, 29027, "Loading Event Modification and Creation programs", programCount);
    }
  }

  // Data controls.
  for (const auto& control : messagesOf<ANMPBDataControl>(config, ANMPBMeasurementConfigField::data_controls)) {
    if (auto name = NANOGetString(control, ANMPBDataControlField::name))
      parsed->dataControls.push_back(std::move(*name));
  }

  // Consent. Without a consent block the region stays what it was.
  std::optional<bool> isDMARegion;
  if (NANOHasField(config, ANMPBMeasurementConfigField::consent_config)) {
    const auto consent = NANOGetMessage<ANMPBConsentConfig>(config, ANMPBMeasurementConfigField::consent_config);
    isDMARegion = NANOGetBool(consent, ANMPBConsentConfigField::field_4);  // the DMA region
    parsed->consentDefaults = consentDefaultsOf(consent, ANMPBConsentConfigField::defaults);
    for (const auto& entry : messagesOf<ANMPBConsentDelegationEntry>(consent, ANMPBConsentConfigField::delegations)) {
      parsed->consentDelegations[VUZConsentTypeStringFromEnum(NANOGetInt32(entry, ANMPBConsentDelegationEntryField::type))] =
          VUZConsentTypeStringFromEnum(NANOGetInt32(entry, ANMPBConsentDelegationEntryField::delegated_type));
    }
    for (const auto& service :
         messagesOf<ANMPBCorePlatformServiceEntry>(consent, ANMPBConsentConfigField::core_platform_services)) {
      if (auto name = NANOGetString(service, ANMPBCorePlatformServiceEntryField::name))
        parsed->corePlatformServices.insert(*name);
    }
    parsed->regionalDefaults = consentDefaultsOf(consent, ANMPBConsentConfigField::enforced_defaults);
  }

  dispatch::MutexLock lock(mutex_);
  parsed->isDMARegion = isDMARegion.value_or(parsed_->isDMARegion);
  parsed_ = std::move(parsed);
  if (changesEditor) eventEditing_ = std::move(editor);
}
