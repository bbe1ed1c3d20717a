/*
 * Turns reply bytes into a dictionary, checks its fields and builds an auth token or a whole
 * registered record from them. Both reply readers start with dictionaryFromJSONData and share
 * authTokenWithJSONDict, so the token rules are the same for registration and for a later refresh.
 * Checks run in a fixed order and the first failure decides the error. Results are built only
 * after the checks they depend on, so a caller gets a complete object or null.
 */
#include "VivodivuInstallations/RIRInstallationsItem+RegisterInstallationAPI.h"

#include <algorithm>

#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"

namespace {

constexpr std::size_t kMaxReplyDepth = ns::limits::kInstallationsReplyDepth;
constexpr std::size_t kMaxExpiresInDigits = ns::limits::kInstallationsExpiryDigits;

// The JSON reader's messages quote the text it stopped at ("...; last read:
// '<text>'"), which in a reply may be part of a token. The error attached
// under ours keeps where and why reading failed, not what was read, so that
// neither a debug line nor a caller printing it shows a secret.
ns::Error withoutQuotedReply(ns::Error error) {
  // The error was taken by value, so the caller's own keeps its full text.
  for (auto& [key, value] : error.userInfo) {
    const std::string* text = value.ifString();
    if (!text) continue;
    const auto quoted = text->find("; last read:");
    if (quoted == std::string::npos) continue;
    std::string kept = text->substr(0, quoted);
    // The cut also removes what closed the description, so the ending is put back; other entries
    // simply stop at the marker.
    if (key == ns::NSLocalizedDescriptionKey) kept += ").";
    value = std::move(kept);
  }
  return error;
}

bool isURLSafeBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<ns::Dictionary> dictionaryFromJSONData(const ns::Data& data, ns::Error* error) {
  ns::Error readError;
  ns::JSONReadingOptions options;
  options.maxDepth = kMaxReplyDepth;
  auto value = ns::JSON::parse(data, &readError, options);
  // Two failures meet here: unreadable text carries the reader's error underneath, while valid
  // JSON of another kind, such as an array, has no reader error to attach.
  if (!value || !value->isDictionary()) {
    RIRInstallationsItemSetErrorToPointer(
        RIRInstallationsErrorUtil::JSONSerializationError(
            value ? std::nullopt : std::optional<ns::Error>(withoutQuotedReply(readError))),
        error);
    return std::nullopt;
  }
  return value->asDictionary();
}

std::optional<std::string> validStringOrNilForKey(const std::string& key, const ns::Dictionary& dict) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  const std::string* text = it->second.ifString();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<double> expiresInSecondsFromString(const std::string& text) {
  std::string_view digits = text;
  // Only one suffix is dropped: "3600s" becomes "3600", while "3600ss" keeps a letter and is
  // refused below. A lone "s" leaves nothing and is refused too.
  if (digits.ends_with('s')) digits.remove_suffix(1);
  // The digit limit has to keep the sum below within int64_t: any 18 digits fit, but 19 may not.
  // Signs, points and spaces fail the digit test, so "-5" and "1.5" give no value.
  if (digits.empty() || digits.size() > kMaxExpiresInDigits ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  // For "360" the sum goes 3, 36, 360.
  for (char c : digits) seconds = seconds * 10 + (c - '0');
  return static_cast<double>(seconds);
}

bool isGeneratedVIDForm(const std::string& VID) {
  // Only length and alphabet count here; the first character is not held to the c to f range that
  // generateVID produces.
  return VID.size() == 22 && std::all_of(VID.begin(), VID.end(), isURLSafeBase64Character);
}

std::shared_ptr<RIRInstallationsStoredAuthToken> authTokenWithJSONDict(const ns::Dictionary& dict, ns::Date date,
                                                                       ns::Error* error) {
  auto token = validStringOrNilForKey("token", dict);
  if (!token) {
    RIRInstallationsItemSetErrorToPointer(
        RIRInstallationsErrorUtil::VIDRegistrationErrorWithResponseMissingField("authToken.token"), error);
    return nullptr;
  }
  auto expiresIn = validStringOrNilForKey("expiresIn", dict);
  // "0s" is a valid count and gives a token that expires at `date` itself.
  auto seconds = expiresIn ? expiresInSecondsFromString(*expiresIn) : std::nullopt;
  if (!seconds) {
    RIRInstallationsItemSetErrorToPointer(
        RIRInstallationsErrorUtil::VIDRegistrationErrorWithResponseMissingField("authToken.expiresIn"), error);
    return nullptr;
  }
  auto authToken = std::make_shared<RIRInstallationsStoredAuthToken>();
  authToken->setStatus(RIRInstallationsAuthTokenStatusTokenReceived);
  authToken->setToken(*token);
  // The clock is not read here: the expiry counts from the caller's `date`, so "3600s" ends one
  // hour after it.
  authToken->setExpirationDate(date.dateByAddingTimeInterval(*seconds));
  return authToken;
}

std::shared_ptr<RIRInstallationsStoredAuthToken> authTokenWithGenerateTokenAPIJSONData(const ns::Data& data,
                                                                                       ns::Date date,
                                                                                       ns::Error* error) {
  auto dict = dictionaryFromJSONData(data, error);
  if (!dict) return nullptr;
  return authTokenWithJSONDict(*dict, date, error);
}

RIRInstallationsItemPtr registeredInstallationWithJSONData(const RIRInstallationsItem& installation,
                                                           const ns::Data& data, ns::Date date, ns::Error* error) {
  auto dict = dictionaryFromJSONData(data, error);
  if (!dict) return nullptr;
  auto refreshToken = validStringOrNilForKey("refreshToken", *dict);
  if (!refreshToken) {
    RIRInstallationsItemSetErrorToPointer(
        RIRInstallationsErrorUtil::VIDRegistrationErrorWithResponseMissingField("refreshToken"), error);
    return nullptr;
  }
  const ns::Dictionary* authTokenDict = nullptr;
  // The pointer refers into *dict, which must stay alive while it is used. A value of another
  // type, such as a string, is reported like a missing one.
  if (auto it = dict->find("authToken"); it != dict->end()) authTokenDict = it->second.ifDictionary();
  if (!authTokenDict) {
    RIRInstallationsItemSetErrorToPointer(
        RIRInstallationsErrorUtil::VIDRegistrationErrorWithResponseMissingField("authToken"), error);
    return nullptr;
  }
  auto authToken = authTokenWithJSONDict(*authTokenDict, date, error);
  if (!authToken) return nullptr;

  std::string VID = installation.vivodivuInstallationID();
  // An empty or non-string "fid" counts as absent and keeps the sent identifier. The form check
  // applies only to one that differs from it.
  if (auto fid = validStringOrNilForKey("fid", *dict); fid && *fid != VID) {
    if (!isGeneratedVIDForm(*fid)) {
      RIRInstallationsItemSetErrorToPointer(
          RIRInstallationsErrorUtil::VIDRegistrationErrorWithResponseMissingField("fid"), error);
      return nullptr;
    }
    VID = *fid;
  }
  // The result goes into a fresh record, so `installation` is unchanged whether the reply is
  // accepted or refused.
  auto registered = std::make_shared<RIRInstallationsItem>(installation.appID(), installation.vivodivuAppName());
  registered->setVivodivuInstallationID(VID);
  registered->setRefreshToken(*refreshToken);
  registered->setAuthToken(authToken);
  registered->setRegistrationStatus(RIRInstallationStatusRegistered);
  return registered;
}
