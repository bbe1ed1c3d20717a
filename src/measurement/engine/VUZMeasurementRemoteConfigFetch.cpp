// The remote configuration fetch: a conditional GET of the configuration,
// its reply stored (settings through the remote settings, audiences through
// the audience evaluator) in one database transaction, the failure and
// back-off times the upload schedule reads, the follow-ups of every usable
// reply, and the weekly re-fetch when the application becomes active.
//
// A configuration takes effect only once its transaction has committed: the
// settings in force, the consent defaults taken from them and the stored
// validators change after the commit, never inside a transaction that may
// still roll back. A reply that cannot be used (bytes that do not decode,
// another app's configuration, a refusal of the settings or audience store)
// changes none of them. Its time is recorded all the same, so that a server
// answering such replies is asked again after the cache interval, not at
// every upload pass; the stored configuration keeps serving meanwhile.

#include "measurement/engine/VUZMeasurementRemoteConfigFetch.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "foundation/Date.h"
#include "measurement/consent/ANMTCFClient.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementDeferredDeepLink.h"
#include "measurement/engine/VUZUploader.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/pixie/ANMPRuntime.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "network/URLRequest.h"

namespace {

namespace Config = ANMPBMeasurementConfigField;

// A validator as it may go back to the server in a header: non-empty text
// that ends no header line and starts no other.
std::optional<std::string> headerValue(const std::optional<std::string>& value) {
  if (!value || value->empty() || !ns::HTTPIsFieldValue(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<VUZFetchedConfiguration> VUZFetchedConfigurationFromReply(const ns::Data& body,
                                                                        const std::optional<std::string>& appID) {
  auto& monitor = VUZMeasurementMonitor();
  if (body.size() > VUZRemoteConfigMaxReplyBytes) {
    monitor.logWithLevel(2, 23361, "Configuration reply is larger than the limit. Size, limit",
                         static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(VUZRemoteConfigMaxReplyBytes));
    return std::nullopt;
  }
  bool tooLarge = false;
  auto config = VUZMeasurementConfigFromBytes(body, &tooLarge);
  if (tooLarge) {
    monitor.logWithLevel(2, 23367, "Configuration is larger than the limit once decoded. Limit",
                         static_cast<std::int64_t>(VUZRemoteConfigMaxDecodedBytes));
    return std::nullopt;
  }
  // That it encodes again is checked without making the encoding.
  if (!config || !config->encodedLength()) {
    monitor.logWithLevel(2, 23135, "Configuration data is invalid.");
    return std::nullopt;
  }
  if (!appID || NANOGetString(config, Config::ziv_app_id) != appID) {
    monitor.logWithLevel(2, 23136, "Configuration does not have valid Rarure App ID.");
    return std::nullopt;
  }
  VUZFetchedConfiguration fetched;
  const ns::Value audiences = NANOGetArray(config, Config::audiences, ANMPBAudience::messageClass());
  if (const ns::Array* list = audiences.ifArray()) {
    fetched.audiences.reserve(list->size());
    for (const ns::Value& audience : *list) {
      if (auto message = audience.ifObject<ANMPBAudience>()) fetched.audiences.push_back(std::move(message));
    }
  }
  NANOClearField(config, Config::audiences);
  fetched.config = std::move(config);
  return fetched;
}

// ---------------------------------------------------------------------------
// The request

void VUZMeasurement::fetchRemoteConfig() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("fetchRemoteConfig");
  assertOnWorkerQueue();
  const auto settings = remoteConfigInstance();
  if (!settings || !network_) return;
  // Once the process is ending no transfer starts (see uploadData).
  if (VUZShutdownHasBegun()) return;
  const std::int64_t libraryVersion = VUZIdentity::zadIvuredozuroLibraryVersion();
  const auto url =
      settings->remoteConfigURLWithPlatform(std::string(VUZMeasurementPlatform), libraryVersion, ANMPRuntime::runtimeVersion());
  if (!url) {
    VUZMeasurementMonitor().logWithLevel(2, 23125, "Invalid server URL to get configuration");
    return;
  }
  VUZMeasurementMonitor().logWithLevel(8, 23126, "Fetching configuration from the server");
  ns::HTTPHeaderFields headers;
  // Validators hold only for the library version that stored them.
  if (persistedConfig_->configZIVVersion() == libraryVersion) {
    const ns::Value lastModified = persistedConfig_->configServerLastModifiedString();
    if (const auto value = headerValue(lastModified.isString() ? std::optional(lastModified.asString()) : std::nullopt)) {
      headers["If-Modified-Since"] = *value;
    }
    if (const auto value = headerValue(persistedConfig_->configServerETag())) headers["If-None-Match"] = *value;
  }
  uploader_->takeNetwork();
  network_->setTimeoutInterval(settings->networkTimeout());
  // The transfer stops at the largest body taken, rather than read up to the
  // client's own limit first.
  network_->setMaximumResponseBodyBytes(VUZRemoteConfigMaxReplyBytes);
  network_->getURL(url, headers, scheduler_->workerQueue(), shouldUseBackgroundSession(),
                   [weakSelf = weak_from_this()](std::shared_ptr<ns::HTTPURLResponse> response,
                                                 std::optional<ns::Data> data, std::optional<ns::Error> error) {
                     const auto self = weakSelf.lock();
                     if (!self) return;
                     self->uploader_->releaseNetwork();
                     self->networkRemoteConfigFetchCompletionHandler(response, data, error);
                   });
}

// ---------------------------------------------------------------------------
// The reply

void VUZMeasurement::networkRemoteConfigFetchCompletionHandler(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                               const std::optional<ns::Data>& data,
                                                               const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  const std::int64_t code = response ? response->statusCode() : 0;
  VUZMeasurementMonitor().logWithLevel(8, 23127, "Fetched configuration. Status code", code);
  const double now = ns::Clock::now();
  const ns::Value errorContext = error ? ns::Value(std::make_shared<ns::ErrorObject>(*error)) : ns::Value();
  // A transfer that broke off after the status (a reset, a body over the
  // limit, one that does not inflate) delivered no whole reply: a failure
  // like no reply at all, whatever the status said.
  const bool usable = !error && (code == kDUVNetworkHTTPStatusOK || code == kDUVNetworkHTTPStatusNoContent ||
                                 code == kDUVNetworkHTTPStatusCodeNotModified || code == kDUVNetworkHTTPStatusCodeNotFound);
  // Cancelled by the shutdown: no answer, as after a kill (see the upload's).
  if (!usable && VUZShutdownHasBegun()) return;
  if (!usable) {
    VUZMeasurementMonitor().logWithLevel(3, 23128, "Network request failed to fetch remote config. Code, Error", code,
                                         errorContext);
    persistedConfig_->setLastFailedUploadTimestamp(now);
    if (code == kDUVNetworkHTTPStatusCodeUnavailable || code == kDUVNetworkHTTPStatusCodeCannotAcceptTraffic) {
      persistedConfig_->setLastBackoffTimestamp(now);
    }
    VUZMeasurementMonitor().logWithLevel(3, 23129, "Network fetch failed. Will retry later. Code, error", code,
                                         errorContext);
    updateSchedule();
    return;
  }
  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);

  const auto settings = remoteConfigInstance();
  const auto recordUpdate = [&](std::int64_t failureCode, const char* failureMessage) {
    assertOnWorkerQueue();
    ns::Error recordError;
    if (!database_ || !database_->updateRemoteConfigSuccessfulTimestamp(now, &recordError)) {
      VUZMeasurementMonitor().logWithLevel(1, failureCode, failureMessage, recordError);
      uploader_->setSuspendedUploadTimestamp(std::max(ns::Clock::uptime(), 1e-6));
    } else {
      uploader_->setSuspendedUploadTimestamp(0);
    }
  };
  if (code == kDUVNetworkHTTPStatusCodeNotModified || code == kDUVNetworkHTTPStatusCodeNotFound) {
    if (code == kDUVNetworkHTTPStatusCodeNotModified) {
      VUZMeasurementMonitor().logWithLevel(
          8, 23131, "Configuration has not been modified. Using the same configuration. Code", code);
    } else {
      VUZMeasurementMonitor().logWithLevel(3, 23130, "Configuration not found. Using default configuration");
    }
    recordUpdate(23132, "Failed to update config last set timestamp. Error");
  } else {
    VUZMeasurementMonitor().logWithLevel(8, 23133, "Successfully fetched configuration from the server. Code, size",
                                         code, response->expectedContentLength());
    recordUpdate(23134, "Failed to set last set timestamp in database. Error");
    if (data && !data->empty() && database_ && settings) {
      const auto identity = this->identity();
      const auto fetched =
          VUZFetchedConfigurationFromReply(*data, identity ? identity->appIDFromZIV() : std::nullopt);
      const bool committed = fetched && database_->performTransaction([&] {
        assertOnWorkerQueue();
        if (!settings->storeMeasurementConfig(fetched->config)) {
          VUZMeasurementMonitor().logWithLevel(2, 23138, "Failed to update configuration with new server configuration",
                                               *data);
          return false;
        }
        if (!audience_ || !audience_->updateAudiences(fetched->audiences)) {
          VUZMeasurementMonitor().logWithLevel(2, 23137, "Failed to update audiences with new server configuration",
                                               *data);
          return false;
        }
        return true;
      });
      if (committed) {
        settings->publishMeasurementConfig(fetched->config);
        updateConsentSettingsUtilWithRemoteConfig();
        persistedConfig_->setConfigServerLastModifiedString(
            headerValue(response->valueForHTTPHeaderField("Last-Modified")));
        persistedConfig_->setConfigServerETag(headerValue(response->valueForHTTPHeaderField("ETag")));
        persistedConfig_->setConfigZIVVersion(VUZIdentity::zadIvuredozuroLibraryVersion());
      }
    }
  }

  onDeviceMeasurement_->updateAdsOnDeviceConversionMeasurement();
  onDeviceMeasurement_->updateODFIDs();
  onDeviceMeasurement_->updateAdsOnDeviceConversionGroupInfo();
  onDeviceMeasurement_->fetchSBT();
  if (settings && settings->PSMGroupIDEnabled()) onDeviceMeasurement_->initiateODMGroupIDProtocol();
  if (deferredDeepLink_->requestDeferredDeepLinkAfterConfigFetch()) {
    // A request not sent (no device ID, no URL) leaves the uploads to schedule.
    if (!uploader_->isNetworkRequestPending()) uploader_->uploadDataOrRegisterAlarm(uploaderInputs());
  } else {
    uploader_->uploadDataOrRegisterAlarm(uploaderInputs());
  }
  if (tcfClient_ && settings) tcfClient_->setIsDMARegion(settings->isDMARegion());
}

// ---------------------------------------------------------------------------
// Activation

void VUZMeasurement::handleAppDidBecomeActiveEvent(const ns::Notification& /*notification*/) {
  const auto settings = remoteConfigInstance();
  if (!settings || !settings->blocklistInternal()) return;
  scheduleOnWorkerQueue("VUZMeasurement:4159", [](VUZMeasurement& self) {
    const auto settings = self.remoteConfigInstance();
    if (!self.isEnabledOnWorkerQueue() || !settings) return;
    const double age = std::fabs(ns::Clock::now() - settings->lastRemoteConfigUpdateTimestamp());
    if (age < VUZRemoteConfigRefreshBlocklistTimeInterval) return;
    if (self.uploader_->isNetworkReadyForRequest()) {
      self.fetchRemoteConfig();
    } else {
      VUZMeasurementMonitor().logWithLevel(8, 23143,
                                           "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}
