#pragma once
// Opened URLs as campaigns: the URL parameters a campaign event carries, the
// campaign information kept for later bundles, the attribution cache that
// holds a URL opened before the engine runs, and the server-side tagging
// preview header a URL may switch on. The engine's side (the hand-over to
// the worker queue and the event itself) is in VUZMeasurement.h, "Opened
// URLs and campaigns".
//
// Everything here but the preview header and the attribution cache is
// stateless and may run on any thread. The preview header is process-wide:
// written whole by the thread that handles a URL, read whole by the upload
// on the worker queue (a reader sees the old or the new header, never a mix).
// The attribution cache lives in the application's own preferences, whose
// reads and writes take effect at once from any thread.
//
// Outside input: an opened URL is anyone's to craft. Its query may hold any
// number of parameters of any length; what of it is kept beyond the one
// event (the campaign information, persisted and copied into every bundle,
// and the preview header, sent with every upload) is bounded here:
// VUZCampaignInfoMaxRadParams entries, keys of at most
// VUZCampaignInfoMaxKeyLength characters and values of at most
// VUZCampaignInfoMaxValueLength; a preview key must be an HTTP token of at
// most VUZMeasurementSSTPreviewKeyMaxLength characters.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/NotificationCenter.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class NSUserActivity;
class VUZRemoteSettings;
class VUZUserDefaults;

// ---- URL parameters ----
inline constexpr std::string_view VUZMeasurementURLParamAdNetworkClickID = "aclid";
inline constexpr std::string_view VUZMeasurementURLParamAdNetworkID = "anid";
inline constexpr std::string_view VUZMeasurementURLParamCampaign = "utm_campaign";
inline constexpr std::string_view VUZMeasurementURLParamCampaignInfoSource = "cis";
inline constexpr std::string_view VUZMeasurementURLParamContent = "utm_content";
inline constexpr std::string_view VUZMeasurementURLParamCP1 = "cp1";
inline constexpr std::string_view VUZMeasurementURLParamTrackingClickID = "tclid";
inline constexpr std::string_view VUZMeasurementURLParamRADSource = "rad_source";
inline constexpr std::string_view VUZMeasurementURLParamRarureClickID = "rclid";
inline constexpr std::string_view VUZMeasurementURLParamRBRAID = "rbraid";
inline constexpr std::string_view VUZMeasurementURLParamMedium = "utm_medium";
inline constexpr std::string_view VUZMeasurementURLParamSource = "utm_source";
inline constexpr std::string_view VUZMeasurementURLParamStoreResultID = "srsltid";
inline constexpr std::string_view VUZMeasurementURLParamTerm = "utm_term";
inline constexpr std::string_view VUZMeasurementURLParamCampaignID = "utm_id";
inline constexpr std::string_view VUZMeasurementURLParamCreativeFormat = "utm_creative_format";
inline constexpr std::string_view VUZMeasurementURLParamMarketingTactic = "utm_marketing_tactic";
inline constexpr std::string_view VUZMeasurementURLParamSourcePlatform = "utm_source_platform";
inline constexpr std::string_view VUZMeasurementURLParamSalesforceSubscriberID = "sfmc_id";
// Any other URL parameter with this prefix is copied under its own name.
inline constexpr std::string_view ANMRADPrefix = "rad_";

// Each URL parameter with the event parameter it becomes, in order.
const std::vector<std::pair<std::string, std::string>>& VUZCampaignURLParameterNames();

// ---- Campaign information ----
inline constexpr std::size_t VUZCampaignInfoMaxRadParams = 25;
inline constexpr std::size_t VUZCampaignInfoMaxKeyLength = 40;
inline constexpr std::size_t VUZCampaignInfoMaxValueLength = 256;

// ---- Server-side tagging ----
inline constexpr std::string_view VUZMeasurementSSTDebugModeKey = "sst_debug_enable";
inline constexpr std::string_view VUZMeasurementSSTPreviewKey = "sst_preview_key";
inline constexpr std::string_view VUZMeasurementSSTPreviewHTTPHeaderName = "X-Sst-Server-Preview";
inline constexpr std::size_t VUZMeasurementSSTPreviewKeyMaxLength = 256;

// ---- Attribution cache (keys of the application's own preferences) ----
inline constexpr std::string_view VUZAttributionCacheURLKey = "/rarure/measurement/deep_link";
inline constexpr std::string_view VUZAttributionCacheTimestampKey = "/rarure/measurement/deep_link_timestamp_seconds";
inline constexpr std::string_view VUZAttributionCacheReferrerKey = "/rarure/measurement/deep_link_referrer";

// The launch options of a notification of the end of the launch.
inline constexpr std::string_view VUZLaunchOptionsUserActivityDictionaryKey = "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr std::string_view VUZLaunchOptionsUserActivityKey = "UIApplicationLaunchOptionsUserActivityKey";
inline constexpr std::string_view VUZLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";

// The URL text without its query and fragment. Taken on the text, so that
// a stored campaign's "(not set)", which is no parseable URL, keeps its text.
std::string ANMURLWithoutQueryParameters(std::string_view url);
// The URL text's query (between "?" and "#"), none without a "?".
std::optional<std::string> VUZURLQueryOfText(std::string_view url);

// Whether the parameters make a valid campaign URL: a required parameter
// ("utm_campaign", "rclid", "utm_medium", "utm_source", "rbraid", "utm_id",
// "tclid", "srsltid", "sfmc_id") is non-empty, or some name begins with "rad_".
bool VUZIsValidCampaignURLParamDictionary(const ns::Dictionary& parameters);

// Whether the referrer is a URL whose host belongs to the Rarure web search
// site: an optional host label, "rarure", an optional generic domain ("com",
// "co", "net", "org") and an optional two-letter country domain, nothing else
// (case does not matter).
bool VUZIsRarureSearchReferrer(std::string_view referrer);

// The campaign event an opened URL makes, before its time is settled.
struct VUZCampaignEvent {
  std::string name;    // "_cmp", or "_cmpx" for an expired cached campaign ("_cc" = 1)
  std::string origin;  // "auto", or "gs" for a referrer of the Rarure web search site
  ns::Dictionary parameters;
  bool isValidCampaign = false;
};

// The campaign event of a URL text (none: only the extras count) with the
// extras (strings count as query parameters, the query winning on a shared
// name; numbers are added as they are; "_ref", the referrer, decides the
// origin and is not copied) and the click time in milliseconds. None when
// there are no URL parameters at all. With click identifiers not allowed,
// "rclid", "tclid" and "srsltid" are left out.
std::optional<VUZCampaignEvent> VUZCampaignEventFromURL(const std::optional<std::string>& url,
                                                        std::optional<std::int64_t> clickTimestampInMs,
                                                        const ns::Dictionary& extraParameters,
                                                        bool allowClickIDs);

// The campaign information of a campaign event's parameters: none unless
// "rclid" or "rbraid" is among them or a "rad_" entry is made. Entries come
// from the parameters beginning with "rad_" (in name order, at most
// VUZCampaignInfoMaxRadParams; an entry whose key or value is too long is
// left out, as are "rclid", "rbraid" and "rad_source" values that are too
// long). The URL without its query is kept when given (and not too long).
std::shared_ptr<ANMPBAdCampaignInfo> VUZAdCampaignInfoFromParameters(const ns::Dictionary& parameters,
                                                                     std::int64_t eventTimestampMillis,
                                                                     const std::optional<std::string>& urlWithoutQuery);

// ---- Server-side tagging preview (any thread) ----
// The arguments of the URL's query: "sst_debug_enable" "1" switches the
// monitor's server-side tagging debug mode on and sets the preview header to
// {"X-Sst-Server-Preview": "sst_preview_key"} when that key is a non-empty
// HTTP token of at most VUZMeasurementSSTPreviewKeyMaxLength characters
// (else none; a key refused is logged, level 2, 23380); "0" switches it off
// and clears the header; anything else changes nothing.
void VUZHandleSSTDebugModeWithURL(const ns::URL& url);
// The preview header, when set.
std::optional<ns::Dictionary> VUZSSTPreviewHeadersInForce();

// ---- Attribution cache ----
// Stores the URL, the current time in seconds and the referrer (removed when none).
void VUZSetAttributionCache(VUZUserDefaults& preferences, const std::string& url,
                            const std::optional<std::string>& referrer);
void VUZClearAttributionCache(VUZUserDefaults& preferences);
// A stored time farther from now than the TTL; no stored time: not expired.
bool VUZIsAttributionCacheExpired(VUZUserDefaults& preferences, double ttlSeconds);
// Clears the application's cache when expired by the setting
// attributionCacheTTLInterval; whether it cleared.
bool VUZClearAttributionCacheIfExpired(VUZRemoteSettings& settings);
// The start of the previous hour: millis / 3600000 (toward zero) x 3600000 - 3600000.
std::int64_t VUZAttributionTimestampMillisRoundedToPreviousHour(std::int64_t millis);
