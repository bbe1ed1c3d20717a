#pragma once
// The message layer shared by the plugins' typed host APIs. Each API method
// has its own basic message channel named
//   "dev.flutter.pigeon." + package + "." + API + "." + method [+ "." + suffix]
// carrying the list of the method's arguments and answering [result],
// [null] for a method without result, or the error triple
// [code, message, details]. Records travel as lists under custom codec type
// bytes from 129 upwards; each plugin module makes its codec from its own
// table of custom types (HostApiCodec.h).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flutter/FlutterBinaryMessenger.h"
#include "flutter/FlutterCodecs.h"
#include "foundation/KeyedHash.h"
#include "foundation/Value.h"

namespace host_api {

// The channel name of one method; the suffix part is "." + suffix when the suffix is not empty.
std::string channelName(std::string_view package, std::string_view api, std::string_view method,
                        std::string_view suffix = {});

// An error a plugin raises to send a chosen (code, message, details) triple to the Dart side.
class PigeonError : public std::exception {
 public:
  PigeonError(std::string_view code, std::optional<std::string> message = std::nullopt, ns::Value details = {});
  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const ns::Value& details() const { return details_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string code_;
  std::optional<std::string> message_;
  ns::Value details_;
  std::string what_;
};

// The code of the triple that answers a message whose shape differs from the
// method's declared arguments, or that cannot be decoded at all.
inline constexpr std::string_view kInvalidArgumentsCode = "invalid-arguments";

// The code of the triple that answers a message whose handler let go of its
// reply without answering (its work was dropped, as when the host ends).
inline constexpr std::string_view kUnansweredCode = "unanswered";

// The three-element error reply:
// - a PigeonError or a FlutterError: [code, message, details], absent parts null;
// - anything else: [its text, the name of its type without qualification,
//   "Stacktrace: " + the current call stack as a list literal of quoted frames].
ns::Value wrapError(const PigeonError& error);
ns::Value wrapError(const FlutterError& error);
ns::Value wrapError(const ns::Error& error);
ns::Value wrapError(const std::exception& error);
// The current exception (inside a catch block), whatever it is.
ns::Value wrapCurrentException();

// Null for a null value (nothing else stands for null here).
inline std::optional<ns::Value> nilOrValue(const ns::Value& value) {
  if (value.isNull()) return std::nullopt;
  return value;
}

// Structural equality and hash of the values records are made of: lists
// element-wise, maps by entries whatever their order (an entry's key matches
// the first key of the other map that it equals, found among the keys of
// its hash, so that a map costs what its size says; two maps are equal when
// every entry of each matches an entry of the other with an equal value,
// and a key never equals another for holding the same object where that
// object is not equal to a copy of itself), doubles equal when they compare
// equal or are both not-a-number, objects by their own equality. Values
// deepEquals finds equal have the same deepHash. Both walk values of any
// depth, map keys as values: a few levels by recursion, any below that with
// a stack of their own, so that a value nested a million levels deep takes
// no more of the thread's stack than an ordinary one.
bool deepEquals(const ns::Value& lhs, const ns::Value& rhs);

// A 64-bit hasher: values are fed in order and `finalize` gives their hash.
// Records and enum values from outside may be keys of a map, so it is keyed
// per process (foundation/KeyedHash.h): no one can choose values that share
// a hash, and a hash is never stored or sent.
class Hasher {
 public:
  void combine(std::uint64_t word);
  void combine(std::string_view text);
  std::uint64_t finalize() const;

 private:
  ns::KeyedHasher state_;
};
void deepHash(const ns::Value& value, Hasher& hasher);

// A record of a host API: a structure whose fields have a declared order.
class PigeonRecord : public ns::ValueHolder {
 public:
  virtual std::string typeName() const = 0;
  virtual std::vector<std::string> fieldNames() const = 0;
  // The fields in declared order; enum and record fields stay typed objects.
  virtual ns::Array toList() const = 0;

  std::string className() const override { return typeName(); }
  // Equal when of one type with fields equal under deepEquals; hashed from
  // the type name and the fields through deepHash; described as
  // "Type(field: text, ...)". All three walk the fields as ns::Value's walks
  // do, so records nested in each other's fields at any depth are safe.
  bool isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const override;
  std::unique_ptr<ns::HashFrame> hashFrame() const override;
  bool describeAtThisLevel(ns::DescriptionWalk& walk) const override;
};

// An enum case of a host API, travelling as its number.
class PigeonEnumValue : public ns::Object {
 public:
  PigeonEnumValue(std::string typeName, std::int64_t number, std::string caseName)
      : typeName_(std::move(typeName)), number_(number), caseName_(std::move(caseName)) {}
  const std::string& typeName() const { return typeName_; }
  std::int64_t number() const { return number_; }
  const std::string& caseName() const { return caseName_; }
  std::string className() const override { return typeName_; }
  std::string description() const override { return caseName_; }
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

 private:
  std::string typeName_;
  std::int64_t number_;
  std::string caseName_;
};

// What a value is, for messages: its kind ("null", "string", ...), or for a
// record or enum value of a module's codec its type ("a UrlLauncherBoolResult
// record").
std::string describeKind(const ns::Value& value);

// The arguments of one message, read by position. Any mismatch (a message
// that is not a list, too short, a required element null or of another kind)
// raises a PigeonError with kInvalidArgumentsCode, which the channel answers
// as an error triple.
class Arguments {
 public:
  Arguments(const ns::Value& message, std::size_t count, std::string method);

  const ns::Value& at(std::size_t index) const;
  std::string string(std::size_t index) const;
  std::optional<std::string> optionalString(std::size_t index) const;
  bool boolean(std::size_t index) const;
  std::optional<bool> optionalBoolean(std::size_t index) const;
  std::int64_t integer(std::size_t index) const;
  std::optional<std::int64_t> optionalInteger(std::size_t index) const;
  double number(std::size_t index) const;  // a double, or an integer taken as a double
  std::optional<double> optionalNumber(std::size_t index) const;
  const ns::Array& list(std::size_t index) const;
  std::optional<ns::Array> optionalList(std::size_t index) const;
  // A list whose every element is a string.
  std::vector<std::string> stringList(std::size_t index) const;
  std::optional<std::vector<std::string>> optionalStringList(std::size_t index) const;
  const ns::Dictionary& dictionary(std::size_t index) const;
  std::optional<ns::Dictionary> optionalDictionary(std::size_t index) const;
  // Any value that is not null.
  const ns::Value& value(std::size_t index) const;
  // A record or enum object of the module's codec.
  template <class T>
  std::shared_ptr<T> object(std::size_t index) const {
    auto o = at(index).ifObject<T>();
    if (!o) mismatch(index, "an object of the expected type");
    return o;
  }
  template <class T>
  std::shared_ptr<T> optionalObject(std::size_t index) const {
    if (at(index).isNull()) return nullptr;
    return object<T>(index);
  }

  // Raises the PigeonError naming the argument, what it must be and what it is.
  [[noreturn]] void mismatch(std::size_t index, std::string_view expected) const;

 private:
  ns::Value message_;  // shares the elements; list_ points into it
  const ns::Array* list_ = nullptr;
  std::string method_;
};

// The answer of an asynchronous method: a result (null for a method without
// result) or an error, given exactly once.
using Reply = std::function<void(const ns::Value& replyList)>;
class Completion {
 public:
  explicit Completion(Reply reply) : reply_(std::move(reply)) {}
  void success(const ns::Value& result = {}) const;
  void failure(const PigeonError& error) const;
  void failure(const FlutterError& error) const;
  void failure(const ns::Error& error) const;

 private:
  Reply reply_;
};

// One method of an API: its name and its handler, or no handler.
struct Method {
  std::string name;
  // Gets the decoded message and answers through the reply, exactly once.
  std::function<void(const ns::Value& message, Reply reply)> handler;
};

// Handler of a synchronous method: returns the result (null for a method without result).
using SyncBody = std::function<ns::Value(const ns::Value& message)>;
// Wraps a synchronous body: [result] on return, the error triple on anything raised.
std::function<void(const ns::Value&, Reply)> synchronous(SyncBody body);
// Wraps an asynchronous body, which answers through the Completion; anything
// it raises before answering becomes the error triple.
std::function<void(const ns::Value&, Reply)> asynchronous(std::function<void(const ns::Value&, Completion)> body);

// Sets up an API: one basic message channel per method, in the given order,
// on the messenger with the module's codec. With `hasApi` false every
// channel's handler is removed (any earlier setup's handler goes). Every
// message gets exactly one reply: the first answer counts, and a message
// whose every copy of the reply is released unanswered gets the
// kUnansweredCode triple, from the thread that released the last copy.
void setUpMethods(const std::shared_ptr<FlutterBinaryMessenger>& messenger,
                  const std::shared_ptr<const FlutterMessageCodec>& codec, std::string_view package,
                  std::string_view api, std::string_view suffix, bool hasApi, const std::vector<Method>& methods);

}  // namespace host_api
