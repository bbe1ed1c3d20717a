// On-device measurement (VUZMeasurementODM.h), its aggregate first-party
// data query: the group ID of the cached hashed email, asked of an outside
// group client at most once a day.

#include <atomic>
#include <optional>
#include <string>

#include "RarureUtilities/DUVNetwork.h"
#include "foundation/Date.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurementODM.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/reporters/VUZGroupContext.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// The one initialiser used both to test whether the client is usable and to create it; keep the
// two uses on the same selector. Its four parts fix the order of the arguments in
// PSMGroupClientWithCachedInputs().
constexpr std::string_view kGroupClientInitialiser = "initWithHashedInput:inputType:appID:prefixBitLength:";

// Covers plain and hashed phone numbers alike. The group query works on email input, as the email
// prefix length passed to the client shows.
bool isPhoneInput(std::int64_t inputType) {
  return inputType == ANMPSMInputTypePhone || inputType == ANMPSMInputTypeHashedPhone;
}

}  // namespace

objc::Class* VUZMeasurementODM::PSMGroupClientClass() { return VUZOutsideClass(ODCPrivateSetMembershipGroupClientClassName); }

// Returns a reference to the member itself, so it is valid to use on the worker queue, where the
// setter may replace the context.
const std::shared_ptr<VUZGroupContext>& VUZMeasurementODM::ODM1GroupContext() const {
  assertOnWorkerQueue();
  return ODM1GroupContext_;
}

void VUZMeasurementODM::setODM1GroupContext(std::shared_ptr<VUZGroupContext> context) {
  assertOnWorkerQueue();
  ODM1GroupContext_ = std::move(context);
}

// Builds a new client from the persisted input, or returns null when the class lacks the
// initialiser or the input is a phone number. A missing app ID is passed as an empty string rather
// than stopping the query.
objc::Id VUZMeasurementODM::PSMGroupClientWithCachedInputs() {
  objc::Class* cls = PSMGroupClientClass();
  const std::int64_t inputType = persistedConfig_->PSMInputType();
  if (!VUZInstancesRespondToSelector(cls, kGroupClientInitialiser) || isPhoneInput(inputType)) return nullptr;
  const auto identity = this->identity();
  return VUZAllocInit(cls, kGroupClientInitialiser,
                      {persistedConfig_->PSMHashedInputData(), ns::Value(inputType),
                       ns::Value(identity && identity->appID() ? *identity->appID() : std::string()),
                       ns::Value(std::int64_t{remoteConfigInstance()->PSMGroupIDHashPrefixBitLengthEmail()})});
}

// Passes a series of gates, then sends one query whose answer returns through the worker queue. A
// refused call logs its reason and leaves the stored day as it was, so it does not use up the
// daily query.
void VUZMeasurementODM::initiateODMGroupIDProtocol() {
  assertOnWorkerQueue();
  const auto refuse = [](VUZLogLevel level, std::int64_t code, const char* reason) {
    VUZMeasurementMonitor().logWithLevel(
        level, code,
        std::string("Failed to initiate on-device conversion measurement for retrieving aggregate "
                    "first-party data. ") +
            reason);
  };
  // Consent comes first, before the cached input is looked at. The order also decides which reason
  // is logged when several apply.
  if (VUZConsentSettingsUtil::isAdStorageDenied()) return refuse(4, 23307, "Ad storage consent is denied.");
  if (!remoteConfigInstance()->adsOnDeviceConversionFeatureEnabled()) {
    return refuse(4, 23308, "Ads account not linked to Rarure Analytics.");
  }
  if (!VUZInstancesRespondToSelector(PSMGroupClientClass(), kGroupClientInitialiser)) {
    return refuse(1, 23309, "Linked on-device conversion measurement dependency does not support this feature.");
  }
  const std::int64_t inputType = persistedConfig_->PSMInputType();
  // An input type of 0 counts as no input, even if data is stored.
  if (inputType == 0 || ANMIsEmptyCachedInput(persistedConfig_->PSMHashedInputData())) {
    return refuse(5, 23310, "Cached first-party data not found.");
  }
  if (isPhoneInput(inputType)) return refuse(5, 23311, "Phone numbers not supported.");
  // Days are counted with the stored midnight offset. With 20000 stored, a call on day 20000 is
  // refused and one on day 20001 goes on. A missing or non-numeric stored day reads as 0, and if
  // today's index cannot be worked out the cap is not applied.
  const auto today = ANMDayIndex(ns::Clock::now(), persistedConfig_->midnightOffset());
  const ns::Value lastDay = persistedConfig_->PSMCurrentDay();
  const std::int64_t last = lastDay.isNumber() ? static_cast<std::int64_t>(lastDay.numberAsDouble()) : 0;
  if (today && last == *today) return refuse(5, 23312, "Reached daily cap.");
  // Two triggers close together (a configuration fetch and a match, say)
  // would both query and both complete: the one in flight answers for both.
  // A query that never answers holds the others no longer than the network would wait.
  if (ODM1GroupContext_) {
    const auto& network = ODM1GroupContext_->network();
    const double timeout = network ? network->timeoutInterval() : kDUVNetworkTimeOutInterval;
    if (ODM1GroupContext_->isPSMRequestInFlight(ns::Clock::uptime(), timeout)) return;
  }

  // Cleared before asking and written again when an answer without an error arrives. A query that
  // fails or gets no reply therefore leaves the day open for a later trigger.
  persistedConfig_->setPSMCurrentDay(ns::Value());
  // The context is kept between queries, and its network with it; the client is made anew each
  // time.
  if (!ODM1GroupContext_) ODM1GroupContext_ = std::make_shared<VUZGroupContext>();
  const auto context = ODM1GroupContext_;
  if (!context->network()) {
    auto network = DUVNetwork::initWithReachabilityHost(VUZUploadReachabilityHost());
    if (network) network->setLoggerDelegate(loggerDelegate_.lock());
    context->setNetwork(std::move(network));
  }
  const objc::Id client = PSMGroupClientWithCachedInputs();
  // The context holds the client while the query runs. With a null client the method ends before a
  // request is begun, so nothing is left marked as in flight.
  context->setODCGroupClient(client);
  if (!client) return;
  // The number identifies this query when it ends, in case a newer one has started after a
  // timeout.
  const std::uint64_t request = context->beginPSMRequest(ns::Clock::uptime());

  // The client may call back on any thread, and more than once: only the
  // first call counts, and it is handled on the worker queue.
  const auto answered = std::make_shared<std::atomic<bool>>(false);
  // The block owns the context through a shared pointer but holds the owner weakly. The raw self
  // is used after the owner has been locked; if the owner is gone, the answer is dropped.
  const auto completion = objc::makeBlock([owner = owner_, self = this, context, answered,
                                           request](const objc::Args& args) {
    // exchange returns the previous value: false for the first call, which goes on, and true for a
    // repeat, which stops here.
    if (answered->exchange(true)) return ns::Value();
    const auto groupID = VUZStringAnswer(VUZArgument(args, 0));
    const auto error = VUZErrorAnswer(VUZArgument(args, 1));
    const auto engine = owner.lock();
    if (!engine) return ns::Value();
    self->scheduleOnWorkerQueue("VUZMeasurement:612", [context, groupID, error, request](VUZMeasurementODM& odm) {
      // Ends the request before the error is examined, so a failed query does not block the next
      // one until the timeout.
      const bool latest = context->endPSMRequest(request);
      if (error) {
        VUZMeasurementMonitor().logWithLevel(
            1, 23313,
            "Failed to query aggregate first-party data set for on-device conversion measurement. "
            "Will retry later. Error",
            *error);
        return;
      }
      // The day is taken when the answer arrives: a query sent before midnight and answered after
      // it counts for the new day. Finding no match uses up the day as well.
      const auto day = ANMDayIndex(ns::Clock::now(), odm.persistedConfig_->midnightOffset());
      if (day) odm.persistedConfig_->setPSMCurrentDay(ns::Value(std::int64_t{*day}));
      // A late answer to an older query must not release the client that a newer query is still
      // using.
      if (latest) context->setODCGroupClient(nullptr);
      if (groupID && !groupID->empty()) {
        VUZMeasurementMonitor().logWithLevel(
            7, 23315, "On-device conversion measurement for aggregate first-party data found a match");
        odm.handleODMGroupIDOnWorkerQueue(*groupID);
      } else {
        VUZMeasurementMonitor().logWithLevel(
            7, 23314, "On-device conversion measurement for aggregate first-party data did not find a match");
      }
    });
    return ns::Value();
  });
  const ns::Value network = context->network() ? ns::Value(context->network()) : ns::Value();
  objc::objc_msgSend(client, "fetchGroupIDWithNetwork:completion:", {network, ns::Value(completion)});
}

// Stores a matched group ID; an empty one, or a missing database, changes nothing. A value equal
// to the stored one is not written again, so the row keeps its earlier time. A failed update is
// logged when it came with an error that has a domain.
void VUZMeasurementODM::handleODMGroupIDOnWorkerQueue(const std::string& groupID) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("handleODMGroupIDOnWorkerQueue");
  assertOnWorkerQueue();
  if (groupID.empty() || !database()) return;
  if (ANMODMRowHoldsValue(database()->ODMValueWithName(std::string(VUZDatabaseODM1GroupID), nullptr), groupID)) return;
  ns::Error error;
  if (!database()->updateODMValue(groupID, std::string(VUZDatabaseODM1GroupID), ns::Clock::now(), &error) && !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 23300, "Failed to update ODM group ID. Error", error);
  }
}
