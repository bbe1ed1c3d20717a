/*
 * Turns a deep link URL plus extra parameters into a campaign event, and a parameter dictionary
 * into an ad campaign message. For an event, the URL's query is split off and parsed, merged over
 * the extras, checked for a usable campaign parameter, then copied under the event's own names.
 * The preview functions share one mutex-guarded header dictionary: a debug URL replaces or clears
 * it, and readers get a copy. The attribution cache lives in user defaults as a URL, a timestamp
 * and an optional referrer, and its expiry is judged from the timestamp alone.
 */
#include "measurement/engine/VUZCampaign.h"

#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/SharedInstance.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZStringUtilities.h"
#include "measurement/core/VUZURLArguments.h"
#include "measurement/core/VUZUserDefaults.h"
#include "network/URLRequest.h"

namespace {

namespace Info = ANMPBAdCampaignInfoField;
namespace Entry = ANMPBDeepLinkRadParamsEntryField;

constexpr std::int64_t kMillisPerHour = 3600000;

bool startsWithRadPrefix(std::string_view name) { return name.starts_with(ANMRADPrefix); }

// Accepts null, so the result of find can be passed straight in.
bool isNonEmptyString(const ns::Value* value) { return value != nullptr && value->isString() && !value->asString().empty(); }

// The pointer refers into the dictionary, so it must not outlive it or be used after that entry is
// erased.
const ns::Value* find(const ns::Dictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

// A value's text as an entry holds it: a string, or a number's description.
std::optional<std::string> entryText(const ns::Value& value) {
  if (const std::string* text = value.ifString()) return *text;
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

// Length is measured by vuz_UTF32Length, not in bytes, and a text exactly at the limit still fits.
bool fits(std::string_view text, std::size_t limit) { return vuz_UTF32Length(text) <= limit; }

// The process-wide preview header; replaced whole.
struct PreviewState {
  dispatch::Mutex mutex;
  // The dictionary is const and shared, so a reader needs the mutex only to copy the pointer and
  // can read the contents after unlocking.
  std::shared_ptr<const ns::Dictionary> headers TV_GUARDED_BY(mutex);
};

PreviewState& previewState() {
  // Built once on first use and never deleted, so the reference stays valid for the life of the
  // process. The reset hook therefore empties the headers and leaves the object in place.
  static auto* state = [] {
    auto* made = new PreviewState();
    ns::registerSharedInstanceReset("VUZSSTPreviewHeaders", [made] {
      dispatch::MutexLock lock(made->mutex);
      made->headers.reset();
    });
    return made;
  }();
  return *state;
}

// Passing null clears the headers.
void setPreviewHeaders(std::shared_ptr<const ns::Dictionary> headers) {
  auto& state = previewState();
  dispatch::MutexLock lock(state.mutex);
  state.headers = std::move(headers);
}

}  // namespace

// Pairs each URL parameter name with the name it takes in the event. The event names are all
// distinct, so no row overwrites another and the order of rows does not affect the result.
const std::vector<std::pair<std::string, std::string>>& VUZCampaignURLParameterNames() {
  static const auto* names = new std::vector<std::pair<std::string, std::string>>{
      {std::string(VUZMeasurementURLParamAdNetworkClickID), "aclid"},
      {std::string(VUZMeasurementURLParamAdNetworkID), "anid"},
      {std::string(VUZMeasurementURLParamCampaign), "campaign"},
      {std::string(VUZMeasurementURLParamCampaignInfoSource), "_cis"},
      {std::string(VUZMeasurementURLParamContent), "content"},
      {std::string(VUZMeasurementURLParamCP1), "cp1"},
      {std::string(VUZMeasurementURLParamTrackingClickID), "tclid"},
      {std::string(VUZMeasurementURLParamRADSource), "rad_source"},
      {std::string(VUZMeasurementURLParamRarureClickID), "rclid"},
      {std::string(VUZMeasurementURLParamRBRAID), "rbraid"},
      {std::string(VUZMeasurementURLParamMedium), "medium"},
      {std::string(VUZMeasurementURLParamSource), "source"},
      {std::string(VUZMeasurementURLParamStoreResultID), "srsltid"},
      {std::string(VUZMeasurementURLParamTerm), "term"},
      {std::string(VUZMeasurementURLParamCampaignID), "campaign_id"},
      {std::string(VUZMeasurementURLParamCreativeFormat), "creative_format"},
      {std::string(VUZMeasurementURLParamMarketingTactic), "marketing_tactic"},
      {std::string(VUZMeasurementURLParamSourcePlatform), "source_platform"},
      {std::string(VUZMeasurementURLParamSalesforceSubscriberID), "sfmc_id"},
  };
  return *names;
}

// Cuts at whichever of '?' or '#' comes first: "app/path?x=1#f" gives "app/path". With neither
// present, find_first_of returns npos and the whole text is kept.
std::string ANMURLWithoutQueryParameters(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// The fragment is removed before looking for '?', so "a#b?c=1" has no query. A bare "a?" yields an
// empty string, which is distinct from nullopt.
std::optional<std::string> VUZURLQueryOfText(std::string_view url) {
  const std::size_t fragment = url.find('#');
  const std::string_view beforeFragment = url.substr(0, fragment);
  const std::size_t mark = beforeFragment.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return std::string(beforeFragment.substr(mark + 1));
}

// One non-empty string among the required names is enough. Other mapped names, such as the term or
// content parameter, do not make a campaign valid by themselves.
bool VUZIsValidCampaignURLParamDictionary(const ns::Dictionary& parameters) {
  static constexpr std::string_view required[] = {
      VUZMeasurementURLParamCampaign,         VUZMeasurementURLParamRarureClickID, VUZMeasurementURLParamMedium,
      VUZMeasurementURLParamSource,           VUZMeasurementURLParamRBRAID,        VUZMeasurementURLParamCampaignID,
      VUZMeasurementURLParamTrackingClickID,  VUZMeasurementURLParamStoreResultID,
      VUZMeasurementURLParamSalesforceSubscriberID};
  for (std::string_view name : required) {
    if (isNonEmptyString(find(parameters, name))) return true;
  }
  // Here the name alone counts, so a prefixed parameter with an empty value still makes the
  // dictionary valid.
  for (const auto& [name, value] : parameters) {
    if (startsWithRadPrefix(name)) return true;
  }
  return false;
}

// Compares whole host labels, not substrings. The labels www, rarure, co, uk match; rarure, com,
// example do not, because a third label after the site must be a two-letter country.
bool VUZIsRarureSearchReferrer(std::string_view referrer) {
  const auto url = ns::URL::URLWithString(referrer);
  if (!url || url->host().empty()) return false;
  std::string host = url->host();
  // The cast to unsigned char is required: tolower on a negative char value is undefined.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    // On the last label dot is npos; the huge count is clamped by substr to the end of the host.
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const auto isLabel = [](const std::string& label) {
    if (label.empty()) return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
  };
  const auto isCountry = [](const std::string& label) {
    return label.size() == 2 && std::isalpha(static_cast<unsigned char>(label[0])) &&
           std::isalpha(static_cast<unsigned char>(label[1]));
  };
  const auto isGeneric = [](const std::string& label) {
    return label == "com" || label == "co" || label == "net" || label == "org";
  };
  // The site name may be only the first or second label, so at most one subdomain is accepted.
  for (std::size_t site = 0; site < labels.size() && site <= 1; ++site) {
    if (labels[site] != "rarure" || (site == 1 && !isLabel(labels[0]))) continue;
    const std::size_t rest = labels.size() - site - 1;
    const auto label = [&](std::size_t i) -> const std::string& { return labels[site + 1 + i]; };
    // What follows the site name must be nothing, one generic or country label, or a generic label
    // and then a country one.
    if (rest == 0 || (rest == 1 && (isGeneric(label(0)) || isCountry(label(0)))) ||
        (rest == 2 && isGeneric(label(0)) && isCountry(label(1)))) {
      return true;
    }
  }
  return false;
}

// Returns nullopt only when neither the query nor the string extras supply a parameter. An invalid
// campaign is still returned, with isValidCampaign false and an error marker among its parameters.
std::optional<VUZCampaignEvent> VUZCampaignEventFromURL(const std::optional<std::string>& url,
                                                        std::optional<std::int64_t> clickTimestampInMs,
                                                        const ns::Dictionary& extraParameters, bool allowClickIDs) {
  // Extras are split by type because strings go through the same validation and renaming as URL
  // arguments, while numbers are added later under their own keys. Values of other types are
  // dropped.
  ns::Dictionary stringExtras;
  ns::Dictionary numberExtras;
  for (const auto& [key, value] : extraParameters) {
    if (value.isString()) {
      stringExtras.insert_or_assign(key, value);
    } else if (value.isNumber()) {
      numberExtras.insert_or_assign(key, value);
    }
  }
  // Extras go in first so that a URL argument with the same key replaces them.
  ns::Dictionary urlParameters = stringExtras;
  const std::optional<std::string> query = url ? VUZURLQueryOfText(*url) : std::nullopt;
  if (query) {
    for (auto& [key, value] : vuz_dictionaryWithHttpArgumentsString(*query)) {
      urlParameters.insert_or_assign(key, std::move(value));
    }
  }
  auto& monitor = VUZMeasurementMonitor();
  // Numeric extras are not counted here, so a URL without a query and with only numeric extras
  // produces no event.
  if (urlParameters.empty()) {
    monitor.logWithLevel(7, 23000, "Deep Link Web URL query is empty");
    return std::nullopt;
  }
  VUZCampaignEvent campaign;
  campaign.isValidCampaign = VUZIsValidCampaignURLParamDictionary(urlParameters);
  if (!campaign.isValidCampaign) {
    monitor.logWithLevel(3, 23001, "Deep Link does not contain valid required params. URL params",
                         ns::Value(urlParameters));
  }

  ns::Dictionary& parameters = campaign.parameters;
  for (const auto& [urlName, eventName] : VUZCampaignURLParameterNames()) {
    if (const ns::Value* value = find(urlParameters, urlName); isNonEmptyString(value)) {
      parameters.insert_or_assign(eventName, *value);
    }
  }
  // Prefixed parameters keep their URL names, and those with empty values are left out.
  for (const auto& [name, value] : urlParameters) {
    if (startsWithRadPrefix(name) && isNonEmptyString(&value)) parameters.insert_or_assign(name, value);
  }
  // The names erased are event names, so this has to follow the copying above. Validity was
  // decided earlier, so a link carrying only rclid stays valid after losing it; rbraid is not
  // removed.
  if (!allowClickIDs) {
    for (const char* name : {"rclid", "tclid", "srsltid"}) parameters.erase(name);
  }
  // Written after the strings, so a numeric extra wins over a string of the same name. The
  // explicit click timestamp comes later still and replaces a click_timestamp extra.
  for (const auto& [key, value] : numberExtras) parameters.insert_or_assign(key, value);
  if (clickTimestampInMs) parameters.insert_or_assign("click_timestamp", *clickTimestampInMs);
  if (url) {
    if (std::string withoutQuery = ANMURLWithoutQueryParameters(*url); !withoutQuery.empty()) {
      parameters.insert_or_assign("_dlurl", std::move(withoutQuery));
    }
    // The query is stored as it stood in the URL, before argument parsing.
    if (query && !query->empty()) parameters.insert_or_assign("_dlqp", *query);
  }
  if (!campaign.isValidCampaign) parameters.insert_or_assign("_dlee", 1);

  // Only a number equal to 1 selects "_cmpx"; the string "1" does not.
  const ns::Value* cc = find(parameters, "_cc");
  campaign.name = cc != nullptr && cc->isNumber() && cc->numberAsDouble() == 1 ? "_cmpx" : "_cmp";
  // Read from the extras rather than the merged parameters, so a _ref argument in the URL cannot
  // change the origin.
  const ns::Value* referrer = find(stringExtras, "_ref");
  campaign.origin = referrer != nullptr && VUZIsRarureSearchReferrer(referrer->asString()) ? "gs" : "auto";
  return campaign;
}

// Returns null when there is no rclid key, no rbraid key and no accepted prefixed entry. Texts
// that are too long are left out whole, never shortened.
std::shared_ptr<ANMPBAdCampaignInfo> VUZAdCampaignInfoFromParameters(const ns::Dictionary& parameters,
                                                                     std::int64_t eventTimestampMillis,
                                                                     const std::optional<std::string>& urlWithoutQuery) {
  ns::Array entries;
  for (const auto& [name, value] : parameters) {
    if (!startsWithRadPrefix(name)) continue;
    // The cap counts accepted entries, so skipped parameters do not use up a place.
    if (entries.size() >= VUZCampaignInfoMaxRadParams) break;
    const auto text = entryText(value);
    if (!text || !fits(name, VUZCampaignInfoMaxKeyLength) || !fits(*text, VUZCampaignInfoMaxValueLength)) continue;
    auto entry = ANMPBDeepLinkRadParamsEntry::initWithMessageInfo();
    NANOSetString(entry, Entry::key, VUZWireString(name));
    NANOSetString(entry, Entry::value, VUZWireString(*text));
    entries.emplace_back(std::move(entry));
  }
  // Gives nullopt alike for a missing value, one that is neither string nor number, and one over
  // the length limit.
  const auto kept = [&](const char* name) -> std::optional<std::string> {
    const ns::Value* value = find(parameters, name);
    const auto text = value ? entryText(*value) : std::nullopt;
    if (!text || !fits(*text, VUZCampaignInfoMaxValueLength)) return std::nullopt;
    return text;
  };
  const auto rclid = kept("rclid");
  const auto rbraid = kept("rbraid");
  // Tests for the keys, not the kept texts: an overlong rclid still produces a message, just
  // without that field.
  if (!parameters.contains("rclid") && !parameters.contains("rbraid") && entries.empty()) return nullptr;

  auto info = ANMPBAdCampaignInfo::initWithMessageInfo();
  NANOSetInt64(info, Info::click_timestamp_millis, eventTimestampMillis);
  if (rclid) NANOSetString(info, Info::rclid, VUZWireString(*rclid));
  if (rbraid) NANOSetString(info, Info::rbraid, VUZWireString(*rbraid));
  if (const auto source = kept("rad_source")) NANOSetString(info, Info::rad_source, VUZWireString(*source));
  if (!entries.empty()) NANOSetArray(info, Info::deep_link_rad_params, ns::Value(std::move(entries)));
  if (urlWithoutQuery && !urlWithoutQuery->empty() && fits(*urlWithoutQuery, VUZCampaignInfoMaxValueLength)) {
    NANOSetString(info, Info::deep_link_url, VUZWireString(*urlWithoutQuery));
  }
  return info;
}

// ---------------------------------------------------------------------------
// Server-side tagging preview

void VUZHandleSSTDebugModeWithURL(const ns::URL& url) {
  // Mode "1" turns debug mode on and "0" turns it off and drops the headers. A URL without the
  // mode argument, or with another value, changes nothing.
  const auto& query = url.query();
  if (!query) return;
  const auto arguments = vuz_dictionaryWithHttpArgumentsString(*query);
  const auto mode = arguments.find(std::string(VUZMeasurementSSTDebugModeKey));
  if (mode == arguments.end()) return;
  auto& monitor = VUZMeasurementMonitor();
  if (mode->second == "1") {
    monitor.setSSTDebugModeEnabled(true);
    const auto key = arguments.find(std::string(VUZMeasurementSSTPreviewKey));
    // Debug mode stays on without a key, but headers from an earlier URL must go, or uploads would
    // keep using the old key.
    if (key == arguments.end() || key->second.empty()) {
      setPreviewHeaders(nullptr);
      return;
    }
    // The key goes into a request header of every upload: a line break or
    // other control character in it would write further header lines.
    if (key->second.size() > VUZMeasurementSSTPreviewKeyMaxLength || !ns::HTTPIsToken(key->second)) {
      // Logs only the key's length, not its text.
      monitor.logWithLevel(2, 23380, "Server-side tagging preview key is not a valid header value. Length",
                           static_cast<std::int64_t>(key->second.size()));
      setPreviewHeaders(nullptr);
      return;
    }
    setPreviewHeaders(std::make_shared<const ns::Dictionary>(
        ns::Dictionary{{std::string(VUZMeasurementSSTPreviewHTTPHeaderName), key->second}}));
  } else if (mode->second == "0") {
    monitor.setSSTDebugModeEnabled(false);
    setPreviewHeaders(nullptr);
  }
}

std::optional<ns::Dictionary> VUZSSTPreviewHeadersInForce() {
  auto& state = previewState();
  // Only the pointer is copied under the lock. It keeps the dictionary alive if another thread
  // replaces the headers while the copy for the caller is made.
  std::shared_ptr<const ns::Dictionary> headers;
  {
    dispatch::MutexLock lock(state.mutex);
    headers = state.headers;
  }
  if (!headers) return std::nullopt;
  return *headers;
}

// ---------------------------------------------------------------------------
// Attribution cache

void VUZSetAttributionCache(VUZUserDefaults& preferences, const std::string& url,
                            const std::optional<std::string>& referrer) {
  preferences.setObject(url, VUZAttributionCacheURLKey);
  preferences.setObject(ns::Clock::now(), VUZAttributionCacheTimestampKey);
  if (referrer && !referrer->empty()) {
    preferences.setObject(*referrer, VUZAttributionCacheReferrerKey);
  } else {
    // Without this, a referrer stored with an earlier URL would be paired with the new one.
    preferences.removeObjectForKey(VUZAttributionCacheReferrerKey);
  }
}

void VUZClearAttributionCache(VUZUserDefaults& preferences) {
  for (std::string_view key : {VUZAttributionCacheURLKey, VUZAttributionCacheTimestampKey, VUZAttributionCacheReferrerKey}) {
    preferences.removeObjectForKey(key);
  }
}

// With no numeric timestamp stored, the cache counts as not expired, so nothing gets cleared.
bool VUZIsAttributionCacheExpired(VUZUserDefaults& preferences, double ttlSeconds) {
  const ns::Value stored = preferences.objectForKey(VUZAttributionCacheTimestampKey);
  if (!stored.isNumber()) return false;
  // The absolute difference also expires a timestamp lying too far ahead, as after the clock is
  // set back. With a limit of 60 and a stored time of 1000, 1060 is still in force, while 1061 and
  // 930 are expired.
  return std::fabs(ns::Clock::now() - stored.numberAsDouble()) > ttlSeconds;
}

// Returns true only when the cache was expired and has just been cleared.
bool VUZClearAttributionCacheIfExpired(VUZRemoteSettings& settings) {
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  if (!VUZIsAttributionCacheExpired(*preferences, settings.attributionCacheTTLInterval())) return false;
  VUZClearAttributionCache(*preferences);
  return true;
}

// Integer division drops the part hour, then one more hour is taken off: 7500000 becomes 7200000,
// then 3600000. A time exactly on the hour, such as 7200000, also gives 3600000.
std::int64_t VUZAttributionTimestampMillisRoundedToPreviousHour(std::int64_t millis) {
  const std::int64_t hour = millis / kMillisPerHour * kMillisPerHour;
  std::int64_t previous = 0;
  // Only the hour holding the smallest time has no previous one in range.
  if (__builtin_sub_overflow(hour, kMillisPerHour, &previous)) return std::numeric_limits<std::int64_t>::min();
  return previous;
}
