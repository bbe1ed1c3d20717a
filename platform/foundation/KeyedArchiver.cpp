/*
 * Turns a value tree into archive bytes and back, in two steps each way. Writing first builds a
 * checked tree in which each object is replaced by an ArchivedObject holding its fields, and
 * encodedData then turns that tree into bytes. Reading parses and checks all the bytes before any
 * decoder runs, then makes live values from the tree as decode calls ask for keys. Both coders
 * keep a stack of frames, so calls made by an object touch that object's own fields. Both keep the
 * first error, after which encode and decode calls have no effect.
 */
#include "foundation/KeyedArchiver.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "dispatch/ThreadSafety.h"
#include "foundation/Unicode.h"

namespace ns {

namespace {

constexpr char kMagic[4] = {'T', 'V', 'K', 'A'};
constexpr std::uint8_t kFormatVersion = 1;
// Lengths and counts are stored in four bytes. A larger one would lose its high bits, 4294967296
// being written as 0, so the archiver refuses it while building the tree.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// These numbers are stored in archives, so an existing one must keep its meaning. Reader::node
// also relies on TagObject being the highest: anything above it is refused as unknown.
enum Tag : std::uint8_t {
  TagNull = 0,
  TagFalse = 1,
  TagTrue = 2,
  TagInteger = 3,
  TagDouble = 4,
  TagString = 5,
  TagData = 6,
  TagDate = 7,
  TagArray = 8,
  TagDictionary = 9,
  TagObject = 10,
};

// An object inside an archive's tree: the name it was written under and its
// fields. Lives only between the bytes and the decoded value.
class ArchivedObject final : public Object {
 public:
  ArchivedObject(std::string name, Dictionary fields) : archivedName(std::move(name)), fields(std::move(fields)) {}
  std::string className() const override { return "TVArchivedObject"; }
  std::string archivedName;
  Dictionary fields;
};

// The bare reason goes under the debug key; the localized text wraps the same reason in a full
// sentence.
Error readError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSCoderReadCorruptError,
               Dictionary{{NSDebugDescriptionErrorKey, why},
                          {NSLocalizedDescriptionKey,
                           "The archive couldn't be read because it isn't in the correct format (" + why + ")."}});
}

Error writeError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSCoderInvalidValueError,
               Dictionary{{NSDebugDescriptionErrorKey, why},
                          {NSLocalizedDescriptionKey, "The value couldn't be archived (" + why + ")."}});
}

// Maps a coding class name to the function that makes its instances. The mutex must be held for
// each access to the map, as decoders may be registered and looked up from different threads.
struct Registry {
  dispatch::Mutex mutex;
  std::map<std::string, CodingDecoder> decoders TV_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: decoding may run while the process exits
  return *r;
}

// Returns a copy, so the lock is released before the decoder runs. A decoder may decode nested
// objects, which leads back here, and may be replaced meanwhile without harm to the running copy.
// An unknown name gives an empty function.
CodingDecoder decoderFor(const std::string& className) {
  auto& r = registry();
  dispatch::MutexLock lock(r.mutex);
  auto it = r.decoders.find(className);
  return it == r.decoders.end() ? CodingDecoder() : it->second;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// ---- writing bytes ----

class ArchiveWriter {
 public:
  Data out;

  void u8(std::uint8_t v) { out.push_back(v); }
  // Writes the highest byte first: 258 goes out as 00 00 01 02. Takes 64 bits so that sizes can be
  // passed directly, but only the low 32 are written, so the caller must have checked the range.
  void u32(std::uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void bytes(const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }
  void text(const std::string& s) {
    u32(s.size());
    bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  // The tree was checked while it was built: texts are UTF-8, lengths fit.
  void container(const Dictionary& d) {
    // The reader accepts keys only in strictly ascending order, so this loop depends on the
    // dictionary iterating that way.
    u32(d.size());
    for (const auto& [key, value] : d) {
      text(key);
      node(value);
    }
  }

  void node(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        u8(TagNull);
        break;
      case Value::Kind::Bool:
        u8(v.asBool() ? TagTrue : TagFalse);
        break;
      case Value::Kind::Integer:
        u8(TagInteger);
        // The cast keeps the two's complement bits, so -1 is written as eight FF bytes and
        // Reader::node gets it back with the opposite cast.
        u64(static_cast<std::uint64_t>(v.asInteger()));
        break;
      case Value::Kind::Double:
        u8(TagDouble);
        u64(std::bit_cast<std::uint64_t>(v.asDouble()));
        break;
      case Value::Kind::String:
        u8(TagString);
        text(v.asString());
        break;
      case Value::Kind::Data:
        u8(TagData);
        u32(v.asData().size());
        bytes(v.asData().data(), v.asData().size());
        break;
      case Value::Kind::Date:
        u8(TagDate);
        u64(std::bit_cast<std::uint64_t>(v.asDate().timeIntervalSince1970));
        break;
      case Value::Kind::Array:
        u8(TagArray);
        u32(v.asArray().size());
        for (const auto& e : v.asArray()) node(e);
        break;
      case Value::Kind::Dictionary:
        u8(TagDictionary);
        container(v.asDictionary());
        break;
      case Value::Kind::Object: {
        // The static cast holds because KeyedArchiver::node puts an ArchivedObject in place of
        // every object it accepts. An object of another class must not reach this tree.
        auto& o = static_cast<const ArchivedObject&>(*v.asObject());
        u8(TagObject);
        text(o.archivedName);
        container(o.fields);
        break;
      }
    }
  }
};

// ---- reading bytes ----

struct Malformed {
  // The reason, thrown from any depth of Reader and turned into an Error by
  // initForReadingFromData.
  std::string why;
};

class Reader {
 public:
  Reader(const Data& data) : p_(data.data()), n_(data.size()) {}

  // Values read so far (containers and their elements).
  std::size_t values = 0;

  // Reads the whole archive or throws Malformed. The smallest one has 9 bytes: four of magic, one
  // of version and a zero count. The top container is read directly, not through node, so it is
  // not itself counted in values.
  Dictionary archive() {
    // The length is tested first, so that memcmp does not read past a short input.
    if (n_ < sizeof kMagic + 1 || std::memcmp(p_, kMagic, sizeof kMagic) != 0) throw Malformed{"not an archive"};
    pos_ = sizeof kMagic;
    const std::uint8_t version = u8();
    if (version != kFormatVersion) throw Malformed{"unsupported archive version " + std::to_string(version)};
    Dictionary top = container(0);
    if (pos_ != n_) throw Malformed{"bytes after the end of the archive"};
    return top;
  }

 private:
  std::size_t remaining() const { return n_ - pos_; }
  // Compares with what is left instead of adding to the position, so a huge length cannot overflow
  // the sum. Each read calls this before moving pos_, which keeps pos_ at or below n_.
  void need(std::size_t k) const {
    if (k > remaining()) throw Malformed{"archive truncated"};
  }
  std::uint8_t u8() {
    need(1);
    return p_[pos_++];
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p_[pos_++];
    return v;
  }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p_[pos_++];
    return v;
  }
  std::string text() {
    const std::uint32_t length = u32();
    need(length);
    std::string s(reinterpret_cast<const char*>(p_ + pos_), length);
    pos_ += length;
    if (!isValidUTF8(s)) throw Malformed{"text that is not UTF-8"};
    return s;
  }
  // `count` items of at least `minimum` bytes each must fit in what is left.
  void plausible(std::uint64_t count, std::uint64_t minimum) const {
    // Keeps a false count from causing a huge reserve or a long loop. The product is taken in 64
    // bits: even 4294967295 times 5 fits.
    if (count * minimum > remaining()) throw Malformed{"count larger than the archive"};
  }

  Dictionary container(std::size_t depth) {
    const std::uint32_t count = u32();
    plausible(count, 5);  // a key length and a tag at least
    Dictionary d;
    // Points at the key stored in the dictionary, because the local key has been moved away by the
    // next round.
    const std::string* previous = nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string key = text();
      // Strict comparison refuses repeats as well: after "a", another "a" fails just as "b"
      // followed by "a" does.
      if (previous && !(*previous < key)) throw Malformed{"keys out of order or repeated"};
      Value v = node(depth);
      auto it = d.emplace_hint(d.end(), std::move(key), std::move(v));
      previous = &it->first;
    }
    return d;
  }

  // `depth`: how many arrays, dictionaries and objects hold the node.
  Value node(std::size_t depth) {
    ++values;
    const std::uint8_t tag = u8();
    switch (tag) {
      case TagNull:
        return Value();
      case TagFalse:
        return Value(false);
      case TagTrue:
        return Value(true);
      case TagInteger:
        return Value(static_cast<std::int64_t>(u64()));
      case TagDouble:
        return Value(std::bit_cast<double>(u64()));
      case TagString:
        return Value(text());
      case TagData: {
        const std::uint32_t length = u32();
        need(length);
        Data bytes(p_ + pos_, p_ + pos_ + length);
        pos_ += length;
        return Value(std::move(bytes));
      }
      case TagDate:
        return Value(Date{std::bit_cast<double>(u64())});
      default:
        break;
    }
    if (tag > TagObject) throw Malformed{"unknown tag " + std::to_string(tag)};
    // Checked before going down, as every level uses call stack. The depth is counted as in
    // KeyedArchiver::node, so nesting that the archiver accepts is accepted here too.
    if (depth + 1 > KeyedArchiver::kMaxDepth) throw Malformed{"nested too deeply"};
    if (tag == TagArray) {
      const std::uint32_t count = u32();
      // The smallest element is a null, a single tag byte.
      plausible(count, 1);
      Array a;
      a.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) a.push_back(node(depth + 1));
      return Value(std::move(a));
    }
    if (tag == TagDictionary) return Value(container(depth + 1));
    std::string name = text();
    if (name.empty()) throw Malformed{"object without a class name"};
    Dictionary fields = container(depth + 1);
    return Value(std::make_shared<ArchivedObject>(std::move(name), std::move(fields)));
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Pops the decoder's frame however the decoder leaves.
class FrameGuard {
 public:
  FrameGuard(std::vector<const Dictionary*>& frames, const Dictionary* frame) : frames_(frames) {
    frames_.push_back(frame);
  }
  ~FrameGuard() { frames_.pop_back(); }
  // A copy would pop the same frame a second time.
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

 private:
  std::vector<const Dictionary*>& frames_;
};

}  // namespace

// ---- classes ----

void registerCodingClass(const std::string& className, CodingDecoder decoder) {
  auto& r = registry();
  dispatch::MutexLock lock(r.mutex);
  r.decoders[className] = std::move(decoder);
}

// The lookup gives an empty function for an unknown name, which converts to false.
bool isCodingClassRegistered(const std::string& className) { return static_cast<bool>(decoderFor(className)); }

std::string codingClassNameOf(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "";
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double:
      return CodingClass::Number;
    case Value::Kind::String:
      return CodingClass::String;
    case Value::Kind::Data:
      return CodingClass::Data;
    case Value::Kind::Date:
      return CodingClass::Date;
    case Value::Kind::Array:
      return CodingClass::Array;
    case Value::Kind::Dictionary:
      return CodingClass::Dictionary;
    case Value::Kind::Object:
      return value.asObject()->className();
  }
  return "";
}

// One set serves all levels: [1, "a"] needs NSArray, NSNumber and NSString together. Nulls pass
// everywhere, dictionary keys are not looked at, and an object is judged by its class name alone,
// without its fields.
bool valueMatchesCodingClasses(const Value& value, const std::set<std::string>& classes) {
  if (value.isNull()) return true;
  if (!classes.count(codingClassNameOf(value))) return false;
  if (auto a = value.ifArray()) {
    for (const auto& e : *a) {
      if (!valueMatchesCodingClasses(e, classes)) return false;
    }
  } else if (auto d = value.ifDictionary()) {
    for (const auto& [k, e] : *d) {
      if (!valueMatchesCodingClasses(e, classes)) return false;
    }
  }
  return true;
}

// ---- KeyedArchiver ----

KeyedArchiver::KeyedArchiver() : frames_(1) {}
KeyedArchiver::~KeyedArchiver() = default;

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
  KeyedArchiver archiver;
  // A failure here needs no check: it stays in the archiver and encodedData reports it.
  archiver.encodeObject(root, NSKeyedArchiveRootObjectKey);
  return archiver.encodedData(error);
}

// Pairs are stored with the class first, the reverse of the parameters. An existing pair is
// updated in place, so a class has one entry and the last call wins.
void KeyedArchiver::setClassNameForClass(const std::string& archivedName, const std::string& className) {
  for (auto& [cls, name] : classNames_) {
    if (cls == className) {
      name = archivedName;
      return;
    }
  }
  classNames_.emplace_back(className, archivedName);
}

// Later failures are dropped, since the first one is the cause the caller needs.
void KeyedArchiver::fail(const std::string& why) {
  if (!error_) error_ = writeError(why);
}

// Writes into the innermost frame: the object being encoded, or the top container when there is
// none.
void KeyedArchiver::put(std::string_view key, Value node) {
  if (error_) return;
  if (key.size() > kMaxLength || !isValidUTF8(key)) return fail("a key that is not UTF-8 text");
  frames_.back().insert_or_assign(std::string(key), std::move(node));
}

// `depth`: how many arrays, dictionaries and objects hold the value.
Value KeyedArchiver::node(const Value& value, std::size_t depth) {
  if (error_) return Value();
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double:
    case Value::Kind::Date:
      return value;
    case Value::Kind::String:
      if (value.asString().size() > kMaxLength || !isValidUTF8(value.asString())) {
        fail("a string that is not UTF-8 text");
        return Value();
      }
      return value;
    case Value::Kind::Data:
      if (value.asData().size() > kMaxLength) {
        fail("data too long");
        return Value();
      }
      return value;
    default:
      break;
  }
  // Scalars have returned by now, so one may still sit inside kMaxDepth nested arrays, while one
  // more array there fails.
  if (depth + 1 > kMaxDepth) {
    fail("nested too deeply");
    return Value();
  }
  if (auto a = value.ifArray()) {
    if (a->size() > kMaxLength) {
      fail("array too long");
      return Value();
    }
    Array out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      out.push_back(node(e, depth + 1));
      if (error_) return Value();
    }
    return Value(std::move(out));
  }
  if (auto d = value.ifDictionary()) {
    Dictionary out;
    for (const auto& [k, e] : *d) {
      if (k.size() > kMaxLength || !isValidUTF8(k)) {
        fail("a key that is not UTF-8 text");
        return Value();
      }
      // The source is walked in key order, so each new key belongs at the end and the hint saves a
      // search.
      out.emplace_hint(out.end(), k, node(e, depth + 1));
      if (error_) return Value();
    }
    return Value(std::move(out));
  }
  const auto& object = value.asObject();
  auto coding = std::dynamic_pointer_cast<SecureCoding>(object);
  if (!coding) {
    fail("class '" + object->className() + "' does not support secure coding");
    return Value();
  }
  std::string name = coding->className();
  for (const auto& [cls, archivedName] : classNames_) {
    if (cls == name) {
      name = archivedName;
      break;
    }
  }
  // Checked after the mapping, because setClassNameForClass takes any text. The reader refuses an
  // empty class name.
  if (name.empty() || name.size() > kMaxLength || !isValidUTF8(name)) {
    fail("a class name that is empty or not UTF-8 text");
    return Value();
  }
  // The object's encode calls now land in a frame of its own. Growing the vector may move the
  // frames, so no reference to one may be held across this call.
  frames_.emplace_back();
  const std::size_t saved = depth_;
  // encodeObject starts from depth_, so nesting continues through objects: for an object at depth
  // 0, an array among its fields is at depth 1 and the array's elements at 2.
  depth_ = depth + 1;
  try {
    coding->encodeWithCoder(*this);
  } catch (...) {
    // Puts depth and frames back before passing the exception on; otherwise later top-level calls
    // would write into the abandoned object's frame.
    depth_ = saved;
    frames_.pop_back();
    throw;
  }
  depth_ = saved;
  Dictionary fields = std::move(frames_.back());
  frames_.pop_back();
  // Tested only after the frame is popped, so a failure too leaves the stack balanced.
  if (error_) return Value();
  return Value(std::make_shared<ArchivedObject>(std::move(name), std::move(fields)));
}

void KeyedArchiver::encodeObject(const Value& object, std::string_view key) {
  // The value is built before put picks the frame, because encoding a nested object pushes and
  // pops frames.
  Value n = node(object, depth_);
  put(key, std::move(n));
}
// Scalars have nothing to check, so these three skip node; put still checks the key and any
// earlier error.
void KeyedArchiver::encodeBool(bool value, std::string_view key) { put(key, Value(value)); }
void KeyedArchiver::encodeInteger(std::int64_t value, std::string_view key) { put(key, Value(value)); }
void KeyedArchiver::encodeDouble(double value, std::string_view key) { put(key, Value(value)); }

// Reads the top container without changing it, so it can be called again after more values are
// encoded.
std::optional<Data> KeyedArchiver::encodedData(Error* error) const {
  if (error_) {
    if (error) *error = *error_;
    return std::nullopt;
  }
  ArchiveWriter w;
  w.bytes(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);
  w.u8(kFormatVersion);
  w.container(frames_.front());
  // An archive the unarchiver would refuse is refused now, while the caller
  // can still tell, instead of being stored and failing at every read.
  if (w.out.size() > KeyedUnarchiver::kMaxBytes) {
    if (error) *error = writeError("archive larger than " + std::to_string(KeyedUnarchiver::kMaxBytes) + " bytes");
    return std::nullopt;
  }
  // out is a member of a local, which is not moved implicitly on return; without std::move the
  // bytes would be copied.
  return std::move(w.out);
}

// ---- KeyedUnarchiver ----

struct KeyedUnarchiver::Tree {
  // Constant once shared with the unarchiver. The frames hold plain pointers into it, so it must
  // stay alive and unchanged as long as they do.
  Dictionary top;
  std::size_t values = 0;
};

KeyedUnarchiver::KeyedUnarchiver(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {
  frames_.push_back(&tree_->top);
  // Uses tree_, as the parameter has been moved from. An archive whose root is [1, 2] holds 3
  // values, so the limit is 3 * 8 + 1024 = 1048.
  maxDecodedValues_ = tree_->values * kDecodedValuesPerValue + kDecodedValuesAllowance;
}
KeyedUnarchiver::~KeyedUnarchiver() = default;

std::unique_ptr<KeyedUnarchiver> KeyedUnarchiver::initForReadingFromData(const Data& data, Error* error) {
  // The size is checked before any parsing, with the same bound that encodedData applies, so an
  // archive of exactly kMaxBytes passes on both sides.
  if (data.size() > kMaxBytes) {
    if (error) *error = readError("archive larger than " + std::to_string(kMaxBytes) + " bytes");
    return nullptr;
  }
  try {
    auto tree = std::make_shared<Tree>();
    Reader reader(data);
    tree->top = reader.archive();
    tree->values = reader.values;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<KeyedUnarchiver>(new KeyedUnarchiver(std::move(tree)));
  } catch (const Malformed& m) {
    if (error) *error = readError(m.why);
    return nullptr;
  }
}

Value KeyedUnarchiver::unarchivedObjectOfClass(const std::string& className, const Data& data, Error* error) {
  return unarchivedObjectOfClasses({className}, data, error);
}

Value KeyedUnarchiver::unarchivedObjectOfClasses(const std::set<std::string>& classes, const Data& data, Error* error) {
  auto unarchiver = initForReadingFromData(data, error);
  if (!unarchiver) return Value();
  // A missing root gives null without an error, just like a null root. The error is written only
  // on failure and is not cleared on success.
  Value root = unarchiver->decodeObjectOfClasses(classes, NSKeyedArchiveRootObjectKey);
  if (unarchiver->error_) {
    if (error) *error = *unarchiver->error_;
    return Value();
  }
  return root;
}

// Pairs are stored with the archived name first, the order in which materialize searches them. A
// second call for the same archived name replaces the class.
void KeyedUnarchiver::setClassForClassName(const std::string& className, const std::string& archivedName) {
  for (auto& [name, cls] : classMap_) {
    if (name == archivedName) {
      cls = className;
      return;
    }
  }
  classMap_.emplace_back(archivedName, className);
}

void KeyedUnarchiver::failWithError(Error error) {
  if (!error_) error_ = std::move(error);
}

void KeyedUnarchiver::fail(const std::string& why) {
  if (!error_) error_ = readError(why);
}

// Looks only in the innermost frame, so a decoder cannot reach the fields of the object around it.
// The pointer leads into the tree and needs no copy.
const Value* KeyedUnarchiver::find(std::string_view key) const {
  const Dictionary& frame = *frames_.back();
  auto it = frame.find(key);
  return it == frame.end() ? nullptr : &it->second;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return find(key) != nullptr; }

Value KeyedUnarchiver::decodeObjectOfClass(const std::string& className, std::string_view key) {
  return decodeObjectOfClasses({className}, key);
}

Value KeyedUnarchiver::decodeObjectOfClasses(const std::set<std::string>& classes, std::string_view key) {
  if (error_) return Value();
  const Value* node = find(key);
  if (!node) return Value();
  Value v = materialize(*node, classes, key);
  // A failure inside the value drops all of it, so a partly decoded value does not get out.
  return error_ ? Value() : v;
}

// Makes a live value from a tree node, running the registered decoder for each object. Nothing is
// remembered between calls, so decoding a key twice makes two separate instances.
Value KeyedUnarchiver::materialize(const Value& node, const std::set<std::string>& classes, std::string_view key) {
  if (error_) return Value();
  // Counts nulls and elements too, over the whole life of the unarchiver: an array of three
  // scalars costs 4. Nested decoders share this counter, so repeated reads at several levels
  // cannot multiply without end.
  if (++decodedValues_ > maxDecodedValues_) {
    fail("more than " + std::to_string(maxDecodedValues_) + " values decoded");
    return Value();
  }
  if (node.isNull()) return node;
  // Records the failure and returns null, so a check can return its result directly. For an
  // element, the key named is that of the value holding it.
  auto unexpected = [&](const std::string& name) {
    fail("value for key '" + std::string(key) + "' is of class '" + name + "', not of the allowed classes (" + joined(classes) +
         ")");
    return Value();
  };
  if (node.isObject()) {
    auto& object = static_cast<const ArchivedObject&>(*node.asObject());
    std::string name = object.archivedName;
    // The mapping comes before the class check, so the allowed set must hold the new name. Only
    // one step is taken: with A to B and B to C, an archived A becomes B.
    for (const auto& [archivedName, cls] : classMap_) {
      if (archivedName == name) {
        name = cls;
        break;
      }
    }
    // Must come before the decoder is looked up and run: it keeps the code of a class the caller
    // did not name from running.
    if (!classes.count(name)) return unexpected(name);
    CodingDecoder decoder = decoderFor(name);
    if (!decoder) {
      fail("no class '" + name + "' is registered for decoding");
      return Value();
    }
    std::shared_ptr<SecureCoding> made;
    {
      // The decoder reads from this object's fields until the block ends; then the guard restores
      // the outer frame, even if the decoder throws.
      FrameGuard frame(frames_, &object.fields);
      made = decoder(*this);
    }
    // A decoder that returns null without recording an error gives a null value and decoding goes
    // on. An instance made despite an error is dropped.
    if (error_ || !made) return Value();
    return Value(std::move(made));
  }
  const std::string name = codingClassNameOf(node);
  if (!classes.count(name)) return unexpected(name);
  if (auto a = node.ifArray()) {
    Array out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      // Elements are held to the same class set as their container, so the set must name both.
      out.push_back(materialize(e, classes, key));
      if (error_) return Value();
    }
    return Value(std::move(out));
  }
  if (auto d = node.ifDictionary()) {
    Dictionary out;
    for (const auto& [k, e] : *d) {
      out.emplace_hint(out.end(), k, materialize(e, classes, key));
      if (error_) return Value();
    }
    return Value(std::move(out));
  }
  return node;
}

bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) {
  if (error_) return false;
  const Value* v = find(key);
  // An absent key and a stored null both read as false; containsValueForKey tells them apart.
  if (!v || v->isNull()) return false;
  if (auto b = v->ifBool()) return *b;
  if (auto i = v->ifInteger()) return *i != 0;
  // Any double other than zero is true, so 0.5 gives true here, though decodeIntegerForKey would
  // give 0.
  if (auto d = v->ifDouble()) return *d != 0;
  fail("value for key '" + std::string(key) + "' is not a number");
  return false;
}

std::int64_t KeyedUnarchiver::decodeIntegerForKey(std::string_view key) {
  if (error_) return 0;
  const Value* v = find(key);
  if (!v || v->isNull()) return 0;
  if (auto i = v->ifInteger()) return *i;
  if (auto b = v->ifBool()) return *b ? 1 : 0;
  if (auto d = v->ifDouble()) {
    // The bounds are -2^63 and 2^63. The upper one is excluded because the largest int64, 2^63 -
    // 1, has no exact double. Casting a value outside them would be undefined behaviour; inside,
    // -2.7 becomes -2.
    if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*d);
    }
    fail("value for key '" + std::string(key) + "' does not fit an integer");
    return 0;
  }
  fail("value for key '" + std::string(key) + "' is not a number");
  return 0;
}

double KeyedUnarchiver::decodeDoubleForKey(std::string_view key) {
  if (error_) return 0;
  const Value* v = find(key);
  if (!v || v->isNull()) return 0;
  if (auto d = v->ifDouble()) return *d;
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (auto i = v->ifInteger()) return static_cast<double>(*i);
  if (auto b = v->ifBool()) return *b ? 1 : 0;
  fail("value for key '" + std::string(key) + "' is not a number");
  return 0;
}

}  // namespace ns
