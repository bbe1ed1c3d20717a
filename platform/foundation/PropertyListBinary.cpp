#include "foundation/PropertyListBinary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/KeyedHash.h"
#include "foundation/PropertyListBudget.h"
#include "foundation/Unicode.h"

namespace ns::propertylist {

namespace {

using limits::kPropertyListBudgetBytes;
using limits::kPropertyListObjectBytes;

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

// The kinds of object, the high four bits of a marker.
enum Kind : unsigned {
  kSimple = 0x0,  // null 0x00, false 0x08, true 0x09, fill 0x0F
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kASCII = 0x5,
  kUTF16 = 0x6,
  kArray = 0xA,
  kDictionary = 0xD,
};

bool isText(unsigned kind) { return kind == kASCII || kind == kUTF16; }
bool isContainer(unsigned kind) { return kind == kArray || kind == kDictionary; }

std::uint64_t bigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

double doubleOfBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// ======================= reading =======================

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes)
      : b_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  Value read() {
    layout();
    check();
    return build();
  }

 private:
  enum State : std::uint8_t { kNew, kOnPath, kChecked, kBuilt };
  // What the first pass learns of an object.
  struct Object {
    std::uint64_t cost = 0;  // what it stands for in the budget, every reference expanded
    std::uint32_t uses = 0;  // references to it from the containers the top one reaches (the top: 1)
    std::uint16_t height = 0;  // containers on its longest path down (a scalar: 0)
    std::uint8_t kind = 0;
    State state = kNew;
  };
  // An object's marker and length.
  struct Head {
    unsigned kind;
    unsigned low;          // the low four bits of the marker
    std::uint64_t count;   // elements, entries, characters or bytes
    std::size_t at;        // where its contents begin
  };

  [[noreturn]] static void fail(const char* why) { throw Failure{why}; }

  // The trailer and the bounds of the offset table.
  void layout() {
    if (size_ < kMagic.size() + 1 + 1 + kTrailerBytes) fail("binary property list too short");
    end_ = size_ - kTrailerBytes;
    const unsigned char* t = b_ + end_;
    offsetSize_ = t[6];
    refSize_ = t[7];
    const std::uint64_t count = bigEndian(t + 8, 8);
    const std::uint64_t top = bigEndian(t + 16, 8);
    const std::uint64_t table = bigEndian(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) fail("bad trailer sizes");
    if (count == 0) fail("bad object count");
    // A writer stores no object that nothing refers to, and every object
    // costs the budget one at least: a table of more is too large, refused
    // before anything is noted of its objects.
    if (count > kPropertyListBudgetBytes / kPropertyListObjectBytes) throw Failure{Budget::tooLarge()};
    if (top >= count) fail("bad top object");
    if (table < kMagic.size() || table > end_ || (end_ - table) / offsetSize_ < count) fail("bad offset table");
    count_ = static_cast<std::uint32_t>(count);
    top_ = static_cast<std::uint32_t>(top);
    table_ = static_cast<std::size_t>(table);
  }

  // Contents must lie between the header and the trailer.
  void need(std::size_t at, std::uint64_t bytes) const {
    if (at > end_ || bytes > end_ - at) fail("object runs past the end of the file");
  }

  Head head(std::uint32_t index) const {
    const std::uint64_t offset = bigEndian(b_ + table_ + std::size_t{index} * offsetSize_, offsetSize_);
    if (offset < kMagic.size() || offset >= end_) fail("bad object offset");
    std::size_t at = static_cast<std::size_t>(offset);
    const unsigned marker = b_[at++];
    Head h{marker >> 4, marker & 0x0Fu, marker & 0x0Fu, at};
    if (h.low == 0xF && h.kind >= kData) {
      // A longer length follows as an integer object of 1, 2, 4 or 8 bytes.
      need(h.at, 1);
      const unsigned m = b_[h.at];
      if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) fail("bad length of an object");
      const std::size_t n = std::size_t{1} << (m & 0x0F);
      need(h.at + 1, n);
      h.count = bigEndian(b_ + h.at + 1, n);
      h.at += 1 + n;
    }
    return h;
  }

  std::uint32_t reference(std::size_t at) const {
    const std::uint64_t r = bigEndian(b_ + at, refSize_);
    if (r >= count_) fail("bad object reference");
    return static_cast<std::uint32_t>(r);
  }

  // ----- the first pass: bounds, contents, cycles, depth, and the budget

  // Checks a scalar's contents; what it costs (the object and its text or data).
  std::uint64_t checkScalar(const Head& h) const {
    switch (h.kind) {
      case kSimple:
        if (h.low == 0x8 || h.low == 0x9) return kPropertyListObjectBytes;
        fail(h.low == 0 ? "null is not a property-list value" : "unsupported object");
      case kInteger: {
        if (h.low > 4) fail("unsupported integer width");
        const std::size_t n = std::size_t{1} << h.low;
        need(h.at, n);
        if (n == 16) {
          // Two's complement: the high half only extends the sign of the low.
          const std::uint64_t high = bigEndian(b_ + h.at, 8);
          const std::uint64_t low = bigEndian(b_ + h.at + 8, 8);
          if (high != ((low >> 63) ? ~std::uint64_t{0} : 0)) fail("integer outside the signed 64-bit range");
        }
        return kPropertyListObjectBytes;
      }
      case kReal:
        if (h.low != 2 && h.low != 3) fail("unsupported real width");
        need(h.at, std::size_t{1} << h.low);
        return kPropertyListObjectBytes;
      case kDate:
        if (h.low != 3) fail("unsupported date width");
        need(h.at, 8);
        return kPropertyListObjectBytes;
      case kData:
        need(h.at, h.count);
        return kPropertyListObjectBytes + h.count;
      case kASCII: {
        need(h.at, h.count);
        const std::string_view text(reinterpret_cast<const char*>(b_ + h.at), static_cast<std::size_t>(h.count));
        if (!isASCII(text)) fail("ASCII text holds a byte above 0x7F");
        return kPropertyListObjectBytes + h.count;
      }
      case kUTF16: {
        if (h.count > end_ / 2) fail("object runs past the end of the file");
        need(h.at, 2 * h.count);
        bool ascii = true;
        for (std::size_t i = 0; i < h.count; ++i) {
          const unsigned unit = static_cast<unsigned>(bigEndian(b_ + h.at + 2 * i, 2));
          if (unit >= 0x80) ascii = false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            const unsigned next = i + 1 < h.count ? static_cast<unsigned>(bigEndian(b_ + h.at + 2 * i + 2, 2)) : 0;
            if (next < 0xDC00 || next > 0xDFFF) fail("UTF-16 text holds a lone surrogate");
            ++i;
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fail("UTF-16 text holds a lone surrogate");
          }
        }
        // Counted as the text it is, as a writer of it counts it.
        return kPropertyListObjectBytes + (ascii ? h.count : 2 * h.count);
      }
      default: fail("unsupported object");
    }
  }

  struct CheckFrame {
    std::uint32_t index;
    std::size_t next;         // the next reference
    std::uint64_t refsLeft;
    std::uint64_t keysLeft;   // a dictionary's keys come before its values
    std::uint64_t cost;
    std::uint16_t tallest;    // the height of its tallest child
  };

  // Starts on an object not yet checked: a scalar is checked at once; a
  // container goes on the path.
  void enter(std::uint32_t index, std::vector<CheckFrame>& path) {
    Object& o = objects_[index];
    const Head h = head(index);
    o.kind = static_cast<std::uint8_t>(h.kind);
    if (!isContainer(h.kind)) {
      o.cost = checkScalar(h);
      o.state = kChecked;
      return;
    }
    const std::uint64_t refs = h.kind == kDictionary ? 2 * h.count : h.count;
    if (h.count > end_ || (end_ - std::min(h.at, end_)) / refSize_ < refs) fail("container runs past the end of the file");
    if (path.size() >= kMaxDepth) fail("nested too deeply");
    o.state = kOnPath;
    path.push_back(CheckFrame{index, h.at, refs, h.kind == kDictionary ? h.count : 0, kPropertyListObjectBytes, 0});
  }

  void add(CheckFrame& parent, const Object& child) const {
    parent.tallest = std::max(parent.tallest, child.height);
    // Shared references are why the path alone does not bound the height.
    if (std::size_t{parent.tallest} + 1 > kMaxDepth) fail("nested too deeply");
    // Each part within the budget, so the sum cannot overflow.
    parent.cost += child.cost;
    if (parent.cost > kPropertyListBudgetBytes) throw Failure{Budget::tooLarge() + ", every reference counted"};
  }

  void check() {
    objects_.assign(count_, Object{});
    objects_[top_].uses = 1;
    std::vector<CheckFrame> path;
    enter(top_, path);
    while (!path.empty()) {
      CheckFrame& f = path.back();
      if (f.refsLeft > 0) {
        const std::uint32_t child = reference(f.next);
        f.next += refSize_;
        --f.refsLeft;
        const bool isKey = f.keysLeft > 0;
        if (isKey) --f.keysLeft;
        Object& c = objects_[child];
        ++c.uses;
        if (c.state == kOnPath) fail("object contains itself");
        if (c.state == kNew) {
          enter(child, path);
          if (c.state == kOnPath) {
            if (isKey) fail("dictionary key is not a string");
            continue;  // `f` may have moved
          }
        }
        if (isKey && !isText(c.kind)) fail("dictionary key is not a string");
        add(path.back(), c);
        continue;
      }
      Object& o = objects_[f.index];
      o.state = kChecked;
      o.height = static_cast<std::uint16_t>(f.tallest + 1);
      o.cost = f.cost;
      path.pop_back();
      if (!path.empty()) add(path.back(), o);
    }
    if (objects_[top_].cost > kPropertyListBudgetBytes) throw Failure{Budget::tooLarge()};
  }

  // ----- the second pass: the value, every object checked

  Value scalar(std::uint32_t index) const {
    const Head h = head(index);
    const unsigned char* p = b_ + h.at;
    switch (h.kind) {
      case kSimple: return Value(h.low == 0x9);
      case kInteger: {
        const std::size_t n = std::size_t{1} << h.low;
        const std::uint64_t v = bigEndian(p + (n == 16 ? 8 : 0), std::min<std::size_t>(n, 8));
        return Value(static_cast<std::int64_t>(v));
      }
      case kReal:
        if (h.low == 2) return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(p, 4)))));
        return Value(doubleOfBits(bigEndian(p, 8)));
      case kDate: return Value(Date{doubleOfBits(bigEndian(p, 8)) + kEpoch2001});
      case kData: return Value(Data(p, p + h.count));
      default: return Value(textOf(h));
    }
  }

  std::string textOf(const Head& h) const {
    const unsigned char* p = b_ + h.at;
    if (h.kind == kASCII) return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(h.count));
    return utf8OfUTF16(p, static_cast<std::size_t>(h.count));
  }

  static std::string utf8OfUTF16(const unsigned char* p, std::size_t units) {
    auto unit = [p](std::size_t i) { return static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]); };
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < units; ++i) {
      const char32_t u = unit(i);
      bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : (u >= 0xD800 && u <= 0xDFFF) ? 2 : 3;  // a pair: 4 in all
    }
    std::string out;
    out.resize(bytes);
    char* o = out.data();
    for (std::size_t i = 0; i < units; ++i) {
      char32_t c = unit(i);
      if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
      if (c < 0x80) {
        *o++ = static_cast<char>(c);
      } else if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  // The value of a scalar, or of a container already built: taken from
  // what was kept for the later references, else built (and kept when more
  // references follow). `uses` counts down the references still to come.
  Value take(std::uint32_t index) {
    Object& o = objects_[index];
    --o.uses;
    if (o.state == kBuilt) {
      if (o.uses == 0) return std::move(kept_[index]);
      return kept_[index];
    }
    Value v = scalar(index);
    keep(index, v);
    return v;
  }

  // A dictionary key's text (checked to be text).
  std::string key(std::uint32_t index) {
    Object& o = objects_[index];
    --o.uses;
    if (o.state == kBuilt) {
      std::string text = kept_[index].asString();
      if (o.uses == 0) kept_[index] = Value();
      return text;
    }
    return textOf(head(index));
  }

  void keep(std::uint32_t index, const Value& v) {
    Object& o = objects_[index];
    if (o.uses == 0) return;
    if (kept_.empty()) kept_.resize(count_);
    kept_[index] = v;
    o.state = kBuilt;
  }

  struct BuildFrame {
    std::uint32_t index;
    bool isDictionary;
    std::size_t keys;    // a dictionary's key references
    std::size_t values;  // its values', or an array's elements'
    std::size_t count;
    std::size_t done = 0;
    Array array;
    Dictionary dictionary;
    std::string key;  // of the entry being built
  };

  static void insert(Dictionary& d, std::string&& key, Value&& v) {
    // Keys come in order from most writers: placed at the end at once.
    if (d.empty() || std::prev(d.end())->first < key) {
      d.emplace_hint(d.end(), std::move(key), std::move(v));
    } else {
      d.insert_or_assign(std::move(key), std::move(v));  // the last of a key written twice stands
    }
  }

  static void add(BuildFrame& parent, Value&& v) {
    if (parent.isDictionary) {
      insert(parent.dictionary, std::move(parent.key), std::move(v));
    } else {
      parent.array.push_back(std::move(v));
    }
  }

  void open(std::uint32_t index, std::vector<BuildFrame>& path) {
    const Head h = head(index);
    BuildFrame f{index, h.kind == kDictionary, h.at, h.at, static_cast<std::size_t>(h.count), 0, {}, {}, {}};
    if (f.isDictionary) {
      f.values = h.at + f.count * refSize_;
    } else {
      f.array.reserve(f.count);
    }
    path.push_back(std::move(f));
  }

  Value build() {
    if (!isContainer(objects_[top_].kind)) return scalar(top_);
    std::vector<BuildFrame> path;
    path.reserve(std::min<std::size_t>(objects_[top_].height, kMaxDepth));
    open(top_, path);
    for (;;) {
      BuildFrame& f = path.back();
      if (f.done == f.count) {
        const std::uint32_t index = f.index;
        Value v = f.isDictionary ? Value(std::move(f.dictionary)) : Value(std::move(f.array));
        path.pop_back();
        Object& o = objects_[index];
        --o.uses;
        keep(index, v);
        if (path.empty()) return v;
        add(path.back(), std::move(v));
        continue;
      }
      if (f.isDictionary) f.key = key(reference(f.keys + f.done * refSize_));
      const std::uint32_t child = reference(f.values + f.done * refSize_);
      ++f.done;
      const Object& c = objects_[child];
      if (isContainer(c.kind) && c.state != kBuilt) {
        open(child, path);
      } else {
        add(f, take(child));
      }
    }
  }

  const unsigned char* b_;
  std::size_t size_;
  std::size_t end_ = 0;  // where the trailer begins
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint32_t count_ = 0, top_ = 0;
  std::size_t table_ = 0;
  std::vector<Object> objects_;
  std::vector<Value> kept_;  // by object, for the references still to come
};

// ======================= writing =======================

// A table of the objects stored so far, found by a keyed hash: open
// addressing, at most half full.
class ObjectTable {
 public:
  // The object under `hash` for which `same(id)` holds; else `make()`'s, noted.
  template <class Same, class Make>
  std::uint32_t findOrAdd(std::uint64_t hash, Same&& same, Make&& make) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    ++work_.lookups;
    std::size_t i = static_cast<std::size_t>(hash) & mask_;
    for (;; i = (i + 1) & mask_) {
      ++work_.probes;
      Slot& s = slots_[i];
      if (s.id == kEmpty) break;
      if (s.hash == hash && same(s.id)) return s.id;
    }
    const std::uint32_t id = make();
    slots_[i] = Slot{hash, id};
    ++used_;
    return id;
  }

  const BinaryWriterWork& work() const { return work_; }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = kEmpty;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      std::size_t i = static_cast<std::size_t>(s.hash) & mask_;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  BinaryWriterWork work_;
};

class BinaryWriter {
 public:
  Data write(const Value& root, BinaryWriterWork* work) {
    const std::uint32_t top = flatten(root);
    if (work) {
      work->lookups = scalars_.work().lookups + containers_.work().lookups;
      work->probes = scalars_.work().probes + containers_.work().probes;
    }
    return encode(top);
  }

 private:
  // One object of the file.
  struct Object {
    Object(unsigned kind, unsigned low, std::uint32_t count, const void* source)
        : kind(static_cast<std::uint8_t>(kind)), low(static_cast<std::uint8_t>(low)), count(count), source(source) {}
    std::uint8_t kind;            // Kind
    std::uint8_t low;             // a simple object's marker bits, an integer's width
    std::uint16_t height = 0;     // a container's (see BinaryReader)
    std::uint32_t count;          // bytes of data or ASCII text, UTF-16 units, elements, entries
    std::uint64_t cost = 0;       // a container's, every part counted
    std::uint64_t bits = 0;       // an integer's, real's or date's; a container's first reference in refs_
    const void* source;           // the std::string of text, the Data of data, the address of a container

    const std::string& text() const { return *static_cast<const std::string*>(source); }
    const Data& data() const { return *static_cast<const Data*>(source); }
  };

  static std::uint64_t hashOf(unsigned kind, std::string_view bytes) {
    KeyedHasher h;
    h.addByte(static_cast<std::uint8_t>(kind));
    h.addBytes(bytes.data(), bytes.size());
    return h.finish();
  }
  static std::uint64_t hashOf(unsigned kind, std::uint64_t word) {
    KeyedHasher h;
    h.addByte(static_cast<std::uint8_t>(kind));
    h.addWord(word);
    return h.finish();
  }

  std::uint32_t newObject(Object o) {
    if (objects_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw Failure{Budget::tooLarge()};
    objects_.push_back(o);
    return static_cast<std::uint32_t>(objects_.size() - 1);
  }

  std::uint32_t text(const std::string& s) {
    const bool ascii = isASCII(s);
    const std::uint64_t units = ascii ? s.size() : utf16Length(s);
    if (units > std::numeric_limits<std::uint32_t>::max()) throw Failure{Budget::tooLarge()};
    budget_.spend(ascii ? units : 2 * units);
    const unsigned kind = ascii ? kASCII : kUTF16;
    return scalars_.findOrAdd(
        hashOf(kind, s), [&](std::uint32_t id) { return objects_[id].kind == kind && objects_[id].text() == s; },
        [&] { return newObject(Object(kind, 0, static_cast<std::uint32_t>(units), &s)); });
  }

  std::uint32_t word(unsigned kind, unsigned low, std::uint64_t bits) {
    budget_.spend(0);
    return scalars_.findOrAdd(
        hashOf(kind, bits), [&](std::uint32_t id) { return objects_[id].kind == kind && objects_[id].bits == bits; },
        [&] {
          Object o(kind, low, 0, nullptr);
          o.bits = bits;
          return newObject(o);
        });
  }

  // A scalar's object; fails on what is not a property-list value.
  std::uint32_t scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bool: {
        budget_.spend(0);
        std::uint32_t& id = v.asBool() ? true_ : false_;
        if (id == kNone) id = newObject(Object(kSimple, v.asBool() ? 0x9 : 0x8, 0, nullptr));
        return id;
      }
      case Value::Kind::Integer: {
        const std::int64_t i = v.asInteger();
        const std::uint64_t u = static_cast<std::uint64_t>(i);
        const unsigned low = i < 0 || u > 0xFFFFFFFFu ? 3 : u > 0xFFFF ? 2 : u > 0xFF ? 1 : 0;
        return word(kInteger, low, u);
      }
      case Value::Kind::Double: return word(kReal, 3, std::bit_cast<std::uint64_t>(v.asDouble()));
      case Value::Kind::Date: return word(kDate, 3, std::bit_cast<std::uint64_t>(binarySecondsOf(v.asDate())));
      case Value::Kind::String: return text(v.asString());
      case Value::Kind::Data: {
        const Data& d = v.asData();
        if (d.size() > std::numeric_limits<std::uint32_t>::max()) throw Failure{Budget::tooLarge()};
        budget_.spend(d.size());
        const std::string_view bytes(reinterpret_cast<const char*>(d.data()), d.size());
        return scalars_.findOrAdd(
            hashOf(kData, bytes), [&](std::uint32_t id) { return objects_[id].kind == kData && objects_[id].data() == d; },
            [&] { return newObject(Object(kData, 0, static_cast<std::uint32_t>(d.size()), &d)); });
      }
      case Value::Kind::Null: throw Failure{"null is not a property-list value"};
      case Value::Kind::Object:
        throw Failure{"an object of class " + v.asObject()->className() + " is not a property-list value"};
      default: throw Failure{"unknown value kind"};
    }
  }

  struct Frame {
    std::uint32_t id;
    ValueCursor elements;
    std::size_t firstRef;          // its references so far, at the end of pending_
    std::uint64_t spentBefore;     // the budget spent before it
    std::uint16_t tallest;
  };

  // Starts on a container at the depth `depth` (the top: 1): one stored
  // already (the same shared array or dictionary) is referred to again;
  // another goes on the path. Answers the object when it is complete.
  std::optional<std::uint32_t> enter(const Value& v, std::size_t depth, std::vector<Frame>& path) {
    const void* container = v.isArray() ? static_cast<const void*>(v.ifArray()) : v.ifDictionary();
    bool added = false;
    const std::uint32_t id = containers_.findOrAdd(
        keyedHashOfWord(reinterpret_cast<std::uintptr_t>(container)),
        [&](std::uint32_t id) { return objects_[id].source == container; },
        [&] {
          added = true;
          return newObject(Object(v.isArray() ? kArray : kDictionary, 0, 0, container));
        });
    if (!added) {
      const Object& o = objects_[id];
      if (depth - 1 + o.height > kMaxDepth) throw Failure{"nested too deeply"};
      budget_.add(o.cost);
      return id;
    }
    if (depth > kMaxDepth) throw Failure{"nested too deeply"};
    const std::uint64_t before = budget_.spent();
    budget_.spend(0);
    path.push_back(Frame{id, ValueCursor(v), pending_.size(), before, 0});
    // A dictionary's keys first, then its values.
    if (const Dictionary* d = v.ifDictionary()) {
      if (d->size() > std::numeric_limits<std::uint32_t>::max()) throw Failure{Budget::tooLarge()};
      for (const auto& entry : *d) pending_.push_back(text(entry.first));
    }
    return std::nullopt;
  }

  std::uint32_t flatten(const Value& root) {
    if (!root.isArray() && !root.isDictionary()) return scalar(root);
    std::vector<Frame> path;
    enter(root, 1, path);
    for (;;) {
      Frame& f = path.back();
      const std::string* key = nullptr;
      if (const Value* e = f.elements.next(key)) {
        std::optional<std::uint32_t> child;
        if (e->isArray() || e->isDictionary()) {
          child = enter(*e, path.size() + 1, path);
          if (!child) continue;  // `f` may have moved
          path.back().tallest = std::max(path.back().tallest, objects_[*child].height);
        } else {
          child = scalar(*e);
        }
        pending_.push_back(*child);
        continue;
      }
      // Complete: its references move from pending_ to refs_.
      Object& o = objects_[f.id];
      o.count = static_cast<std::uint32_t>((pending_.size() - f.firstRef) / (o.kind == kDictionary ? 2 : 1));
      o.height = static_cast<std::uint16_t>(f.tallest + 1);
      o.cost = budget_.spent() - f.spentBefore;
      o.bits = refs_.size();
      refs_.insert(refs_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(f.firstRef), pending_.end());
      pending_.resize(f.firstRef);
      const std::uint32_t id = f.id;
      const std::uint16_t height = o.height;
      path.pop_back();
      if (path.empty()) return id;
      path.back().tallest = std::max(path.back().tallest, height);
      pending_.push_back(id);
    }
  }

  // ----- the file

  static std::size_t lengthBytes(std::uint64_t count) {
    if (count < 15) return 1;
    return 2 + widthOf(count);
  }
  // 1, 2, 4 or 8: the bytes that hold `n`.
  static unsigned widthOf(std::uint64_t n) { return n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFu ? 4 : 8; }

  std::size_t sizeOf(const Object& o) const {
    switch (o.kind) {
      case kSimple: return 1;
      case kInteger: return 1 + (std::size_t{1} << o.low);
      case kReal:
      case kDate: return 9;
      case kData:
      case kASCII: return lengthBytes(o.count) + o.count;
      case kUTF16: return lengthBytes(o.count) + 2 * std::size_t{o.count};
      case kArray: return lengthBytes(o.count) + std::size_t{o.count} * refSize_;
      default: return lengthBytes(o.count) + 2 * std::size_t{o.count} * refSize_;
    }
  }

  static unsigned char* putBigEndian(unsigned char* p, std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) *p++ = static_cast<unsigned char>(v >> (8 * i));
    return p;
  }

  static unsigned char* putHead(unsigned char* p, unsigned kind, std::uint64_t count) {
    if (count < 15) {
      *p++ = static_cast<unsigned char>(kind << 4 | count);
      return p;
    }
    *p++ = static_cast<unsigned char>(kind << 4 | 0xF);
    const unsigned n = widthOf(count);
    *p++ = static_cast<unsigned char>(0x10 | std::countr_zero(n));
    return putBigEndian(p, count, n);
  }

  static unsigned char* putUTF16(unsigned char* p, std::string_view utf8) {
    for (std::size_t pos = 0; pos < utf8.size();) {
      char32_t c = static_cast<unsigned char>(utf8[pos]);
      if (c < 0x80) {
        ++pos;
      } else {
        c = decodeUTF8(utf8, pos);  // invalid UTF-8 as U+FFFD
      }
      if (c >= 0x10000) {
        c -= 0x10000;
        p = putBigEndian(p, 0xD800 + (c >> 10), 2);
        c = 0xDC00 + (c & 0x3FF);
      }
      p = putBigEndian(p, c, 2);
    }
    return p;
  }

  Data encode(std::uint32_t top) {
    const std::uint64_t count = objects_.size();
    refSize_ = widthOf(count);
    std::size_t objectBytes = 0;
    for (const Object& o : objects_) objectBytes += sizeOf(o);
    const std::size_t table = kMagic.size() + objectBytes;
    const unsigned offsetSize = widthOf(table);
    Data out(table + count * offsetSize + kTrailerBytes);
    unsigned char* p = out.data();
    std::memcpy(p, kMagic.data(), kMagic.size());
    p += kMagic.size();
    unsigned char* offsets = out.data() + table;
    for (const Object& o : objects_) {
      offsets = putBigEndian(offsets, static_cast<std::uint64_t>(p - out.data()), offsetSize);
      switch (o.kind) {
        case kSimple: *p++ = static_cast<unsigned char>(o.low); break;
        case kInteger:
          *p++ = static_cast<unsigned char>(kInteger << 4 | o.low);
          p = putBigEndian(p, o.bits, 1u << o.low);
          break;
        case kReal:
        case kDate:
          *p++ = static_cast<unsigned char>(o.kind << 4 | 3);
          p = putBigEndian(p, o.bits, 8);
          break;
        case kData:
          p = putHead(p, kData, o.count);
          if (o.count > 0) std::memcpy(p, o.data().data(), o.count);
          p += o.count;
          break;
        case kASCII:
          p = putHead(p, kASCII, o.count);
          std::memcpy(p, o.text().data(), o.count);
          p += o.count;
          break;
        case kUTF16:
          p = putHead(p, kUTF16, o.count);
          p = putUTF16(p, o.text());
          break;
        default: {
          p = putHead(p, o.kind, o.count);
          const std::size_t refs = std::size_t{o.count} * (o.kind == kDictionary ? 2 : 1);
          for (std::size_t i = 0; i < refs; ++i) p = putBigEndian(p, refs_[o.bits + i], refSize_);
        }
      }
    }
    unsigned char* t = offsets + 6;
    *t++ = static_cast<unsigned char>(offsetSize);
    *t++ = static_cast<unsigned char>(refSize_);
    t = putBigEndian(t, count, 8);
    t = putBigEndian(t, top, 8);
    putBigEndian(t, table, 8);
    return out;
  }

  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  Budget budget_;
  std::vector<Object> objects_;
  std::vector<std::uint32_t> refs_;     // of the containers complete, each one's together
  std::vector<std::uint32_t> pending_;  // of the containers on the path, innermost last
  ObjectTable scalars_;
  ObjectTable containers_;  // by address: the same shared array or dictionary
  std::uint32_t true_ = kNone, false_ = kNone;
  unsigned refSize_ = 1;
};

}  // namespace

double binarySecondsOf(Date date) {
  const double t = date.timeIntervalSince1970;
  if (!std::isfinite(t)) return t;
  // The difference may round; a neighbour may be the one that reads back.
  const double s = t - kEpoch2001;
  if (s + kEpoch2001 == t) return s;
  for (const double n : {std::nextafter(s, -INFINITY), std::nextafter(s, INFINITY)}) {
    if (n + kEpoch2001 == t) return n;
  }
  return s;
}

Value readBinary(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) throw Failure{"unsupported binary property list version"};
  return BinaryReader(bytes).read();
}

Data writeBinary(const Value& value, BinaryWriterWork* work) { return BinaryWriter().write(value, work); }

}  // namespace ns::propertylist
