#include "host_api/HostApi.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "flutter/FlutterChannels.h"
#include "foundation/Error.h"
#include "foundation/NoDestroy.h"

namespace host_api {

std::string channelName(std::string_view package, std::string_view api, std::string_view method,
                        std::string_view suffix) {
  std::string name = "dev.flutter.pigeon.";
  name.append(package).append(".").append(api).append(".").append(method);
  if (!suffix.empty()) name.append(".").append(suffix);
  return name;
}

PigeonError::PigeonError(std::string_view code, std::optional<std::string> message, ns::Value details)
    : code_(code), message_(std::move(message)), details_(std::move(details)) {
  what_ = "PigeonError(code: " + code_ + ", message: " + message_.value_or("nil") + ")";
}

namespace {

ns::Value optionalText(const std::optional<std::string>& s) { return s ? ns::Value(*s) : ns::Value(); }

std::string stackTraceLiteral() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += symbols ? symbols[i] : "?";
    out += '"';
  }
  out += "]";
  std::free(symbols);
  return out;
}

// The type's name without namespace qualification ("std::runtime_error" -> "runtime_error").
std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  // Strip the qualification of the outermost name only, leaving template arguments alone.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

ns::Value otherError(std::string text, std::string typeName) {
  return ns::Value(ns::Array{std::move(text), std::move(typeName), "Stacktrace: " + stackTraceLiteral()});
}

}  // namespace

ns::Value wrapError(const PigeonError& error) {
  return ns::Value(ns::Array{error.code(), optionalText(error.message()), error.details()});
}

ns::Value wrapError(const FlutterError& error) {
  return ns::Value(ns::Array{error.code(), optionalText(error.message()), error.details()});
}

ns::Value wrapError(const ns::Error& error) { return otherError(error.description(), "NSError"); }

ns::Value wrapError(const std::exception& error) {
  if (auto p = dynamic_cast<const PigeonError*>(&error)) return wrapError(*p);
  return otherError(error.what(), unqualifiedTypeName(typeid(error)));
}

ns::Value wrapCurrentException() {
  try {
    throw;
  } catch (const PigeonError& e) {
    return wrapError(e);
  } catch (const FlutterError& e) {
    return wrapError(e);
  } catch (const std::shared_ptr<FlutterError>& e) {
    if (e) return wrapError(*e);
    return otherError("null error", "FlutterError");
  } catch (const ns::Error& e) {
    return wrapError(e);
  } catch (const ns::Exception& e) {
    return otherError(e.name() + ": " + e.reason(), "NSException");
  } catch (const std::exception& e) {
    return wrapError(e);
  } catch (...) {
    return otherError("unknown error", "Error");
  }
}

// ---------------------------------------------------------------------------

namespace {

using Entries = std::vector<std::pair<ns::Value, ns::Value>>;

// A map's entries when the value is a map of either form.
std::optional<Entries> mapEntries(const ns::Value& v) {
  if (auto d = v.ifDictionary()) {
    Entries out;
    out.reserve(d->size());
    for (auto& [k, val] : *d) out.emplace_back(ns::Value(k), val);
    return out;
  }
  if (auto m = v.ifObject<FlutterStandardMap>()) return m->entries();
  return std::nullopt;
}

}  // namespace

bool deepEquals(const ns::Value& lhs, const ns::Value& rhs) {
  if (lhs.isNull() && rhs.isNull()) return true;
  if (lhs.isNull() || rhs.isNull()) return false;
  if (lhs.isObject() && rhs.isObject() && lhs.asObject() == rhs.asObject()) return true;
  if (auto a = lhs.ifArray()) {
    if (auto b = rhs.ifArray()) {
      if (a->size() != b->size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (!deepEquals((*a)[i], (*b)[i])) return false;
      }
      return true;
    }
  }
  auto left = mapEntries(lhs);
  auto right = left ? mapEntries(rhs) : std::nullopt;
  if (left && right) {
    if (left->size() != right->size()) return false;
    for (auto& [key, value] : *left) {
      const ns::Value* match = nullptr;
      for (auto& [rkey, rvalue] : *right) {
        if (deepEquals(key, rkey)) {
          match = &rvalue;
          break;
        }
      }
      if (!match || !deepEquals(value, *match)) return false;
    }
    return true;
  }
  if (auto a = lhs.ifDouble()) {
    if (auto b = rhs.ifDouble()) return *a == *b || (std::isnan(*a) && std::isnan(*b));
  }
  return lhs == rhs;
}

void Hasher::combine(std::uint64_t word) {
  // splitmix64-style mixing of each word into the running state.
  std::uint64_t z = word + 0x9e3779b97f4a7c15ULL + state_ * 0x100000001b3ULL + ++count_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  state_ ^= z ^ (z >> 31);
}

void Hasher::combine(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  combine(h);
  combine(static_cast<std::uint64_t>(text.size()));
}

std::uint64_t Hasher::finalize() const {
  std::uint64_t z = state_ ^ count_;
  z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdULL;
  z = (z ^ (z >> 33)) * 0xc4ceb9fe1a85ec53ULL;
  return z ^ (z >> 33);
}

void deepHash(const ns::Value& value, Hasher& hasher) {
  if (value.isNull()) {
    hasher.combine(std::uint64_t{0});
    return;
  }
  if (auto d = value.ifDouble()) {
    std::uint64_t bits;
    if (std::isnan(*d)) bits = 0x7FF8000000000000ULL;
    else if (*d == 0) bits = 0;
    else bits = std::bit_cast<std::uint64_t>(*d);
    hasher.combine(bits);
    return;
  }
  if (auto a = value.ifArray()) {
    for (auto& e : *a) deepHash(e, hasher);
    return;
  }
  if (auto entries = mapEntries(value)) {
    std::uint64_t sum = 0;
    for (auto& [k, v] : *entries) {
      Hasher kh, vh;
      deepHash(k, kh);
      deepHash(v, vh);
      sum += vh.finalize() ^ (kh.finalize() * 31);  // unsigned: wraps around by definition
    }
    hasher.combine(sum);
    return;
  }
  hasher.combine(static_cast<std::uint64_t>(value.hash()));
}

// ---------------------------------------------------------------------------

namespace {
std::string fieldText(const ns::Value& v) {
  if (v.isNull()) return "nil";
  if (auto s = v.ifString()) return *s;
  if (v.isObject()) return v.asObject()->description();
  return v.description();
}
}  // namespace

std::string PigeonRecord::description() const {
  auto names = fieldNames();
  auto values = toList();
  std::string out = typeName() + "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i] + ": " + (i < values.size() ? fieldText(values[i]) : "nil");
  }
  return out + ")";
}

bool PigeonRecord::isEqual(const ns::Object& other) const {
  auto o = dynamic_cast<const PigeonRecord*>(&other);
  return o && o->typeName() == typeName() && deepEquals(ns::Value(toList()), ns::Value(o->toList()));
}

std::size_t PigeonRecord::hash() const {
  Hasher h;
  h.combine(typeName());
  for (auto& field : toList()) deepHash(field, h);
  return static_cast<std::size_t>(h.finalize());
}

bool PigeonEnumValue::isEqual(const ns::Object& other) const {
  auto o = dynamic_cast<const PigeonEnumValue*>(&other);
  return o && o->typeName_ == typeName_ && o->number_ == number_;
}

std::size_t PigeonEnumValue::hash() const {
  Hasher h;
  h.combine(typeName_);
  h.combine(static_cast<std::uint64_t>(number_));
  return static_cast<std::size_t>(h.finalize());
}

// ---------------------------------------------------------------------------

Arguments::Arguments(const ns::Value& message, std::size_t count, std::string method)
    : message_(message), method_(std::move(method)) {
  list_ = message_.ifArray();
  if (!list_) {
    throw PigeonError(kInvalidArgumentsCode, method_ + ": the message is not a list of arguments (" +
                                                 ns::Value::kindName(message.kind()) + ")");
  }
  if (list_->size() < count) {
    throw PigeonError(kInvalidArgumentsCode, method_ + ": expected " + std::to_string(count) + " arguments, got " +
                                                 std::to_string(list_->size()));
  }
}

std::string describeKind(const ns::Value& value) {
  if (!value.isObject()) return ns::Value::kindName(value.kind());
  if (auto record = value.ifObject<PigeonRecord>()) return "a " + record->typeName() + " record";
  if (auto e = value.ifObject<PigeonEnumValue>()) return "a " + e->typeName() + " enum value";
  return "an object of class " + value.asObject()->className();
}

void Arguments::mismatch(std::size_t index, std::string_view expected) const {
  const ns::Value& v = index < list_->size() ? (*list_)[index] : ns::Value();
  throw PigeonError(kInvalidArgumentsCode, method_ + ": argument " + std::to_string(index) + " must be " +
                                               std::string(expected) + ", not " + describeKind(v));
}

const ns::Value& Arguments::at(std::size_t index) const {
  static const ns::NoDestroy<ns::Value> null;  // answered by reference, read until the end
  return index < list_->size() ? (*list_)[index] : *null;
}

std::string Arguments::string(std::size_t index) const {
  if (auto s = at(index).ifString()) return *s;
  mismatch(index, "a string");
}
std::optional<std::string> Arguments::optionalString(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return string(index);
}
bool Arguments::boolean(std::size_t index) const {
  if (auto b = at(index).ifBool()) return *b;
  mismatch(index, "a boolean");
}
std::optional<bool> Arguments::optionalBoolean(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return boolean(index);
}
std::int64_t Arguments::integer(std::size_t index) const {
  if (auto i = at(index).ifInteger()) return *i;
  mismatch(index, "an integer");
}
std::optional<std::int64_t> Arguments::optionalInteger(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return integer(index);
}
double Arguments::number(std::size_t index) const {
  if (auto d = at(index).ifDouble()) return *d;
  if (auto i = at(index).ifInteger()) return static_cast<double>(*i);
  mismatch(index, "a number");
}
std::optional<double> Arguments::optionalNumber(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return number(index);
}
const ns::Array& Arguments::list(std::size_t index) const {
  if (auto a = at(index).ifArray()) return *a;
  mismatch(index, "a list");
}
std::optional<ns::Array> Arguments::optionalList(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return list(index);
}
std::vector<std::string> Arguments::stringList(std::size_t index) const {
  std::vector<std::string> out;
  for (auto& e : list(index)) {
    auto s = e.ifString();
    if (!s) mismatch(index, "a list of strings");
    out.push_back(*s);
  }
  return out;
}
std::optional<std::vector<std::string>> Arguments::optionalStringList(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return stringList(index);
}
const ns::Dictionary& Arguments::dictionary(std::size_t index) const {
  if (auto d = at(index).ifDictionary()) return *d;
  mismatch(index, "a map with string keys");
}
std::optional<ns::Dictionary> Arguments::optionalDictionary(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return dictionary(index);
}
const ns::Value& Arguments::value(std::size_t index) const {
  if (at(index).isNull()) mismatch(index, "a value");
  return at(index);
}

// ---------------------------------------------------------------------------

void Completion::success(const ns::Value& result) const { reply_(ns::Value(ns::Array{result})); }
void Completion::failure(const PigeonError& error) const { reply_(wrapError(error)); }
void Completion::failure(const FlutterError& error) const { reply_(wrapError(error)); }
void Completion::failure(const ns::Error& error) const { reply_(wrapError(error)); }

std::function<void(const ns::Value&, Reply)> synchronous(SyncBody body) {
  return [body = std::move(body)](const ns::Value& message, Reply reply) {
    ns::Value answer;
    try {
      answer = ns::Value(ns::Array{body(message)});
    } catch (...) {
      answer = wrapCurrentException();
    }
    reply(answer);
  };
}

std::function<void(const ns::Value&, Reply)> asynchronous(std::function<void(const ns::Value&, Completion)> body) {
  return [body = std::move(body)](const ns::Value& message, Reply reply) {
    // The body may answer and then raise; only the first answer counts. The
    // completion may be called on another thread while the body raises here.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply once = [reply, answered](const ns::Value& v) {
      if (answered->exchange(true)) return;
      reply(v);
    };
    try {
      body(message, Completion(once));
    } catch (...) {
      once(wrapCurrentException());
    }
  };
}

namespace {

// The one reply a message owes, shared by every copy of its reply callback.
// Work that would have answered can be dropped unrun (a queue closed while
// the host ends releases what it still holds): when the last copy goes
// unanswered, the Dart side gets the error triple instead of waiting forever.
class PendingAnswer {
 public:
  PendingAnswer(std::string method, FlutterReply callback)
      : method_(std::move(method)), callback_(std::move(callback)) {}
  ~PendingAnswer() {
    if (answered_.exchange(true)) return;
    callback_(wrapError(PigeonError(kUnansweredCode, method_ + ": the call ended without an answer; the work that "
                                                               "would have answered it was dropped (as when the "
                                                               "host is ending)")));
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  void answer(const ns::Value& reply) {
    if (answered_.exchange(true)) return;
    callback_(reply);
  }

 private:
  std::string method_;
  FlutterReply callback_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void setUpMethods(const std::shared_ptr<FlutterBinaryMessenger>& messenger,
                  const std::shared_ptr<const FlutterMessageCodec>& codec, std::string_view package,
                  std::string_view api, std::string_view suffix, bool hasApi, const std::vector<Method>& methods) {
  for (const auto& method : methods) {
    FlutterBasicMessageChannel channel(channelName(package, api, method.name, suffix), messenger, codec);
    if (!hasApi || !method.handler) {
      channel.setMessageHandler(nullptr);
      continue;
    }
    auto handler = method.handler;
    std::string name = method.name;
    channel.setMessageHandler(
        [handler, name](const ns::Value& message, FlutterReply callback) {
          auto pending = std::make_shared<PendingAnswer>(name, std::move(callback));
          handler(message, [pending](const ns::Value& reply) { pending->answer(reply); });
        },
        [name](const ns::Error& error, FlutterReply callback) {
          callback(wrapError(PigeonError(kInvalidArgumentsCode, name + ": the message cannot be decoded: " +
                                                                    error.localizedDescription())));
        });
  }
}

}  // namespace host_api
