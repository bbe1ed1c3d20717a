// Property lists (either format) and JSON from untrusted bytes. The first byte
// selects the reader; whatever is read must write and read back equivalently,
// or, for a property list holding what the library cannot write (a date
// outside its range, a NUL in a string), be refused by both writers. A
// property list read holds no more than the depth cap and the budget allow,
// counted here as the limits say, apart from the reader's own count.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/JSON.h"
#include "foundation/Limits.h"
#include "foundation/PropertyList.h"
#include "foundation/Unicode.h"

namespace {

// Equal, except that integers and doubles compare by value (JSON does not keep
// 3.0 apart from 3), NaN equals NaN, and dates may differ by `dateSlack`
// seconds (binary property lists keep microseconds, XML whole seconds).
bool equivalent(const ns::Value& a, const ns::Value& b, double dateSlack = 0) {
  if (a.isDate() && b.isDate()) {
    return std::fabs(a.asDate().timeIntervalSince1970 - b.asDate().timeIntervalSince1970) <= dateSlack;
  }
  if ((a.isInteger() || a.isDouble()) && (b.isInteger() || b.isDouble())) {
    if (a.isInteger() && b.isInteger()) return a.asInteger() == b.asInteger();
    double x = a.numberAsDouble(), y = b.numberAsDouble();
    return x == y || (x != x && y != y);
  }
  if (a.kind() != b.kind()) return false;
  if (auto l = a.ifArray()) {
    auto& r = b.asArray();
    if (l->size() != r.size()) return false;
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (!equivalent((*l)[i], r[i], dateSlack)) return false;
    }
    return true;
  }
  if (auto l = a.ifDictionary()) {
    auto& r = b.asDictionary();
    if (l->size() != r.size()) return false;
    for (auto li = l->begin(), ri = r.begin(); li != l->end(); ++li, ++ri) {
      if (li->first != ri->first || !equivalent(li->second, ri->second, dateSlack)) return false;
    }
    return true;
  }
  return a == b;
}

void check(bool ok) {
  if (!ok) std::abort();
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
  return shallow && spent <= ns::limits::kPropertyListBudgetBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    ns::Error error;
    auto v = ns::PropertyList::read(bytes, &error);
    if (!v) {
      check(error.code == ns::NSPropertyListReadCorruptError);
      return 0;
    }
    check(withinTheLimits(*v));
    const bool writable = ns::PropertyList::isPropertyListValue(*v);
    struct Pass {
      ns::PropertyList::Format format;
      double dateSlack;
    };
    for (auto pass : {Pass{ns::PropertyList::Format::Binary, 2e-6}, Pass{ns::PropertyList::Format::XML, 1}}) {
      ns::Error writeError;
      auto written = ns::PropertyList::write(*v, pass.format, &writeError);
      if (!writable) {
        check(!written && writeError.code == ns::NSPropertyListWriteInvalidError);
        continue;
      }
      check(written.has_value());
      auto back = ns::PropertyList::read(*written, nullptr);
      check(back && equivalent(*back, *v, pass.dateSlack));
    }
  } else {
    ns::Error error;
    auto v = ns::JSON::parse(bytes, &error, {.fragmentsAllowed = true});
    if (!v) {
      check(error.code == 3840);
      return 0;
    }
    auto text = ns::JSON::serialize(*v, nullptr, {.fragmentsAllowed = true});
    check(text.has_value());
    auto back = ns::JSON::parse(*text, nullptr, {.fragmentsAllowed = true});
    check(back && equivalent(*back, *v));
  }
  return 0;
}
