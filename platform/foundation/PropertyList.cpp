#include "foundation/PropertyList.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Unicode.h"

namespace ns {

namespace {

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr double kEpoch2001 = 978307200.0;

struct Failure {
  std::string why;
};

Error readError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
               Dictionary{{NSDebugDescriptionErrorKey, why},
                          {NSLocalizedDescriptionKey,
                           "The data couldn't be read because it isn't in the correct format (" + why + ")."}});
}

Error writeError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               Dictionary{{NSDebugDescriptionErrorKey, why},
                          {NSLocalizedDescriptionKey, "The value couldn't be written as a property list (" + why + ")."}});
}

// ---- calendar (proleptic Gregorian, UTC) ----

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// ======================= binary format =======================

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view b) : b_(b) {}

  Value run() {
    if (b_.size() < 8 + 32) throw Failure{"binary property list too short"};
    const std::size_t t = b_.size() - 32;
    offsetSize_ = byteAt(t + 6);
    refSize_ = byteAt(t + 7);
    std::uint64_t numObjects = be(t + 8, 8);
    std::uint64_t top = be(t + 16, 8);
    std::uint64_t tableOffset = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) throw Failure{"bad trailer sizes"};
    if (numObjects == 0 || numObjects > t) throw Failure{"bad object count"};
    if (top >= numObjects) throw Failure{"bad top object"};
    if (tableOffset < 8 || tableOffset > t || (t - tableOffset) / offsetSize_ < numObjects) {
      throw Failure{"bad offset table"};
    }
    numObjects_ = numObjects;
    tableOffset_ = static_cast<std::size_t>(tableOffset);
    onPath_.assign(static_cast<std::size_t>(numObjects), 0);
    budget_ = std::min<std::size_t>(PropertyList::kMaxObjects, std::max<std::size_t>(4096, 8 * b_.size()));
    return object(top, 0);
  }

 private:
  unsigned byteAt(std::size_t i) const { return static_cast<unsigned char>(b_[i]); }
  std::uint64_t be(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byteAt(at + i);
    return v;
  }
  // Object data lives between the header and the offset table.
  void need(std::size_t at, std::uint64_t n) const {
    if (at > tableOffset_ || n > tableOffset_ - at) throw Failure{"object runs past its bounds"};
  }
  std::size_t offsetOf(std::uint64_t index) const {
    std::uint64_t off = be(tableOffset_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
    if (off < 8 || off >= tableOffset_) throw Failure{"bad object offset"};
    return static_cast<std::size_t>(off);
  }
  std::uint64_t ref(std::size_t at) const {
    std::uint64_t r = be(at, refSize_);
    if (r >= numObjects_) throw Failure{"bad object reference"};
    return r;
  }
  // The count after a marker whose low nibble is 0xF is an integer object.
  std::uint64_t count(std::size_t& pos, unsigned low) const {
    if (low != 0xF) return low;
    need(pos, 1);
    unsigned m = byteAt(pos);
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) throw Failure{"bad length field"};
    std::size_t n = std::size_t{1} << (m & 0x0F);
    need(pos + 1, n);
    std::uint64_t v = be(pos + 1, n);
    pos += 1 + n;
    return v;
  }

  Value object(std::uint64_t index, std::size_t depth) {
    // Without shared containers every object read costs at least one byte of
    // reference in the file; sharing may multiply that, but only this far.
    if (++produced_ > budget_) throw Failure{"too many objects (shared sub-objects expand too far)"};
    std::size_t pos = offsetOf(index);
    unsigned marker = byteAt(pos);
    unsigned high = marker >> 4, low = marker & 0x0F;
    ++pos;
    switch (high) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        throw Failure{"unsupported object (null or fill)"};
      case 0x1: {
        if (low > 4) throw Failure{"bad integer size"};
        std::size_t n = std::size_t{1} << low;
        need(pos, n);
        if (n <= 4) return Value(static_cast<std::int64_t>(be(pos, n)));
        if (n == 8) return Value(static_cast<std::int64_t>(be(pos, 8)));
        std::uint64_t hi = be(pos, 8), lo = be(pos + 8, 8);
        if (hi == 0) {
          if (lo <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Value(static_cast<std::int64_t>(lo));
          }
          return Value(static_cast<double>(lo));
        }
        if (hi == ~std::uint64_t{0} && (lo >> 63) != 0) return Value(static_cast<std::int64_t>(lo));
        throw Failure{"integer out of range"};
      }
      case 0x2: {
        if (low == 2) {
          need(pos, 4);
          auto bits = static_cast<std::uint32_t>(be(pos, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return Value(static_cast<double>(f));
        }
        if (low == 3) {
          need(pos, 8);
          std::uint64_t bits = be(pos, 8);
          double d;
          std::memcpy(&d, &bits, 8);
          return Value(d);
        }
        throw Failure{"bad real size"};
      }
      case 0x3: {
        if (low != 3) throw Failure{"bad date"};
        need(pos, 8);
        std::uint64_t bits = be(pos, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) throw Failure{"date is not a finite number"};
        return Value(Date{d + kEpoch2001});
      }
      case 0x4: {
        std::uint64_t n = count(pos, low);
        need(pos, n);
        auto p = reinterpret_cast<const std::uint8_t*>(b_.data() + pos);
        return Value(Data(p, p + n));
      }
      case 0x5: {
        std::uint64_t n = count(pos, low);
        need(pos, n);
        std::string s;
        s.reserve(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < n; ++i) appendUTF8(s, byteAt(pos + i));  // bytes above 0x7F as Latin-1
        return Value(std::move(s));
      }
      case 0x6: {
        std::uint64_t n = count(pos, low);
        if (n > tableOffset_ / 2) throw Failure{"string too long"};
        need(pos, n * 2);
        std::u16string u;
        u.reserve(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < n; ++i) u += static_cast<char16_t>(be(pos + 2 * i, 2));
        return Value(utf16ToUTF8(u));
      }
      case 0xA: {
        std::uint64_t n = count(pos, low);
        if (n > tableOffset_ / refSize_) throw Failure{"array too long"};
        need(pos, n * refSize_);
        enter(index, depth);
        Array a;
        a.reserve(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < n; ++i) a.push_back(object(ref(pos + i * refSize_), depth + 1));
        onPath_[static_cast<std::size_t>(index)] = 0;
        return Value(std::move(a));
      }
      case 0xD: {
        std::uint64_t n = count(pos, low);
        if (n > tableOffset_ / refSize_ / 2) throw Failure{"dictionary too long"};
        need(pos, n * 2 * refSize_);
        enter(index, depth);
        Dictionary d;
        for (std::size_t i = 0; i < n; ++i) {
          Value key = object(ref(pos + i * refSize_), depth + 1);
          if (!key.isString()) throw Failure{"dictionary key is not a string"};
          d[key.asString()] = object(ref(pos + (n + i) * refSize_), depth + 1);
        }
        onPath_[static_cast<std::size_t>(index)] = 0;
        return Value(std::move(d));
      }
      default: throw Failure{"unsupported object type"};
    }
  }

  void enter(std::uint64_t index, std::size_t depth) {
    if (depth >= PropertyList::kMaxDepth) throw Failure{"nested too deeply"};
    auto& flag = onPath_[static_cast<std::size_t>(index)];
    if (flag) throw Failure{"object contains itself"};
    flag = 1;
  }

  std::string_view b_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t numObjects_ = 0;
  std::size_t tableOffset_ = 0;
  std::size_t produced_ = 0;
  std::size_t budget_ = 0;
  std::vector<char> onPath_;
};

class BinaryWriter {
 public:
  Data run(const Value& root) {
    add(root, 0);
    const std::size_t n = objects_.size();
    refSize_ = bytesFor(n - 1);
    out_.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<std::uint64_t> offsets(n);
    for (std::size_t i = 0; i < n; ++i) {
      offsets[i] = out_.size();
      encode(objects_[i]);
    }
    const std::uint64_t tableOffset = out_.size();
    unsigned offsetSize = bytesFor(tableOffset);
    for (auto off : offsets) putBE(off, offsetSize);
    for (int i = 0; i < 6; ++i) out_.push_back(0);
    out_.push_back(static_cast<std::uint8_t>(offsetSize));
    out_.push_back(static_cast<std::uint8_t>(refSize_));
    putBE(n, 8);
    putBE(0, 8);
    putBE(tableOffset, 8);
    return std::move(out_);
  }

 private:
  struct Entry {
    const Value* value = nullptr;
    const std::string* key = nullptr;  // a dictionary key (a string object)
    std::vector<std::size_t> children;
  };

  static unsigned bytesFor(std::uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFFULL) return 4;
    return 8;
  }

  std::size_t addString(const std::string& s, const Value* v) {
    auto it = strings_.find(s);
    if (it != strings_.end()) return it->second;
    std::size_t index = objects_.size();
    objects_.push_back(Entry{v, v ? nullptr : &s, {}});
    strings_.emplace(s, index);
    return index;
  }

  std::size_t add(const Value& v, std::size_t depth) {
    if (v.isString()) return addString(v.asString(), &v);
    std::size_t index = objects_.size();
    objects_.push_back(Entry{&v, nullptr, {}});
    if (auto a = v.ifArray()) {
      if (depth >= PropertyList::kMaxDepth) throw Failure{"nested too deeply"};
      std::vector<std::size_t> children;
      children.reserve(a->size());
      for (auto& e : *a) children.push_back(add(e, depth + 1));
      objects_[index].children = std::move(children);
    } else if (auto d = v.ifDictionary()) {
      if (depth >= PropertyList::kMaxDepth) throw Failure{"nested too deeply"};
      std::vector<std::size_t> children;
      children.reserve(d->size() * 2);
      for (auto& [k, e] : *d) children.push_back(addString(k, nullptr));
      for (auto& [k, e] : *d) children.push_back(add(e, depth + 1));
      objects_[index].children = std::move(children);
    } else if (v.isNull()) {
      throw Failure{"null is not a property-list value"};
    } else if (v.isObject()) {
      throw Failure{"an object of class " + v.asObject()->className() + " is not a property-list value"};
    }
    return index;
  }

  void putBE(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i > 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
  }
  void putInt(std::int64_t i) {
    if (i >= 0 && i <= 0xFF) {
      out_.push_back(0x10);
      putBE(static_cast<std::uint64_t>(i), 1);
    } else if (i >= 0 && i <= 0xFFFF) {
      out_.push_back(0x11);
      putBE(static_cast<std::uint64_t>(i), 2);
    } else if (i >= 0 && i <= 0xFFFFFFFFLL) {
      out_.push_back(0x12);
      putBE(static_cast<std::uint64_t>(i), 4);
    } else {
      out_.push_back(0x13);
      putBE(static_cast<std::uint64_t>(i), 8);
    }
  }
  void putHeader(unsigned high, std::size_t count) {
    if (count < 15) {
      out_.push_back(static_cast<std::uint8_t>((high << 4) | count));
    } else {
      out_.push_back(static_cast<std::uint8_t>((high << 4) | 0xF));
      putInt(static_cast<std::int64_t>(count));
    }
  }
  void putDouble(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    putBE(bits, 8);
  }
  void putString(const std::string& s) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
      putHeader(0x5, s.size());
      out_.insert(out_.end(), s.begin(), s.end());
    } else {
      std::u16string u = utf8ToUTF16(s);
      putHeader(0x6, u.size());
      for (char16_t c : u) putBE(c, 2);
    }
  }

  void encode(const Entry& e) {
    if (e.key) return putString(*e.key);
    const Value& v = *e.value;
    switch (v.kind()) {
      case Value::Kind::Bool: out_.push_back(v.asBool() ? 0x09 : 0x08); break;
      case Value::Kind::Integer: putInt(v.asInteger()); break;
      case Value::Kind::Double:
        out_.push_back(0x23);
        putDouble(v.asDouble());
        break;
      case Value::Kind::Date:
        out_.push_back(0x33);
        putDouble(v.asDate().timeIntervalSince1970 - kEpoch2001);
        break;
      case Value::Kind::Data:
        putHeader(0x4, v.asData().size());
        out_.insert(out_.end(), v.asData().begin(), v.asData().end());
        break;
      case Value::Kind::String: putString(v.asString()); break;
      case Value::Kind::Array:
        putHeader(0xA, e.children.size());
        for (auto c : e.children) putBE(c, refSize_);
        break;
      case Value::Kind::Dictionary:
        putHeader(0xD, e.children.size() / 2);
        for (auto c : e.children) putBE(c, refSize_);
        break;
      case Value::Kind::Null:
      case Value::Kind::Object: break;  // refused in add()
    }
  }

  std::vector<Entry> objects_;
  std::unordered_map<std::string, std::size_t> strings_;
  unsigned refSize_ = 1;
  Data out_;
};

// ======================= XML format =======================

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Value parseInteger(std::string_view text) {
  std::string_view t = trim(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) throw Failure{"empty integer"};
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) throw Failure{"integer out of range"};
  if (ec != std::errc() || end != t.data() + t.size()) throw Failure{"bad integer \"" + std::string(trim(text)) + "\""};
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > maxPositive + 1) throw Failure{"integer out of range"};
    if (magnitude == maxPositive + 1) return Value(std::numeric_limits<std::int64_t>::min());
    return Value(-static_cast<std::int64_t>(magnitude));
  }
  if (magnitude > maxPositive) return Value(static_cast<double>(magnitude));
  return Value(static_cast<std::int64_t>(magnitude));
}

double parseReal(std::string_view text) {
  std::string_view t = trim(text);
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsIgnoringCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) {
    throw Failure{"bad real \"" + std::string(t) + "\""};
  }
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small becomes zero, as strtod would answer.
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body.find('-', body.find_first_of("eE")) != std::string_view::npos;
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    throw Failure{"bad real \"" + std::string(t) + "\""};
  }
  return negative ? -d : d;
}

Date parseDate(std::string_view text) {
  std::string_view t = trim(text);
  auto digits = [&](std::size_t at, std::size_t n) -> unsigned {
    if (at + n > t.size()) throw Failure{"bad date"};
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = t[at + i];
      if (c < '0' || c > '9') throw Failure{"bad date \"" + std::string(t) + "\""};
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  auto expect = [&](std::size_t at, char c) {
    if (at >= t.size() || t[at] != c) throw Failure{"bad date \"" + std::string(t) + "\""};
  };
  unsigned year = digits(0, 4);
  expect(4, '-');
  unsigned month = digits(5, 2);
  expect(7, '-');
  unsigned day = digits(8, 2);
  expect(10, 'T');
  unsigned hour = digits(11, 2);
  expect(13, ':');
  unsigned minute = digits(14, 2);
  expect(16, ':');
  unsigned second = digits(17, 2);
  std::size_t pos = 19;
  double fraction = 0;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t start = ++pos;
    double scale = 0.1;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      fraction += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) throw Failure{"bad date \"" + std::string(t) + "\""};
  }
  expect(pos, 'Z');
  if (pos + 1 != t.size()) throw Failure{"bad date \"" + std::string(t) + "\""};
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    throw Failure{"date out of range \"" + std::string(t) + "\""};
  }
  std::int64_t days = daysFromCivil(year, month, day);
  double secs = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second + fraction;
  return Date{secs};
}

Data parseBase64(std::string_view text) {
  Data out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++padding;
      continue;
    } else if (isSpace(c)) continue;
    else throw Failure{"bad character in data"};
    if (padding) throw Failure{"data continues after padding"};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (bits >= 6 || padding > 2) throw Failure{"bad data length"};
  return out;
}

class XMLReader {
 public:
  explicit XMLReader(std::string_view s) : s_(s) {}

  Value run() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skipMisc(true);
    Tag tag = readTag();
    Value result;
    if (tag.name == "plist") {
      if (tag.closing || tag.empty) throw Failure{"empty plist element"};
      skipMisc(false);
      result = value(readTag(), 0);
      skipMisc(false);
      Tag end = readTag();
      if (!end.closing || end.name != "plist") throw Failure{"expected </plist>"};
    } else {
      result = value(tag, 0);
    }
    skipMisc(false);
    if (pos_ != s_.size()) throw Failure{"content after the end of the property list"};
    return result;
  }

 private:
  struct Tag {
    std::string_view name;
    bool closing = false;
    bool empty = false;  // <x/>
  };

  [[noreturn]] void fail(const std::string& why) const {
    throw Failure{why + " at offset " + std::to_string(pos_)};
  }
  bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  void skipPast(std::string_view end, const char* what) {
    auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) fail(std::string("unterminated ") + what);
    pos_ = at + end.size();
  }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  // Whitespace, comments, and (before the root) the XML declaration and a document type.
  void skipMisc(bool prolog) {
    for (;;) {
      skipSpace();
      if (startsWith("<!--")) {
        skipPast("-->", "comment");
      } else if (prolog && startsWith("<?")) {
        skipPast("?>", "processing instruction");
      } else if (prolog && startsWith("<!DOCTYPE")) {
        int bracket = 0;
        for (++pos_;; ++pos_) {
          if (pos_ >= s_.size()) fail("unterminated document type");
          char c = s_[pos_];
          if (c == '[') ++bracket;
          else if (c == ']') --bracket;
          else if (c == '>' && bracket <= 0) break;
        }
        ++pos_;
      } else {
        return;
      }
    }
  }
  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  }
  Tag readTag() {
    if (pos_ >= s_.size() || s_[pos_] != '<') fail("expected an element");
    ++pos_;
    Tag tag;
    if (pos_ < s_.size() && s_[pos_] == '/') {
      tag.closing = true;
      ++pos_;
    }
    std::size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    tag.name = s_.substr(start, pos_ - start);
    if (tag.name.empty()) fail("bad element name");
    // Attributes are allowed (plist version="1.0") and ignored.
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) fail("unterminated element");
      char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/' && !tag.closing && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
        tag.empty = true;
        pos_ += 2;
        break;
      }
      if (tag.closing || !nameChar(c)) fail("bad element syntax");
      while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') fail("bad attribute");
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) fail("bad attribute value");
      char quote = s_[pos_++];
      auto end = s_.find(quote, pos_);
      if (end == std::string_view::npos) fail("unterminated attribute value");
      pos_ = end + 1;
    }
    return tag;
  }
  // Character data up to the closing tag of `name`, with entities and CDATA sections resolved.
  std::string text(const Tag& open) {
    std::string out;
    if (open.empty) return out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated <" + std::string(open.name) + ">");
      char c = s_[pos_];
      if (c == '<') {
        if (startsWith("<![CDATA[")) {
          pos_ += 9;
          auto end = s_.find("]]>", pos_);
          if (end == std::string_view::npos) fail("unterminated CDATA section");
          out.append(s_.substr(pos_, end - pos_));
          pos_ = end + 3;
          continue;
        }
        if (startsWith("<!--")) {
          skipPast("-->", "comment");
          continue;
        }
        Tag close = readTag();
        if (!close.closing || close.name != open.name) fail("expected </" + std::string(open.name) + ">");
        break;
      }
      if (c == '&') {
        entity(out);
        continue;
      }
      out += c;
      ++pos_;
    }
    if (!isValidUTF8(out)) fail("text is not valid UTF-8");
    return out;
  }
  void entity(std::string& out) {
    auto end = s_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) fail("bad entity");
    std::string_view name = s_.substr(pos_ + 1, end - pos_ - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      std::string_view num = name.substr(1);
      int base = 10;
      if (!num.empty() && (num[0] == 'x' || num[0] == 'X')) {
        base = 16;
        num.remove_prefix(1);
      }
      std::uint32_t cp = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), cp, base);
      if (num.empty() || ec != std::errc() || p != num.data() + num.size() || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        fail("bad character reference");
      }
      appendUTF8(out, cp);
    } else {
      fail("unknown entity");
    }
    pos_ = end + 1;
  }

  Value value(const Tag& tag, std::size_t depth) {
    if (tag.closing) fail("unexpected </" + std::string(tag.name) + ">");
    if (++produced_ > PropertyList::kMaxObjects) fail("too many objects");
    const std::string_view n = tag.name;
    if (n == "string") return Value(text(tag));
    if (n == "integer") return parseInteger(text(tag));
    if (n == "real") return Value(parseReal(text(tag)));
    if (n == "date") return Value(parseDate(text(tag)));
    if (n == "data") return Value(parseBase64(text(tag)));
    if (n == "true" || n == "false") {
      if (!tag.empty) {
        skipMisc(false);
        Tag close = readTag();
        if (!close.closing || close.name != n) fail("expected </" + std::string(n) + ">");
      }
      return Value(n == "true");
    }
    if (n == "array" || n == "dict") {
      if (depth >= PropertyList::kMaxDepth) fail("nested too deeply");
      if (tag.empty) return n == "array" ? Value(Array{}) : Value(Dictionary{});
      Array array;
      Dictionary dict;
      for (;;) {
        skipMisc(false);
        Tag next = readTag();
        if (next.closing) {
          if (next.name != n) fail("expected </" + std::string(n) + ">");
          break;
        }
        if (n == "array") {
          array.push_back(value(next, depth + 1));
        } else {
          if (next.name != "key") fail("expected <key> in dictionary");
          std::string key = text(next);
          skipMisc(false);
          Tag valueTag = readTag();
          if (valueTag.closing) fail("dictionary key \"" + key + "\" without a value");
          dict[std::move(key)] = value(valueTag, depth + 1);
        }
      }
      return n == "array" ? Value(std::move(array)) : Value(std::move(dict));
    }
    fail("unknown element <" + std::string(n) + ">");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t produced_ = 0;
};

class XMLWriter {
 public:
  Data run(const Value& v) {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    write(v, 0);
    out_ += "</plist>\n";
    return Data(out_.begin(), out_.end());
  }

 private:
  void indent(std::size_t depth) { out_.append(depth, '\t'); }
  void escaped(const std::string& raw) {
    std::string s = sanitizeUTF8(raw);
    for (unsigned char c : s) {
      switch (c) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        default:
          if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "&#x%X;", c);
            out_ += buf;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
  }
  void element(const char* name, const std::string& content, std::size_t depth) {
    indent(depth);
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += content;
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  void write(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Value::Kind::Null: throw Failure{"null is not a property-list value"};
      case Value::Kind::Object:
        throw Failure{"an object of class " + v.asObject()->className() + " is not a property-list value"};
      case Value::Kind::Bool:
        indent(depth);
        out_ += v.asBool() ? "<true/>\n" : "<false/>\n";
        break;
      case Value::Kind::Integer: element("integer", std::to_string(v.asInteger()), depth); break;
      case Value::Kind::Double: {
        double d = v.asDouble();
        std::string text;
        if (std::isnan(d)) {
          text = "nan";
        } else if (std::isinf(d)) {
          text = d > 0 ? "+infinity" : "-infinity";
        } else {
          char buf[40];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
          text.assign(buf, end);
        }
        element("real", text, depth);
        break;
      }
      case Value::Kind::String:
        indent(depth);
        out_ += "<string>";
        escaped(v.asString());
        out_ += "</string>\n";
        break;
      case Value::Kind::Date: element("date", dateText(v.asDate()), depth); break;
      case Value::Kind::Data: {
        indent(depth);
        out_ += "<data>\n";
        std::string b64 = base64(v.asData());
        for (std::size_t i = 0; i < b64.size(); i += 68) {
          indent(depth);
          out_.append(b64, i, 68);
          out_ += '\n';
        }
        indent(depth);
        out_ += "</data>\n";
        break;
      }
      case Value::Kind::Array: {
        if (depth >= PropertyList::kMaxDepth) throw Failure{"nested too deeply"};
        indent(depth);
        if (v.asArray().empty()) {
          out_ += "<array/>\n";
          break;
        }
        out_ += "<array>\n";
        for (auto& e : v.asArray()) write(e, depth + 1);
        indent(depth);
        out_ += "</array>\n";
        break;
      }
      case Value::Kind::Dictionary: {
        if (depth >= PropertyList::kMaxDepth) throw Failure{"nested too deeply"};
        indent(depth);
        if (v.asDictionary().empty()) {
          out_ += "<dict/>\n";
          break;
        }
        out_ += "<dict>\n";
        for (auto& [k, e] : v.asDictionary()) {
          indent(depth + 1);
          out_ += "<key>";
          escaped(k);
          out_ += "</key>\n";
          write(e, depth + 1);
        }
        indent(depth);
        out_ += "</dict>\n";
        break;
      }
    }
  }
  // Whole seconds, as the XML form has always carried them.
  static std::string dateText(Date date) {
    double t = std::floor(date.timeIntervalSince1970);
    // Years 0000 to 9999 fit the four-digit form.
    if (!std::isfinite(t) || t < -62167219200.0 || t > 253402300799.0) throw Failure{"date out of range"};
    auto secs = static_cast<std::int64_t>(t);
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    std::int64_t rem = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return buf;
  }
  static std::string base64(const Data& data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
      std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
      out += table[n >> 18];
      out += table[(n >> 12) & 63];
      out += table[(n >> 6) & 63];
      out += table[n & 63];
    }
    if (i + 1 == data.size()) {
      std::uint32_t n = std::uint32_t{data[i]} << 16;
      out += table[n >> 18];
      out += table[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == data.size()) {
      std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
      out += table[n >> 18];
      out += table[(n >> 12) & 63];
      out += table[(n >> 6) & 63];
      out += '=';
    }
    return out;
  }

  std::string out_;
};

bool isPlist(const Value& v, std::size_t depth) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Object: return false;
    case Value::Kind::Array:
      if (depth >= PropertyList::kMaxDepth) return false;
      for (auto& e : v.asArray()) {
        if (!isPlist(e, depth + 1)) return false;
      }
      return true;
    case Value::Kind::Dictionary:
      if (depth >= PropertyList::kMaxDepth) return false;
      for (auto& [k, e] : v.asDictionary()) {
        if (!isPlist(e, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

std::optional<Value> PropertyList::read(std::string_view bytes, Error* error, Format* format) {
  try {
    if (bytes.substr(0, 6) == "bplist") {
      if (bytes.substr(0, 8) != "bplist00") throw Failure{"unsupported binary property list version"};
      if (format) *format = Format::Binary;
      return BinaryReader(bytes).run();
    }
    if (format) *format = Format::XML;
    return XMLReader(bytes).run();
  } catch (const Failure& f) {
    if (error) *error = readError(f.why);
  } catch (const std::bad_alloc&) {
    if (error) *error = readError("out of memory");
  }
  return std::nullopt;
}

std::optional<Value> PropertyList::read(const Data& bytes, Error* error, Format* format) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, format);
}

std::optional<Data> PropertyList::write(const Value& value, Format format, Error* error) {
  try {
    if (format == Format::Binary) return BinaryWriter().run(value);
    return XMLWriter().run(value);
  } catch (const Failure& f) {
    if (error) *error = writeError(f.why);
  }
  return std::nullopt;
}

bool PropertyList::isPropertyListValue(const Value& value) { return isPlist(value, 0); }

}  // namespace ns
