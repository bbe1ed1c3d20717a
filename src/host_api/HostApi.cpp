#include "host_api/HostApi.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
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

// A map of either form, read in place: a dictionary (its keys are strings)
// or a FlutterStandardMap (its pairs in their order).
class MapView {
 public:
  static std::optional<MapView> of(const ns::Value& v) {
    if (auto d = v.ifDictionary()) return MapView(d, nullptr);
    if (auto m = v.ifObject<FlutterStandardMap>()) return MapView(nullptr, &m->entries());
    return std::nullopt;
  }
  std::size_t size() const { return dictionary_ ? dictionary_->size() : pairs_->size(); }
  const ns::Dictionary* dictionary() const { return dictionary_; }
  const std::vector<FlutterStandardMap::Entry>* pairs() const { return pairs_; }
  // Calls f(key, value) for each entry in order until f answers false; a
  // dictionary's key comes as a string value made for the call, a value as
  // it lies in its map. False when f stopped.
  template <class F>
  bool each(F&& f) const {
    if (dictionary_) {
      for (auto& [k, v] : *dictionary_) {
        if (!f(ns::Value(k), v)) return false;
      }
      return true;
    }
    for (auto& [k, v] : *pairs_) {
      if (!f(k, v)) return false;
    }
    return true;
  }

 private:
  MapView(const ns::Dictionary* d, const std::vector<FlutterStandardMap::Entry>* p) : dictionary_(d), pairs_(p) {}
  const ns::Dictionary* dictionary_;
  const std::vector<FlutterStandardMap::Entry>* pairs_;
};

// The walks below recurse while they are at most this many levels deep,
// which covers values of ordinary depth; below that each goes on with a
// stack of its own, so that a value nested a million levels deep takes no
// more of the thread's stack than one nested this deep.
constexpr int kRecursiveLevels = 16;

// Compares `lhs` and `rhs` as far as one level tells: false when they differ
// there; else the pairs of their elements and entry values go to `compare`,
// which answers whether that pair is equal (or takes it for later and
// answers true). The values handed to `compare` lie in `lhs` and `rhs`, and
// last as long as they do. Keys are matched at once, with deepEquals.
template <class Compare>
bool equalAtThisLevel(const ns::Value& lhs, const ns::Value& rhs, Compare&& compare) {
  if (lhs.isNull() && rhs.isNull()) return true;
  if (lhs.isNull() || rhs.isNull()) return false;
  if (lhs.isObject() && rhs.isObject() && lhs.asObject() == rhs.asObject()) return true;
  if (auto a = lhs.ifArray()) {
    if (auto b = rhs.ifArray()) {
      if (a->size() != b->size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (!compare((*a)[i], (*b)[i])) return false;
      }
      return true;
    }
  }
  auto left = MapView::of(lhs);
  auto right = left ? MapView::of(rhs) : std::nullopt;
  if (left && right) {
    if (left->size() != right->size()) return false;
    if (left->dictionary() && right->dictionary()) {
      // Unique keys in one order on both sides: a key's match is the entry
      // in the same place, or there is none.
      for (auto i = left->dictionary()->begin(), j = right->dictionary()->begin(); i != left->dictionary()->end();
           ++i, ++j) {
        if (i->first != j->first || !compare(i->second, j->second)) return false;
      }
      return true;
    }
    return left->each([&](const ns::Value& key, const ns::Value& value) {
      const ns::Value* match = nullptr;
      right->each([&](const ns::Value& rkey, const ns::Value& rvalue) {
        if (!deepEquals(key, rkey)) return true;
        match = &rvalue;
        return false;
      });
      return match && compare(value, *match);
    });
  }
  if (auto a = lhs.ifDouble()) {
    if (auto b = rhs.ifDouble()) return *a == *b || (std::isnan(*a) && std::isnan(*b));
  }
  return lhs == rhs;
}

// deepEquals without recursion (but through keys): the pairs still to
// compare wait on a list.
[[gnu::noinline]] bool deepEqualsWithStack(const ns::Value& lhs, const ns::Value& rhs) {
  std::vector<std::pair<const ns::Value*, const ns::Value*>> pending;
  pending.emplace_back(&lhs, &rhs);
  while (!pending.empty()) {
    const auto [l, r] = pending.back();
    pending.pop_back();
    const bool same = equalAtThisLevel(*l, *r, [&](const ns::Value& a, const ns::Value& b) {
      pending.emplace_back(&a, &b);
      return true;
    });
    if (!same) return false;
  }
  return true;
}

bool deepEqualsAt(const ns::Value& lhs, const ns::Value& rhs, int depth) {
  if (depth >= kRecursiveLevels) [[unlikely]] return deepEqualsWithStack(lhs, rhs);
  return equalAtThisLevel(lhs, rhs,
                          [depth](const ns::Value& a, const ns::Value& b) { return deepEqualsAt(a, b, depth + 1); });
}

}  // namespace

bool deepEquals(const ns::Value& lhs, const ns::Value& rhs) { return deepEqualsAt(lhs, rhs, 0); }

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

namespace {

// What a map entry adds to its map's sum, from the hashes of its key and value.
std::uint64_t entryHash(std::uint64_t key, std::uint64_t value) {
  return value ^ (key * 31);  // unsigned: wraps around by definition
}

// Feeds a value that holds no other value (or an object, through its own hash).
void hashScalar(const ns::Value& value, Hasher& hasher) {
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
  hasher.combine(static_cast<std::uint64_t>(value.hash()));
}

// deepHash without recursion. A frame is a list, whose elements go into the
// hasher it feeds, or a map, whose entries are hashed one after the other in
// three steps: the key into a fresh hasher, then the value into another,
// then what the two add to the map's sum. A step that meets a container
// pushes a frame for it first, and the next step waits for it. Once all
// entries are done the sum goes into the hasher the map feeds. A frame names
// the hasher it feeds by the frame that holds it (frames move as the stack
// grows). A list has nothing to do after its last element, so it makes way
// for that element's frame: a chain of lists takes no room.
[[gnu::noinline]] void deepHashWithStack(const ns::Value& root, Hasher& rootHasher) {
  enum class Step : std::uint8_t { Key, Value, Sum };
  constexpr std::size_t kCaller = SIZE_MAX;  // feeds the caller's hasher
  struct Frame {
    std::size_t into;          // the frame whose hasher this one feeds, or kCaller
    const ns::Value* container;
    std::size_t next = 0;      // the element, or the pair of a FlutterStandardMap, to go on with
    ns::Dictionary::const_iterator entry{};  // a dictionary's entry to go on with
    Hasher current{};          // the entry's key's, then its value's
    std::uint64_t key = 0;     // the entry's key, hashed
    std::uint64_t sum = 0;
    Step step = Step::Key;
  };
  std::vector<Frame> path;
  auto hasher = [&](std::size_t frame) -> Hasher& { return frame == kCaller ? rootHasher : path[frame].current; };
  // A container becomes a frame; anything else goes into its hasher at once.
  auto feed = [&](const ns::Value& v, std::size_t into) {
    if (v.isArray()) {
      path.push_back(Frame{into, &v});
    } else if (auto map = MapView::of(v)) {
      path.push_back(Frame{into, &v});
      if (map->dictionary()) path.back().entry = map->dictionary()->begin();
    } else {
      hashScalar(v, hasher(into));
    }
  };
  feed(root, kCaller);
  while (!path.empty()) {
    const std::size_t at = path.size() - 1;
    Frame& top = path.back();
    if (const ns::Array* list = top.container->ifArray()) {
      if (top.next == list->size()) {
        path.pop_back();
        continue;
      }
      const ns::Value& element = (*list)[top.next++];
      const std::size_t into = top.into;
      if (top.next == list->size()) path.pop_back();
      feed(element, into);
      continue;
    }
    const MapView map = *MapView::of(*top.container);
    const ns::Dictionary* dictionary = map.dictionary();
    if (dictionary ? top.entry == dictionary->end() : top.next == map.pairs()->size()) {
      const std::uint64_t sum = top.sum;
      const std::size_t into = top.into;
      path.pop_back();
      hasher(into).combine(sum);
      continue;
    }
    switch (top.step) {
      case Step::Key:
        top.current = Hasher();
        top.step = Step::Value;
        if (dictionary) hashScalar(ns::Value(top.entry->first), top.current);
        else feed((*map.pairs())[top.next].first, at);
        break;
      case Step::Value:
        top.key = top.current.finalize();
        top.current = Hasher();
        top.step = Step::Sum;
        feed(dictionary ? top.entry->second : (*map.pairs())[top.next].second, at);
        break;
      case Step::Sum:
        top.sum += entryHash(top.key, top.current.finalize());
        top.step = Step::Key;
        if (dictionary) ++top.entry;
        else ++top.next;
        break;
    }
  }
}

void deepHashAt(const ns::Value& value, Hasher& hasher, int depth) {
  if (auto a = value.ifArray()) {
    if (depth >= kRecursiveLevels) [[unlikely]] return deepHashWithStack(value, hasher);
    for (auto& e : *a) deepHashAt(e, hasher, depth + 1);
    return;
  }
  if (auto map = MapView::of(value)) {
    if (depth >= kRecursiveLevels) [[unlikely]] return deepHashWithStack(value, hasher);
    std::uint64_t sum = 0;
    map->each([&](const ns::Value& k, const ns::Value& v) {
      Hasher kh, vh;
      deepHashAt(k, kh, depth + 1);
      deepHashAt(v, vh, depth + 1);
      sum += entryHash(kh.finalize(), vh.finalize());
      return true;
    });
    hasher.combine(sum);
    return;
  }
  hashScalar(value, hasher);
}

}  // namespace

void deepHash(const ns::Value& value, Hasher& hasher) { deepHashAt(value, hasher, 0); }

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
