/*
 * Serves configurations by app ID and decides between a full 200 and an empty 304. A request is
 * first turned into a Fetch, then gets a queued reply or, when none waits, one worked out from the
 * stored configuration, and is recorded with its status before the reply goes back. The handler
 * closure and the service share one State, so configurations can be changed while a server is
 * running. The date parser supports the comparison of modification times and can also be called on
 * its own.
 */
#include "services/ConfigurationService.h"

#include <array>
#include <ctime>
#include <map>

#include "dispatch/ThreadSafety.h"
#include "services/ScriptedService.h"

namespace services {

namespace {

struct Configuration {
  std::string body;
  std::string eTag;
  std::string lastModified;
};

// Checked in this order, so the 400 names the first one missing: a request without a query is told
// about "platform".
constexpr std::array<std::string_view, 3> kQueryKeys = {"platform", "runtime_version", "ziv_version"};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last character kept: for " ab " these are at 1 and 2, so
  // 2 - 1 + 1 = 2 characters.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Weak comparison: "W/" is ignored on both sides.
std::string_view opaqueTag(std::string_view tag) {
  tag = trimmed(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Walks the comma-separated list one candidate at a time. With "x", "v1" the first comma is at 3,
// so 4 characters are dropped and the second round trims and compares "v1". A configuration
// without an entity tag matches nothing, not even "*".
bool noneMatchMatches(std::string_view header, std::string_view eTag) {
  if (eTag.empty()) return false;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view candidate = trimmed(header.substr(0, comma));
    // Without a further comma the whole rest is consumed, which ends the loop.
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    if (candidate == "*" || (!candidate.empty() && opaqueTag(candidate) == opaqueTag(eTag))) return true;
  }
  return false;
}

bool modifiedSinceMatches(const std::string& header, const std::string& lastModified) {
  if (lastModified.empty()) return false;
  // Equal text matches before any parsing, so a stored value that is not a date can still give a
  // 304 when the client sends it back unchanged.
  if (header == lastModified) return true;
  const auto since = ConfigurationService::parseHTTPDate(header);
  const auto modified = ConfigurationService::parseHTTPDate(lastModified);
  // Both sides must parse; otherwise the answer is false and the client gets the full body.
  return since && modified && *since >= *modified;
}

Reply withValidators(Reply reply, const std::string& eTag, const std::string& lastModified) {
  if (!eTag.empty()) reply.headers.emplace_back("ETag", eTag);
  if (!lastModified.empty()) reply.headers.emplace_back("Last-Modified", lastModified);
  return reply;
}

}  // namespace

struct ConfigurationService::State {
  ReplyScript replies;
  Recording<Fetch> fetches;
  // Guards the map alone; replies and fetches are used without holding it.
  dispatch::Mutex mutex;
  std::map<std::string, Configuration> configurations TV_GUARDED_BY(mutex);

  Reply answerByItself(const Fetch& fetch) {
    if (fetch.request.method != "GET") return Reply::text(405, "only GET");
    if (fetch.appID.empty()) return Reply::text(404, "no app ID");
    for (const auto key : kQueryKeys) {
      if (!fetch.request.queryValue(key)) return Reply::text(400, "missing query key " + std::string(key));
    }
    // Copied out under the lock, so the validators are compared and the reply is built without
    // blocking setConfiguration, and from one consistent body and tag pair.
    Configuration configuration;
    {
      dispatch::MutexLock lock(mutex);
      auto it = configurations.find(fetch.appID);
      if (it == configurations.end()) return Reply::text(404, "no configuration for this app");
      configuration = it->second;
    }
    // The mere presence of If-None-Match settles which validator counts: when its tags do not
    // match, the date is not consulted.
    const bool notModified = fetch.ifNoneMatch ? noneMatchMatches(*fetch.ifNoneMatch, configuration.eTag)
                             : fetch.ifModifiedSince
                                 ? modifiedSinceMatches(*fetch.ifModifiedSince, configuration.lastModified)
                                 : false;
    if (notModified) return withValidators(Reply::text(304, ""), configuration.eTag, configuration.lastModified);
    return configurationReply(std::move(configuration.body), configuration.eTag, configuration.lastModified);
  }

  Reply answer(const RecordedRequest& request) {
    Fetch fetch;
    fetch.request = request;
    // A path outside the prefix leaves the app ID empty, which answerByItself turns into a 404 for
    // a GET.
    if (request.path.starts_with(kPath)) fetch.appID = request.path.substr(kPath.size());
    fetch.platform = request.queryValue("platform");
    fetch.runtimeVersion = request.queryValue("runtime_version");
    fetch.zivVersion = request.queryValue("ziv_version");
    fetch.ifNoneMatch = request.header("If-None-Match");
    fetch.ifModifiedSince = request.header("If-Modified-Since");
    std::optional<Reply> reply = replies.takeScripted();
    if (!reply) reply = answerByItself(fetch);
    fetch.status = reply->closeWithoutReply ? 0 : reply->status;
    fetches.add(std::move(fetch));
    return std::move(*reply);
  }
};

ConfigurationService::ConfigurationService() : state_(std::make_shared<State>()) {}
ConfigurationService::~ConfigurationService() = default;

Handler ConfigurationService::handler() const {
  return [state = state_](const RecordedRequest& request) { return state->answer(request); };
}

void ConfigurationService::setConfiguration(const std::string& appID, std::string body, std::string eTag,
                                            std::string lastModified) {
  dispatch::MutexLock lock(state_->mutex);
  // Replaces all three values together, so an empty tag or date here also drops the earlier one.
  state_->configurations[appID] = {std::move(body), std::move(eTag), std::move(lastModified)};
}

void ConfigurationService::removeConfiguration(const std::string& appID) {
  dispatch::MutexLock lock(state_->mutex);
  state_->configurations.erase(appID);
}

void ConfigurationService::scriptReplies(std::vector<Reply> replies) { state_->replies.append(std::move(replies)); }

Reply ConfigurationService::configurationReply(std::string body, const std::string& eTag,
                                               const std::string& lastModified) {
  Reply reply = Reply::text(200, std::move(body));
  // Replaces the content type that Reply::text chose.
  reply.contentType = "application/x-protobuf";
  return withValidators(std::move(reply), eTag, lastModified);
}

std::vector<ConfigurationService::Fetch> ConfigurationService::fetches() const { return state_->fetches.all(); }
std::size_t ConfigurationService::fetchCount() const { return state_->fetches.count(); }
bool ConfigurationService::waitForFetchCount(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->fetches.waitForCount(count, limit);
}
void ConfigurationService::clear() { state_->fetches.clear(); }

std::optional<long long> ConfigurationService::parseHTTPDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which keeps each fixed index and substr below within the text.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // Reads exactly `length` digits and rejects signs and spaces: "06" gives 0, then 0 * 10 + 6 = 6.
  // Four digits at most are asked for, so the int cannot overflow.
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // Stays -1 for an unknown name; otherwise it is the zero-based month that tm_mon wants, 10 for
  // "Nov".
  int month = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = static_cast<int>(i);
  }
  bool knownDay = false;
  for (const auto day : kDays) knownDay = knownDay || text.substr(0, 3) == day;
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  // The optionals are tested before they are dereferenced. Second 60 is let through for leap
  // seconds, and timegm carries it into the next minute.
  if (!knownDay || month < 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  // tm_year counts from 1900, so 1994 becomes 94.
  parts.tm_year = *year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // timegm reads the fields as UTC, as the required "GMT" demands; mktime would apply the
  // machine's time zone.
  return static_cast<long long>(timegm(&parts));
}

}  // namespace services
