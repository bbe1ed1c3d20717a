// The 17 methods of string values. Strings are immutable: every method
// answers a new value and leaves the receiver as it is. Lengths, indices and
// positions count UTF-16 code units (a character outside the Basic
// Multilingual Plane counts two, and charAt or a split by the empty
// separator can give half of one; such halves become U+FFFD only when text
// leaves the runtime). An absent search text is the text "undefined"; the
// integer form of an argument is its number form truncated (NaN gives 0).
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMethodTables.h"
#include "measurement/core/ANMPNumberText.h"
#include "measurement/pixie/ANMPPatterns.h"
#include "measurement/pixie/ANMPTextSearch.h"

namespace {

using Args = std::span<const ANMPRuntimeValue>;
using V = ANMPRuntimeValue;
using Text = ANMPRef<ANMPStringValue>;

std::u16string_view textOf(const V& receiver) { return receiver.as<ANMPStringValue>()->view(); }

V made(Text text) {
  if (!text) return {};
  return text;
}

V textValue(std::u16string_view text, ANMPContext& cx) { return made(ANMPStringValue::create(text, cx)); }

// The string form of argument i, or "undefined" when there is none.
Text searchText(Args v, std::size_t i, ANMPContext& cx) {
  return i < v.size() ? v[i].stringValueOrError(cx) : ANMPStringValue::create(u"undefined", cx);
}

V arrayOf(std::span<const V> values, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPArrayValue> array = ANMPObjectManager::arrayValueWithArray(values, scope, cx);
  if (!array) return {};
  return array;
}

// Joins texts after checking the total against the longest string.
V joined(std::initializer_list<std::u16string_view> parts, ANMPContext& cx) {
  std::uint64_t total = 0;
  for (std::u16string_view part : parts) total += part.size();
  if (!cx.admitsStringLength(total)) return {};
  Text out = ANMPStringValue::allocate(static_cast<std::size_t>(total), cx);
  if (!out) return {};
  char16_t* at = out->mutableUnits();
  for (std::u16string_view part : parts) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size() * sizeof(char16_t));
    at += part.size();
  }
  return out;
}

V charAt(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 1, cx)) return {};
  std::u16string_view text = textOf(receiver);
  double index = v.empty() ? 0 : ANMPIntegerForm(v[0], cx);
  if (cx.failed()) return {};
  if (index < 0 || index >= static_cast<double>(text.size())) return textValue(u"", cx);
  return textValue(text.substr(static_cast<std::size_t>(index), 1), cx);
}

V concat(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  std::u16string_view text = textOf(receiver);
  std::vector<Text> parts;
  std::uint64_t total = text.size();
  for (const V& argument : v) {
    Text part = argument.stringValueOrError(cx);
    if (!part) return {};
    total += part->length();
    if (!cx.admitsStringLength(total)) return {};
    parts.push_back(std::move(part));
  }
  Text out = ANMPStringValue::allocate(static_cast<std::size_t>(total), cx);
  if (!out) return {};
  char16_t* at = out->mutableUnits();
  if (!text.empty()) std::memcpy(at, text.data(), text.size() * sizeof(char16_t));
  at += text.size();
  for (const Text& part : parts) {
    if (part->length() > 0) std::memcpy(at, part->units(), part->length() * sizeof(char16_t));
    at += part->length();
  }
  return out;
}

// "length", or a whole number from 0 below the length (true and null count as 1 and 0).
V hasOwnProperty(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 1, cx)) return {};
  Text key = v[0].stringValueOrError(cx);
  if (!key) return {};
  if (key->view() == ANMPLengthPropertyName) return V::boolean(true);
  double d = v[0].doubleValueOrError(cx);
  if (cx.failed()) return {};
  return V::boolean(d >= 0 && std::trunc(d) == d && d < static_cast<double>(textOf(receiver).size()));
}

// An empty search text is never found.
V indexOf(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  std::u16string_view text = textOf(receiver);
  Text needle = searchText(v, 0, cx);
  if (!needle) return {};
  std::size_t from = v.size() < 2 ? 0 : ANMPClampPosition(ANMPIntegerForm(v[1], cx), text.size());
  if (cx.failed()) return {};
  if (needle->length() == 0) return V::number(-1);
  if (!cx.chargeWork(text.size() + needle->length())) return {};
  ANMPTextSearch::Match match;
  if (!ANMPTextSearch(text, needle->view()).first(from, match)) return V::number(-1);
  return V::number(static_cast<double>(match.start));
}

// The last occurrence that starts at or before `from` (no argument or NaN: the end).
V lastIndexOf(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  std::u16string_view text = textOf(receiver);
  Text needle = searchText(v, 0, cx);
  if (!needle) return {};
  double from = std::numeric_limits<double>::infinity();
  if (v.size() >= 2) {
    double d = v[1].doubleValueOrError(cx);
    if (cx.failed()) return {};
    if (!std::isnan(d)) from = std::trunc(d);
  }
  std::size_t start = ANMPClampPosition(from, text.size());
  if (needle->length() == 0) return V::number(-1);
  if (!cx.chargeWork(text.size() + needle->length())) return {};
  std::size_t end = std::min<std::size_t>(start + needle->length(), text.size());
  ANMPTextSearch::Match match;
  if (!ANMPTextSearch(text, needle->view()).last(end, match)) return V::number(-1);
  return V::number(static_cast<double>(match.start));
}

// The text of the first match, in a new array (no groups, no global mode); null when none.
V match(const V& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 1, cx)) return {};
  Text pattern = v.empty() ? ANMPStringValue::create(u"", cx) : v[0].stringValueOrError(cx);
  if (!pattern) return {};
  std::u16string_view text = textOf(receiver);
  V found;
  if (pattern->length() == 0) {
    found = textValue(u"", cx);
  } else {
    ANMPPatternCache::Match range;
    if (!ANMPPatternCache::firstMatch(pattern->view(), text, range, cx)) return cx.failed() ? V() : V::null();
    found = textValue(text.substr(range.start, range.end - range.start), cx);
  }
  if (cx.failed()) return {};
  return arrayOf(std::span<const V>(&found, 1), scope, cx);
}

// The first plain-text occurrence replaced once; the replacement is a
// function's result (called with the pattern, the position and the whole
// text) or an argument's string form, with no "$" patterns.
V replace(const V& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  std::u16string_view text = textOf(receiver);
  Text pattern = searchText(v, 0, cx);
  if (!pattern) return {};
  ANMPTextSearch::Match found;  // an empty pattern is an empty match at the front
  if (pattern->length() > 0) {
    if (!cx.chargeWork(text.size() + pattern->length())) return {};
    if (!ANMPTextSearch(text, pattern->view()).first(0, found)) return receiver;
  }
  Text replacement;
  if (v.size() < 2) {
    replacement = ANMPStringValue::create(u"undefined", cx);
  } else if (v[1].isFunction()) {
    const V arguments[] = {V(pattern), V::number(static_cast<double>(found.start)), receiver};
    V result = v[1].as<ANMPFunctionValue>()->invokeWithArguments(arguments, scope, cx);
    if (cx.failed()) return {};
    replacement = result.stringValueOrError(cx);
  } else {
    replacement = v[1].stringValueOrError(cx);
  }
  if (!replacement) return {};
  return joined({text.substr(0, found.start), replacement->view(), text.substr(found.end)}, cx);
}

// The position of the first regular-expression match, or -1.
V search(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 1, cx)) return {};
  Text pattern = searchText(v, 0, cx);
  if (!pattern) return {};
  if (pattern->length() == 0) return V::number(0);
  ANMPPatternCache::Match range;
  if (!ANMPPatternCache::firstMatch(pattern->view(), textOf(receiver), range, cx)) {
    return cx.failed() ? V() : V::number(-1);
  }
  return V::number(static_cast<double>(range.start));
}

// Negative positions count from the end.
V slice(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  std::u16string_view text = textOf(receiver);
  std::size_t start, end;
  if (!ANMPPositionArguments(v, text.size(), true, start, end, cx)) return {};
  return textValue(end > start ? text.substr(start, end - start) : std::u16string_view(), cx);
}

// Pieces between the occurrences of the separator (empty ones kept), at most
// `limit` of them (ToUint32 of the second argument; 0, NaN and undefined give
// none); the empty separator cuts after every code unit.
V split(const V& receiver, Args v, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  std::u16string_view text = textOf(receiver);
  if (text.empty() || v.empty()) return arrayOf(std::span<const V>(&receiver, 1), scope, cx);
  Text separator = v[0].stringValueOrError(cx);
  if (!separator) return {};
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (v.size() >= 2) {
    double d = v[1].doubleValueOrError(cx);
    if (cx.failed()) return {};
    limit = ANMPToUInt32(d);
  }
  std::vector<V> pieces;
  auto add = [&](std::u16string_view piece) {
    if (pieces.size() >= cx.limits().arrayLength) {
      cx.fail(ANMPErrorCode::InvalidArrayLength, "array longer than the limit");
      return false;
    }
    V made = textValue(piece, cx);
    if (cx.failed()) return false;
    pieces.push_back(std::move(made));
    return true;
  };
  if (separator->length() == 0) {
    for (std::size_t i = 0; i < text.size() && pieces.size() < limit; ++i) {
      if (!add(text.substr(i, 1))) return {};
    }
  } else {
    if (!cx.chargeWork(text.size() + separator->length())) return {};
    ANMPTextSearch finder(text, separator->view());
    std::size_t at = 0;
    while (pieces.size() < limit) {
      ANMPTextSearch::Match next;
      if (!finder.first(at, next)) {
        if (!add(text.substr(at))) return {};
        break;
      }
      if (!add(text.substr(at, next.start - at))) return {};
      at = next.end;
    }
  }
  return arrayOf(pieces, scope, cx);
}

// The text between two positions in either order, each clamped into the text.
V substring(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPAssertArgumentsAtMost(v, 2, cx)) return {};
  std::u16string_view text = textOf(receiver);
  std::size_t start, end;
  if (!ANMPPositionArguments(v, text.size(), false, start, end, cx)) return {};
  if (end < start) std::swap(start, end);
  return textValue(text.substr(start, end - start), cx);
}

// Full Unicode case mapping, which may change the length ("ß" upper-cased is
// "SS"): without a locale the root locale's rules, else the process's locale.
template <bool kUpper, bool kLocale>
V caseMapping(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 0, cx)) return {};
  std::u16string_view text = textOf(receiver);
  if (!cx.chargeWork(text.size())) return {};
  const char* locale = kLocale ? uloc_getDefault() : "";
  std::u16string out(text.size() + text.size() / 2 + 8, u'\0');
  auto map = [&](UErrorCode& status) {
    auto length = static_cast<std::int32_t>(text.size());
    auto capacity = static_cast<std::int32_t>(out.size());
    return kUpper ? u_strToUpper(out.data(), capacity, text.data(), length, locale, &status)
                  : u_strToLower(out.data(), capacity, text.data(), length, locale, &status);
  };
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t needed = map(status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    if (!cx.admitsStringLength(static_cast<std::uint64_t>(needed))) return {};
    out.assign(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    needed = map(status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    cx.fail(ANMPErrorCode::InstructionLimit, u_errorName(status));
    return {};
  }
  return textValue(std::u16string_view(out.data(), static_cast<std::size_t>(needed)), cx);
}

V toString(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 0, cx)) return {};
  return receiver;
}

V trim(const V& receiver, Args v, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(v, 0, cx)) return {};
  std::u16string_view text = textOf(receiver);
  std::size_t start = 0, end = text.size();
  while (start < end && ANMPIsWhiteSpaceOrNewline(text[start])) ++start;
  while (end > start && ANMPIsWhiteSpaceOrNewline(text[end - 1])) --end;
  if (!cx.chargeWork(text.size())) return {};
  if (start == 0 && end == text.size()) return receiver;
  return textValue(text.substr(start, end - start), cx);
}

using Handler = V (*)(const V& receiver, Args values, ANMPScope& scope, ANMPContext& cx);

// Evaluates the arguments as they stand in the program, then runs the method on their values.
template <Handler kHandler>
V evaluated(const V& receiver, Args arguments, ANMPScope& scope, ANMPContext& cx) {
  ANMPArgumentValues values = ANMPEvaluateArguments(arguments, scope, cx);
  if (cx.failed()) return {};
  return kHandler(receiver, values.span(), scope, cx);
}

constexpr ANMPMethodRow<ANMPStringMethod> kStringMethods[] = {
    {u"charAt", evaluated<charAt>},
    {u"concat", evaluated<concat>},
    {u"hasOwnProperty", evaluated<hasOwnProperty>},
    {u"indexOf", evaluated<indexOf>},
    {u"lastIndexOf", evaluated<lastIndexOf>},
    {u"match", evaluated<match>},
    {u"replace", evaluated<replace>},
    {u"search", evaluated<search>},
    {u"slice", evaluated<slice>},
    {u"split", evaluated<split>},
    {u"substring", evaluated<substring>},
    {u"toLowerCase", evaluated<caseMapping<false, false>>},
    {u"toLocaleLowerCase", evaluated<caseMapping<false, true>>},
    {u"toUpperCase", evaluated<caseMapping<true, false>>},
    {u"toLocaleUpperCase", evaluated<caseMapping<true, true>>},
    {u"toString", evaluated<toString>},
    {u"trim", evaluated<trim>},
};

}  // namespace

std::span<const ANMPMethodRow<ANMPStringMethod>> ANMPStringMethodRows() { return kStringMethods; }
