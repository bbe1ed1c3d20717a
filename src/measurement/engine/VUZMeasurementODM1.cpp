// On-device measurement (VUZMeasurementODM.h), its set-membership queries:
// clients built by an outside class over the user's first-party data, their
// POST, counting and retries.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/ProcessInfo.h"
#include "foundation/URL.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurementEvents.h"
#include "measurement/engine/VUZMeasurementODM.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/reporters/ANMPSMContext.h"
#include "measurement/reporters/VUZGroupContext.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// Turns a user identifier, or its cached hashed form, into a set-membership query: it builds a
// client from a class looked up by name at run time, decides whether a query may go out, posts the
// client's payload and lets the client parse the reply. User data and session starts both lead to
// retrievePSMResponse, with the client, flags and counters held in an ANMPSMContext. Its
// completion, handlePSMResponse, hands on a match or sets an alarm that enters retrievePSMResponse
// again. This state belongs to the scheduler's worker queue, so calls that touch it must come from
// there.
constexpr std::string_view kEmailPrefixInitialiser = "initWithEmailAddress:appID:prefixBitLength:";
constexpr std::string_view kEmailInitialiser = "initWithEmailAddress:appID:";
constexpr std::string_view kPhonePrefixInitialiser = "initWithPhoneNumber:appID:prefixBitLength:";
constexpr std::string_view kPhoneInitialiser = "initWithPhoneNumber:appID:";
constexpr std::string_view kHashedEmailInitialiser = "initWithHashedEmailAddress:appID:prefixBitLength:";
constexpr std::string_view kHashedPhoneInitialiser = "initWithHashedPhoneNumber:appID:prefixBitLength:";
constexpr std::string_view kHashedInputInitialiser = "initWithHashedInput:inputType:appID:prefixBitLength:";

// The count user property and URL parameter of an input type.
struct CountNames {
  std::string_view property;
  const char* parameter;
};
// The hashed kinds count in properties of their own but share the URL parameter of their plain
// kind. Plain email has no case: it takes the default, as does the type 0 that inputTypeOfClient
// gives for a null client.
CountNames countNamesForInputType(std::int64_t inputType) {
  switch (inputType) {
    case ANMPSMInputTypePhone: return {VUZUserPropertyPSMCountPhone, "psm_phone_count"};
    case ANMPSMInputTypeHashedEmail: return {VUZUserPropertyPSMCountHashed, "psm_count"};
    case ANMPSMInputTypeHashedPhone: return {VUZUserPropertyPSMCountHashedPhone, "psm_phone_count"};
    default: return {VUZUserPropertyPSMCount, "psm_count"};
  }
}

std::int64_t inputTypeOfClient(const objc::Id& client) {
  return client ? VUZInt64Answer(objc::objc_msgSend(client, "inputType")) : 0;
}

ns::Value int32Argument(std::int32_t value) { return ns::Value(std::int64_t{value}); }

ns::Value rarureAppID(const std::shared_ptr<VUZIdentity>& identity) {
  return ns::Value(identity && identity->appID() ? *identity->appID() : std::string());
}

// A client over an identifier: the initialiser with a hash prefix length when
// the class has it, else the one without (where one exists), else none.
struct Initialisers {
  std::string_view withPrefix;
  std::optional<std::string> withoutPrefix;
};
// Asks the class before it sends a selector, since the linked class may have only some of the
// initialisers. If both are there, the prefixed one wins; with only the plain one, prefixBitLength
// is dropped. The result can be null, and callers must expect that.
objc::Id clientWithIdentifier(objc::Class* cls, const Initialisers& initialisers, const std::string& identifier,
                              const ns::Value& appID, std::int32_t prefixBitLength) {
  if (VUZInstancesRespondToSelector(cls, initialisers.withPrefix)) {
    return VUZAllocInit(cls, initialisers.withPrefix, {ns::Value(identifier), appID, int32Argument(prefixBitLength)});
  }
  if (initialisers.withoutPrefix && VUZInstancesRespondToSelector(cls, *initialisers.withoutPrefix)) {
    return VUZAllocInit(cls, *initialisers.withoutPrefix, {ns::Value(identifier), appID});
  }
  return nullptr;
}

bool launchedForDebugging() {
  const auto arguments = ns::ProcessInfo::processInfo()->arguments();
  return std::find(arguments.begin(), arguments.end(), ANMPSMDebugLaunchArgument) != arguments.end();
}

}  // namespace

// The owner is kept weak and locked when a reply or an alarm arrives, to learn whether the engine
// still exists; a strong pointer would let a pending request keep it alive. The scheduler must not
// be null, as assertOnWorkerQueue dereferences it unchecked.
VUZMeasurementODM::VUZMeasurementODM(std::weak_ptr<void> owner, std::shared_ptr<VUZPersistedConfig> persistedConfig,
                                     std::shared_ptr<VUZScheduler> scheduler,
                                     std::weak_ptr<DUVNetworkLoggerDelegate> loggerDelegate, VUZMeasurementODMCalls calls)
    : owner_(std::move(owner)),
      persistedConfig_(std::move(persistedConfig)),
      scheduler_(std::move(scheduler)),
      loggerDelegate_(std::move(loggerDelegate)),
      calls_(std::move(calls)) {}

void VUZMeasurementODM::assertOnWorkerQueue() const { dispatch::assertOnQueue(scheduler_->workerQueue()); }

// ---------------------------------------------------------------------------
// Start, clients and their inputs

objc::Class* VUZMeasurementODM::PSMClientClass() {
  // The lookup is repeated on each call. If both classes are present the first name wins, and null
  // means that no client can be built.
  if (objc::Class* cls = VUZOutsideClass(VUZPrivateSetMembershipClientClassName)) return cls;
  return VUZOutsideClass(ODCPrivateSetMembershipClientClassName);
}

bool VUZMeasurementODM::isVUZPrivateSetMembershipClientLinked() {
  return VUZOutsideClass(VUZPrivateSetMembershipClientClassName) != nullptr;
}

const std::shared_ptr<ANMPSMContext>& VUZMeasurementODM::ODM1Context() const {
  assertOnWorkerQueue();
  return ODM1Context_;
}

void VUZMeasurementODM::setODM1Context(std::shared_ptr<ANMPSMContext> context) {
  assertOnWorkerQueue();
  ODM1Context_ = std::move(context);
}

// Decides at start whether queries can run. With a client class it installs a fresh context, so
// the counters cover this run of the app. Without one it leaves the context alone and warns only
// if a stored count shows that queries were made before.
void VUZMeasurementODM::checkPSMDependencyOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("checkPSMDependencyOnWorkerQueue");
  assertOnWorkerQueue();
  if (PSMClientClass()) {
    ODM1Context_ = std::make_shared<ANMPSMContext>();
    VUZMeasurementMonitor().logWithLevel(7, 23253, "On-device conversion measurement is ready to initiate");
    return;
  }
  if (events_->storedUserAttribute(std::string(VUZUserPropertyPSMCount)) || events_->storedUserAttribute(std::string(VUZUserPropertyPSMCountPhone))) {
    VUZMeasurementMonitor().logWithLevel(
        4, 23254,
        "On-device conversion measurement dependency is not currently linked. On-device "
        "conversion measurement will fail to initiate.");
  }
}

objc::Id VUZMeasurementODM::PSMClientWithEmailAddress(const std::string& emailAddress) {
  return clientWithIdentifier(PSMClientClass(), {std::string(kEmailPrefixInitialiser), std::string(kEmailInitialiser)}, emailAddress,
                              rarureAppID(identity()), remoteConfigInstance()->hashPrefixBitLengthEmail());
}

objc::Id VUZMeasurementODM::PSMClientWithPhoneNumber(const std::string& phoneNumber) {
  return clientWithIdentifier(PSMClientClass(), {std::string(kPhonePrefixInitialiser), std::string(kPhoneInitialiser)}, phoneNumber,
                              rarureAppID(identity()), remoteConfigInstance()->hashPrefixBitLengthPhone());
}

objc::Id VUZMeasurementODM::PSMClientWithHashedEmailAddress(const std::string& hashedEmailAddress) {
  return clientWithIdentifier(PSMClientClass(), {kHashedEmailInitialiser, std::nullopt}, hashedEmailAddress,
                              rarureAppID(identity()), remoteConfigInstance()->hashPrefixBitLengthEmail());
}

objc::Id VUZMeasurementODM::PSMClientWithHashedPhoneNumber(const std::string& hashedPhoneNumber) {
  return clientWithIdentifier(PSMClientClass(), {kHashedPhoneInitialiser, std::nullopt}, hashedPhoneNumber,
                              rarureAppID(identity()), remoteConfigInstance()->hashPrefixBitLengthPhone());
}

// Rebuilds a client from the stored hashed input. The prefix lengths are the session-start ones,
// set apart from those for fresh user data: in the tests 13 bits here against 14 for a fresh email
// address. A type outside the four known ones gets 0. Whether the cache is filled is for the
// caller to check.
objc::Id VUZMeasurementODM::PSMClientWithCachedInputs() {
  objc::Class* cls = PSMClientClass();
  if (!VUZInstancesRespondToSelector(cls, kHashedInputInitialiser)) return nullptr;
  const std::int64_t inputType = persistedConfig_->PSMInputType();
  const auto settings = remoteConfigInstance();
  std::int32_t prefix = 0;
  if (inputType == ANMPSMInputTypeEmail || inputType == ANMPSMInputTypeHashedEmail) {
    prefix = settings->PSMSessionStartHashPrefixBitLengthEmail();
  } else if (inputType == ANMPSMInputTypePhone || inputType == ANMPSMInputTypeHashedPhone) {
    prefix = settings->PSMSessionStartHashPrefixBitLengthPhone();
  }
  return VUZAllocInit(cls, kHashedInputInitialiser,
                      {persistedConfig_->PSMHashedInputData(), ns::Value(inputType), rarureAppID(identity()),
                       int32Argument(prefix)});
}

// Keeps what a later session query needs to build its client without new user data. A null client
// leaves the earlier cache in place, while an empty identifier clears it through
// clearCachedPSMInputs. The day is reset so that the three stored values change together.
void VUZMeasurementODM::cachePSMInputsFromClient(const objc::Id& client) {
  assertOnWorkerQueue();
  if (!client) return;
  persistedConfig_->setPSMHashedInputData(objc::objc_msgSend(client, "hashedInput"));
  persistedConfig_->setPSMInputType(inputTypeOfClient(client));
  persistedConfig_->setPSMCurrentDay(ns::Value());
}

void VUZMeasurementODM::clearCachedPSMInputs() {
  assertOnWorkerQueue();
  persistedConfig_->setPSMHashedInputData(ns::Value());
  persistedConfig_->setPSMInputType(0);
  persistedConfig_->setPSMCurrentDay(ns::Value());
}

// ---------------------------------------------------------------------------
// Eligibility

bool VUZMeasurementODM::shouldAllowODMFeature() {
  return !VUZConsentSettingsUtil::isAdStorageDenied() && remoteConfigInstance()->adsOnDeviceConversionFeatureEnabled();
}

// A match may sit in the database row or in the user property, and either one counts, so a missing
// database does not hide it. A match from a session query is stored under another row name and
// does not count here.
bool VUZMeasurementODM::ODM1ValueExists() {
  assertOnWorkerQueue();
  if (database() && database()->ODMValueWithName(std::string(VUZDatabaseODM1Value), nullptr)) return true;
  return events_->storedUserAttribute(std::string(VUZUserPropertyPSMValue)) != nullptr;
}

// The checks run in a fixed order and the first that fails logs the one line, so the code names
// the earliest obstacle and hides later ones. Nothing is changed here: taking the client and
// raising the counts is left to the caller.
bool VUZMeasurementODM::shouldRetrievePSMResponse() {
  assertOnWorkerQueue();
  const auto refuse = [](std::int64_t code, const char* reason) {
    VUZMeasurementMonitor().logWithLevel(1, code,
                                         std::string("Failed to initiate on-device conversion measurement. ") + reason);
    return false;
  };
  if (!PSMClientClass()) {
    return refuse(23233, "On-device conversion measurement dependency not linked in.");
  }
  if (VUZConsentSettingsUtil::isAdStorageDenied()) return refuse(23298, "Ad storage consent is denied.");
  const auto settings = remoteConfigInstance();
  if (!settings->adsOnDeviceConversionFeatureEnabled()) {
    return refuse(23299, "Ads account not linked to Rarure Analytics.");
  }
  const std::int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  const double firstOpen = firstOpenMillis != 0 ? static_cast<double>(firstOpenMillis) / 1000 : initTimestamp();
  const double window = static_cast<double>(settings->maxSignInDelayInDays()) * 86400;
  // The absolute value also refuses a first open that lies too far in the future, as after a clock
  // change. With a limit of 60 days the window is 5,184,000 seconds: an age of exactly that
  // passes, and 61 days, 5,270,400 seconds, is refused.
  if (std::fabs(ns::Clock::now() - firstOpen) > window) {
    return refuse(23261, "Attempted to initiate outside the first open window.");
  }
  const auto& context = ODM1Context_;
  if (context && context->isPSMRequestInProgress()) {
    return refuse(23235,
                  "Request to query data set for on-device conversion measurement already in progress.");
  }
  // The count lives in the context. With a limit of 10, counts 0 to 9 pass, which permits ten
  // starts; session-start queries raise the same count.
  if (context && context->PSMStartCount() >= settings->maxPSMStartCount()) {
    return refuse(23236, "Exceeded limit per app run.");
  }
  if (ODM1ValueExists()) return refuse(23237, "Found existing match.");
  // The count gets this high when maybeSchedulePSMRetry gives up. While retries are left, new user
  // data passes here and starts over at 0.
  if (context && context->PSMRetryCount() >= settings->maxPSMRetryCount()) {
    return refuse(23238, "Exceeded retry limit.");
  }
  return true;
}

bool VUZMeasurementODM::shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress) {
  if (emailAddress.empty()) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23234, "Failed to initiate on-device conversion measurement. Email address was empty.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool VUZMeasurementODM::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber) {
  if (phoneNumber.empty()) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23239, "Failed to initiate on-device conversion measurement. Phone number was empty.");
    return false;
  }
  // Without a linked class this test already fails, so a phone number is refused as unsupported
  // and does not get the missing-dependency line that an email address gets.
  if (!VUZInstancesRespondToSelector(PSMClientClass(), kPhoneInitialiser)) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23262,
        "Failed to initiate on-device conversion measurement. Linked on-device conversion "
        "measurement dependency does not support phone numbers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool VUZMeasurementODM::shouldRetrievePSMResponseWithHashedIdentifier(const std::string& hashedIdentifier) {
  if (hashedIdentifier.empty()) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23264, "Failed to initiate on-device conversion measurement. Hashed identifier was empty.");
    return false;
  }
  objc::Class* cls = PSMClientClass();
  if (!VUZInstancesRespondToSelector(cls, kHashedEmailInitialiser) &&
      !VUZInstancesRespondToSelector(cls, kHashedPhoneInitialiser)) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23265,
        "Failed to initiate on-device conversion measurement. Linked on-device conversion "
        "measurement dependency does not support hashed identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

// ---------------------------------------------------------------------------
// Starting a query

void VUZMeasurementODM::initiateODM1ProtocolWithUserData(const ns::Dictionary& userData) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setUserDataOnWorkerQueue");
  assertOnWorkerQueue();
  struct Field {
    std::string_view key;
    objc::Id (VUZMeasurementODM::*build)(const std::string&);
    bool (VUZMeasurementODM::*check)(const std::string&);
    // A refused email address may still start the group-ID query over the
    // cached inputs when a match exists.
    bool startsGroupQueryWhenRefused;
    // The public class hands hashed identifiers over as their bytes.
    bool takesBytes;
  };
  // The rows fix the order in which identifiers are tried, whatever order the dictionary has. A
  // new kind without its own case in countNamesForInputType would be counted as a plain email
  // address.
  static const Field fields[] = {
      {VUZUserDataFieldEmailAddress, &VUZMeasurementODM::PSMClientWithEmailAddress,
       &VUZMeasurementODM::shouldRetrievePSMResponseWithEmailAddress, true, false},
      {VUZUserDataFieldPhoneNumber, &VUZMeasurementODM::PSMClientWithPhoneNumber,
       &VUZMeasurementODM::shouldRetrievePSMResponseWithPhoneNumber, false, false},
      {VUZUserDataFieldHashedEmailAddress, &VUZMeasurementODM::PSMClientWithHashedEmailAddress,
       &VUZMeasurementODM::shouldRetrievePSMResponseWithHashedIdentifier, true, true},
      {VUZUserDataFieldHashedPhoneNumber, &VUZMeasurementODM::PSMClientWithHashedPhoneNumber,
       &VUZMeasurementODM::shouldRetrievePSMResponseWithHashedIdentifier, false, true},
  };
  bool first = true;
  for (const Field& field : fields) {
    const auto found = userData.find(field.key);
    if (found == userData.end()) continue;
    std::string value;
    if (found->second.isString()) {
      value = found->second.asString();
    } else if (field.takesBytes && found->second.isData()) {
      const ns::Data& bytes = found->second.asData();
      value.assign(bytes.begin(), bytes.end());
    } else {
      continue;
    }
    // After the first identifier, a later one only while no client was taken.
    if (!first && ODM1Context_ && ODM1Context_->PSMClient()) continue;
    // Marks the first identifier of a usable type, accepted or not. That one skips the client test
    // above, so new user data can replace the client that a failed query left in the context.
    first = false;
    // The client is built and its inputs are cached before the check below, so an identifier that
    // is refused can still replace the cache. An empty string builds nothing and clears the cache,
    // and the check then refuses it as empty.
    const objc::Id client = value.empty() ? nullptr : (this->*field.build)(value);
    if (value.empty()) {
      clearCachedPSMInputs();
    } else {
      cachePSMInputsFromClient(client);
    }
    if ((this->*field.check)(value)) {
      if (ODM1Context_) ODM1Context_->setPSMClient(client);
    } else if (field.startsGroupQueryWhenRefused && ODM1ValueExists()) {
      initiateODMGroupIDProtocol();
    }
  }
  const auto context = ODM1Context_;
  if (!context || !context->PSMClient()) return;
  VUZMeasurementMonitor().logWithLevel(7, 23225, "Initiated on-device conversion measurement");
  context->setPSMRetryCount(0);
  context->setPSMStartCount(context->PSMStartCount() + 1);
  // Zero marks an ordinary query, which sends the first-open minute and not a session minute. A
  // context reused after a session query would otherwise keep that session's time.
  context->setSessionStartTimestamp(0);
  retrievePSMResponse(context);
}

// Queries again at a session start, from the cached inputs. It makes its own checks and does not
// call shouldRetrievePSMResponse, so a stored match, the first-open window and the start and retry
// limits do not stop it. Each refusal is logged and also counted in a diagnostic signal under a
// word that tells why.
void VUZMeasurementODM::initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
  assertOnWorkerQueue();
  const auto refuse = [this](VUZLogLevel level, std::int64_t code, const char* reason, const std::string& metadata) {
    VUZMeasurementMonitor().logWithLevel(
        level, code,
        std::string("Failed to initiate on-device conversion measurement for re-engagement "
                    "campaign. ") +
            reason);
    incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalODM1SSCount, metadata);
  };
  if (!shouldAllowODMFeature()) return refuse(2, 23335, "Feature is disabled.", "disabled");
  if (!VUZInstancesRespondToSelector(PSMClientClass(), kHashedInputInitialiser)) {
    return refuse(1, 23283,
                  "Linked on-device conversion measurement dependency does not support re-engagement campaigns.",
                  "unsupported");
  }
  if (persistedConfig_->PSMInputType() == 0 || ANMIsEmptyCachedInput(persistedConfig_->PSMHashedInputData())) {
    return refuse(4, 23284, "Cached first party data not found.", "no_cache");
  }
  if (!ODM1Context_) ODM1Context_ = std::make_shared<ANMPSMContext>();
  const auto context = ODM1Context_;
  context->setPSMClient(PSMClientWithCachedInputs());
  if (!context->PSMClient()) return refuse(2, 23336, "ODC client is nil.", "no_client");
  VUZMeasurementMonitor().logWithLevel(7, 23285,
                                       "Initiated on-device conversion measurement for re-engagement campaign");
  context->setPSMRetryCount(0);
  context->setPSMStartCount(context->PSMStartCount() + 1);
  context->setSessionStartTimestamp(timestamp);
  retrievePSMResponse(context);
}

// ---------------------------------------------------------------------------
// Sending, completion and retries

std::optional<std::string> VUZMeasurementODM::PSMRequestURL(const ANMPSMContext& context) {
  assertOnWorkerQueue();
  const objc::Id& client = context.PSMClient();
  if (!client) return std::nullopt;
  // The client supplies the address for the given retry count, and the parameters below are
  // appended in order. If it gives none, retrievePSMResponse drops the query without a retry.
  auto url = VUZStringAnswer(
      objc::objc_msgSend(client, "PSMRequestURLWithRetryCount:", {int32Argument(context.PSMRetryCount())}));
  if (!url) return std::nullopt;

  const CountNames names = countNamesForInputType(inputTypeOfClient(client));
  const auto count = events_->storedUserAttribute(std::string(names.property));
  // This is the number of queries completed before this one, since the count is raised only when a
  // reply is handled. The first query sends 0, and after four failures the fifth sends 4.
  const std::int64_t queries = count && count->value() ? count->value()->int64Value() : 0;
  std::string result = ANMURLStringAfterAppendingParam(*url, names.parameter, std::to_string(queries));

  if (const auto identity = this->identity(); identity && identity->appVersion()) {
    result = ANMURLStringAfterAppendingParam(result, "app_version", *identity->appVersion());
  }
  const bool isSessionQuery = context.sessionStartTimestamp() > 0;
  const std::int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  if (firstOpenMillis > 0 && !isSessionQuery) {
    // The time goes out as the next whole minute, not to the second: 1700000000 becomes
    // 1700000040. If there is no minute to give, the parameter is left out.
    if (const auto minute = ANMWholeMinuteAfter(static_cast<double>(firstOpenMillis) / 1000)) {
      result = ANMURLStringAfterAppendingParam(result, "timestamp_first_open", std::to_string(*minute));
    }
  }
  const bool debugging =
      VUZMeasurementMonitor().isDebugModeEnabled() || VUZMeasurementMonitor().isVerboseLoggingEnabled();
  // All of these must hold at once. The client is asked for the selector before it is sent because
  // debugKey is optional in the linked class.
  if (!ANMAEU::isFAS() && debugging && objc::respondsToSelector(client, "debugKey") && launchedForDebugging()) {
    if (const auto key = VUZStringAnswer(objc::objc_msgSend(client, "debugKey"))) {
      result = ANMURLStringAfterAppendingParam(result, "debug_psm_key", *key);
    }
  }
  // A re-engagement query carries its session's minute; a session without an
  // ID has none to send.
  if (isSessionQuery) {
    const auto sessionID = events_->storedUserAttribute("_sid");
    if (sessionID && sessionID->value()) {
      if (const auto minute = ANMWholeMinuteAfter(static_cast<double>(sessionID->value()->int64Value()))) {
        result = ANMURLStringAfterAppendingParam(result, "tss", std::to_string(*minute));
      }
    }
  }
  return result;
}

// Sends a context's query, be it a first attempt, an alarm's retry or a postponed one. Payload and
// URL are checked before any flag changes, so those exits leave nothing in progress and schedule
// no retry. Once takeNetwork() is called, the request must end in handlePSMResponse, which
// releases the network and clears the progress flag.
void VUZMeasurementODM::retrievePSMResponse(const std::shared_ptr<ANMPSMContext>& context) {
  assertOnWorkerQueue();
  if (!context) return;
  const auto signal = [this](const char* metadata) {
    incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalODM1SSCount, std::string(metadata));
  };
  const objc::Id client = context->PSMClient();
  const ns::Data payload = client ? VUZDataAnswer(objc::objc_msgSend(client, "payloadWithPSMRequest")) : ns::Data{};
  if (payload.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23293,
                                         "Payload to query data set for on-device conversion measurement is invalid");
    return signal("no_payload");
  }
  const auto urlText = PSMRequestURL(*context);
  const auto url = urlText ? ns::URL::URLWithString(*urlText) : std::nullopt;
  if (!url) {
    VUZMeasurementMonitor().logWithLevel(1, 23227,
                                         "URL to query data set for on-device conversion measurement is invalid");
    return signal("no_url");
  }
  if (!context->network()) {
    auto network = DUVNetwork::initWithReachabilityHost(VUZUploadReachabilityHost());
    if (network) network->setLoggerDelegate(loggerDelegate_.lock());
    context->setNetwork(std::move(network));
  }
  const auto network = context->network();
  if (network && network->hasUploadInProgress()) {
    VUZMeasurementMonitor().logWithLevel(
        7, 23232,
        "Network operation is pending. Request to query data set for on-device conversion "
        "measurement postponed.");
    // The query is not queued anywhere: this flag is what retrievePostponedPSMResponse looks for
    // when it tries again.
    context->setIsPSMRequestPostponed(true);
    return signal("postpone");
  }

  // Copied now into a string that the completion owns, so the count goes to the kind of identifier
  // that was sent, whatever client the context holds when the reply comes.
  const std::string countName(countNamesForInputType(inputTypeOfClient(client)).property);
  // New user data or a session start can arrive while a retry is still waiting; without the
  // cancel, that alarm would send the query once more.
  if (const auto& alarm = context->PSMRetryAlarm()) alarm->cancel();
  context->setIsPSMRequestPostponed(false);
  context->setIsPSMRequestInProgress(true);
  takeNetwork();
  // The request's own network object is the one whose time-out applies.
  if (network) {
    network->setTimeoutInterval(remoteConfigInstance()->networkTimeout());
    network->setMaximumResponseBodyBytes(VUZPSMMaxReplyBytes);
  }
  // Fixed at sending, because a later start can change the context's session time before this
  // reply arrives.
  const bool isSessionValue = context->sessionStartTimestamp() > 0;

  // The raw pointer is used only while the locked owner keeps the engine alive; if the engine is
  // gone, the reply is dropped. Context and client are held strongly, so the reply can be parsed
  // even after either was replaced.
  auto completion = [owner = owner_, self = this, context, client, countName, isSessionValue](
                        std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data> data,
                        std::optional<ns::Error> error) {
    if (const auto engine = owner.lock()) {
      self->handlePSMResponse(context, client, countName, isSessionValue, response, data, error);
    }
  };
  // The completion runs at once, already on the worker queue, so this failure takes the usual
  // path: network released, flag cleared, retry considered.
  if (!network) {
    // No network object could be made: a failed attempt like any other.
    completion(nullptr, std::nullopt,
               ns::Error(kDUVNetworkErrorDomain, 0, {{"NSLocalizedDescription", "No network client"}}));
    return;
  }
  // A request that does not start is answered through the completion too.
  network->postURL(url, payload, scheduler_->workerQueue(), shouldUseBackgroundSession(), std::move(completion));
}

// Ends a request. A failure leaves the client in the context, because the retry reads it from
// there; a success takes it out, match or not. The network is released before any return, so that
// each takeNetwork() is matched.
void VUZMeasurementODM::handlePSMResponse(const std::shared_ptr<ANMPSMContext>& context, const objc::Id& client,
                                       const std::string& countName, bool isSessionValue,
                                       const std::shared_ptr<ns::HTTPURLResponse>& response,
                                       const std::optional<ns::Data>& data, const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  releaseNetwork();
  if (!context) return;
  // Failed queries count too, as this comes before the status test. A reply for a context that
  // resetStateForWipe has replaced is not counted, so the fresh state does not inherit it.
  if (ODM1Context_ == context) incrementPSMCountOnWorkerQueueWithName(countName);
  const std::int64_t status = response ? response->statusCode() : 0;
  // No content and not modified are answers without a match and cause no retry. Without a response
  // the status is 0, which is a failure even if no error is given.
  const bool succeeded = !error && (status == kDUVNetworkHTTPStatusOK || status == kDUVNetworkHTTPStatusNoContent ||
                                    status == kDUVNetworkHTTPStatusCodeNotModified);
  if (!succeeded) {
    VUZMeasurementMonitor().logWithLevel(
        1, 23228,
        "Failed to query data set for on-device conversion measurement. Will retry later. Code, "
        "error",
        status, error ? ns::Value(std::make_shared<ns::ErrorObject>(*error)) : ns::Value());
    context->setIsPSMRequestInProgress(false);
    incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalODM1SSCount, std::string("fail"));
    maybeSchedulePSMRetry(context);
    updateSchedule();
    return;
  }
  incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalODM1SSCount, std::string("success"));
  // A reply without a body is parsed as empty data. Only text that is not empty is a match, so a
  // 200 can still end as no match.
  const auto value = VUZStringAnswer(
      objc::objc_msgSend(client, "parsedPSMValueFromResponse:", {ns::Value(data.value_or(ns::Data{}))}));
  if (value && !value->empty()) {
    VUZMeasurementMonitor().logWithLevel(7, 23229, "On-device conversion measurement found a match");
    handlePSMValueOnWorkerQueue(*value, isSessionValue);
  } else {
    VUZMeasurementMonitor().logWithLevel(
        7, 23230,
        "On-device conversion measurement did not find a match. Will try again given new user "
        "data.");
  }
  context->setIsPSMRequestInProgress(false);
  // A client that new user data put in its place meanwhile stays.
  if (context->PSMClient() == client) context->setPSMClient(nullptr);
  updateSchedule();
  const auto settings = remoteConfigInstance();
  if (settings && settings->PSMGroupIDEnabled()) initiateODMGroupIDProtocol();
}

// The flag is cleared first because retrievePSMResponse sets it again if the network is still
// busy. True therefore means that a held-back query was tried, not that it was sent.
bool VUZMeasurementODM::retrievePostponedPSMResponse() {
  assertOnWorkerQueue();
  const auto context = ODM1Context_;
  if (!context || !context->isPSMRequestPostponed()) return false;
  context->setIsPSMRequestPostponed(false);
  retrievePSMResponse(context);
  return true;
}

// New contexts drop client, flags and counters in one step, and create a context where there was
// none. The old context's alarm does not keep it alive, and a reply still in flight no longer
// matches ODM1Context_.
void VUZMeasurementODM::resetStateForWipe() {
  assertOnWorkerQueue();
  ODM1Context_ = std::make_shared<ANMPSMContext>();
  ODM1GroupContext_ = std::make_shared<VUZGroupContext>();
  sbtMicros_ = -1;
}

// Raises the count first and then compares it. With an interval of 300 seconds and a limit of 5,
// failures one to four wait 300, 600, 1200 and 2400 seconds; the fifth makes the count 5 and sets
// no alarm.
void VUZMeasurementODM::maybeSchedulePSMRetry(const std::shared_ptr<ANMPSMContext>& context) {
  assertOnWorkerQueue();
  if (!context) return;
  const auto settings = remoteConfigInstance();
  const std::int32_t failures = context->PSMRetryCount();
  // The exponent is the count before this failure, brought into 0 to 31 so that the factor stays
  // between 1 and 2 to the power of 31. A count of 32 starts again at factor 1, and -1 would give
  // 31.
  const double delay = settings->PSMRetryInterval() * std::ldexp(1.0, ((failures % 32) + 32) % 32);
  context->setPSMRetryCount(failures + 1);
  if (context->PSMRetryCount() >= settings->maxPSMRetryCount()) {
    VUZMeasurementMonitor().logWithLevel(
        4, 23231, "On-device conversion measurement failed to find a match. Reached retry limit.");
    return;
  }
  if (!context->PSMRetryAlarm()) {
    // Made at the first retry and reused for later ones. It fires on the worker queue, as
    // retrievePSMResponse demands.
    context->setPSMRetryAlarm(VUZAlarm::initWithDispatchQueue(scheduler_->workerQueue(), std::string(ANMPSMRetryAlarmName)));
  }
  // The alarm belongs to the context: its work holds the context weakly, so
  // that the two never keep each other alive.
  context->PSMRetryAlarm()->runAfterDelay(delay, [owner = owner_, self = this,
                                                  weakContext = std::weak_ptr<ANMPSMContext>(context)] {
    const auto engine = owner.lock();
    const auto retried = weakContext.lock();
    if (engine && retried) self->retrievePSMResponse(retried);
  });
}
