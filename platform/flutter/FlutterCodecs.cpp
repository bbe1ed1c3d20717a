/*
 * Turns values, method calls and reply envelopes into the bytes of Flutter's standard
 * platform-channel format and back. The codecs obtain a writer or reader from their reader-writer
 * object, so a subclass of it can add types of its own. Writing appends tagged values to one
 * buffer, and reading moves one position through the message; both recurse for containers and
 * count the depth. Padding is reckoned from the start of the message, so one writer or reader must
 * handle all of it, in order. Read failures are thrown inside and leave the decode calls as an
 * error with an empty optional.
 */
#include "flutter/FlutterCodecs.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "foundation/KeyedHash.h"
#include "foundation/NoDestroy.h"
#include "foundation/Unicode.h"

// Numbers are copied as raw memory by writeBytes and readBytes, so the host's byte order becomes
// the order on the wire.
static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian; a big-endian host needs byte swaps in the reader and writer");

namespace {

// These numbers are the wire format itself and cannot be renumbered. opensLevel takes anything
// above kFloat32Data for a custom value, so a new built-in type above it has to be accounted for
// there too. kLargeInt is read but not written here.
enum : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUInt8Data = 8,
  kInt32Data = 9,
  kInt64Data = 10,
  kFloat64Data = 11,
  kList = 12,
  kMap = 13,
  kFloat32Data = 14,
};

std::uint8_t typeByteOf(FlutterStandardTypedData::Type type) {
  switch (type) {
    case FlutterStandardTypedData::Type::UInt8: return kUInt8Data;
    case FlutterStandardTypedData::Type::Int32: return kInt32Data;
    case FlutterStandardTypedData::Type::Int64: return kInt64Data;
    case FlutterStandardTypedData::Type::Float32: return kFloat32Data;
    case FlutterStandardTypedData::Type::Float64: return kFloat64Data;
  }
  return kUInt8Data;
}

const char* typeName(FlutterStandardTypedData::Type type) {
  switch (type) {
    case FlutterStandardTypedData::Type::UInt8: return "UInt8";
    case FlutterStandardTypedData::Type::Int32: return "Int32";
    case FlutterStandardTypedData::Type::Int64: return "Int64";
    case FlutterStandardTypedData::Type::Float32: return "Float32";
    case FlutterStandardTypedData::Type::Float64: return "Float64";
  }
  return "?";
}

// Two hashes as one, keyed (see foundation/KeyedHash.h).
std::uint64_t pairHash(std::uint64_t a, std::uint64_t b) {
  ns::KeyedHasher h;
  h.addWord(a);
  h.addWord(b);
  return h.finish();
}

// Runs a decoding step, turning every failure of the reader (or of a
// subclass's own checks) into an ns::Error.
template <class T>
std::optional<T> guarded(ns::Error* error, const std::function<T()>& step) {
  // A caller may pass no error object; the failure then shows only as the empty optional.
  auto report = [&](FlutterCodecErrorCode code, const std::string& reason) {
    if (error) *error = ns::Error(FlutterCodecErrorDomain, static_cast<std::int64_t>(code), {{ns::NSLocalizedDescriptionKey, reason}});
  };
  try {
    return step();
  } catch (const FlutterStandardReader::DecodeError& e) {
    // A DecodeError carries its own code, so its handler comes before the general ones, which
    // report CustomReadFailed whatever was thrown.
    report(e.code(), e.reason());
  } catch (const ns::Exception& e) {
    report(FlutterCodecErrorCode::CustomReadFailed, e.what());
  } catch (const std::exception& e) {
    report(FlutterCodecErrorCode::CustomReadFailed, e.what());
  }
  return std::nullopt;
}

// A list, map or custom value being written: one level more for what it
// holds, refused past the cap before anything of it is written.
class OpenLevel {
 public:
  // Refers to the writer's own counter, so nested calls share it. The check comes before the
  // increment, and a constructor that throws runs no destructor, so a refusal leaves the count
  // balanced.
  explicit OpenLevel(int& depth) : depth_(depth) {
    if (depth_ >= FlutterStandardWriter::kMaxNestingDepth)
      throw ns::Exception(ns::NSInvalidArgumentException,
                          "Unsupported value for the standard codec: lists, maps and custom values nested more than " +
                              std::to_string(FlutterStandardWriter::kMaxNestingDepth) + " deep");
    ++depth_;
  }
  // Runs on a throw from a nested value as well, so the count is right again once the stack has
  // unwound.
  ~OpenLevel() { --depth_; }
  OpenLevel(const OpenLevel&) = delete;
  OpenLevel& operator=(const OpenLevel&) = delete;

 private:
  int& depth_;
};

// The types that open a level (see the header): lists, maps and every type
// byte a subclass may read as a custom value.
bool opensLevel(std::uint8_t type) { return type == kList || type == kMap || type > kFloat32Data; }

// Called after the last expected value. Leftover bytes mean the message and the reader disagree
// about its layout, so the whole decode fails instead of returning a prefix.
void requireEnd(const FlutterStandardReader& reader) {
  if (reader.hasMore())
    FlutterStandardReader::fail(FlutterCodecErrorCode::TrailingBytes,
                                std::to_string(reader.remaining()) + " unexpected bytes after the message");
}

}  // namespace

// ---------------------------------------------------------------------------
// FlutterStandardTypedData

FlutterStandardTypedData::FlutterStandardTypedData(Type type, ns::Data data) : type_(type), data_(std::move(data)) {
  // Keeps elementCount exact: 10 bytes of Int32 leave 10 % 4 = 2 and are refused. The check reads
  // the members, because the data parameter has already been moved from.
  if (data_.size() % elementSize(type_) != 0)
    throw ns::Exception(ns::NSInvalidArgumentException,
                        std::string("typed data of ") + std::to_string(data_.size()) + " bytes is not a whole number of " +
                            typeName(type_) + " elements");
}

std::shared_ptr<FlutterStandardTypedData> FlutterStandardTypedData::typedDataWithBytes(ns::Data data) {
  return std::make_shared<FlutterStandardTypedData>(Type::UInt8, std::move(data));
}
std::shared_ptr<FlutterStandardTypedData> FlutterStandardTypedData::typedDataWithInt32(ns::Data data) {
  return std::make_shared<FlutterStandardTypedData>(Type::Int32, std::move(data));
}
std::shared_ptr<FlutterStandardTypedData> FlutterStandardTypedData::typedDataWithInt64(ns::Data data) {
  return std::make_shared<FlutterStandardTypedData>(Type::Int64, std::move(data));
}
std::shared_ptr<FlutterStandardTypedData> FlutterStandardTypedData::typedDataWithFloat32(ns::Data data) {
  return std::make_shared<FlutterStandardTypedData>(Type::Float32, std::move(data));
}
std::shared_ptr<FlutterStandardTypedData> FlutterStandardTypedData::typedDataWithFloat64(ns::Data data) {
  return std::make_shared<FlutterStandardTypedData>(Type::Float64, std::move(data));
}

std::size_t FlutterStandardTypedData::elementSize(Type type) {
  switch (type) {
    case Type::UInt8: return 1;
    case Type::Int32: return 4;
    case Type::Int64: return 8;
    case Type::Float32: return 4;
    case Type::Float64: return 8;
  }
  return 1;
}

std::string FlutterStandardTypedData::description() const {
  return std::string("<FlutterStandardTypedData ") + typeName(type_) + " x" + std::to_string(elementCount()) + ">";
}

// The element type counts as well as the bytes: the same four bytes as Int32 and as Float32 are
// different values.
bool FlutterStandardTypedData::isEqual(const ns::Object& other) const {
  auto o = dynamic_cast<const FlutterStandardTypedData*>(&other);
  return o && o->type_ == type_ && o->data_ == data_;
}

// Covers the same two fields as isEqual, so equal objects have equal hashes.
std::size_t FlutterStandardTypedData::hash() const {
  ns::KeyedHasher h;
  h.addWord(static_cast<std::uint64_t>(type_));
  h.addBytes(data_.data(), data_.size());
  return static_cast<std::size_t>(h.finish());
}

// ---------------------------------------------------------------------------
// FlutterStandardMap

// The entries stay where they are: each key's hash is taken, with the index
// made once at the size they need, and a repeated key gives its value to
// the place it had first and leaves.
FlutterStandardMap::FlutterStandardMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  hashes_.reserve(entries_.size());
  // An empty slots_ means lookups scan hashes_ instead. The table is sized for the entries before
  // repeats are dropped, so it cannot overfill during the loop.
  if (entries_.size() > kUnindexed) slots_.assign(slotsFor(entries_.size()), 0);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::uint64_t hash = entries_[i].first.hash();
    bool sharesHash = false;
    // Looks only among the entries kept so far, as hashes_ and the index hold no others. For keys
    // a, b, a the third finds position 0, hands over its value, and kept stays at 2.
    if (const std::size_t at = positionOf(entries_[i].first, hash, &sharesHash); at != kNone) {
      entries_[at].second = std::move(entries_[i].second);
      continue;
    }
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    // The hash has to be stored before indexNew, which reads it by position.
    hashes_.push_back(hash);
    indexNew(kept, sharesHash);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

// Gives a power of two, so that a mask can replace the modulo, and at least twice the entries, so
// that probing meets a free slot. 8 entries give 16 slots, 9 give 32, and 20 give 64.
std::size_t FlutterStandardMap::slotsFor(std::size_t entries) {
  std::size_t size = 16;
  while (size < 2 * entries) size *= 2;
  return size;
}

// Calls f with the positions of the entries that have this hash until f returns false. Entries
// listed in unindexed_ are passed over in both modes: the scan checks for them, and the table has
// no slot for them.
template <class F>
void FlutterStandardMap::withHash(std::uint64_t hash, F&& f) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      if (hashes_[i] == hash && !isUnindexed(i) && !f(i)) return;
    }
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  // Linear probing from the hash's home slot. A zero marks a free slot and ends the search, which
  // is why the table may never be full.
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    // Slots hold the position plus one, leaving zero for "free".
    const std::size_t i = slots_[slot] - 1;
    if (hashes_[i] == hash && !f(i)) return;
  }
}

// Returns the position of the equal key, or kNone. sharesHash is set when a key of the same hash
// is met, equal or not, and is never cleared here, so the caller must start it at false.
std::size_t FlutterStandardMap::positionOf(const ns::Value& key, std::uint64_t hash, bool* sharesHash) const {
  std::size_t found = kNone;
  withHash(hash, [&](std::size_t i) {
    if (sharesHash) *sharesHash = true;
    if (!(entries_[i].first == key)) return true;
    found = i;
    return false;
  });
  return found;
}

// Needs a table with a free slot and the hash already stored. With 16 slots a hash of 35 starts at
// slot 3 (35 & 15), moves to 4 if 3 is taken, and position 5 is stored there as 6.
void FlutterStandardMap::index(std::size_t position) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(hashes_[position]) & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = position + 1;
}

// The binary search depends on unindexed_ being in ascending order, which holds because positions
// are added as entries are appended.
bool FlutterStandardMap::isUnindexed(std::size_t position) const {
  return !unindexed_.empty() && std::binary_search(unindexed_.begin(), unindexed_.end(), position);
}

void FlutterStandardMap::indexNew(std::size_t position, bool sharesHash) {
  // Only after a miss among keys of the same hash: what other keys cost is
  // left as it was.
  if (sharesHash && !ns::equalToACopy(entries_[position].first)) {
    // A key that does not equal even a copy of itself can be found by no lookup, so indexing it
    // would only lengthen the probes of others. The entry itself stays in entries_ and is still
    // counted and written.
    unindexed_.push_back(position);
    return;
  }
  if (!slots_.empty()) index(position);
}

// The home slot depends on the table size, so a new size means placing the entries again from
// their stored hashes; no key is hashed anew. Both sequences ascend, so one pass with the iterator
// left skips the unindexed positions.
void FlutterStandardMap::reindex() {
  slots_.assign(slotsFor(entries_.size()), 0);
  auto left = unindexed_.begin();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (left != unindexed_.end() && *left == i) {
      ++left;
      continue;
    }
    index(i);
  }
}

void FlutterStandardMap::set(const ns::Value& key, const ns::Value& value) {
  const std::uint64_t hash = key.hash();
  bool sharesHash = false;
  // An existing key keeps its place and its stored key object; only the value changes.
  if (const std::size_t at = positionOf(key, hash, &sharesHash); at != kNone) {
    entries_[at].second = value;
    return;
  }
  entries_.emplace_back(key, value);
  hashes_.push_back(hash);
  indexNew(entries_.size() - 1, sharesHash);
  // Builds the first table once a scan would pass kUnindexed entries, and afterwards grows it when
  // it is over half full. With 64 slots the 33rd entry gives 66 > 64, and reindex makes 128.
  if (slots_.empty() ? entries_.size() > kUnindexed : 2 * entries_.size() > slots_.size()) reindex();
}

// The pointer leads into entries_, so a later set that appends can leave it dangling.
const ns::Value* FlutterStandardMap::find(const ns::Value& key) const {
  const std::size_t at = positionOf(key, key.hash());
  return at == kNone ? nullptr : &entries_[at].second;
}

bool FlutterStandardMap::isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const {
  auto o = dynamic_cast<const FlutterStandardMap*>(&other);
  // With equal sizes and no key repeated within a map, finding each entry of this map in the other
  // is enough; the reverse need not be checked.
  if (!o || o->entries_.size() != entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // The one key of the other map with this key's hash is the only one
    // that can equal it: the walk compares the two keys, and their values.
    std::size_t match = kNone;
    bool several = false;
    o->withHash(hashes_[i], [&](std::size_t j) {
      // The first hit, say j = 3, leaves several false and match at 3. A second hit sets several
      // and stops the search, since match alone no longer tells which key to compare.
      several = match != kNone;
      match = j;
      return !several;
    });
    if (match == kNone) return false;
    const auto& [key, value] = entries_[i];
    if (several) {
      // When several keys share the hash, the right one has to be picked by full comparison before
      // the values can be compared.
      const std::size_t at = o->positionOf(key, hashes_[i]);
      if (at == kNone || !walk.equal(value, o->entries_[at].second)) return false;
      continue;
    }
    if (!walk.equal(key, o->entries_[match].first) || !walk.equal(value, o->entries_[match].second)) return false;
  }
  return true;
}

std::unique_ptr<ns::HashFrame> FlutterStandardMap::hashFrame() const {
  // The sum over the entries of their keys' and values' hashes made one:
  // order-independent, like the equality. The keys' hashes are at hand.
  class Frame final : public ns::HashFrame {
   public:
    explicit Frame(const FlutterStandardMap& map) : map_(map) {}
    const ns::Value* next(const ns::HashRule*&) override {
      return at_ < map_.entries_.size() ? &map_.entries_[at_++].second : nullptr;
    }
    // next has already stepped past the entry whose value was hashed, hence at_ - 1. The sum is
    // unsigned and simply wraps on overflow, which keeps it independent of the order.
    void take(std::uint64_t hash) override { sum_ += pairHash(map_.hashes_[at_ - 1], hash); }
    std::optional<std::uint64_t> result() override { return sum_; }

   private:
    const FlutterStandardMap& map_;
    std::size_t at_ = 0;
    std::uint64_t sum_ = 0;
  };
  return std::make_unique<Frame>(*this);
}

bool FlutterStandardMap::describeAtThisLevel(ns::DescriptionWalk& walk) const {
  walk.text("{");
  bool first = true;
  for (auto& [k, v] : entries_) {
    if (!first) walk.text(", ");
    first = false;
    walk.value(k);
    walk.text(": ");
    walk.value(v);
  }
  walk.text("}");
  return true;
}

// ---------------------------------------------------------------------------
// FlutterError

bool FlutterError::isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const {
  auto o = dynamic_cast<const FlutterError*>(&other);
  // The code and message are compared directly and first; the details can be any value, possibly
  // nested, so they go through the walk.
  return o && o->code_ == code_ && o->message_ == message_ && walk.equal(details_, o->details_);
}

std::unique_ptr<ns::HashFrame> FlutterError::hashFrame() const {
  // The code's hash mixed with the details'.
  class Frame final : public ns::HashFrame {
   public:
    explicit Frame(const FlutterError& error) : error_(error) {}
    // Hands out the details once and then null, which ends the frame. The message takes no part in
    // the hash: errors that differ only there collide, but equal errors still hash alike.
    const ns::Value* next(const ns::HashRule*&) override { return std::exchange(details_, nullptr); }
    void take(std::uint64_t hash) override { hash_ = pairHash(ns::keyedHash(error_.code_), hash); }
    std::optional<std::uint64_t> result() override { return hash_; }

   private:
    const FlutterError& error_;
    // Initialized from error_, so it has to stay declared after it.
    const ns::Value* details_ = &error_.details_;
    std::uint64_t hash_ = 0;
  };
  return std::make_unique<Frame>(*this);
}

bool FlutterError::describeAtThisLevel(ns::DescriptionWalk& walk) const {
  walk.text("<FlutterError code: " + code_ + ", message: " + (message_ ? *message_ : std::string("(null)")) +
            ", details: ");
  walk.value(details_);
  walk.text(">");
  return true;
}

// ---------------------------------------------------------------------------
// FlutterStandardWriter

void FlutterStandardWriter::writeByte(std::uint8_t byte) { data_.push_back(byte); }

void FlutterStandardWriter::writeBytes(const void* bytes, std::size_t length) {
  // An empty view may have a null pointer, which must not reach the iterator arithmetic.
  if (length == 0) return;
  auto p = static_cast<const std::uint8_t*>(bytes);
  data_.insert(data_.end(), p, p + length);
}

// The first byte is either the size itself or a mark for a longer form. 253 is written as one
// byte; 300 as 254, 44, 1; 70000 as 255, 112, 17, 1, 0.
void FlutterStandardWriter::writeSize(std::size_t size) {
  if (size < 254) {
    writeByte(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    writeByte(254);
    auto v = static_cast<std::uint16_t>(size);
    writeBytes(&v, 2);
  } else if (size <= 0xFFFFFFFFull) {
    writeByte(255);
    auto v = static_cast<std::uint32_t>(size);
    writeBytes(&v, 4);
  } else {
    throw ns::Exception(ns::NSInvalidArgumentException, "size " + std::to_string(size) + " has no wire form");
  }
}

// Counts from the start of the buffer, as the reader counts from the start of the message. With
// one byte written and an alignment of 8, seven zeros follow and the next item begins at offset 8.
void FlutterStandardWriter::writeAlignment(std::size_t alignment) {
  if (alignment == 0) return;
  std::size_t mod = data_.size() % alignment;
  if (mod) data_.insert(data_.end(), alignment - mod, 0);
}

void FlutterStandardWriter::writeUTF8(std::string_view text) {
  // The size is in bytes, not characters; the reader takes that many bytes as the text.
  writeSize(text.size());
  writeBytes(text.data(), text.size());
}

// The size counts elements, not bytes, and the padding comes after it because its own length
// varies. Three Int32 at the start of a buffer become 9, 3, two zeros and 12 data bytes, 16 in
// all.
void FlutterStandardWriter::writeTypedData(const FlutterStandardTypedData& typed) {
  writeByte(typeByteOf(typed.type()));
  writeSize(typed.elementCount());
  writeAlignment(typed.elementSize());
  writeData(typed.data());
}

// Containers recurse through here. A throw for an unsupported value deep inside leaves the part
// already written in the buffer, so the buffer has to be discarded then, as the codecs do with
// their local one.
void FlutterStandardWriter::writeValue(const ns::Value& value) {
  switch (value.kind()) {
    case ns::Value::Kind::Null: writeByte(kNull); return;
    case ns::Value::Kind::Bool: writeByte(value.asBool() ? kTrue : kFalse); return;
    case ns::Value::Kind::Integer: {
      std::int64_t i = value.asInteger();
      // Uses the short form whenever the number fits: 2147483647 takes four bytes, 2147483648
      // takes eight. Neither form is aligned, unlike the double below.
      if (i >= INT32_MIN && i <= INT32_MAX) {
        writeByte(kInt32);
        auto v = static_cast<std::int32_t>(i);
        writeBytes(&v, 4);
      } else {
        writeByte(kInt64);
        writeBytes(&i, 8);
      }
      return;
    }
    case ns::Value::Kind::Double: {
      writeByte(kFloat64);
      writeAlignment(8);
      double d = value.asDouble();
      writeBytes(&d, 8);
      return;
    }
    case ns::Value::Kind::String:
      writeByte(kString);
      writeUTF8(value.asString());
      return;
    case ns::Value::Kind::Data:
      // Bytes need no padding, so this has the same layout as UInt8 typed data, and the reader
      // returns it as a FlutterStandardTypedData, not as plain data.
      writeByte(kUInt8Data);
      writeSize(value.asData().size());
      writeData(value.asData());
      return;
    case ns::Value::Kind::Array: {
      OpenLevel nested(depth_);
      const auto& a = value.asArray();
      writeByte(kList);
      writeSize(a.size());
      for (const auto& e : a) writeValue(e);
      return;
    }
    case ns::Value::Kind::Dictionary: {
      OpenLevel nested(depth_);
      const auto& d = value.asDictionary();
      writeByte(kMap);
      writeSize(d.size());
      for (const auto& [k, v] : d) {
        // Dictionary keys are strings by type, so their tag is written directly.
        writeByte(kString);
        writeUTF8(k);
        writeValue(v);
      }
      return;
    }
    case ns::Value::Kind::Object: {
      if (auto typed = value.ifObject<FlutterStandardTypedData>()) {
        writeTypedData(*typed);
        return;
      }
      if (auto map = value.ifObject<FlutterStandardMap>()) {
        OpenLevel nested(depth_);
        writeByte(kMap);
        writeSize(map->size());
        // Entries go out in the order the map holds them. Keys may be of any supported kind, and a
        // list or map used as a key opens a level of its own.
        for (const auto& [k, v] : map->entries()) {
          writeValue(k);
          writeValue(v);
        }
        return;
      }
      break;
    }
    case ns::Value::Kind::Date: break;
  }
  // The kind or class only: the value may be large, or nested far too deep
  // for a description to be of use.
  throw ns::Exception(ns::NSInvalidArgumentException,
                      "Unsupported value for the standard codec: " +
                          (value.isObject() ? "an object of class " + value.asObject()->className()
                                            : std::string("a value of kind ") + ns::Value::kindName(value.kind())));
}

// A type byte above kFloat32Data opens a level when read as well, so both sides count alike; the
// lower numbers belong to the built-in types. A payload that is a list or map takes a second
// level.
void FlutterStandardWriter::writeCustomValue(std::uint8_t typeByte, const ns::Value& payload) {
  OpenLevel nested(depth_);
  writeByte(typeByte);
  writeValue(payload);
}

// ---------------------------------------------------------------------------
// FlutterStandardReader

void FlutterStandardReader::fail(FlutterCodecErrorCode code, std::string reason) { throw DecodeError(code, std::move(reason)); }

std::uint8_t FlutterStandardReader::readByte() {
  if (pos_ >= data_.size()) fail(FlutterCodecErrorCode::Truncated, "message ends at byte " + std::to_string(pos_));
  return data_[pos_++];
}

void FlutterStandardReader::readBytes(void* destination, std::size_t length) {
  // Compares with what remains rather than adding to pos_, so a huge length cannot overflow. On
  // failure the position has not moved.
  if (length > remaining())
    fail(FlutterCodecErrorCode::Truncated, "message ends before " + std::to_string(length) + " bytes at offset " +
                                               std::to_string(pos_));
  if (length) std::memcpy(destination, data_.data() + pos_, length);
  pos_ += length;
}

ns::Data FlutterStandardReader::readData(std::size_t length) {
  // Checked before anything is allocated. The length comes from a size in the message, so the
  // failure is BadSize rather than Truncated.
  if (length > remaining())
    fail(FlutterCodecErrorCode::BadSize, "size " + std::to_string(length) + " at offset " + std::to_string(pos_) +
                                             " exceeds the " + std::to_string(remaining()) + " bytes that remain");
  ns::Data out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
  pos_ += length;
  return out;
}

// The inverse of writeSize: bytes 254, 44, 1 give 44 + 256 = 300. The locals need no initial
// value, because readBytes either fills them or throws.
std::size_t FlutterStandardReader::readSize() {
  std::uint8_t b = readByte();
  if (b < 254) return b;
  if (b == 254) {
    std::uint16_t v;
    readBytes(&v, 2);
    return v;
  }
  std::uint32_t v;
  readBytes(&v, 4);
  return v;
}

// Reads a count and refuses it if that many items of the smallest possible size cannot fit, so
// callers may reserve memory for it. With 10 bytes left and a minimum of 2, a count of 6 exceeds 5
// and fails. Dividing avoids the overflow a product could have; a minimum of 0 turns the check
// off.
std::size_t FlutterStandardReader::readSizeOfItems(std::size_t minimumItemBytes) {
  std::size_t at = pos_;
  std::size_t count = readSize();
  if (minimumItemBytes && count > remaining() / minimumItemBytes)
    fail(FlutterCodecErrorCode::BadSize, "size " + std::to_string(count) + " at offset " + std::to_string(at) +
                                             " cannot fit in the " + std::to_string(remaining()) + " bytes that remain");
  return count;
}

// Mirrors writeAlignment: at position 3 with an alignment of 8 it skips 5 bytes. Their contents
// are not examined.
void FlutterStandardReader::readAlignment(std::size_t alignment) {
  if (alignment == 0) return;
  std::size_t mod = pos_ % alignment;
  if (!mod) return;
  std::size_t pad = alignment - mod;
  if (pad > remaining()) fail(FlutterCodecErrorCode::Truncated, "message ends inside alignment padding at offset " + std::to_string(pos_));
  pos_ += pad;
}

std::string FlutterStandardReader::readUTF8() {
  std::size_t at = pos_;
  // With a minimum of one byte per item, the check guarantees that the view below stays inside the
  // message.
  std::size_t length = readSizeOfItems(1);
  std::string_view text(reinterpret_cast<const char*>(data_.data() + pos_), length);
  if (!ns::isValidUTF8(text)) fail(FlutterCodecErrorCode::InvalidString, "string at offset " + std::to_string(at) + " is not UTF-8");
  pos_ += length;
  return std::string(text);
}

ns::Value FlutterStandardReader::readTypedData(FlutterStandardTypedData::Type type) {
  std::size_t elementSize = FlutterStandardTypedData::elementSize(type);
  std::size_t count = readSizeOfItems(elementSize);
  // Must follow the size, as in writeTypedData. With 17 bytes left, two Int64 pass the first check
  // (17 / 8 = 2), but 7 bytes of padding leave 10, room for just one, so the count is tested
  // again.
  readAlignment(elementSize);
  // The padding may have eaten into what remains.
  if (count > remaining() / elementSize)
    fail(FlutterCodecErrorCode::BadSize, "typed list of " + std::to_string(count) + " elements runs past the end");
  return ns::Value(std::make_shared<FlutterStandardTypedData>(type, readData(count * elementSize)));
}

// Only types that open a level pass through the depth check, so a plain number or string is still
// read at the deepest level allowed.
ns::Value FlutterStandardReader::readValue() {
  const std::uint8_t type = readByte();
  if (!opensLevel(type)) return readValueOfType(type);
  return readNestedValueOfType(type);
}

ns::Value FlutterStandardReader::readNestedValueOfType(std::uint8_t type) {
  // A limit of 1 admits a list of numbers but not a list in a list; a limit of 0 refuses any
  // container. The type byte has been consumed, so its offset is pos_ - 1. An unknown custom type
  // past the limit is reported as too deep, not as unknown.
  if (depth_ >= maxNestingDepth_)
    fail(FlutterCodecErrorCode::TooDeep, "lists, maps and custom values nest more than " +
                                             std::to_string(maxNestingDepth_) + " deep at offset " +
                                             std::to_string(pos_ - 1));
  ++depth_;
  // Lowers the depth on return and on a throw alike.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  return readValueOfType(type);
}

// Expects the type byte to be consumed already, with the position just after it. Items of lists
// and maps go back through readValue, so their depth is checked too.
ns::Value FlutterStandardReader::readValueOfType(std::uint8_t type) {
  switch (type) {
    case kNull: return ns::Value();
    case kTrue: return ns::Value(true);
    case kFalse: return ns::Value(false);
    case kInt32: {
      std::int32_t v;
      readBytes(&v, 4);
      return ns::Value(v);
    }
    case kInt64: {
      std::int64_t v;
      readBytes(&v, 8);
      return ns::Value(v);
    }
    case kFloat64: {
      readAlignment(8);
      double v;
      readBytes(&v, 8);
      return ns::Value(v);
    }
    // Comes back as a string; it is not converted to an integer.
    case kLargeInt:  // legacy: the number's text
    case kString: return ns::Value(readUTF8());
    case kUInt8Data: return readTypedData(FlutterStandardTypedData::Type::UInt8);
    case kInt32Data: return readTypedData(FlutterStandardTypedData::Type::Int32);
    case kInt64Data: return readTypedData(FlutterStandardTypedData::Type::Int64);
    case kFloat32Data: return readTypedData(FlutterStandardTypedData::Type::Float32);
    case kFloat64Data: return readTypedData(FlutterStandardTypedData::Type::Float64);
    case kList: {
      // Even a null takes one byte, so the count, and with it the reserve, is bounded by the bytes
      // left in the message.
      std::size_t count = readSizeOfItems(1);
      ns::Array list;
      list.reserve(count);
      for (std::size_t i = 0; i < count; ++i) list.push_back(readValue());
      return ns::Value(std::move(list));
    }
    // An entry takes at least two bytes, one for the key and one for the value.
    case kMap: return readMap(readSizeOfItems(2));
    default: fail(FlutterCodecErrorCode::UnknownType, "unknown type byte " + std::to_string(type) + " at offset " + std::to_string(pos_ - 1));
  }
}

// While every key is a string the entries go straight into the dictionary:
// at its end while the keys come in ascending order (as a dictionary writes
// them), by lookup otherwise, and from then on the wire order of the keys is
// kept beside it. The first key of another kind turns what was read into the
// pairs of a FlutterStandardMap, in wire order.
ns::Value FlutterStandardReader::readMap(std::size_t count) {
  ns::Dictionary dict;
  std::vector<ns::Dictionary::iterator> order;  // the keys in wire order, once they stop ascending
  bool ascending = true;
  std::vector<FlutterStandardMap::Entry> pairs;
  bool allStrings = true;
  for (std::size_t i = 0; i < count; ++i) {
    // Two separate statements, because the key has to be read first, and the order in which
    // function arguments are evaluated is not fixed.
    ns::Value key = readValue();
    ns::Value value = readValue();
    if (allStrings && key.isString()) {
      const std::string& text = key.asString();
      // Strictly less: a repeat of the last key must go to the lookup below, which replaces the
      // value.
      if (ascending && (dict.empty() || dict.rbegin()->first < text)) {
        dict.emplace_hint(dict.end(), text, std::move(value));
        continue;
      }
      if (ascending) {
        ascending = false;
        order.reserve(count);
        // Up to here the dictionary's sorted order was also the wire order, so it can seed the
        // list. For keys b, a, b the list starts as b, gains a, and the second b only replaces the
        // value.
        for (auto it = dict.begin(); it != dict.end(); ++it) order.push_back(it);
      }
      auto [it, inserted] = dict.insert_or_assign(text, std::move(value));
      if (inserted) order.push_back(it);
      continue;
    }
    if (allStrings) {
      allStrings = false;
      pairs.reserve(count);
      if (ascending) {
        // The dictionary's keys are const and have to be copied; the values can be moved out.
        for (auto& [k, v] : dict) pairs.emplace_back(ns::Value(k), std::move(v));
      } else {
        for (auto it : order) pairs.emplace_back(ns::Value(it->first), std::move(it->second));
      }
      // The iterators in order would dangle once dict is cleared.
      order.clear();
      dict.clear();
    }
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // A map with string keys only, or with no entries, becomes a plain dictionary even if it was
  // written from a FlutterStandardMap, and its wire order is not kept.
  if (allStrings) return ns::Value(std::move(dict));
  // Keep the wire order; a repeated key keeps its first place and its last value.
  return ns::Value(std::make_shared<FlutterStandardMap>(std::move(pairs)));
}

// ---------------------------------------------------------------------------
// FlutterStandardReaderWriter

std::shared_ptr<FlutterStandardWriter> FlutterStandardReaderWriter::writerWithData(ns::Data& data) const {
  // The writer appends to the caller's buffer, which therefore has to outlive it.
  return std::make_shared<FlutterStandardWriter>(data);
}
std::shared_ptr<FlutterStandardReader> FlutterStandardReaderWriter::readerWithData(const ns::Data& data) const {
  return std::make_shared<FlutterStandardReader>(data);
}

// ---------------------------------------------------------------------------
// FlutterStandardMessageCodec

std::shared_ptr<FlutterStandardMessageCodec> FlutterStandardMessageCodec::sharedInstance() {
  // Never destroyed: channels decode replies until the end.
  static const ns::NoDestroy<std::shared_ptr<FlutterStandardMessageCodec>> codec(
      std::make_shared<FlutterStandardMessageCodec>());
  return *codec;
}

std::shared_ptr<FlutterStandardMessageCodec> FlutterStandardMessageCodec::codecWithReaderWriter(
    std::shared_ptr<const FlutterStandardReaderWriter> readerWriter) {
  return std::make_shared<FlutterStandardMessageCodec>(std::move(readerWriter));
}

// A null argument selects the standard reader-writer, so the other methods can use readerWriter_
// without a check.
FlutterStandardMessageCodec::FlutterStandardMessageCodec(std::shared_ptr<const FlutterStandardReaderWriter> readerWriter)
    : readerWriter_(readerWriter ? std::move(readerWriter) : std::make_shared<FlutterStandardReaderWriter>()) {}

ns::Data FlutterStandardMessageCodec::encode(const ns::Value& message) const {
  ns::Data out;
  // A null message is an empty buffer, matched by the test for empty in decode; a null inside a
  // container is written as a type byte.
  if (message.isNull()) return out;
  readerWriter_->writerWithData(out)->writeValue(message);
  return out;
}

std::optional<ns::Value> FlutterStandardMessageCodec::decode(const ns::Data& message, ns::Error* error,
                                                            int maxNestingDepth) const {
  // A value holding null is a successful result here; failure is the empty optional.
  if (message.empty()) return ns::Value();
  return guarded<ns::Value>(error, [&] {
    auto reader = readerWriter_->readerWithData(message);
    reader->setMaxNestingDepth(maxNestingDepth);
    ns::Value value = reader->readValue();
    requireEnd(*reader);
    return value;
  });
}

// ---------------------------------------------------------------------------
// FlutterStandardMethodCodec

std::shared_ptr<FlutterStandardMethodCodec> FlutterStandardMethodCodec::sharedInstance() {
  // Never destroyed: channels decode replies until the end.
  static const ns::NoDestroy<std::shared_ptr<FlutterStandardMethodCodec>> codec(
      std::make_shared<FlutterStandardMethodCodec>());
  return *codec;
}

std::shared_ptr<FlutterStandardMethodCodec> FlutterStandardMethodCodec::codecWithReaderWriter(
    std::shared_ptr<const FlutterStandardReaderWriter> readerWriter) {
  return std::make_shared<FlutterStandardMethodCodec>(std::move(readerWriter));
}

FlutterStandardMethodCodec::FlutterStandardMethodCodec(std::shared_ptr<const FlutterStandardReaderWriter> readerWriter)
    : readerWriter_(readerWriter ? std::move(readerWriter) : std::make_shared<FlutterStandardReaderWriter>()) {}

// Name and arguments follow each other with nothing between. Both must go through the same writer,
// since padding in the arguments depends on the length of the name. Null arguments still take a
// byte, because the decoder expects a second value.
ns::Data FlutterStandardMethodCodec::encodeMethodCall(const FlutterMethodCall& call) const {
  ns::Data out;
  auto writer = readerWriter_->writerWithData(out);
  writer->writeValue(ns::Value(call.method));
  writer->writeValue(call.arguments);
  return out;
}

std::optional<FlutterMethodCall> FlutterStandardMethodCodec::decodeMethodCall(const ns::Data& message, ns::Error* error,
                                                                             int maxNestingDepth) const {
  return guarded<FlutterMethodCall>(error, [&] {
    auto reader = readerWriter_->readerWithData(message);
    reader->setMaxNestingDepth(maxNestingDepth);
    ns::Value method = reader->readValue();
    // An empty message does not get this far: unlike in the message codec, reading its first byte
    // fails as truncated.
    if (!method.isString())
      FlutterStandardReader::fail(FlutterCodecErrorCode::BadShape, "method call without a method name");
    ns::Value arguments = reader->readValue();
    requireEnd(*reader);
    return FlutterMethodCall{method.asString(), std::move(arguments)};
  });
}

// The flag byte counts towards alignment. A double result is 0, then 6, then six zeros and eight
// bytes from offset 8, 16 bytes in all.
ns::Data FlutterStandardMethodCodec::encodeSuccessEnvelope(const ns::Value& result) const {
  ns::Data out;
  auto writer = readerWriter_->writerWithData(out);
  writer->writeByte(0);
  writer->writeValue(result);
  return out;
}

ns::Data FlutterStandardMethodCodec::encodeErrorEnvelope(const FlutterError& error) const {
  ns::Data out;
  auto writer = readerWriter_->writerWithData(out);
  writer->writeByte(1);
  writer->writeValue(ns::Value(error.code()));
  // An absent message is written as null and not left out, since the decoder tells the three
  // values apart by position alone.
  writer->writeValue(error.message() ? ns::Value(*error.message()) : ns::Value());
  writer->writeValue(error.details());
  return out;
}

std::optional<ns::Value> FlutterStandardMethodCodec::decodeEnvelope(const ns::Data& envelope, ns::Error* error,
                                                                    int maxNestingDepth) const {
  // No envelope written by the two encoders is empty, as both begin with a flag byte, so emptiness
  // is free to mean that the method has no handler.
  if (envelope.empty()) return FlutterMethodNotImplemented;
  return guarded<ns::Value>(error, [&] {
    auto reader = readerWriter_->readerWithData(envelope);
    reader->setMaxNestingDepth(maxNestingDepth);
    std::uint8_t flag = reader->readByte();
    if (flag == 0) {
      ns::Value result = reader->readValue();
      requireEnd(*reader);
      return result;
    }
    if (flag != 1)
      FlutterStandardReader::fail(FlutterCodecErrorCode::BadShape, "envelope flag " + std::to_string(flag) + " is neither success nor error");
    // The reads follow the order in encodeErrorEnvelope. All three are made before their kinds are
    // tested, so a truncated envelope is reported as such.
    ns::Value code = reader->readValue();
    ns::Value message = reader->readValue();
    ns::Value details = reader->readValue();
    if (!code.isString() || !(message.isNull() || message.isString()))
      FlutterStandardReader::fail(FlutterCodecErrorCode::BadShape, "error envelope with a malformed code or message");
    // A fourth value, which encodeErrorEnvelope does not write, is accepted as a stack trace. It
    // is checked for its kind and then dropped.
    if (reader->hasMore()) {
      ns::Value stackTrace = reader->readValue();
      if (!(stackTrace.isNull() || stackTrace.isString()))
        FlutterStandardReader::fail(FlutterCodecErrorCode::BadShape, "error envelope with a malformed stack trace");
    }
    requireEnd(*reader);
    std::optional<std::string> text;
    if (message.isString()) text = message.asString();
    // An error sent by the other side is a successful decode: it comes back as a value holding a
    // FlutterError, while the error parameter is used only for an envelope that could not be read.
    return ns::Value(FlutterError::errorWithCode(code.asString(), std::move(text), std::move(details)));
  });
}
