// The query builders: option words to keychain values, the base query every
// call starts from, and the fallback queries of the searches.

#include <array>
#include <string_view>
#include <utility>

#include "foundation/NoDestroy.h"
#include "secure_storage_darwin/SecureStorageEngine.h"
#include "security/SecItem.h"

namespace {

// Strips from both ends whatever occurs in the given set and leaves the inside alone. A piece made
// up only of such characters comes back empty. The result points into the caller's text, so it
// must not outlive it.
std::string_view trim(std::string_view s, std::string_view characters) {
  const auto first = s.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(characters);
  return s.substr(first, last - first + 1);
}

// The protection part of the request as baseQuery works it out: a sealed
// request without flags asks for user presence.
KeychainQueryParameters protectionParameters(const KeychainQueryParameters& params) {
  KeychainQueryParameters copy = params;
  // Flags that were given win; only missing or empty ones are filled in. baseQuery and
  // compatibilityQuery both go through this helper, so they agree on whether a sealed request
  // counts as protected.
  if (isTrue(copy.useSecureEnclave) && isNoneOrEmpty(copy.accessControlFlags)) copy.accessControlFlags = "userPresence";
  return copy;
}

}  // namespace

// The order is part of the contract: crossAccessibilityQueries returns its queries in this order,
// and the tests compare them element by element.
const std::vector<std::string>& SecureStorageEngine::allAccessibilityLevels() {
  static const std::vector<std::string>& levels = ns::neverDestroyed<std::vector<std::string>>({
      kSecAttrAccessibleWhenUnlocked,
      kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
      kSecAttrAccessibleAfterFirstUnlock,
      kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
      kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
  });
  return levels;
}

// Words match exactly, including case and blanks. Anything else, such as "Unlocked" or
// "first_unlock " with a trailing blank, gets the default level, so the result is a usable
// attribute value for every input.
std::string SecureStorageEngine::parseAccessibleAttr(const std::optional<std::string>& word) {
  if (word) {
    if (*word == "passcode") return kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly;
    if (*word == "unlocked") return kSecAttrAccessibleWhenUnlocked;
    if (*word == "unlocked_this_device") return kSecAttrAccessibleWhenUnlockedThisDeviceOnly;
    if (*word == "first_unlock") return kSecAttrAccessibleAfterFirstUnlock;
    if (*word == "first_unlock_this_device") return kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
  }
  return kSecAttrAccessibleWhenUnlocked;
}

// Splits the text at commas and ORs the value of each known word. "[userPresence, or,
// devicePasscode]" gives 1 | 16384 | 16 = 16401. Unknown words and empty pieces add nothing, and a
// repeated word changes nothing.
SecAccessControlCreateFlags SecureStorageEngine::parseAccessControlFlags(const std::optional<std::string>& text) {
  static constexpr std::array<std::pair<std::string_view, SecAccessControlCreateFlags>, 8> kWords = {{
      {"userPresence", kSecAccessControlUserPresence},
      {"biometryAny", kSecAccessControlBiometryAny},
      {"biometryCurrentSet", kSecAccessControlBiometryCurrentSet},
      {"devicePasscode", kSecAccessControlDevicePasscode},
      {"or", kSecAccessControlOr},
      {"and", kSecAccessControlAnd},
      {"privateKeyUsage", kSecAccessControlPrivateKeyUsage},
      {"applicationPassword", kSecAccessControlApplicationPassword},
  }};
  SecAccessControlCreateFlags flags = 0;
  if (!text) return flags;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // Without a comma the piece above took all that was left, so the rest becomes empty and ends
    // the loop. A trailing comma also leaves an empty rest, since substr accepts a start equal to
    // the length.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Blanks go first, then brackets, so " [and" is recognised. A blank inside the bracket
    // survives: "[ userPresence" becomes " userPresence" and matches no word.
    piece = trim(trim(piece, " \t"), "[]");
    for (const auto& [word, value] : kWords) {
      if (piece == word) flags |= value;
    }
  }
  return flags;
}

// Null means that no protection was asked for; a control that cannot be made is an exception
// instead, so callers cannot confuse the two. The text being present is what counts: "nothing"
// contains no known word, yet yields a control with flags 0.
SecAccessControlRef SecureStorageEngine::createAccessControl(const KeychainQueryParameters& params) {
  if (isNoneOrEmpty(params.accessControlFlags)) return nullptr;
  // Flags without an accessibility word still protect the item, at the
  // default level: storing it unprotected would ignore what was asked.
  ns::Error error;
  auto control = SecAccessControlCreateWithFlags(parseAccessibleAttr(params.accessibilityLevel),
                                                 parseAccessControlFlags(params.accessControlFlags), &error);
  if (!control) {
    throw OSSecError(errSecParam, "Error creating access control: " + error.localizedDescription());
  }
  return control;
}

// Throws errSecParam for options that exclude each other. The first failing check supplies the
// message. A limit other than 1 is refused only when data is requested, so 2 with data throws,
// while 1 with data passes.
void SecureStorageEngine::validateQueryParameters(const KeychainQueryParameters& params) {
  if (params.resultLimit && *params.resultLimit != 1 && isTrue(params.shouldReturnData)) {
    throw OSSecError(errSecParam, "Cannot use kSecMatchLimitAll when expecting a single result with kSecReturnData.");
  }
  if (isTrue(params.isHidden) && isTrue(params.isPlaceholder)) {
    throw OSSecError(errSecParam, "Cannot use both kSecAttrIsInvisible and kSecAttrIsNegative together.");
  }
  if (isTrue(params.shouldReturnPersistentReference) && isTrue(params.shouldReturnData)) {
    throw OSSecError(errSecParam, "Cannot use kSecReturnPersistentRef and kSecReturnData together.");
  }
}

// Wrapped keys are stored as items of their own under this prefix, so a caller's key that began
// with it could collide with one. A request without a key passes. baseQuery does not make this
// check.
void SecureStorageEngine::refuseReservedKey(const KeychainQueryParameters& params) {
  if (params.key && params.key->starts_with(kWrappedKeyPrefix)) {
    throw OSSecError(errSecParam, "Keys beginning with \"" + std::string(kWrappedKeyPrefix) +
                                      "\" are reserved for the wrapped keys of sealed values.");
  }
}

// Copies an option into the query only when it holds a value, so a present false is written as
// false while an absent one leaves the attribute out. Throws OSSecError for a rejected combination
// or an access control that cannot be made.
ns::Dictionary SecureStorageEngine::baseQuery(const KeychainQueryParameters& params) {
  validateQueryParameters(params);
  ns::Dictionary query{{kSecClass, kSecClassGenericPassword}};
  if (params.key) query[kSecAttrAccount] = *params.key;
  if (params.service) query[kSecAttrService] = *params.service;
  if (params.shouldReturnData) query[kSecReturnData] = *params.shouldReturnData;
  if (params.itemLabel) query[kSecAttrLabel] = *params.itemLabel;
  if (params.itemDescription) query[kSecAttrDescription] = *params.itemDescription;
  if (params.itemComment) query[kSecAttrComment] = *params.itemComment;
  if (params.isHidden) query[kSecAttrIsInvisible] = *params.isHidden;
  if (params.isPlaceholder) query[kSecAttrIsNegative] = *params.isPlaceholder;
  if (params.resultLimit) query[kSecMatchLimit] = *params.resultLimit == 1 ? kSecMatchLimitOne : kSecMatchLimitAll;
  if (params.shouldReturnPersistentReference) query[kSecReturnPersistentRef] = *params.shouldReturnPersistentReference;
  if (params.authenticationUIBehavior) query[kSecUseAuthenticationUI] = *params.authenticationUIBehavior;
  if (params.authenticationContext) query[kSecUseAuthenticationContext] = params.authenticationContext;

  // An access control already contains the accessibility level, and the keychain does not take
  // both attributes for one item, hence the two branches. A protected item also leaves out the
  // synchronizable attribute.
  if (auto control = createAccessControl(protectionParameters(params))) {
    query[kSecAttrAccessControl] = control;
  } else {
    if (params.accessibilityLevel) query[kSecAttrAccessible] = parseAccessibleAttr(params.accessibilityLevel);
    if (params.isSynchronizable && !isTrue(params.useSecureEnclave)) {
      query[kSecAttrSynchronizable] = *params.isSynchronizable;
    }
  }
  if (params.usesDataProtectionKeychain) query[kSecUseDataProtectionKeychain] = true;
  return query;
}

// Builds the search for items stored with an access control that has a level but no flags. It
// applies only to unsealed requests with an accessibility word and no flags; "first_unlock" gives
// that level with flags 0.
std::optional<ns::Dictionary> SecureStorageEngine::legacyQuery(const KeychainQueryParameters& params) {
  if (!isNoneOrEmpty(params.accessControlFlags)) return std::nullopt;
  if (isTrue(params.useSecureEnclave) || !params.accessibilityLevel) return std::nullopt;
  auto control = SecAccessControlCreateWithFlags(parseAccessibleAttr(params.accessibilityLevel), 0, nullptr);
  if (!control) return std::nullopt;
  ns::Dictionary query = baseQuery(params);
  // The level now sits inside the access control, so the separate attribute set by baseQuery has
  // to go.
  query.erase(kSecAttrAccessible);
  query.erase(kSecAttrSynchronizable);
  query[kSecAttrAccessControl] = control;
  return query;
}

std::optional<ns::Dictionary> SecureStorageEngine::compatibilityQuery(const KeychainQueryParameters& params) {
  // Earlier builds stored such items with neither an access control nor an
  // accessibility attribute; they must stay readable.
  const KeychainQueryParameters protection = protectionParameters(params);
  if (isNoneOrEmpty(protection.accessControlFlags) || params.accessibilityLevel) return std::nullopt;
  ns::Dictionary query = baseQuery(params);
  query.erase(kSecAttrAccessControl);
  // baseQuery left this attribute out because it had set an access control. With the control
  // erased, the caller's choice has to be put back.
  if (params.isSynchronizable && !isTrue(params.useSecureEnclave)) {
    query[kSecAttrSynchronizable] = *params.isSynchronizable;
  }
  return query;
}

// Repeats the base query once for each level other than the requested one. No word counts as the
// default level, so such a request yields four queries, none for WhenUnlocked. Protected and
// sealed requests yield none.
std::vector<ns::Dictionary> SecureStorageEngine::crossAccessibilityQueries(const KeychainQueryParameters& params) {
  std::vector<ns::Dictionary> queries;
  if (!isNoneOrEmpty(params.accessControlFlags) || isTrue(params.useSecureEnclave)) return queries;
  const std::string current = parseAccessibleAttr(params.accessibilityLevel);
  for (const auto& level : allAccessibilityLevels()) {
    if (level == current) continue;
    ns::Dictionary query = baseQuery(params);
    query[kSecAttrAccessible] = level;
    queries.push_back(std::move(query));
  }
  return queries;
}

// Names an item by class, service, account and synchronizable variant only, so a changed label or
// accessibility level cannot hide it. Reaching both variants takes two queries.
ns::Dictionary SecureStorageEngine::identityQuery(const KeychainQueryParameters& params,
                                                  const std::optional<std::string>& account, bool synchronizable) {
  // A missing service is still written out as a value. Leaving the attribute out would make the
  // query match items of every service.
  ns::Dictionary query{{kSecClass, kSecClassGenericPassword},
                       {kSecAttrService, params.service.value_or("")},
                       {kSecAttrSynchronizable, synchronizable}};
  // Without an account the query covers all accounts of the service in that variant.
  if (account) query[kSecAttrAccount] = *account;
  if (params.authenticationUIBehavior) query[kSecUseAuthenticationUI] = *params.authenticationUIBehavior;
  if (params.authenticationContext) query[kSecUseAuthenticationContext] = params.authenticationContext;
  if (params.usesDataProtectionKeychain) query[kSecUseDataProtectionKeychain] = true;
  return query;
}
