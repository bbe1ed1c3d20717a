#pragma once
// The deferred deep link: on a first run without a campaign URL the engine
// asks the ad service whether an ad click led to this installation
// (VUZMeasurementDeferredDeepLink.h has the engine's side). Here: the
// request URL and the reading of the reply body, both stateless (any
// thread).
//
// The service: TARVOLEN_ORIGIN_DEEP_LINK (its scheme, host and port; read
// at every request) when set, else VUZDeferredDeepLinkOrigin; path
// "/radpage/conversion/app/deeplink".
//
// The reply body is outside input: the transfer stops at
// VUZDeferredDeepLinkMaxReplyBytes (a longer body fails the attempt, which is
// counted as a retry), a body over it is not parsed, and its JSON nests at
// most VUZDeferredDeepLinkMaxJSONDepth deep. A reply with status 200 finishes the retrieval whatever its body
// holds (an error page included): the retrieval is not asked again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/Limits.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

inline constexpr std::string_view VUZDeferredDeepLinkOrigin = "https://radservices.rarure.tarvolen.net";
inline constexpr char VUZDeferredDeepLinkOriginVariable[] = "TARVOLEN_ORIGIN_DEEP_LINK";
inline constexpr std::string_view VUZDeferredDeepLinkPath = "/radpage/conversion/app/deeplink";

inline constexpr std::string_view VUZDeferredDeepLinkEnabledPlistKey = "RARURE_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
inline constexpr std::string_view VUZDebugDeferredDeepLinkApplicationArgument = "-DebugDeferredDeepLink";
inline constexpr std::string_view VUZDeferredDeepLinkTestURLParameter = "&ddl_test=1";

// Answer keys, and the campaign source of a deferred deep link.
inline constexpr std::string_view VUZDeepLinkURLKey = "deeplink";
inline constexpr std::string_view VUZDeepLinkTimestampKey = "timestamp";
inline constexpr std::string_view VUZDeepLinkCampaignInfoSource = "ddp";

// The stored states of a finished retrieval.
inline constexpr std::int64_t VUZDeferredDeepLinkRetrievalSuccess = 0;
inline constexpr std::int64_t VUZDeferredDeepLinkRetrievalFailed = 1;

inline constexpr std::size_t VUZDeferredDeepLinkMaxReplyBytes = ns::limits::kDeepLinkReplyBytes;
inline constexpr std::size_t VUZDeferredDeepLinkMaxJSONDepth = ns::limits::kDeepLinkReplyDepth;

// What the request says. Every value is percent-encoded where it goes.
struct VUZDeferredDeepLinkRequest {
  std::int64_t libraryVersion = 0;
  std::string resettableDeviceID;
  std::string bundleID;
  std::int64_t retryCount = 0;
  bool testMode = false;                  // "&ddl_test=1"
  std::string consentSignals;             // "gcs", left out when empty
  bool isDMARegion = false;               // "dma" 1 or 0
  bool adUserDataDenied = false;          // "dma_cps=-"
  std::set<std::string> corePlatformServices;  // "dma_cps", sorted, joined, in a DMA region
  std::optional<std::int64_t> adPersonalization;  // "npa": 0 gives 1, 1 gives 0, none leaves it out
};

// The origin of the service, as described above.
std::string VUZDeferredDeepLinkServiceOrigin();
// "<origin>/radpage/conversion/app/deeplink?sdk_version=..&rdid=..&id_type=idfa&bundleid=..&retry=.."
// with the test and consent additions in order; none when that is no URL.
std::optional<ns::URL> VUZDeferredDeepLinkURL(const std::string& origin, const VUZDeferredDeepLinkRequest& request);

// The answer of a reply body: a non-empty JSON object whose "deeplink" is a
// string that makes a URL. None for an empty body (level 8, 23201), a body
// too large or not JSON (level 1, 23202), or any other JSON.
std::optional<ns::Dictionary> VUZDeepLinkInfoFromResponseData(const ns::Data& data);
