#pragma once
// Keyed archiving with secure coding: objects that implement SecureCoding
// write their fields by key, and decoding always names the classes it
// accepts, so bytes from outside can never make an object of another class.
//
// What can be archived: every ns::Value (null, bool, integer, double, string,
// data, date, array, dictionary) and objects derived from SecureCoding, nested
// in any way. Objects are written by value: an object reached twice is written
// twice, and an object that encodes itself again runs into the depth limit.
//
// Classes. Every value has a coding class name: plain values have the names
// in ns::CodingClass ("NSString", "NSNumber" for bool, integer and double,
// ...), an object has its className(). To be decoded, an object's class is
// registered by that name (registerCodingClass) with the function that makes
// an instance from a coder. A decode call names the allowed classes; the
// value found must be of one of them, and so must every element of an array
// or dictionary it holds (the objects' own fields are checked by the calls
// their decoders make). Null is nil and is allowed everywhere.
// A renamed class keeps reading old archives through a class-name mapping on
// the unarchiver (setClassForClassName); the archiver can write a class under
// another name (setClassNameForClass).
//
// Byte format, version 1 (stable: archives are kept across runs; a reader of
// a later version must keep reading it). Integers are big-endian.
//   archive   := "TVKA" version:u8 container        (nothing may follow)
//   container := count:u32 { key:text node }*      keys strictly ascending (bytewise), so unique
//   text      := length:u32 bytes                   well-formed UTF-8
//   node      := tag:u8 payload
//     0 null | 1 false | 2 true
//     3 integer  int64 (two's complement)
//     4 double   the 8 bytes of the IEEE 754 binary64
//     5 string   text
//     6 data     length:u32 bytes
//     7 date     binary64 seconds since 1970-01-01T00:00:00Z
//     8 array    count:u32 node*
//     9 dictionary container
//    10 object   class:text (non-empty) container   (the object's fields)
// The root object of archivedDataWithRootObject is the top container's entry
// under NSKeyedArchiveRootObjectKey.
//
// Reading checks everything: malformed, truncated or oversized bytes, a later
// version, nesting past kMaxDepth, an unknown class or one that is not
// allowed all give an error (NSCoderReadCorruptError), never a crash. What
// the registered decoders throw is not caught here: it reaches the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"

namespace ns {

inline constexpr std::int64_t NSCoderReadCorruptError = 4864;
inline constexpr std::int64_t NSCoderInvalidValueError = 4866;

inline constexpr std::string_view NSKeyedArchiveRootObjectKey = "root";

// Coding class names of plain values.
namespace CodingClass {
inline constexpr char Null[] = "NSNull";
inline constexpr char Number[] = "NSNumber";  // bool, integer and double
inline constexpr char String[] = "NSString";
inline constexpr char Data[] = "NSData";
inline constexpr char Date[] = "NSDate";
inline constexpr char Array[] = "NSArray";
inline constexpr char Dictionary[] = "NSDictionary";
}  // namespace CodingClass

class KeyedArchiver;
class KeyedUnarchiver;

// A class whose instances can be archived. Its decoder is registered apart
// (registerCodingClass), under the name its className() answers.
class SecureCoding : public Object {
 public:
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

// Makes an instance from the coder's fields; null when it cannot (with or
// without coder.failWithError).
using CodingDecoder = std::function<std::shared_ptr<SecureCoding>(KeyedUnarchiver& coder)>;

// Registers (or replaces) the decoder of a class name; process-wide, thread-safe.
void registerCodingClass(const std::string& className, CodingDecoder decoder);
// The same for a class T with `static std::shared_ptr<T> initWithCoder(KeyedUnarchiver&)`.
template <class T>
void registerCodingClass(const std::string& className) {
  registerCodingClass(className,
                      [](KeyedUnarchiver& coder) -> std::shared_ptr<SecureCoding> { return T::initWithCoder(coder); });
}
bool isCodingClassRegistered(const std::string& className);

// The coding class name of a value ("" for null; an object's className()).
std::string codingClassNameOf(const Value& value);
// Whether decoding would accept this value for these classes: null, or a value
// of one of them whose array or dictionary elements (at any depth) are too.
bool valueMatchesCodingClasses(const Value& value, const std::set<std::string>& classes);

class KeyedArchiver {
 public:
  // Nesting limit of arrays, dictionaries and objects, for writing and reading.
  static constexpr std::size_t kMaxDepth = limits::kArchiveDepth;

  KeyedArchiver();
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // An archive whose root object is `root`; none (with the error,
  // NSCoderInvalidValueError) when something in it cannot be archived or the
  // archive would be too large to read back.
  static std::optional<Data> archivedDataWithRootObject(const Value& root, Error* error);

  // Objects of class `className` are written as `archivedName`.
  void setClassNameForClass(const std::string& archivedName, const std::string& className);

  // Inside encodeWithCoder these write the object's fields; at the top they
  // write the archive's top container. A key written twice keeps the last value.
  void encodeObject(const Value& object, std::string_view key);
  void encodeBool(bool value, std::string_view key);
  void encodeInteger(std::int64_t value, std::string_view key);
  void encodeDouble(double value, std::string_view key);

  // The first failure: a value that cannot be archived (an object that is not
  // SecureCoding, text that is not UTF-8, nesting past kMaxDepth). Later
  // encode calls do nothing.
  const std::optional<Error>& error() const { return error_; }
  // The bytes of everything encoded at the top; none (with the error) after a
  // failure, or when they are more than KeyedUnarchiver reads (kMaxBytes).
  std::optional<Data> encodedData(Error* error) const;

 private:
  Value node(const Value& value, std::size_t depth);
  void put(std::string_view key, Value node);
  void fail(const std::string& why);

  std::vector<Dictionary> frames_;                               // frames_[0] is the top container
  std::size_t depth_ = 0;                                        // nesting of the object being encoded
  std::vector<std::pair<std::string, std::string>> classNames_;  // class → archived name
  std::optional<Error> error_;
};

class KeyedUnarchiver {
 public:
  // Largest archive read.
  static constexpr std::size_t kMaxBytes = limits::kArchiveBytes;
  // Decoders that read a key twice make its value twice. So that work cannot
  // grow without bound, an unarchiver makes at most this many values for each
  // value in the archive, plus kDecodedValuesAllowance.
  static constexpr std::size_t kDecodedValuesPerValue = 8;
  static constexpr std::size_t kDecodedValuesAllowance = 1024;

  // Checks and reads the bytes; null (with NSCoderReadCorruptError) when they are not an archive.
  static std::unique_ptr<KeyedUnarchiver> initForReadingFromData(const Data& data, Error* error);

  // The root object of an archive, decoded as one of the classes; null with
  // the error on failure. A root that is null decodes as null without error.
  static Value unarchivedObjectOfClass(const std::string& className, const Data& data, Error* error);
  static Value unarchivedObjectOfClasses(const std::set<std::string>& classes, const Data& data, Error* error);

  ~KeyedUnarchiver();
  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

  // Objects archived as `archivedName` decode as the registered class `className`.
  void setClassForClassName(const std::string& className, const std::string& archivedName);

  // Inside a decoder these read the object's fields; at the top, the archive's
  // top container. An absent key gives null (0, false) without error; a value
  // of a class not allowed, or not a number where one is read, is an error.
  // After the first error every call answers null (0, false).
  Value decodeObjectOfClass(const std::string& className, std::string_view key);
  Value decodeObjectOfClasses(const std::set<std::string>& classes, std::string_view key);
  bool decodeBoolForKey(std::string_view key);
  // A double must be finite and within range; it is truncated toward zero.
  std::int64_t decodeIntegerForKey(std::string_view key);
  double decodeDoubleForKey(std::string_view key);
  bool containsValueForKey(std::string_view key) const;

  // Records a failure (the first one wins); decoding stops.
  void failWithError(Error error);
  const std::optional<Error>& error() const { return error_; }

 private:
  struct Tree;
  explicit KeyedUnarchiver(std::shared_ptr<const Tree> tree);
  const Value* find(std::string_view key) const;
  Value materialize(const Value& node, const std::set<std::string>& classes, std::string_view key);
  void fail(const std::string& why);

  std::shared_ptr<const Tree> tree_;
  std::vector<const Dictionary*> frames_;                      // the container being read is frames_.back()
  std::vector<std::pair<std::string, std::string>> classMap_;  // archived name → class
  std::size_t decodedValues_ = 0;
  std::size_t maxDecodedValues_ = 0;
  std::optional<Error> error_;
};

}  // namespace ns
