// Stored bundles are stamped again at upload: their bytes come back from the
// database, where an older version or a damaged file may have left anything
// that decodes. Any bytes that decode to a bundle go through every stamping
// function with consent strings, settings and device answers taken from the
// input. What consent forbids is never left behind, stamping with overwrite
// on a second time changes nothing, the compatibility rule is reflexive and
// symmetric, and the result encodes and decodes to the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "MeasurementFuzzSupport.h"
#include "measurement/consent/VUZConsentSignals.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// Aborts instead of returning, so the fuzzer keeps the input as a crash, and unlike assert it
// still runs when NDEBUG is defined.
void check(bool condition) {
  if (!condition) std::abort();
}

// The eight combinations of the attestation gate, DMA region and SBT switch,
// with two core platform services; made once.
std::shared_ptr<VUZRemoteConfig> remoteConfig(unsigned combination) {
  // Built on the first call and shared by all later runs, so a change made to one of these objects
  // would carry over from one input to the next.
  static const std::vector<std::shared_ptr<VUZRemoteConfig>> configs = [] {
    std::vector<std::shared_ptr<VUZRemoteConfig>> out;
    // Bit 0 of c sets the gate, bit 1 the consent argument and bit 2 the SBT switch, so 0 to 7
    // covers each combination once.
    for (unsigned c = 0; c < 8; ++c) {
      remote_config_test::ConfigBuilder builder("1:1:macos:fuzz");
      builder.setting("measurement.attmas_gate", (c & 1) ? "1" : "0")
          .setting("measurement.sbt_enabled", (c & 4) ? "1" : "0")
          .consent((c & 2) != 0)
          .corePlatformService("svc_b")
          .corePlatformService("svc_a");
      auto config = VUZRemoteConfig::initWithAppIDMeasurementConfig("1:1:macos:fuzz", nullptr, nullptr);
      config->parseRemoteConfigFromMeasurementConfig(builder.build());
      out.push_back(config);
    }
    return out;
  }();
  // The remainder lets any unsigned number choose: 13 gives 5, which is gate on, consent argument
  // false and SBT on.
  return configs[combination % 8];
}

// Half the draws take a listed string, including an empty and a short one; the rest are up to six
// arbitrary characters, so malformed signals reach the stamping too.
std::string consumeSignals(FuzzedDataProvider& in) {
  static const char* const kChoices[] = {"G111", "G100", "G101", "G110", "G1--", "G1dD", "", "G1"};
  if (in.ConsumeBool()) return in.PickValueInArray(kChoices);
  return in.ConsumeRandomLengthString(6);
}

std::optional<std::string> consumeIdentifier(FuzzedDataProvider& in, const char* value) {
  return in.ConsumeBool() ? std::optional<std::string>(value) : std::nullopt;
}

// The length test keeps positions 2 and 3 in range; absent or shorter signals deny nothing. In
// "G101" position 2 denies and position 3 does not, while "G1--" denies at neither.
bool deniesAt(const std::optional<std::string>& signals, std::size_t position) {
  if (!signals || signals->size() < 4) return false;
  const char c = (*signals)[position];
  return c == '0' || c == 'd' || c == 'D';
}

// Looks at the content and not at the field's presence, so an absent list and an empty one both
// count as having no elements.
bool hasElements(const std::shared_ptr<ANMPBMeasurementBundle>& bundle, std::int32_t index) {
  const ns::Value list = NANOGetArray(bundle, index, ANMPBAudienceLeafFilterResult::messageClass());
  return list.isArray() && !list.asArray().empty();
}

void run(const std::uint8_t* data, std::size_t size) {
  // The order of the draws below decides what each input means; moving one changes how saved
  // inputs are read.
  FuzzedDataProvider in(data, size);
  const std::string signals = consumeSignals(in);
  const bool overwrite = in.ConsumeBool();
  const bool adUserDataDenied = in.ConsumeBool();
  const unsigned combination = in.ConsumeIntegral<unsigned>();
  VUZIdentitySnapshot device;
  device.appleConsentStatus = in.ConsumeIntegralInRange<std::int64_t>(0, 7);
  device.hasLimitedAdTracking = in.ConsumeBool();
  device.limitedAdTracking = in.ConsumeBool();
  device.resettableDeviceID = consumeIdentifier(in, "ADID");
  device.identifierForVendor = consumeIdentifier(in, "IDFV");
  device.appInstanceID = consumeIdentifier(in, "AIID");
  std::vector<std::string> controls;
  static const char* const kControls[] = {"app_instance_id", "user_id", "os_version", "device_model",
                                          "device_info", "enhanced_user_id", "other"};
  // Each name is drawn on its own, so the list holds from none to all seven, each at most once.
  for (const char* control : kControls) {
    if (in.ConsumeBool()) controls.emplace_back(control);
  }
  // Stays null in half the draws, so stamping is also tried without the attribute.
  std::shared_ptr<ANMPBUserAttribute> npa;
  if (in.ConsumeBool()) {
    npa = ANMPBUserAttribute::initWithMessageInfo();
    NANOSetString(npa, 1, "_npa");
    NANOSetInt64(npa, 3, in.ConsumeIntegralInRange<std::int64_t>(0, 1));
  }
  // Takes all that is left, so it has to come after every other draw.
  const auto bytes = in.ConsumeRemainingBytes<std::uint8_t>();
  auto bundle = ANMPBMeasurementBundle::initWithBuffer(std::span<const std::uint8_t>(bytes));
  if (!bundle) return;
  const auto config = remoteConfig(combination);
  // Made from the message info alone, not from the decoded fields; it is the other side of the
  // compatibility checks.
  const auto original = ANMPBMeasurementBundle::initWithMessageInfo(bundle->messageInfo());
  check(VUZBundlesHaveCompatibleConsentState(original, original));

  VUZUpdateConsentSignalsAndIdentifiers(bundle, signals, *config, device, overwrite);
  VUZUpdateDMAConsentSignals(bundle, "15599", adUserDataDenied, npa, *config, overwrite);

  // The checks below go by the signals the bundle now carries, not by the string drawn above,
  // because with overwrite off the two may differ.
  const auto carried = NANOGetString(bundle, ANMPBMeasurementBundleField::consent_signals);
  // Whatever the signals say, the two device identifiers must not appear together.
  check(!(NANOHasField(bundle, ANMPBMeasurementBundleField::resettable_device_id) && NANOHasField(bundle, ANMPBMeasurementBundleField::vendor_device_id)));
  if (deniesAt(carried, 2)) {
    check(!NANOHasField(bundle, ANMPBMeasurementBundleField::resettable_device_id));
    check(!NANOHasField(bundle, ANMPBMeasurementBundleField::sbt_micros));
  }
  if (deniesAt(carried, 3)) {
    for (const std::int32_t index : {ANMPBMeasurementBundleField::vendor_device_id, ANMPBMeasurementBundleField::app_instance_id, ANMPBMeasurementBundleField::session_stitching_token}) {
      check(!NANOHasField(bundle, index));
    }
    check(!hasElements(bundle, ANMPBMeasurementBundleField::audience_evaluation_results));
  }
  // Either condition alone rules the field out, even where the signals deny nothing.
  if (config->isDMARegion() || !config->SBTEnabled()) check(!NANOHasField(bundle, ANMPBMeasurementBundleField::sbt_micros));
  check(NANOHasField(bundle, ANMPBMeasurementBundleField::consent_diagnostics) && NANOHasField(bundle, ANMPBMeasurementBundleField::is_dma_region));
  if (npa) check(ANMNPAUserPropertyFromBundle(bundle) != nullptr);

  // Stamped once with overwrite on, a second stamping finds nothing to change.
  if (overwrite) {
    // The second stamping repeats the same arguments, and whole encodings are compared, so a
    // change in any encoded field shows.
    const auto once = bundle->protoBuffer();
    VUZUpdateConsentSignalsAndIdentifiers(bundle, signals, *config, device, true);
    VUZUpdateDMAConsentSignals(bundle, "15599", adUserDataDenied, npa, *config, true);
    check(once == bundle->protoBuffer());
  }

  // Runs after the repeat check, so that check compares the effect of the two stamping functions
  // alone.
  VUZUpdateDataControls(bundle, controls, *VUZIdentity::sharedInstance());
  // Each requested name must yield one entry, "other" included; for an empty request nothing is
  // claimed about the list.
  if (!controls.empty()) check(NANOGetArray(bundle, ANMPBMeasurementBundleField::redacted_fields).asArray().size() == controls.size());
  // Either verdict is accepted; what must hold is that swapping the two bundles gives the same
  // one.
  const bool compatible = VUZBundlesHaveCompatibleConsentState(original, bundle);
  check(compatible == VUZBundlesHaveCompatibleConsentState(bundle, original));
  check(VUZBundlesHaveCompatibleConsentState(bundle, bundle));
  (void)VUZIsFirstOpenBundle(bundle);

  const auto encoded = bundle->protoBuffer();
  // Must precede the decode below, which dereferences the encoding.
  check(encoded.has_value());
  const auto decoded = ANMPBMeasurementBundle::initWithBuffer(*encoded);
  check(decoded && decoded->protoBuffer() == encoded);
}

}  // namespace

// The settling call stands outside run, which returns early when the bytes do not decode, so it is
// reached then too. Exit handlers run in reverse order of registration, so the wait it registers
// ends before the temporary home is removed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("consent_bundle_stamping");
  run(data, size);
  fuzzsupport::settleAtExit();
  return 0;
}
