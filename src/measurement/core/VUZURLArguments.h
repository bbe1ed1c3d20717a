#pragma once
// Query strings and URL arguments. Stateless; any thread.
//
// Parsing takes outside input (the query of an opened URL): every byte
// sequence is accepted, and what comes out is always valid UTF-8.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

// The object's description, with every byte outside the URL query's allowed
// characters percent-encoded (letters, digits and -._~!$&'()*+,;=:@/? stay).
std::string VUZNetworkURLEncode(const ns::Value& object);

// "key=value" pairs of the dictionary, in its order, joined by "&"; empty for
// an empty dictionary. Keys and values are encoded as VUZNetworkURLEncode does
// and, in addition, "&", "=", "+" and "?" are percent-encoded, so that a key or
// value holding them reads back as itself instead of splitting the query.
std::string vuz_queryString(const ns::Dictionary& dictionary);

// "+" becomes a space, then percent-escapes are decoded. None for a "%" not
// followed by two hexadecimal digits, or when the decoded bytes are not UTF-8.
std::optional<std::string> vuz_stringByUnescapingFromURLArgument(std::string_view text);

// The pairs of an "a=1&b=2" text: parts split at "&" (empty parts skipped), a
// key before the first "=" and the value after it, or the whole part as key
// and "" as value. A key or value that cannot be unescaped becomes "". When a
// key occurs twice, its first value wins.
std::map<std::string, std::string> vuz_dictionaryWithHttpArgumentsString(std::string_view text);
