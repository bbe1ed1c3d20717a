// Bundling (VUZBundler.h): one bundle, its run of rows, the bundle rules of
// each event, aggregates and engagement, and the bundle's attachments.

#include "measurement/engine/VUZBundler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/Decimal.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/consent/VUZAudienceTimestampsCache.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/consent/VUZConsentSignals.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/ANMPEvent.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZRealtimeEventLimits.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/reporters/VUZAppStoreReceipt.h"
#include "measurement/storage/VUZAppMetadata.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

namespace Bundle = ANMPBMeasurementBundleField;
namespace Event = ANMPBEventField;
namespace UserAttribute = ANMPBUserAttributeField;
namespace DiagnosticSignal = ANMPBDiagnosticSignalField;

// The on-device consented first open names its group source so.
constexpr std::string_view kFirstOpenConsentedODM2GroupSource = "muf2";

// Names take this form only on their way into log lines; lookups, aggregates and stored rows use
// the name as it is.
std::string bundledEventName(const std::string& name) { return VUZFormattedEventName(ns::Value(name)); }

std::shared_ptr<VUZValue> parameter(const VUZEvent& event, const std::string& name) {
  const auto found = event.parameters().find(name);
  return found == event.parameters().end() ? nullptr : found->second.ifObject<VUZValue>();
}

// The parameter's value when it is an int64.
std::optional<std::int64_t> integerParameter(const VUZEvent& event, const std::string& name) {
  const auto value = parameter(event, name);
  // A double or a string that reads as 1 is not an integer here, so a rule such as `_fr` == 1 does
  // not match it.
  if (!value || !value->isInt64()) return std::nullopt;
  return value->int64Value();
}

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // An addition overflows only when both operands have the same sign, so the sign of b alone
    // tells which end was passed: max + 1 stays at max, min + -1 stays at min.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The clock hour of a time, in 64 bits: a time past 2038 (or a damaged one)
// neither wraps nor lands in another row's hour by accident.
std::int64_t hourOf(double timestamp) {
  // Floor comes first, so 7199.9 falls in hour 1 and 7200 in hour 2. A value that is not finite
  // skips the floor and is left to the saturating conversion.
  return ANMPSaturatedInt64(std::isfinite(timestamp) ? std::floor(timestamp) : timestamp) / 3600;
}

// The bytes of the name field (tag 2, length-delimited) in an encoded Event.
std::int64_t encodedNameFieldSize(std::size_t nameBytes) {
  // An empty name takes no bytes, not even its tag.
  if (nameBytes == 0) return 0;
  std::int64_t lengthBytes = 1;
  // A length byte carries seven bits. A name of 5 bytes costs 1 + 1 + 5 = 7, one of 200 bytes
  // needs a second length byte and costs 1 + 2 + 200 = 203.
  for (std::size_t n = nameBytes; n >= 0x80; n >>= 7) ++lengthBytes;
  return 1 + lengthBytes + static_cast<std::int64_t>(nameBytes);
}

// A row's size as its event encodes: the stored encoding is the event's
// without its name, so the name's field is added back; nothing is decoded.
std::int64_t encodedEventSize(const VUZRecord& row) {
  const auto data = row.find("data");
  const auto name = row.find("name");
  const std::int64_t stored =
      data != row.end() && data->second.isData() ? static_cast<std::int64_t>(data->second.asData().size()) : 0;
  // A column that is absent or of another type counts as zero bytes, so a damaged row still gets a
  // size and the filter can go on.
  const std::size_t nameBytes = name != row.end() && name->second.isString() ? name->second.asString().size() : 0;
  return stored + encodedNameFieldSize(nameBytes);
}

// The largest price in micros an int64 holds, as a decimal.
const ns::Decimal& maxMicrosPrice() {
  // The int64 maximum 9223372036854775807 divided by a million, parsed once and then shared by the
  // two range checks in microsOf.
  static const ns::Decimal limit = ns::Decimal::decimalNumberWithString("9223372036854.775807");
  return limit;
}

// A number parameter in micros: a double through the shortest decimal text
// that reads back as it (1.99 is 1990000, not 1989999), an integer exactly.
// None for a non-finite value or one whose micros an int64 cannot hold.
std::optional<std::int64_t> microsOf(const VUZValue& value) {
  ns::Decimal decimal;
  if (value.isInt64()) {
    decimal = ns::Decimal(value.int64Value());
  } else {
    const double number = value.doubleValue();
    if (!std::isfinite(number)) return std::nullopt;
    // The shortest text of a double needs at most 24 characters, so the buffer has room to spare.
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, number);
    if (error != std::errc()) return std::nullopt;
    decimal = ns::Decimal::decimalNumberWithString(std::string_view(text, static_cast<std::size_t>(end - text)));
  }
  // The range is checked while the number is still a decimal, before the conversion that could
  // overflow. The lower bound is the negated upper one, so the int64 minimum itself is refused as
  // well.
  if (decimal.isNaN() || decimal.compare(maxMicrosPrice()) > 0 || decimal.compare(maxMicrosPrice().negated()) < 0) {
    return std::nullopt;
  }
  return VUZValueInMicros(decimal);
}

ns::Dictionary withoutKeys(const ns::Dictionary& parameters, std::initializer_list<const char*> keys) {
  // Works on a copy: the event that owns the parameters keeps them unchanged, and a key that is
  // absent is simply passed over.
  ns::Dictionary copy = parameters;
  for (const char* key : keys) copy.erase(key);
  return copy;
}

// The damaged template of a fingerprint: gone, or stored bytes that no longer
// decode (the database's own code 2), as opposed to a failed reading.
bool isDamagedTemplate(const ns::Error& error) {
  // An empty domain means that no error was reported: the query ran and found no template.
  return error.domain.empty() || (error.domain == VUZErrorDomain && error.code == 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// The free functions

bool VUZCleanupRawEvents(VUZDatabase& database, std::int64_t maxRowID, std::int64_t metadataFingerprint) {
  auto& monitor = VUZMeasurementMonitor();
  ns::Error error;
  // The rows go first and the metadata check follows. Asked the other way round, the rows about to
  // be deleted would still count as users of the fingerprint and keep its metadata alive. In a
  // bundle this runs inside the transaction, so a false from any step also undoes the deletions
  // before it.
  if (!database.deleteRawEventsWithMaxRowID(maxRowID, &error)) {
    monitor.logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", maxRowID, error);
    return false;
  }
  const auto left = database.containsRawEventWithMetadataFingerprint(metadataFingerprint, &error);
  // No value means the query failed, which is different from the answer that no row is left; the
  // metadata must not go on a failed answer.
  if (!left) {
    monitor.logWithLevel(1, 23120, "Unable to query existence of raw event. Metadata, error", metadataFingerprint,
                         error);
    return false;
  }
  if (!*left && !database.deleteRawEventMetadataWithMetadataFingerprint(metadataFingerprint, &error)) {
    monitor.logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error", metadataFingerprint, error);
    return false;
  }
  return true;
}

ns::Array VUZUserPropertiesWithoutPSMUserProperties(const ns::Array& userProperties) {
  ns::Array kept;
  kept.reserve(userProperties.size());
  for (const ns::Value& property : userProperties) {
    const auto message = property.ifObject<NANOMessageBase>();
    // A property without a name is treated as having an empty one, which lacks the prefix, so it
    // is kept.
    if (NANOGetString(message, UserAttribute::name).value_or("").starts_with("_psm")) continue;
    kept.push_back(property);
  }
  return kept;
}

void VUZAddDiagnosticSignalsToBundle(VUZDatabase& database, VUZRemoteConfig& remoteConfig,
                                     const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool uploadOnResign) {
  // Diagnostics are an extra: the function returns nothing, and whatever goes wrong in it leaves
  // the bundle to be stored without them.
  if (!remoteConfig.diagnosticsEnabled()) return;
  const auto metadata = database.queryAppMetadata(nullptr);
  if (!metadata) return;
  const double now = ns::Clock::now();
  // Measured either way: a time written while the clock ran ahead would
  // otherwise hold the signals until the clock caught up with it.
  if (!uploadOnResign &&
      std::fabs(now - metadata->lastDiagnosticsUploadTimestamp()) < remoteConfig.diagnosticsUploadInterval()) {
    return;
  }
  const auto stored = database.consumeDiagnosticsSignalsWithError(nullptr);
  // Leaves before the upload time is set, so a bundle that carried no signals does not start a new
  // waiting interval.
  if (!stored || stored->empty()) return;
  ns::Array signals;
  signals.reserve(stored->size());
  for (const ns::Dictionary& row : *stored) {
    auto signal = ANMPBDiagnosticSignal::initWithMessageInfo();
    const auto name = row.find(VUZDiagnosticsSignalsTableColumnSignalName);
    const auto metadataText = row.find(VUZDiagnosticsSignalsTableColumnMetadata);
    const auto count = row.find(VUZDiagnosticsSignalsTableColumnCount);
    // A column of the wrong type leaves only its own field unset; the rest of the signal is still
    // sent.
    if (name != row.end() && name->second.isString()) NANOSetString(signal, DiagnosticSignal::signal_name, name->second);
    if (metadataText != row.end() && metadataText->second.isString()) {
      NANOSetString(signal, DiagnosticSignal::metadata, metadataText->second);
    }
    if (count != row.end() && count->second.isNumber()) {
      NANOSetInt64(signal, DiagnosticSignal::count, VUZInt64FromNumber(count->second));
    }
    signals.emplace_back(std::move(signal));
  }
  NANOSetArray(bundle, Bundle::diagnostic_signals, ns::Value(std::move(signals)));
  metadata->setLastDiagnosticsUploadTimestamp(now);
  ns::Error error;
  // A failure here is only logged. The signals are already in the bundle, and the old time stays,
  // so the next bundle may attach signals sooner than the interval asks.
  if (!database.updateAppMetadata(metadata, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23331, "Failed to update app metadata for diagnostics. Error", error);
  }
}

bool VUZHasRealTimeEvents(const std::vector<std::shared_ptr<VUZEvent>>& events) {
  // One real-time event is enough to have the whole bundle stored as real-time. Null entries are
  // passed over.
  return std::any_of(events.begin(), events.end(), [](const auto& event) { return event && event->isRealtime(); });
}

// ---------------------------------------------------------------------------
// One bundle

VUZBundler::VUZBundler(std::shared_ptr<VUZDatabase> database, std::shared_ptr<VUZRemoteConfig> settings,
                       std::shared_ptr<VUZPersistedConfig> persistedConfig, std::shared_ptr<VUZAudience> audience,
                       std::optional<std::string> identityAppID, VUZMonitor& monitor, dispatch::QueuePtr workerQueue,
                       VUZBundlerCalls calls, bool uploadOnResign)
    : database_(std::move(database)),
      settings_(std::move(settings)),
      persistedConfig_(std::move(persistedConfig)),
      audience_(std::move(audience)),
      identityAppID_(std::move(identityAppID)),
      monitor_(monitor),
      workerQueue_(std::move(workerQueue)),
      calls_(std::move(calls)),
      uploadOnResign_(uploadOnResign) {}

void VUZBundler::assertOnWorkerQueue() const { dispatch::assertOnQueue(workerQueue_); }

void VUZBundler::incrementOnWorkerQueueDiagnosticsSignal(const std::string& signal,
                                                        const std::optional<std::string>& metadata) {
  incrementOnWorkerQueueByCount(1, signal, metadata);
}

void VUZBundler::incrementOnWorkerQueueByCount(std::int64_t count, const std::string& signal,
                                               const std::optional<std::string>& metadata) {
  // The callback is optional; without one the count is dropped and bundling goes on.
  if (calls_.countDiagnosticsSignal) calls_.countDiagnosticsSignal(count, signal, metadata);
}

// The engine checked the thread before it made the bundler (an engine
// without a database or settings makes none).
bool VUZBundler::bundleRawEvents() {
  assertOnWorkerQueue();
  // Without one of these nothing has been touched yet, so the false here needs no rollback.
  if (!database_ || !settings_ || !persistedConfig_) return false;

  bool bundled = false;
  // What the bundle changes outside the database, applied once it is stored.
  std::optional<std::string> bundledConsentSignals;
  double monitorSampleTimestamp = -1;

  const bool committed = database_->performTransaction([&] {
    // Reset inside the closure, so that a run of it starts from nothing whatever the variables
    // held before.
    bundled = false;
    bundledConsentSignals.reset();
    monitorSampleTimestamp = -1;
    return storeBundle(bundled, bundledConsentSignals, monitorSampleTimestamp);
  });

  // After a rollback nothing outside the database has changed: the consent signals and the
  // monitoring sample are not marked as spent and can go with a later bundle.
  if (!committed) return false;
  // The database kept the bundle: now what it took from outside is spent.
  if (bundledConsentSignals) persistedConfig_->setPreviousBundledConsentSignals(*bundledConsentSignals);
  // The value -1 stands for no sample taken. Only a sample that is in a stored bundle moves the
  // sampling time forward and is reported as dispatched.
  if (monitorSampleTimestamp >= 0) {
    persistedConfig_->setLastMonitorDataSampledTimestamp(ns::Clock::now());
    monitor().didDispatchMonitoringDataSampledAt(monitorSampleTimestamp);
  }
  // Called for a commit that stored no bundle too, for instance when the rules rejected the whole
  // run and its rows were deleted.
  if (calls_.bundleDidCommit) calls_.bundleDidCommit();
  // True means that the queue moved forward, which includes a run that was dropped; false covers a
  // rollback as well as a commit that left `bundled` unset.
  return bundled;
}

// One bundle's steps inside its transaction; false rolls them back.
bool VUZBundler::storeBundle(bool& bundled, std::optional<std::string>& bundledConsentSignals,
                             double& monitorSampleTimestamp) {
  // The steps depend on their order: take a run of rows, fetch its template, apply the event
  // rules, update engagement and consent state, count the aggregates, encode, set the indices, add
  // the attachments, insert the bundle and delete the rows. Most of them write to the database, so
  // a failure has to leave through false and not be passed over.
  const auto& settings = settings_;
  ns::Error error;
  // No value together with an empty error domain means that there is nothing to process. The
  // fingerprint then becomes 0, and if that brings back no rows, the transaction commits with
  // `bundled` still false.
  const auto next = database_->nextMetadataFingerprintToProcess(&error);
  if (!next && !error.domain.empty()) {
    monitor().logWithLevel(1, 23095, "Unable to fetch next event metadata. Error", error);
    return false;
  }
  const std::int64_t fingerprint = next.value_or(0);

  auto rawEvents = rawEventsWithMetadataFingerprint(fingerprint);
  if (!rawEvents) return false;
  if (rawEvents->empty()) {
    // The oldest row is always taken; when none came back, the rows taken
    // no longer read and the reading removed them. That is progress: the
    // rows behind them may be bundled next.
    bundled = next.has_value();
    return true;
  }
  // The last row taken, whether or not the rules later reject it, because the cleanup deletes up
  // to this ID. It is saved here since the rows themselves are released further down.
  const std::int64_t lastRowID = rawEvents->back()->rowID();

  error = ns::Error();
  auto bundle = database_->queryRawEventsMetadataWithFingerprint(fingerprint, &error);
  if (!bundle) {
    // A failed read keeps the rows for another try. Only a template that is gone or unreadable
    // goes on to the drop below, as no retry would bring it back.
    if (!isDamagedTemplate(error)) {
      monitor().logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error", fingerprint,
                             error);
      return false;
    }
    // Without its template no bundle can say where its events come from:
    // the run is dropped, counted, rather than holding up every row behind it.
    monitor().logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error", fingerprint,
                           error);
    // The whole run is counted, not one signal per run: 12 rows lost with their template add 12.
    incrementOnWorkerQueueByCount(static_cast<std::int64_t>(rawEvents->size()), VUZDiagnosticsSignalEventDropCount,
                                  VUZDiagnosticsSignalMetadataCorrupt);
    bundled = VUZCleanupRawEvents(*database_, lastRowID, fingerprint);
    return bundled;
  }

  auto processed = processRawEvents(*rawEvents, fingerprint);
  // No value is a failure and rolls back. An empty list is a success in which every row was
  // rejected; processRawEvents has deleted the rows already, so the commit is what makes that
  // last.
  if (!processed) return false;
  if (processed->empty()) return true;

  // Read once, so the event filters, the audience results and the session token of one bundle
  // follow the same answer even if consent changes meanwhile.
  const bool analyticsStorageDenied = VUZConsentSettingsUtil::isAnalyticsStorageDenied();
  // Has to precede the aggregates: on a session start it clears the stored session counts, and the
  // events of this bundle are then counted from zero. Run later, it would wipe the counts just
  // made. It gets the rows as read, so the engagement of rejected events is part of the sum.
  if (!evaluationTimeFromRawEvents(*rawEvents, bundle)) return false;
  // Also ahead of the aggregates, so a snapshot or a restore happens before this bundle's events
  // are added to them. The result is only kept here; bundleRawEvents persists it after the commit.
  bundledConsentSignals = handleAnalyticsStorageConsentTransitions(bundle);

  // Row order is not taken for time order. Events at 50, 40 and 60 give a span of 40 to 60, where
  // the first and last row alone would give 50 to 60.
  double start = rawEvents->front()->rawEvent()->timestamp();
  double end = start;
  for (const auto& raw : *rawEvents) {
    start = std::min(start, raw->rawEvent()->timestamp());
    end = std::max(end, raw->rawEvent()->timestamp());
  }
  // Nothing reads the rows as read any more: let go, each event is held
  // once, by the list the aggregates take.
  rawEvents.reset();

  // One cache serves the event filters here and the user property filters further down, so both
  // work on the same audience timestamps within the bundle.
  const auto cache = std::make_shared<VUZAudienceTimestampsCache>();
  const auto events = eventsAfterUpdatingEventAggregates(std::move(*processed), cache, !analyticsStorageDenied);
  if (!events) return false;

  // Sampling works on the events as messages; without it, each event is
  // encoded once, straight into the bundle's bytes.
  const bool sampling = settings->isEventSamplingEnabled() && !monitor().isDebugModeEnabled();
  // No value means an event could not be encoded or the sampling failed. The transaction then
  // rolls back and takes the aggregate counts made above with it.
  auto encoded = encodeBundledEvents(*events, sampling);
  if (!encoded) return false;
  std::vector<std::shared_ptr<ANMPBEvent>>& wireEvents = encoded->wireEvents;
  const ns::Data& encodedEvents = encoded->encodedEvents;
  const std::int64_t encodedEventCount = encoded->encodedEventCount;

  // With sampling on, the events are in `wireEvents`; with it off, they are in the encoded bytes.
  // Only when both are empty is nothing left to send.
  if (wireEvents.empty() && encodedEventCount == 0) {
    monitor().logWithLevel(5, 23159, "No events left after sampling. Dropping bundle");
    // The rows are deleted although no bundle is stored, since the same run would otherwise come
    // back at the next attempt. The aggregates keep counting the sampled-out events.
    bundled = VUZCleanupRawEvents(*database_, lastRowID, fingerprint);
    return bundled;
  }

  if (!setEventsAndCampaign(bundle, wireEvents)) return false;

  // Needs the events in the bundle already, because the new bundle index is derived from how many
  // there are.
  if (!updateAppMetadataForBundle(bundle, start, end, encodedEventCount)) return false;

  // Runs after the event filters, so the audience results it collects cover the events and the
  // user properties together.
  if (!addUserPropertiesAndAudiences(bundle, cache, start, analyticsStorageDenied,
                                     encoded->hasOnDeviceConsentedMark)) {
    return false;
  }

  addBundleMetadataIntoBundle(bundle, start, end, &monitorSampleTimestamp);
  // The token comes with the stored template, so a template from before consent was denied or the
  // feature was turned off can still carry one. It is removed before the bundle is stored.
  if (NANOHasField(bundle, Bundle::session_stitching_token) &&
      (analyticsStorageDenied || !settings->sessionStitchingTokenFeatureEnabled())) {
    NANOClearField(bundle, Bundle::session_stitching_token);
  }
  VUZAddDiagnosticSignalsToBundle(*database_, *settings, bundle, uploadOnResign_);

  error = ns::Error();
  // The encoded events travel beside the message: with sampling off the message itself holds no
  // events, and the bytes and their count are what the database needs to store them.
  if (!database_->insertBundle(bundle, VUZHasRealTimeEvents(*events), encodedEvents, encodedEventCount, &error)) {
    monitor().logWithLevel(1, 23115, "Unable to insert bundle. Error", error);
    return false;
  }
  monitor().logWithLevel(8, 23221, VUZConsentSettingsUtil::description());
  monitor().logWithLevel(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                         std::int64_t{NANOGetInt32(bundle, Bundle::bundle_index)},
                         NANOGetInt64(bundle, Bundle::end_timestamp_millis));
  // The insert and this deletion share one transaction. A kill or an error between them leaves
  // either the rows or the bundle, so no event is lost or bundled twice.
  bundled = VUZCleanupRawEvents(*database_, lastRowID, fingerprint);
  return bundled;
}

std::optional<VUZBundler::EncodedEvents> VUZBundler::encodeBundledEvents(
    const std::vector<std::shared_ptr<VUZEvent>>& events, bool sampling) {
  EncodedEvents out;
  // Without sampling no event is kept as a message, so there is nothing to reserve.
  out.wireEvents.reserve(sampling ? events.size() : 0);
  for (const auto& event : events) {
    std::shared_ptr<ANMPBEvent> wire;
    std::optional<ns::Data> encoded;
    // For an `_f` event an integer `_elt` leaves as a field of the event message and not as a
    // parameter. That needs the message form even without sampling, so this event is turned into a
    // message, given the field, and then encoded at once.
    const auto loggedTime = event->name() == "_f" ? integerParameter(*event, "_elt") : std::nullopt;
    if (loggedTime) {
      const auto withoutLoggedTime = event->copyWithParameters(withoutKeys(event->parameters(), {"_elt"}));
      wire = withoutLoggedTime ? withoutLoggedTime->protoEvent() : nullptr;
      if (wire) NANOSetInt64(wire, Event::field_6, *loggedTime);
      if (wire && !sampling) {
        // Clearing `wire` after the encoding keeps the event from being added a second time
        // through the list of messages.
        encoded = wire->protoBuffer();
        wire = nullptr;
      }
    } else if (sampling) {
      wire = event->protoEvent();
    } else {
      encoded = event->protoEventData();
    }
    if (encoded) {
      // The tag is that of the bundle's own events field, so each event becomes one more entry of
      // that repeated field.
      VUZAppendMessageField(out.encodedEvents, nano::kSchemaMeasurementBundle.fields[Bundle::events].tag, *encoded);
      ++out.encodedEventCount;
    } else if (!wire) {
      // One event that cannot be encoded fails the bundle. Left out quietly, it would be lost,
      // because its row is deleted along with the others.
      monitor().logWithLevel(1, 23362, "Unable to encode a bundled event. Event name", bundledEventName(event->name()));
      return std::nullopt;
    }
    if (event->name() == "_fx") {
      const auto source = parameter(*event, "_fxs");
      const auto text = source ? source->stringValue() : std::nullopt;
      // A source such as "psm1" or exactly "muf2" sets the mark, which later keeps the on-device
      // measurement data in the bundle although ad storage is denied.
      if (text && (text->starts_with("psm") || *text == kFirstOpenConsentedODM2GroupSource)) {
        out.hasOnDeviceConsentedMark = true;
      }
    }
    if (wire) out.wireEvents.push_back(std::move(wire));
  }
  // Sampling comes after the loop, so the mark above is set even when the `_fx` event itself is
  // then sampled out.
  if (sampling) {
    ns::Error error;
    auto sampled = sampleEvents(out.wireEvents, &error);
    if (!sampled) return std::nullopt;
    out.wireEvents = std::move(*sampled);
  }
  return out;
}

bool VUZBundler::setEventsAndCampaign(const std::shared_ptr<ANMPBMeasurementBundle>& bundle,
                                      const std::vector<std::shared_ptr<ANMPBEvent>>& wireEvents) {
  // The wire events were made for this bundle: their records move into it.
  const ns::Array eventValues(wireEvents.begin(), wireEvents.end());
  // An empty list is the normal case without sampling and must not be taken for a failure.
  if (!eventValues.empty() && !NANOSetArrayMovingElements(bundle, Bundle::events, eventValues)) {
    // Stored without them, the bundle would carry none of its events.
    monitor().logWithLevel(1, 23362, "Unable to set the events of a bundle. Count",
                           static_cast<std::int64_t>(wireEvents.size()));
    return false;
  }
  const ns::Value campaign = persistedConfig_->adCampaignInfoBuffer();
  // Campaign data is optional: when it is empty or does not decode, the bundle goes without it and
  // nothing fails.
  if (campaign.isData() && !campaign.asData().empty()) {
    if (const auto info = ANMPBAdCampaignInfo::initWithBuffer(campaign.asData())) {
      NANOSetMessage(bundle, Bundle::ad_campaign_info, info);
    }
  }
  return true;
}

bool VUZBundler::addUserPropertiesAndAudiences(const std::shared_ptr<ANMPBMeasurementBundle>& bundle,
                                               const std::shared_ptr<VUZAudienceTimestampsCache>& cache, double start,
                                               bool analyticsStorageDenied, bool hasOnDeviceConsentedMark) {
  // Read from the bundle at this point, so the list includes the engagement properties that
  // updateUserEngagement wrote into it earlier.
  ns::Value userAttributes = NANOGetArray(bundle, Bundle::user_attributes, ANMPBUserAttribute::messageClass());
  // Both the measurement info and the `_psm` properties go when ad storage is denied, unless an
  // event carried the on-device mark found during encoding.
  if (VUZConsentSettingsUtil::isAdStorageDenied() && !hasOnDeviceConsentedMark) {
    NANOClearField(bundle, Bundle::on_device_measurement_info);
    if (userAttributes.isArray()) {
      userAttributes = ns::Value(VUZUserPropertiesWithoutPSMUserProperties(userAttributes.asArray()));
      // Written to the bundle as well as to the local list, so the filters below do not evaluate a
      // property that the bundle no longer has.
      if (!NANOSetArrayChecked(bundle, Bundle::user_attributes, userAttributes)) return false;
    }
  }

  // With analytics storage denied neither filters nor results are touched, which matches the event
  // filters that were skipped for the same reason.
  if (!analyticsStorageDenied && audience_) {
    if (const ns::Array* list = userAttributes.ifArray()) {
      for (const ns::Value& attribute : *list) {
        if (!audience_->evaluateFiltersForNanoUserProperty(attribute.ifObject<ANMPBUserAttribute>(), cache, start)) {
          return false;
        }
      }
    }
    std::optional<std::vector<std::shared_ptr<ANMPBAudienceLeafFilterResult>>> results;
    // A failed read is an error, while a successful one without results just leaves the field
    // unset.
    if (!audience_->resultsForBundling(&results)) {
      monitor().logWithLevel(1, 23113, "Unable to read audience evaluation results");
      return false;
    }
    if (results && !results->empty()) {
      if (!NANOSetArrayChecked(bundle, Bundle::audience_evaluation_results,
                               ns::Value(ns::Array(results->begin(), results->end())))) {
        return false;
      }
    }
  }
  return true;
}

std::optional<std::vector<std::shared_ptr<VUZRawEventData>>> VUZBundler::rawEventsWithMetadataFingerprint(
    std::int64_t fingerprint) {
  assertOnWorkerQueue();
  const auto& settings = settings_;
  // The two limits and the tests in the filter decide where a run ends. The first row is exempt
  // from the limits, so a limit of zero or one very large event cannot hold up the queue.
  const std::int64_t maxEvents = settings->uploadMaxEventsPerBundle();
  const std::int64_t maxSize = settings->uploadMaxSizeLimitBytes();
  // The filter reads the row's columns only: the database decodes the rows
  // it takes, once, and removes those that no longer read.
  std::int64_t bundleHour = 0;
  std::int64_t lastRowID = -1;
  std::int64_t totalSize = 0;
  const VUZRecordFilter filter = [&](std::int32_t index, const VUZRecord& row) {
    if (index > 0 && index >= maxEvents) return false;
    const auto rowID = row.find("rowid");
    const auto timestamp = row.find("timestamp");
    // Without a row ID the filter can neither check the sequence nor tell the cleanup where to
    // stop, so the run ends before this row.
    if (rowID == row.end() || !rowID->second.isInteger()) {
      monitor().logWithLevel(4, 23096, "Failed to filter raw event. Error",
                             vuz_errorWithCode(1, "Unable to find row ID in the database dictionary"));
      return false;
    }
    const double time = timestamp != row.end() && timestamp->second.isNumber() ? timestamp->second.numberAsDouble() : 0;
    const std::int64_t hour = hourOf(time);
    const std::int64_t id = rowID->second.asInteger();
    // The first row fixes the hour and the rest must share it. IDs must follow without a gap,
    // because the cleanup deletes by highest ID alone: from rows 7, 8 and 10 only 7 and 8 are
    // taken, as deleting up to 10 would also remove a row 9 of another fingerprint. The test
    // against the maximum keeps `lastRowID + 1` from overflowing.
    if (index == 0) {
      bundleHour = hour;
    } else if (hour != bundleHour || lastRowID == std::numeric_limits<std::int64_t>::max() || id != lastRowID + 1) {
      return false;
    }
    const std::int64_t size = encodedEventSize(row);
    // Reaching the limit already ends the run. With a limit of 100 and rows of 60, 30 and 10
    // bytes, the sums are 60, 90 and 100, so the third row waits for the next bundle.
    if (index > 0 && saturatedSum(totalSize, size) >= maxSize) return false;
    // The running values change only for a row that is taken; a refused row leaves no trace in
    // them.
    totalSize = saturatedSum(totalSize, size);
    lastRowID = id;
    return true;
  };
  ns::Error error;
  auto rows = database_->rawEventsWithMetadataFingerprint(fingerprint, &error, filter);
  // No value is a failed read and rolls back. An empty list is passed on, and storeBundle decides
  // what it means.
  if (!rows) {
    monitor().logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", error);
    return std::nullopt;
  }
  return rows;
}

// ---------------------------------------------------------------------------
// The bundle rules of each event

std::optional<std::vector<std::shared_ptr<VUZEvent>>> VUZBundler::processRawEvents(
    const std::vector<std::shared_ptr<VUZRawEventData>>& rawEvents, std::int64_t fingerprint) {
  assertOnWorkerQueue();
  if (rawEvents.empty()) return std::vector<std::shared_ptr<VUZEvent>>{};
  // Taken from the full list: the rejected rows have to be deleted too, also when they are the
  // last ones.
  const std::int64_t lastRowID = rawEvents.back()->rowID();
  std::vector<std::shared_ptr<VUZRawEventData>> kept;
  kept.reserve(rawEvents.size());
  for (const auto& raw : rawEvents) {
    if (!shouldRejectRawEvent(*raw)) kept.push_back(raw);
  }
  // With nothing kept there will be no bundle to trigger the cleanup, so it is done here, before
  // the empty list is returned.
  if (kept.empty()) {
    if (!VUZCleanupRawEvents(*database_, lastRowID, fingerprint)) return std::nullopt;
    monitor().logWithLevel(4, 23100, "Rejected all events.");
    return std::vector<std::shared_ptr<VUZEvent>>{};
  }
  ns::Error error;
  // Loaded after the rejection, so a rejected event uses up none of the daily limits.
  const auto counts = database_->dailyCounts(&error);
  if (!counts) {
    monitor().logWithLevel(1, 23101, "Failed to query daily event counts. Error", error);
    return std::nullopt;
  }
  bool countsChanged = false;
  std::vector<std::shared_ptr<VUZEvent>> events;
  events.reserve(kept.size());
  for (auto raw : kept) {
    // The renaming comes first because the rules after it test internal names: a purchase logged
    // under its public name is recognised as `_iap` only once it is renamed. Conversion is settled
    // before real-time, since checkRealtime looks at the conversion mark.
    raw = internalEventFromPublicEvent(raw);
    // The check stands on the left of the `||` on purpose. The other way round, it would be
    // skipped for the events after the first change, and their marks would not be set.
    countsChanged = checkConversion(*raw, *counts) || countsChanged;
    countsChanged = checkRealtime(*raw, *counts) || countsChanged;
    raw = processInAppPurchaseEvent(raw);
    raw = stripDeepLinkParametersFromEventData(raw);
    events.push_back(raw->rawEvent());
  }
  // The counts are written once for the run, and only if they changed. A failed write rolls back,
  // so the limits and the stored marks cannot drift apart.
  if (countsChanged && !database_->updateDailyCounts(counts, &error)) {
    monitor().logWithLevel(2, 23106, "Failed to update daily event counts. Name, error", error);
    return std::nullopt;
  }
  return events;
}

bool VUZBundler::shouldRejectRawEvent(const VUZRawEventData& rawEvent) {
  const auto& settings = settings_;
  const VUZEvent& event = *rawEvent.rawEvent();
  const std::string& name = event.name();
  const auto& internalNames = VUZInternalEventNames();
  const auto internal = internalNames.find(name);
  const bool hasInternalName = internal != internalNames.end();
  // For a name that has an internal counterpart, these two settings together end the check at
  // once: the event is kept, and none of the rules below are looked at.
  if (hasInternalName && settings->blocklistInternal() && !settings->blocklistPublic()) return false;
  // The blocklist may hold either form of the name, so both are looked up.
  if (settings->isEventBlocklisted(name) || (hasInternalName && settings->isEventBlocklisted(internal->second))) {
    monitor().logWithLevel(4, 23099, "Rejected event. Event name", bundledEventName(name));
    incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalEventDropCount, VUZDiagnosticsSignalMetadataBlocklisted);
    return true;
  }
  // An `_e` event with `_fr` equal to 1 is dropped without a log line or a diagnostics count,
  // unlike a blocklisted one.
  if (settings->redundantEngagementRemovalEnabled() && name == "_e" && integerParameter(event, "_fr") == 1) {
    return true;
  }
  if (settings->urlCollectionEnabled()) return false;
  // With URL collection off, a campaign event marked with `_dlee` equal to 1 is rejected as a
  // whole; other campaign events stay and only lose their link parameters later.
  return (name == "_cmp" || name == "_cmpx") && integerParameter(event, "_dlee") == 1;
}

std::shared_ptr<VUZRawEventData> VUZBundler::internalEventFromPublicEvent(
    const std::shared_ptr<VUZRawEventData>& rawEvent) {
  const VUZEvent& event = *rawEvent->rawEvent();
  const auto& internalNames = VUZInternalEventNames();
  const auto internal = internalNames.find(event.name());
  if (internal == internalNames.end()) return rawEvent;
  // Only the name is replaced; origin, times and parameters are carried over, as are the row ID
  // and fingerprint below. If either object cannot be made, the event goes on under its old name
  // and is not lost.
  auto renamed = VUZEvent::initWithOrigin(event.origin(), false, internal->second, event.timestamp(),
                                          event.previousTimestamp(), event.parameters());
  if (!renamed) return rawEvent;
  auto made = VUZRawEventData::initWithRawEvent(std::move(renamed), rawEvent->rowID(), rawEvent->metadataFingerprint());
  return made ? made : rawEvent;
}

bool VUZBundler::checkConversion(const VUZRawEventData& rawEvent, VUZDailyCounts& dailyCounts) {
  VUZEvent& event = *rawEvent.rawEvent();
  const auto& settings = settings_;
  // The setting can only add the conversion mark; an event that already has it keeps it.
  if (settings->isEventCustomConversion(event.name())) event.setConversion(true);
  // The daily limit applies to public names alone. A conversion with another name keeps its mark
  // and is not counted.
  if (!VUZEventUtilIsPublicName(ns::Value(event.name())) || !event.isConversion()) return false;
  const std::int32_t limit = settings->maxConversionsPerDay();
  // The result tells processRawEvents whether the counts need to be written. With a limit of 2,
  // the third conversion of the day is not counted, loses its mark and is sent as an ordinary
  // event.
  if (dailyCounts.conversionsCount() < limit) {
    dailyCounts.incrementCountsForCurrentDay(database_->currentDay(), false, true);
    dailyCounts.decrementAllEventsCount();
    return true;
  }
  event.setConversion(false);
  monitor().logWithLevel(3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
                         bundledEventName(event.name()), std::int64_t{limit});
  incrementOnWorkerQueueDiagnosticsSignal(VUZDiagnosticsSignalConversionDowngrade, std::nullopt);
  return false;
}

bool VUZBundler::checkRealtime(const VUZRawEventData& rawEvent, VUZDailyCounts& dailyCounts) {
  VUZEvent& event = *rawEvent.rawEvent();
  // An event that is neither real-time nor a conversion stays as it is. A conversion that was just
  // downgraded gets past this line only if it was real-time on its own account.
  if (!event.isRealtime() && !event.isConversion()) return false;
  const auto& settings = settings_;
  // A lambda, so the parameters are formatted only on the paths that log them.
  const auto description = [&] { return VUZFormattedParametersDescription(ns::Value(event.parameters())); };
  if (VUZIsSubjectToMaxRealtimeCountPerDay(event)) {
    // Over the limit the event is still sent, only without the real-time mark. Nothing was
    // counted, so false is returned.
    if (dailyCounts.realtimeCount() >= settings->maxRealtimeEventCountPerDay()) {
      event.setRealtime(false);
      monitor().logWithLevel(4, 23104,
                             "Number of real-time events is over the real-time event count daily limit. Event is no "
                             "longer real-time. Event name, parameters",
                             bundledEventName(event.name()), description());
      return false;
    }
    dailyCounts.incrementRealtimeCountsForCurrentDay(database_->currentDay());
    event.setRealtime(true);
    monitor().logWithLevel(7, 23103,
                           "Event is under real-time event count daily limit. Marking the event as real-time. Event "
                           "name, parameters",
                           bundledEventName(event.name()), description());
    return true;
  }
  // Subject to neither limit: the event becomes real-time without being counted, which is why the
  // result is false although the event changed.
  if (!VUZIsSubjectToMaxDCURealtimeCountPerDay(event)) {
    event.setRealtime(true);
    monitor().logWithLevel(7, 23105,
                           "Event is not subject to real-time event count daily limit. Marking an event as real-time. "
                           "Event name, parameters",
                           bundledEventName(event.name()), description());
    return false;
  }
  // The remaining conversions have a count and a limit of their own, apart from the one above.
  // Past the limit they lose the real-time mark but stay conversions.
  if (dailyCounts.dcuRealtimeCount() < settings->maxRealtimeDCUEventCountPerDay()) {
    dailyCounts.incrementDCURealtimeCountsForCurrentDay(database_->currentDay());
    event.setRealtime(true);
    return true;
  }
  event.setRealtime(false);
  return false;
}

std::shared_ptr<VUZRawEventData> VUZBundler::processInAppPurchaseEvent(
    const std::shared_ptr<VUZRawEventData>& rawEvent) {
  const VUZEvent& event = *rawEvent->rawEvent();
  if (event.name() != "_iap") return rawEvent;
  // An origin that starts with "app" takes the manual path. The rest go to the automatic one,
  // which in turn leaves events alone whose origin does not start with "auto".
  return event.origin().starts_with("app") ? processManualInAppPurchaseEvent(rawEvent)
                                           : validateAutomaticInAppPurchaseEvent(rawEvent);
}

namespace {

std::shared_ptr<VUZRawEventData> withParameters(const std::shared_ptr<VUZRawEventData>& rawEvent,
                                                const ns::Dictionary& parameters) {
  auto copy = rawEvent->rawEvent()->copyWithParameters(parameters);
  // When no copy can be made, the event goes on with the parameters it had, as losing it would be
  // worse.
  if (!copy) return rawEvent;
  auto made = VUZRawEventData::initWithRawEvent(std::move(copy), rawEvent->rowID(), rawEvent->metadataFingerprint());
  return made ? made : rawEvent;
}

}  // namespace

std::shared_ptr<VUZRawEventData> VUZBundler::validateAutomaticInAppPurchaseEvent(
    const std::shared_ptr<VUZRawEventData>& rawEvent) {
  const VUZEvent& event = *rawEvent->rawEvent();
  if (!event.origin().starts_with("auto")) return rawEvent;
  ns::Dictionary parameters = event.parameters();
  bool changed = false;
  // A value the event already carries is left alone. `sandbox` is added only when the check says
  // yes, while `validated` is added either way, as 1 or 0.
  if (!parameters.contains("sandbox") && ANMAEU::isASRS()) {
    parameters["sandbox"] = ns::Value(VUZValue::initWithInt64(1));
    changed = true;
  }
  if (!parameters.contains("validated")) {
    parameters["validated"] = ns::Value(VUZValue::initWithInt64(VUZParseData() ? 1 : 0));
    changed = true;
  }
  // With nothing added, the same object is returned and no copy is made.
  return changed ? withParameters(rawEvent, parameters) : rawEvent;
}

std::shared_ptr<VUZRawEventData> VUZBundler::processManualInAppPurchaseEvent(
    const std::shared_ptr<VUZRawEventData>& rawEvent) {
  const VUZEvent& event = *rawEvent->rawEvent();
  ns::Dictionary parameters = event.parameters();
  const auto isNumber = [](const std::shared_ptr<VUZValue>& value) {
    return value && (value->isInt64() || value->isDouble());
  };
  // A missing or non-numeric quantity becomes 1; a numeric one is kept even if it is zero.
  if (!isNumber(parameter(event, "quantity"))) parameters["quantity"] = ns::Value(VUZValue::initWithInt64(1));
  // Both amounts are replaced by integers in micros: a price of 1.99 becomes 1990000 and an
  // integer 5 becomes 5000000. The step must run once per event, since a second pass would take
  // the micros for units and scale them again.
  for (const char* key : {"price", "value"}) {
    const auto value = parameter(event, key);
    if (!isNumber(value)) continue;
    const auto micros = microsOf(*value);
    // Only the amount that does not fit keeps its old form; the other one is still converted.
    if (!micros) {
      monitor().logWithLevel(2, 23360, "Purchase amount cannot be converted to micros and is kept as it is. Parameter",
                             std::string(key));
      continue;
    }
    parameters[key] = ns::Value(VUZValue::initWithInt64(*micros));
  }
  return withParameters(rawEvent, parameters);
}

std::shared_ptr<VUZRawEventData> VUZBundler::stripDeepLinkParametersFromEventData(
    const std::shared_ptr<VUZRawEventData>& rawEvent) {
  const VUZEvent& event = *rawEvent->rawEvent();
  if (settings_->urlCollectionEnabled()) return rawEvent;
  if (event.name() != "_cmp" && event.name() != "_cmpx") return rawEvent;
  // Without either parameter the event is returned as it is, so no copy is made for the usual
  // case.
  if (!event.parameters().contains("_dlurl") && !event.parameters().contains("_dlqp")) return rawEvent;
  return withParameters(rawEvent, withoutKeys(event.parameters(), {"_dlurl", "_dlqp"}));
}

// ---------------------------------------------------------------------------
// Aggregates, audiences, engagement and consent

std::optional<std::vector<std::shared_ptr<VUZEvent>>> VUZBundler::eventsAfterUpdatingEventAggregates(
    std::vector<std::shared_ptr<VUZEvent>> events, const std::shared_ptr<VUZAudienceTimestampsCache>& cache,
    bool allowEventFilterEvaluation) {
  assertOnWorkerQueue();
  // Each name's row is read once and written once per bundle: the audience
  // filters of a later event of the name see the counts of the earlier ones.
  std::map<std::string, std::shared_ptr<VUZEventAggregates>> aggregatesByName;
  std::vector<std::string> namesInOrder;
  std::vector<std::shared_ptr<VUZEvent>> counted;
  counted.reserve(events.size());
  // Whether a purchase was counted before, in the database or earlier in
  // this bundle (whose counts are written at its end).
  std::optional<bool> purchasedBefore;
  for (auto& logged : events) {
    // Taking the event out of the list as it is processed means that the list does not keep a
    // second hold on it while `counted` fills up.
    auto event = purchaseEventWithCustomerTypeParam(std::exchange(logged, nullptr), purchasedBefore);
    // Set after the call, so a first purchase in the bundle is marked "new" and the next one
    // "returning", although no count has been written yet.
    if (VUZIsPurchaseEventName(event->name())) purchasedBefore = true;
    const std::string& name = event->name();
    auto found = aggregatesByName.find(name);
    if (found == aggregatesByName.end()) {
      ns::Error error;
      auto stored = database_->eventAggregatesWithName(name, &error);
      // Nothing stored and no error means a name not seen before. Its null entry goes into the map
      // and is filled below through the reference.
      if (!stored && !error.domain.empty()) {
        monitor().logWithLevel(1, 23107, "Failed to query event aggregates. Name, error", bundledEventName(name), error);
        return std::nullopt;
      }
      found = aggregatesByName.emplace(name, std::move(stored)).first;
      namesInOrder.push_back(name);
    }
    auto& aggregates = found->second;
    if (aggregates) {
      // The last fire time has to be read before it is overwritten four lines on; otherwise the
      // event would name its own time as the previous one. `name` may refer into the event, so it
      // is not used after the event is replaced here.
      event = VUZEvent::withPreviousTimestamp(std::move(event), aggregates->lastFireTimestamp());
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(event->timestamp());
    } else {
      // The first event of a name starts the three counts at 1. With a stored lifetime count of 10
      // and two events in the bundle, the filters see 11 and then 12, and one write stores 12.
      aggregates = VUZEventAggregates::initWithName(name, 1, 1, 1, event->timestamp());
      if (!aggregates) {
        monitor().logWithLevel(1, 23108, "Failed to update event aggregates. Error",
                               vuz_errorWithCode(1, "Cannot make event aggregates"));
        return std::nullopt;
      }
    }
    // Evaluated after the counting, so a filter sees the current event as part of the counts. A
    // failure gives up the whole bundle.
    if (allowEventFilterEvaluation && audience_ && !audience_->evaluateFiltersForEvent(event, aggregates, cache)) {
      return std::nullopt;
    }
    counted.push_back(std::move(event));
  }
  // Rows are written in the order in which the names first appeared, and only after the last
  // event. The transaction undoes the earlier writes if a later one fails.
  for (const auto& name : namesInOrder) {
    ns::Error error;
    if (!database_->updateEventAggregates(aggregatesByName[name], &error)) {
      monitor().logWithLevel(1, 23108, "Failed to update event aggregates. Error", error);
      return std::nullopt;
    }
  }
  return counted;
}

std::shared_ptr<VUZEvent> VUZBundler::purchaseEventWithCustomerTypeParam(const std::shared_ptr<VUZEvent>& event) {
  // For a single event with nothing remembered: the empty value makes the other overload ask the
  // database.
  std::optional<bool> purchasedBefore;
  return purchaseEventWithCustomerTypeParam(event, purchasedBefore);
}

std::shared_ptr<VUZEvent> VUZBundler::purchaseEventWithCustomerTypeParam(const std::shared_ptr<VUZEvent>& event,
                                                                             std::optional<bool>& purchasedBefore) {
  if (!settings_->customerTypeEnabled() || !VUZIsPurchaseEventName(event->name())) return event;
  // The database is asked at most once while the answer is known, and the answer goes back through
  // the reference for the purchases that follow.
  if (!purchasedBefore) {
    ns::Error error;
    const auto all = database_->allEventAggregates(&error);
    // A failed query does not stop the bundle: this event just goes without `_ct`, and the
    // reference stays empty.
    if (!all) {
      monitor().logWithLevel(1, 23274, "Failed to query all event aggregates. Error", error);
      return event;
    }
    // A purchase row counts only with a lifetime count above zero.
    purchasedBefore = std::any_of(all->begin(), all->end(), [](const auto& aggregates) {
      return aggregates && VUZIsPurchaseEventName(aggregates->name()) && aggregates->lifetimeCount() > 0;
    });
  }
  const bool returning = *purchasedBefore;
  ns::Dictionary parameters = event->parameters();
  parameters["_ct"] = ns::Value(VUZValue::initWithString(ns::Value(returning ? "returning" : "new")));
  auto marked = event->copyWithParameters(parameters);
  return marked ? marked : event;
}

bool VUZBundler::evaluationTimeFromRawEvents(const std::vector<std::shared_ptr<VUZRawEventData>>& rawEvents,
                                                 const std::shared_ptr<ANMPBMeasurementBundle>& bundle) {
  assertOnWorkerQueue();
  const bool sessionStart = std::any_of(rawEvents.begin(), rawEvents.end(),
                                        [](const auto& raw) { return raw->rawEvent()->name() == "_s"; });
  if (sessionStart) {
    if (audience_) {
      // At a session start the old results of session filters are cleared first and the bundle's
      // user properties are then evaluated again. Done in reverse, the clearing would remove the
      // new results.
      if (!audience_->clearEvaluationResultsForSessionScopedFilters()) return false;
      const ns::Value attributes = NANOGetArray(bundle, Bundle::user_attributes, ANMPBUserAttribute::messageClass());
      if (const ns::Array* list = attributes.ifArray()) {
        for (const ns::Value& attribute : *list) {
          if (!audience_->evaluateFiltersForNanoUserProperty(attribute.ifObject<ANMPBUserAttribute>(), nullptr,
                                                             std::nullopt)) {
            return false;
          }
        }
      }
    }
    ns::Error error;
    if (!database_->clearCurrentSessionCounts(&error)) {
      monitor().logWithLevel(1, 23185, "Failed to clear event session counts. Error", error);
      return false;
    }
  }
  std::int64_t total = 0;
  for (const auto& raw : rawEvents) {
    const VUZEvent& event = *raw->rawEvent();
    // The presence of `_fr` is enough to leave an event out, whatever its value. With `_et` of
    // 1200, 800 on an event with `_fr`, and 300, the total is 1500.
    if (event.parameters().contains("_fr")) continue;
    if (const auto engagement = integerParameter(event, "_et")) total = saturatedSum(total, *engagement);
  }
  // The lifetime total `_lte` is raised first and is not affected by a session start.
  if (!updateUserEngagement(total, bundle, false)) return false;
  if (sessionStart) {
    ns::Error error;
    // Removing the stored `_se` makes the session total start again from this bundle. With 5000
    // stored and 1500 new, a session start gives 1500; without one it would be 6500.
    if (!database_->deleteUserAttributeWithName("_se", &error)) {
      monitor().logWithLevel(1, 23188, "Unable to delete session engagement property on session start. Error", error);
      return false;
    }
  }
  return updateUserEngagement(total, bundle, true);
}

bool VUZBundler::updateUserEngagement(std::int64_t milliseconds,
                                          const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool sessionScoped) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement");
  assertOnWorkerQueue();
  // A negative total comes from the events themselves: it adds nothing, and
  // must not hold the bundle back.
  if (milliseconds < 0) {
    monitor().logWithLevel(2, 23186, "User engagement time is negative.");
    return true;
  }
  // Nothing to add, so the stored property and its set time stay as they are.
  if (milliseconds == 0) return true;
  const std::string name = sessionScoped ? "_se" : "_lte";
  ns::Error error;
  const auto stored = database_->userAttributeWithName(name, &error);
  if (!stored && !error.domain.empty()) {
    monitor().logWithLevel(1, 23187, "Failed to query for user engagement user property. Name, error", name, error);
    return false;
  }
  // A stored value that is missing or not an integer is replaced by the new time alone; otherwise
  // the two are added and held at the int64 limit.
  const std::int64_t value = stored && stored->value() && stored->value()->isInt64()
                                 ? saturatedSum(stored->value()->int64Value(), milliseconds)
                                 : milliseconds;
  const double now = ns::Clock::now();
  const auto attribute = VUZUserAttribute::initWithOrigin("auto", name, VUZValue::initWithInt64(value), now);
  // The callback is required here, unlike the diagnostics one: without it the new total could not
  // be stored, and the bundle is given up.
  if (!attribute || !calls_.setUserProperty || !calls_.setUserProperty(attribute)) return false;

  // The bundle's template was read before this change, so its own copy of the property has to be
  // brought up to the same value.
  ns::Value list = NANOGetArray(bundle, Bundle::user_attributes, ANMPBUserAttribute::messageClass());
  ns::Array attributes = list.isArray() ? list.asArray() : ns::Array{};
  bool updated = false;
  for (const ns::Value& element : attributes) {
    const auto message = element.ifObject<NANOMessageBase>();
    if (NANOGetString(message, UserAttribute::name) != name) continue;
    NANOSetInt64(message, UserAttribute::int_value, value);
    NANOSetInt64(message, UserAttribute::set_timestamp_millis, VUZMillisecondsFromSeconds(now));
    updated = true;
    break;
  }
  // A template that did not have the property yet gets it appended, so the bundle shows the new
  // total in both cases.
  if (!updated) {
    const auto proto = attribute->protoUserAttribute();
    if (!proto) return false;
    attributes.emplace_back(proto);
  }
  return NANOSetArrayChecked(bundle, Bundle::user_attributes, ns::Value(std::move(attributes)));
}

std::optional<std::string> VUZBundler::handleAnalyticsStorageConsentTransitions(
    const std::shared_ptr<ANMPBMeasurementBundle>& bundle) {
  const std::string previous = persistedConfig_->previousBundledConsentSignals().value_or("");
  const std::string current = NANOGetString(bundle, Bundle::consent_signals).value_or("");
  // No value tells bundleRawEvents that there is nothing to persist. A missing string and an empty
  // one count as equal.
  if (previous == current) return std::nullopt;
  const bool wasDenied = VUZIsAnalyticsStorageDenied(previous);
  const bool isDenied = VUZIsAnalyticsStorageDenied(current);
  ns::Error error;
  // Only a change of analytics storage moves tables: granted to denied makes the snapshot, denied
  // to granted restores it. When another signal changed, both tests fail and just the new string
  // is returned. A table error is logged and does not stop the bundle.
  if (!wasDenied && isDenied) {
    if (!database_->createEventsSnapshotTable(&error)) {
      monitor().logWithLevel(4, 23266, "Unable to create table snapshot. Error", error);
    }
  } else if (wasDenied && !isDenied) {
    if (!database_->restoreFromEventsSnapshotTable(&error)) {
      monitor().logWithLevel(4, 23267, "Unable to restore from table snapshot. Error", error);
    }
  }
  // The string is not saved here. If the transaction rolls back, the previous one still stands and
  // the same transition is met again at the next attempt.
  return current;
}

// ---------------------------------------------------------------------------
// Indices, time span and attachments

bool VUZBundler::updateAppMetadataForBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle,
                                                double bundleStartTimestamp, double bundleEndTimestamp,
                                                std::int64_t encodedEventCount) {
  ns::Error error;
  const auto metadata = database_->queryAppMetadata(&error);
  if (!metadata) {
    monitor().logWithLevel(1, 23111, "Unable to fetch app metadata for bundling events. Error", error);
    return false;
  }
  // The previous times are copied into the bundle before the setters below replace them with this
  // bundle's span. A value of zero means no earlier bundle, and the field stays unset.
  if (metadata->lastBundleEndTimestamp() > 0) {
    NANOSetInt64(bundle, Bundle::previous_bundle_end_timestamp_millis,
                 VUZMillisecondsFromSeconds(metadata->lastBundleEndTimestamp()));
  }
  // Where no start time was stored, the end of the previous bundle stands in for it.
  const double previousStart =
      metadata->lastBundleStartTimestamp() > 0 ? metadata->lastBundleStartTimestamp() : metadata->lastBundleEndTimestamp();
  if (previousStart > 0) {
    NANOSetInt64(bundle, Bundle::previous_bundle_start_timestamp_millis, VUZMillisecondsFromSeconds(previousStart));
  }
  // Events in the message and events encoded beside it are added, as one of the two counts is
  // zero. Counting only the message would miss them all when sampling is off.
  metadata->increaseLastBundleIndex(NANOGetArrayCount(bundle, Bundle::events) + encodedEventCount);
  metadata->incrementLastDeliveryIndex();
  metadata->setLastBundleStartTimestamp(bundleStartTimestamp);
  metadata->setLastBundleEndTimestamp(bundleEndTimestamp);
  // Read after the increase, so the bundle carries its own indices and not those of the bundle
  // before it.
  NANOSetInt32(bundle, Bundle::bundle_index, metadata->lastBundleIndex());
  NANOSetInt32(bundle, Bundle::delivery_index, metadata->lastDeliveryIndex());
  // When this fails, the bundle is given up, since storing it would let the next bundle reuse the
  // same indices.
  if (!database_->updateAppMetadata(metadata, &error)) {
    monitor().logWithLevel(1, 23112, "Unable to update the app metadata. Error", error);
    return false;
  }
  return true;
}

void VUZBundler::addBundleMetadataIntoBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle,
                                                 double bundleStartTimestamp, double bundleEndTimestamp,
                                                 double* monitorSampleTimestamp) {
  const auto& settings = settings_;
  const auto experiments = settings->experimentIDs();
  if (!experiments.empty()) {
    NANOSetArray(bundle, Bundle::experiment_ids, ns::Value(ns::Array(experiments.begin(), experiments.end())));
  }
  double sampledAt = 0;
  const auto sample = monitor().pendingMonitoringDataForDispatchWithSamplePeriod(
      settings->monitoringSamplePeriod(), persistedConfig_->lastMonitorDataSampledTimestamp(), &sampledAt);
  // The out value is written only when the sample is in the bundle. Otherwise it keeps the
  // caller's -1, and the sample is not marked as dispatched.
  if (sample && !sample->empty()) {
    NANOSetString(bundle, Bundle::monitoring_data, VUZWireString(*sample));
    if (monitorSampleTimestamp) *monitorSampleTimestamp = sampledAt;
  }
  // A negative version is not sent.
  if (settings->version() >= 0) NANOSetInt64(bundle, Bundle::config_version, settings->version());
  // The template's app ID wins; then comes the one given at construction, then the main bundle's
  // identifier. If all are empty, the field stays unset.
  if (NANOGetString(bundle, Bundle::app_id).value_or("").empty()) {
    std::optional<std::string> appID = identityAppID_;
    if (!appID || appID->empty()) appID = ns::Bundle::mainBundle()->bundleIdentifier();
    if (appID && !appID->empty()) NANOSetString(bundle, Bundle::app_id, VUZWireString(*appID));
  }
  // These times overwrite what the template holds, as they belong to this run of events.
  NANOSetInt64(bundle, Bundle::start_timestamp_millis, VUZMillisecondsFromSeconds(bundleStartTimestamp));
  NANOSetInt64(bundle, Bundle::end_timestamp_millis, VUZMillisecondsFromSeconds(bundleEndTimestamp));
}
