#pragma once
// The standard message and method codecs of the embedding: the public binary
// format in which the Dart side and the platform exchange values.
//
// Wire format of one value: a type byte, then its payload.
//   0 null, 1 true, 2 false,
//   3 int32 (4 bytes), 4 int64 (8 bytes), 5 large integer (legacy; its text, read as a string),
//   6 float64 (padded to a multiple of 8 from the start of the message, then 8 bytes),
//   7 string (size, UTF-8 bytes), 8 Uint8List (size, bytes),
//   9 Int32List (size, padding to 4, elements), 10 Int64List (size, padding to 8, elements),
//   11 Float64List (size, padding to 8, elements), 14 Float32List (size, padding to 4, elements),
//   12 list (size, values), 13 map (size, key/value pairs),
//   128 and up: custom types of a codec subclass.
// Sizes: below 254 one byte; up to 65535 the byte 254 and a uint16; else 255
// and a uint32. Every number is little-endian.
//
// Mapping to ns::Value: null, bool, integer (written as int32 when it fits,
// else int64), double, string, data (written as a Uint8List), array, and
// dictionary. A typed list reads back as a FlutterStandardTypedData (a
// Uint8List too). A map reads back as an ns::Dictionary when every key is a
// string, and as a FlutterStandardMap (its pairs in wire order) otherwise; in
// both, a repeated key keeps the value that came last. Dates and other
// objects have no wire form: writing one raises ns::Exception
// NSInvalidArgumentException, and so does writing a value nested past the
// writer's cap.
//
// Nesting. Lists, maps (of either form) and custom values each open a level,
// for the reader and the writer alike: the outermost is at level 1, one
// inside it at level 2, and so on; a custom value's payload lies one level
// below its type byte. Values of the other types open none, so 128 lists
// with an empty innermost one are as deep as 128 lists around a string.
// - The reader takes values at most FlutterStandardReader::kMaxNestingDepth
//   (128) levels deep: what comes from outside never nests deeper.
// - The writer writes FlutterStandardWriter::kReplyEnvelopeLevels (2) levels
//   more, kMaxNestingDepth (130). So whatever the reader took, and anything
//   as deep, can be written, and still inside the deepest envelope a reply
//   puts around a value it was given: a host API's reply list and the map
//   that answers a getAll. The deepest preference the Dart side can set
//   (lists down to level 128 of its message, below the argument list) comes
//   back from getValue as deep and from getAll one level deeper. Nothing the
//   Dart side can send makes a reply that cannot be written, so the calls of
//   which the plugins promise that none fails do not fail. The other choice,
//   a store refusing at a set what no reply could carry, would make the
//   legacy setValue fail, which must not fail.
// - The Dart end reads what the writer writes: its own codec has no cap of
//   the platform's, and the stand-in of it (FlutterDartSide, the scripted
//   Dart side) decodes replies with the writer's cap.
//
// Reading: the bytes come from outside, so every read is bounds-checked, a
// size is checked against the bytes that remain, values nest at most
// FlutterStandardReader::kMaxNestingDepth levels deep, strings must be
// valid UTF-8, and a message must be used up exactly. The keys of a map
// that are not all strings are found through a hash keyed per process
// (FlutterStandardMap), so that keys chosen to share a hash cost what other
// keys cost. A codec reports a malformed message as an ns::Error in
// FlutterCodecErrorDomain; it never throws into the caller.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/NoDestroy.h"
#include "foundation/Value.h"

inline constexpr std::string_view FlutterCodecErrorDomain = "FlutterCodecErrorDomain";

// Codes of FlutterCodecErrorDomain.
enum class FlutterCodecErrorCode : std::int64_t {
  Truncated = 1,       // a read ran past the end of the message
  BadSize = 2,         // a size larger than the bytes that remain
  TooDeep = 3,         // nesting beyond the cap
  UnknownType = 4,     // a type byte no reader knows
  InvalidString = 5,   // a string that is not UTF-8
  TrailingBytes = 6,   // bytes left after the message's value(s)
  BadShape = 7,        // a well-formed value of the wrong kind (a method name that is not a string, ...)
  CustomReadFailed = 8 // a subclass's reader rejected its payload
};

// ---------------------------------------------------------------------------
// Values that have no plain ns::Value form.

// A typed list of the wire format: the element type and the raw elements in
// little-endian order.
class FlutterStandardTypedData : public ns::Object {
 public:
  enum class Type : std::uint8_t { UInt8 = 0, Int32 = 1, Int64 = 2, Float32 = 3, Float64 = 4 };

  // The bytes must hold a whole number of elements (else ns::Exception NSInvalidArgumentException).
  FlutterStandardTypedData(Type type, ns::Data data);

  static std::shared_ptr<FlutterStandardTypedData> typedDataWithBytes(ns::Data data);
  static std::shared_ptr<FlutterStandardTypedData> typedDataWithInt32(ns::Data data);
  static std::shared_ptr<FlutterStandardTypedData> typedDataWithInt64(ns::Data data);
  static std::shared_ptr<FlutterStandardTypedData> typedDataWithFloat32(ns::Data data);
  static std::shared_ptr<FlutterStandardTypedData> typedDataWithFloat64(ns::Data data);
  // From element values, e.g. fromElements<std::int32_t>({1, 2}).
  template <class T>
  static std::shared_ptr<FlutterStandardTypedData> fromElements(const std::vector<T>& elements);

  Type type() const { return type_; }
  const ns::Data& data() const { return data_; }
  std::size_t elementCount() const { return data_.size() / elementSize(); }
  std::size_t elementSize() const { return elementSize(type_); }
  static std::size_t elementSize(Type type);
  // The element at `index` (below elementCount()).
  template <class T>
  T element(std::size_t index) const;

  std::string className() const override { return "FlutterStandardTypedData"; }
  std::string description() const override;
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

 private:
  Type type_;
  ns::Data data_;
};

// A map whose keys are not all strings, with its pairs in the order they were
// read or added. Adding a key that is already present replaces its value in place.
//
// Its keys come from outside, so they are found through their ns::Value
// hash, keyed per process: keys chosen to collide cost what any keys cost.
// A key is the same key when ns::Value's equality says so, which follows
// the rule of the hash (a NaN is the same key as a NaN of the same bits,
// alone or inside a list or a map), so no key is new while sharing the
// hash of one already there.
// Each key's hash is taken once, when it is added (a key changed after
// that is found no more); a small map compares the hashes one by one, a
// larger one indexes them.
class FlutterStandardMap : public ns::ValueHolder {
 public:
  using Entry = std::pair<ns::Value, ns::Value>;
  FlutterStandardMap() = default;
  explicit FlutterStandardMap(std::vector<Entry> entries);

  void set(const ns::Value& key, const ns::Value& value);
  const ns::Value* find(const ns::Value& key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  std::string className() const override { return "FlutterStandardMap"; }
  // Equal to a map of the same keys with equal values, in any order;
  // described as "{key: value, ...}". Equality, hash and description walk
  // its keys and values as ns::Value's walk a dictionary's: a key is matched
  // to the other map's by its hash, and the walk compares the two (maps used
  // as keys of maps at any depth take no stack for it). Only distinct keys
  // of one map that share their 64-bit hash are compared at once.
  bool isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const override;
  std::unique_ptr<ns::HashFrame> hashFrame() const override;
  bool describeAtThisLevel(ns::DescriptionWalk& walk) const override;

 private:
  // Maps up to this size are not indexed.
  static constexpr std::size_t kUnindexed = 8;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The position of `key`, whose hash is `hash`; kNone when absent, and then
  // `sharesHash` (when given) tells whether another key has that hash.
  std::size_t positionOf(const ns::Value& key, std::uint64_t hash, bool* sharesHash = nullptr) const;
  // Calls f(position) for each key in the index whose hash is `hash`, until
  // f answers false.
  template <class F>
  void withHash(std::uint64_t hash, F&& f) const;
  void index(std::size_t position);
  // Indexes the key just added at `position`, unless it missed keys of its
  // hash (`sharesHash`) and is not even equal to a copy of itself.
  void indexNew(std::size_t position, bool sharesHash);
  bool isUnindexed(std::size_t position) const;
  void reindex();
  // The slots of an index for this many entries: a power of two, at most half full.
  static std::size_t slotsFor(std::size_t entries);

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> hashes_;  // each key's, beside entries_
  // Open addressing over entries_ (position + 1; 0 is empty) at most half
  // full; empty while the map is small, whose keys are then all looked at.
  std::vector<std::size_t> slots_;
  // The positions, in order, of keys left out of the index (and out of the
  // look at a small map's keys): a key that is not equal to a copy of
  // itself (see ns::equalToACopy) is never found again by a lookup, so it is
  // a new entry each time it comes; left out, keys of this kind that share
  // one hash cost what other keys cost.
  std::vector<std::size_t> unindexed_;
};

// An error reply of a method call or an event stream: a code, an optional
// message and optional details. It travels inside ns::Value (as an object),
// which is how a method result or an event carries it.
class FlutterError : public ns::ValueHolder {
 public:
  FlutterError(std::string_view code, std::optional<std::string> message = std::nullopt, ns::Value details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}
  static std::shared_ptr<FlutterError> errorWithCode(std::string_view code,
                                                     std::optional<std::string> message = std::nullopt,
                                                     ns::Value details = {}) {
    return std::make_shared<FlutterError>(code, std::move(message), std::move(details));
  }
  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const ns::Value& details() const { return details_; }

  std::string className() const override { return "FlutterError"; }
  // Equal to an error of the same code, message and details. Equality, hash
  // and description walk the details as ns::Value's walk a value.
  bool isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const override;
  std::unique_ptr<ns::HashFrame> hashFrame() const override;
  bool describeAtThisLevel(ns::DescriptionWalk& walk) const override;

 private:
  std::string code_;
  std::optional<std::string> message_;
  ns::Value details_;
};

// The marker a method-call handler answers for a method it does not know.
class FlutterMethodNotImplementedMarker final : public ns::Object {
 public:
  std::string className() const override { return "FlutterMethodNotImplemented"; }
};
// The marker an event sink is given to end the stream.
class FlutterEndOfEventStreamMarker final : public ns::Object {
 public:
  std::string className() const override { return "FlutterEndOfEventStream"; }
};
// A constant that reads as the one value holding a new Marker, made at its
// first use and never destroyed (a reply may be sent until the end): nothing
// is made at start-up, so any static initialiser may read it.
template <class Marker>
struct FlutterMarkerValue {
  operator const ns::Value&() const {  // implicit: the constant is read as a plain value
    static const ns::NoDestroy<ns::Value> value(std::make_shared<Marker>());
    return *value;
  }
};
inline constexpr FlutterMarkerValue<FlutterMethodNotImplementedMarker> FlutterMethodNotImplemented{};
inline constexpr FlutterMarkerValue<FlutterEndOfEventStreamMarker> FlutterEndOfEventStream{};
inline bool isFlutterMethodNotImplemented(const ns::Value& v) { return v.ifObject<FlutterMethodNotImplementedMarker>() != nullptr; }
inline bool isFlutterEndOfEventStream(const ns::Value& v) { return v.ifObject<FlutterEndOfEventStreamMarker>() != nullptr; }

// A method call: the method's name and its arguments.
struct FlutterMethodCall {
  std::string method;
  ns::Value arguments;
  static FlutterMethodCall methodCallWithMethodName(std::string method, ns::Value arguments = {}) {
    return FlutterMethodCall{std::move(method), std::move(arguments)};
  }
  friend bool operator==(const FlutterMethodCall&, const FlutterMethodCall&) = default;
};

// ---------------------------------------------------------------------------
// Writer and reader. Subclass both to add custom types (type bytes 128 to 255).

// Appends values to a byte buffer, which must outlive the writer. Alignment
// is counted from the start of the buffer.
class FlutterStandardWriter {
 public:
  // The levels a reply may put around a value it was given: a host API's
  // reply list, and the map that answers a getAll.
  static constexpr int kReplyEnvelopeLevels = ns::limits::kReplyEnvelopeLevels;
  // Lists, maps and custom values nest at most this deep (see the top of
  // this file): the reader's cap and a reply's envelope. The writer recurses
  // once per level, so this also bounds the stack a value takes, however
  // deep the caller built it.
  static constexpr int kMaxNestingDepth = ns::limits::kChannelWriteDepth;

  explicit FlutterStandardWriter(ns::Data& data) : data_(data) {}
  virtual ~FlutterStandardWriter() = default;

  // Writes one value with its type byte. A subclass tests for its own types
  // first, writes them through writeCustomValue, and hands the rest to this
  // implementation, which calls writeValue again for the elements of lists
  // and maps. A value nested more than kMaxNestingDepth deep, or of no wire
  // form, raises ns::Exception NSInvalidArgumentException; its message names
  // the value's kind, never its content.
  virtual void writeValue(const ns::Value& value);

  void writeByte(std::uint8_t byte);
  void writeBytes(const void* bytes, std::size_t length);
  void writeData(const ns::Data& data) { writeBytes(data.data(), data.size()); }
  void writeSize(std::size_t size);  // above UINT32_MAX: ns::Exception NSInvalidArgumentException
  void writeAlignment(std::size_t alignment);
  void writeUTF8(std::string_view text);  // size, then the bytes

 protected:
  ns::Data& data() { return data_; }
  // A custom value: its type byte, then its payload through writeValue, one
  // level deeper, as the reader counts it (refused past the cap like a list).
  void writeCustomValue(std::uint8_t typeByte, const ns::Value& payload);

 private:
  void writeTypedData(const FlutterStandardTypedData& typed);
  ns::Data& data_;
  int depth_ = 0;  // lists, maps and custom values open around the value being written
};

// Reads values from a byte buffer, which must outlive the reader. Every read
// checks the bounds; on malformed input the read functions throw
// FlutterStandardReader::DecodeError, which the codecs turn into an ns::Error.
// A subclass that meets a bad payload of its own may throw DecodeError (or
// any ns::Exception; the codec reports both as malformed input).
class FlutterStandardReader {
 public:
  // Lists, maps and custom values nest at most this deep in what the
  // platform reads (see the top of this file).
  static constexpr int kMaxNestingDepth = ns::limits::kChannelReadDepth;

  class DecodeError : public ns::Exception {
   public:
    DecodeError(FlutterCodecErrorCode code, std::string reason)
        : ns::Exception("FlutterCodecDecodeError", std::move(reason)), code_(code) {}
    FlutterCodecErrorCode code() const { return code_; }

   private:
    FlutterCodecErrorCode code_;
  };

  explicit FlutterStandardReader(const ns::Data& data) : data_(data) {}
  virtual ~FlutterStandardReader() = default;

  // How deep this reader takes values: kMaxNestingDepth unless set (the Dart
  // end reads with the writer's cap).
  void setMaxNestingDepth(int depth) { maxNestingDepth_ = depth; }
  int maxNestingDepth() const { return maxNestingDepth_; }

  bool hasMore() const { return pos_ < data_.size(); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // Reads a type byte and the value it introduces (through readValueOfType);
  // a list, a map or a custom value past the nesting cap is refused (TooDeep).
  ns::Value readValue();
  // The value after a type byte that was already read. A subclass handles its
  // own bytes (reading a payload through readValue) and hands the others to
  // this implementation, which knows 0 to 14.
  virtual ns::Value readValueOfType(std::uint8_t type);

  std::uint8_t readByte();
  void readBytes(void* destination, std::size_t length);
  ns::Data readData(std::size_t length);
  // A size escape; the size is not checked against what remains (see readSizeOfItems).
  std::size_t readSize();
  // A size of `count` items of at least `minimumItemBytes` bytes each, refused
  // when that many cannot fit in the bytes that remain.
  std::size_t readSizeOfItems(std::size_t minimumItemBytes);
  void readAlignment(std::size_t alignment);
  // A size, then that many bytes of UTF-8.
  std::string readUTF8();

  [[noreturn]] static void fail(FlutterCodecErrorCode code, std::string reason);

 private:
  ns::Value readTypedData(FlutterStandardTypedData::Type type);
  ns::Value readMap(std::size_t count);
  // A list, a map or a custom value: one level deeper, refused past the cap.
  ns::Value readNestedValueOfType(std::uint8_t type);
  const ns::Data& data_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // lists, maps and custom values open around the value being read
  int maxNestingDepth_ = kMaxNestingDepth;
};

// Makes the reader and the writer of a codec; subclass it to make a custom pair.
class FlutterStandardReaderWriter {
 public:
  virtual ~FlutterStandardReaderWriter() = default;
  virtual std::shared_ptr<FlutterStandardWriter> writerWithData(ns::Data& data) const;
  virtual std::shared_ptr<FlutterStandardReader> readerWithData(const ns::Data& data) const;
};

// ---------------------------------------------------------------------------
// Codecs.

// Turns a message into bytes and back. The empty byte string is the null
// message: encoding null gives it, decoding it gives null.
class FlutterMessageCodec {
 public:
  virtual ~FlutterMessageCodec() = default;
  // Raises ns::Exception NSInvalidArgumentException for a value with no wire form.
  virtual ns::Data encode(const ns::Value& message) const = 0;
  // Null (and the error filled in, when asked for) for a malformed message.
  // Values nest at most `maxNestingDepth` deep: the platform's cap unless
  // the caller reads as the Dart end (FlutterStandardWriter::kMaxNestingDepth).
  virtual std::optional<ns::Value> decode(const ns::Data& message, ns::Error* error = nullptr,
                                          int maxNestingDepth = FlutterStandardReader::kMaxNestingDepth) const = 0;
};

class FlutterStandardMessageCodec : public FlutterMessageCodec {
 public:
  // The codec of the standard types alone, shared.
  static std::shared_ptr<FlutterStandardMessageCodec> sharedInstance();
  // A codec whose reader and writer come from `readerWriter`.
  static std::shared_ptr<FlutterStandardMessageCodec> codecWithReaderWriter(
      std::shared_ptr<const FlutterStandardReaderWriter> readerWriter);

  explicit FlutterStandardMessageCodec(std::shared_ptr<const FlutterStandardReaderWriter> readerWriter =
                                           std::make_shared<FlutterStandardReaderWriter>());

  ns::Data encode(const ns::Value& message) const override;
  std::optional<ns::Value> decode(const ns::Data& message, ns::Error* error = nullptr,
                                  int maxNestingDepth = FlutterStandardReader::kMaxNestingDepth) const override;
  const FlutterStandardReaderWriter& readerWriter() const { return *readerWriter_; }

 private:
  std::shared_ptr<const FlutterStandardReaderWriter> readerWriter_;
};

// Encodes method calls and the envelopes that answer them.
class FlutterMethodCodec {
 public:
  virtual ~FlutterMethodCodec() = default;
  virtual ns::Data encodeMethodCall(const FlutterMethodCall& call) const = 0;
  virtual std::optional<FlutterMethodCall> decodeMethodCall(
      const ns::Data& message, ns::Error* error = nullptr,
      int maxNestingDepth = FlutterStandardReader::kMaxNestingDepth) const = 0;
  virtual ns::Data encodeSuccessEnvelope(const ns::Value& result) const = 0;
  virtual ns::Data encodeErrorEnvelope(const FlutterError& error) const = 0;
  // The result of a success envelope, or a FlutterError object for an error
  // envelope; null (and `error` filled in) when the envelope is malformed.
  // An empty envelope (a method that is not implemented) reads as
  // FlutterMethodNotImplemented. Values nest at most `maxNestingDepth` deep,
  // as FlutterMessageCodec::decode reads them.
  virtual std::optional<ns::Value> decodeEnvelope(const ns::Data& envelope, ns::Error* error = nullptr,
                                                  int maxNestingDepth = FlutterStandardReader::kMaxNestingDepth) const = 0;
};

// Method call: the method name (a string value), then the arguments.
// Success envelope: the byte 0, then the result.
// Error envelope: the byte 1, then the code (string), message (string or
// null) and details; on reading, an optional fourth value (a stack trace,
// string or null) is accepted and dropped.
class FlutterStandardMethodCodec : public FlutterMethodCodec {
 public:
  static std::shared_ptr<FlutterStandardMethodCodec> sharedInstance();
  static std::shared_ptr<FlutterStandardMethodCodec> codecWithReaderWriter(
      std::shared_ptr<const FlutterStandardReaderWriter> readerWriter);

  explicit FlutterStandardMethodCodec(std::shared_ptr<const FlutterStandardReaderWriter> readerWriter =
                                          std::make_shared<FlutterStandardReaderWriter>());

  ns::Data encodeMethodCall(const FlutterMethodCall& call) const override;
  std::optional<FlutterMethodCall> decodeMethodCall(const ns::Data& message, ns::Error* error = nullptr,
                                                    int maxNestingDepth = FlutterStandardReader::kMaxNestingDepth) const override;
  ns::Data encodeSuccessEnvelope(const ns::Value& result) const override;
  ns::Data encodeErrorEnvelope(const FlutterError& error) const override;
  std::optional<ns::Value> decodeEnvelope(const ns::Data& envelope, ns::Error* error = nullptr,
                                          int maxNestingDepth = FlutterStandardReader::kMaxNestingDepth) const override;

 private:
  std::shared_ptr<const FlutterStandardReaderWriter> readerWriter_;
};

// ---------------------------------------------------------------------------

template <class T>
std::shared_ptr<FlutterStandardTypedData> FlutterStandardTypedData::fromElements(const std::vector<T>& elements) {
  Type type;
  if constexpr (std::is_same_v<T, std::uint8_t>) type = Type::UInt8;
  else if constexpr (std::is_same_v<T, std::int32_t>) type = Type::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) type = Type::Int64;
  else if constexpr (std::is_same_v<T, float>) type = Type::Float32;
  else {
    static_assert(std::is_same_v<T, double>, "no typed list of this element type");
    type = Type::Float64;
  }
  ns::Data bytes(elements.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), elements.data(), bytes.size());
  return std::make_shared<FlutterStandardTypedData>(type, std::move(bytes));
}

template <class T>
T FlutterStandardTypedData::element(std::size_t index) const {
  if (sizeof(T) != elementSize() || index >= elementCount())
    throw ns::Exception(ns::NSRangeException, "typed data element out of range or of another size");
  T out;
  std::memcpy(&out, data_.data() + index * sizeof(T), sizeof(T));
  return out;
}
