// Property lists (either form) and JSON from untrusted bytes: JSON when the
// first byte past white space begins a JSON text, a property list otherwise
// (so that property-list files seed the corpus as they are). A property
// list read holds no more than the depth cap and the budget allow, counted
// here as the limits say, apart from the reader's own count; it is written
// in each form and read back equal (a differential of our writer and
// reader), through a second writing that gives the same bytes: in the
// binary form exactly, in XML with dates in whole seconds, or refused by
// the XML writer where the value holds what XML cannot carry.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JSON.h"
#include "foundation/Limits.h"
#include "foundation/PropertyList.h"
#include "foundation/Unicode.h"

namespace {

using Format = ns::PropertyList::Format;

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameDouble(double x, double y) { return x == y ? std::signbit(x) == std::signbit(y) : (x != x && y != y); }

// Equal, doubles and dates by value and sign (any NaN equals any NaN), with
// dates first taken down to whole seconds when `wholeSeconds`; with
// `numbersByValue`, integers and doubles compare by value (JSON does not
// keep 3.0 apart from 3). Recursive: the values here are within the depth cap.
bool equivalent(const ns::Value& a, const ns::Value& b, bool wholeSeconds, bool numbersByValue) {
  if (a.isDate() && b.isDate()) {
    const double x = a.asDate().timeIntervalSince1970;
    return sameDouble(wholeSeconds ? std::floor(x) : x, b.asDate().timeIntervalSince1970);
  }
  if (numbersByValue && (a.isInteger() || a.isDouble()) && (b.isInteger() || b.isDouble())) {
    if (a.isInteger() && b.isInteger()) return a.asInteger() == b.asInteger();
    return sameDouble(a.numberAsDouble(), b.numberAsDouble());
  }
  if (a.kind() != b.kind()) return false;
  if (a.isDouble()) return sameDouble(a.asDouble(), b.asDouble());
  if (auto l = a.ifArray()) {
    auto& r = b.asArray();
    if (l->size() != r.size()) return false;
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (!equivalent((*l)[i], r[i], wholeSeconds, numbersByValue)) return false;
    }
    return true;
  }
  if (auto l = a.ifDictionary()) {
    auto& r = b.asDictionary();
    if (l->size() != r.size()) return false;
    for (auto li = l->begin(), ri = r.begin(); li != l->end(); ++li, ++ri) {
      if (li->first != ri->first || !equivalent(li->second, ri->second, wholeSeconds, numbersByValue)) return false;
    }
    return true;
  }
  return a == b;
}

// Whether a value is within the property lists' depth cap and budget: every
// occurrence of every object, and of its text or data in the bytes of the
// binary form.
bool withinTheLimits(const ns::Value& value) {
  auto textBytes = [](std::string_view s) -> std::uint64_t {
    for (unsigned char c : s) {
      if (c >= 0x80) return 2 * std::uint64_t{ns::utf16Length(s)};
    }
    return s.size();
  };
  std::uint64_t spent = 0;
  auto count = [&](const ns::Value& v, const std::string* key) {
    if (key) spent += ns::limits::kPropertyListObjectBytes + textBytes(*key);
    spent += ns::limits::kPropertyListObjectBytes;
    if (const std::string* s = v.ifString()) spent += textBytes(*s);
    if (const ns::Data* d = v.ifData()) spent += d->size();
    return true;
  };
  const bool shallow = ns::visitValues(value, ns::limits::kPropertyListMaxDepth, count);
  return shallow && spent <= ns::limits::kPropertyListBudgetBytes &&
         ns::PropertyList::budgetCost(value) == std::optional<std::uint64_t>(spent);
}

// Whether XML 1.0 can carry every text and date of a value read (its text
// is valid UTF-8): no control character but tab, line feed and carriage
// return, no U+FFFE or U+FFFF, dates finite and of years of at most 11 digits.
bool xmlCarries(const ns::Value& value) {
  auto text = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if (c == 0xEF && s.substr(i + 1, 1) == "\xBF" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
        return false;
      }
    }
    return true;
  };
  return ns::visitValues(value, ns::limits::kPropertyListMaxDepth, [&](const ns::Value& v, const std::string* key) {
    if (key && !text(*key)) return false;
    if (const std::string* s = v.ifString()) return text(*s);
    if (const ns::Date* d = v.ifDate()) return std::fabs(std::floor(d->timeIntervalSince1970)) <= 3e18;
    return true;
  });
}

void propertyList(std::string_view bytes) {
  ns::Error error;
  const auto v = ns::PropertyList::read(bytes, &error);
  if (!v) {
    check(error.code == ns::NSPropertyListReadCorruptError);
    return;
  }
  check(withinTheLimits(*v));
  check(ns::PropertyList::isPropertyListValue(*v));
  for (const Format format : {Format::Binary, Format::XML}) {
    const bool xml = format == Format::XML;
    ns::Error writeError;
    const auto written = ns::PropertyList::write(*v, format, &writeError);
    if (!written) {
      check(xml && writeError.code == ns::NSPropertyListWriteInvalidError && !xmlCarries(*v));
      continue;
    }
    const auto back = ns::PropertyList::read(*written, nullptr);
    check(back && equivalent(*v, *back, xml, false));
    const auto again = ns::PropertyList::write(*back, format, nullptr);
    check(again && *again == *written);
  }
}

void json(std::string_view bytes) {
  ns::Error error;
  auto v = ns::JSON::parse(bytes, &error, {.fragmentsAllowed = true});
  if (!v) {
    check(error.code == 3840);
    return;
  }
  auto text = ns::JSON::serialize(*v, nullptr, {.fragmentsAllowed = true});
  check(text.has_value());
  auto back = ns::JSON::parse(*text, nullptr, {.fragmentsAllowed = true});
  check(back && equivalent(*back, *v, false, true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && std::string_view("{[\"-0123456789tfn").find(bytes[first]) != std::string_view::npos) {
    json(bytes);
  } else {
    propertyList(bytes);
  }
  return 0;
}
