#include "foundation/Value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>

#include "foundation/Error.h"
#include "foundation/JSON.h"

namespace ns {

Object::~Object() = default;
std::string Object::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + buf + ">";
}
bool Object::isEqual(const Object& other) const { return this == &other; }
std::size_t Object::hash() const { return std::hash<const void*>()(this); }

namespace {
[[noreturn]] void wrongKind(Value::Kind have, const char* want) {
  throw Exception(NSInvalidArgumentException,
                  std::string("value of kind ") + Value::kindName(have) + " used as " + want);
}
std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

const char* Value::kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Integer: return "integer";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Data: return "data";
    case Kind::Date: return "date";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
    case Kind::Object: return "object";
  }
  return "?";
}

std::string classNameOf(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "NSNull";
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double: return "NSNumber";
    case Value::Kind::String: return "NSString";
    case Value::Kind::Data: return "NSData";
    case Value::Kind::Date: return "NSDate";
    case Value::Kind::Array: return "NSArray";
    case Value::Kind::Dictionary: return "NSDictionary";
    case Value::Kind::Object: return value.asObject()->className();
  }
  return "NSObject";
}

bool Value::asBool() const {
  if (auto p = ifBool()) return *p;
  wrongKind(kind(), "bool");
}
std::int64_t Value::asInteger() const {
  if (auto p = ifInteger()) return *p;
  wrongKind(kind(), "integer");
}
double Value::asDouble() const {
  if (auto p = ifDouble()) return *p;
  wrongKind(kind(), "double");
}
const std::string& Value::asString() const {
  if (auto p = ifString()) return *p;
  wrongKind(kind(), "string");
}
const Data& Value::asData() const {
  if (auto p = ifData()) return *p;
  wrongKind(kind(), "data");
}
Date Value::asDate() const {
  if (auto p = ifDate()) return *p;
  wrongKind(kind(), "date");
}
const Array& Value::asArray() const {
  if (auto p = ifArray()) return *p;
  wrongKind(kind(), "array");
}
const Dictionary& Value::asDictionary() const {
  if (auto p = ifDictionary()) return *p;
  wrongKind(kind(), "dictionary");
}
const std::shared_ptr<Object>& Value::asObject() const {
  if (auto p = std::get_if<std::shared_ptr<Object>>(&v_)) return *p;
  wrongKind(kind(), "object");
}

const Array* Value::ifArray() const {
  auto p = std::get_if<std::shared_ptr<const Array>>(&v_);
  return p ? p->get() : nullptr;
}
const Dictionary* Value::ifDictionary() const {
  auto p = std::get_if<std::shared_ptr<const Dictionary>>(&v_);
  return p ? p->get() : nullptr;
}

static_assert(std::is_nothrow_move_constructible_v<Value>, "arrays of values grow by moving them");

// Takes apart the container this value alone holds, and every container below
// it that nothing else holds, depth first on a local list of open containers
// in place of the call stack:
//  - A container is looked at child by child; a child that holds the last
//    reference to a container is opened in turn where it lies, and its parent
//    waits on the list. When no such child is left, the container is freed:
//    what remains in it are scalars, shared containers (a reference drops),
//    and emptied children, which all go on the destructor's fast path.
//  - When that child is the last one its parent needs to look at, the parent
//    is freed first and the child takes its place, so a chain of single
//    children, however long, needs no list at all.
// Only a container whose use_count() is 1 is opened: nothing else can see
// it, so moving and freeing its children through const_cast is safe. A child
// whose container other values also hold loses its reference as it is looked
// at, not when its parent goes: should the other holders be its siblings,
// the last of them then finds itself alone and opens it here, rather than a
// level deeper on the stack.
void Value::releaseContainer() noexcept {
  struct Open {
    Value* holder;                   // holds the last reference to the container
    std::size_t index;               // next element to look at, in an array
    Dictionary::iterator entry;      // next entry to look at, in a dictionary
  };
  // True when `e` holds the last reference to a container; a reference that
  // others share is dropped.
  auto alone = [](Value& e) {
    if (auto a = std::get_if<ArrayRef>(&e.v_)) {
      if (a->use_count() == 1) return true;
      a->reset();
    } else if (auto d = std::get_if<DictionaryRef>(&e.v_)) {
      if (d->use_count() == 1) return true;
      d->reset();
    }
    return false;
  };
  auto opened = [](Value* holder) {
    Open o{holder, 0, {}};
    if (auto d = std::get_if<DictionaryRef>(&holder->v_)) o.entry = const_cast<Dictionary&>(**d).begin();
    return o;
  };
  // The first few levels stay on this frame; the list grows on the heap only
  // for values with open containers deeper than that.
  constexpr std::size_t kNearLevels = 8;
  Open near[kNearLevels];
  std::vector<Open> far;
  std::size_t levels = 1;
  near[0] = opened(this);
  for (;;) {
    Open& top = levels <= kNearLevels ? near[levels - 1] : far.back();
    Value* child = nullptr;
    bool lastToLookAt = false;
    if (auto a = std::get_if<ArrayRef>(&top.holder->v_)) {
      auto& elements = const_cast<Array&>(**a);
      while (top.index < elements.size()) {
        Value& e = elements[top.index++];
        if (alone(e)) {
          child = &e;
          lastToLookAt = top.index == elements.size();
          break;
        }
      }
    } else {
      auto& entries = const_cast<Dictionary&>(*std::get<DictionaryRef>(top.holder->v_));
      while (top.entry != entries.end()) {
        Value& e = (top.entry++)->second;
        if (alone(e)) {
          child = &e;
          lastToLookAt = top.entry == entries.end();
          break;
        }
      }
    }
    if (!child) {
      // Nothing below needs opening: the container goes, one level deep.
      if (auto a = std::get_if<ArrayRef>(&top.holder->v_)) a->reset();
      else std::get<DictionaryRef>(top.holder->v_).reset();
      if (levels == 1) return;
      if (levels-- > kNearLevels) far.pop_back();
      continue;
    }
    if (lastToLookAt) {
      // The child takes its parent's place; the parent goes first, with the
      // child moved out of it.
      Value taken(std::move(*child));
      top.holder->v_ = std::move(taken.v_);
      top = opened(top.holder);
      continue;
    }
    if (levels < kNearLevels) {
      near[levels++] = opened(child);
      continue;
    }
    try {
      far.push_back(opened(child));
      ++levels;
    } catch (...) {
      // No memory for one more level: the child goes with its parent, a
      // level deeper on the stack, as nested values always went.
    }
  }
}

Value& Value::replaceLastContainerReference(Value&& replacement) noexcept {
  Value old(std::move(*this));
  v_ = std::move(replacement.v_);
  return *this;
}  // `old` goes here, through releaseContainer

double Value::numberAsDouble(double fallback) const {
  if (auto b = ifBool()) return *b ? 1.0 : 0.0;
  if (auto i = ifInteger()) return static_cast<double>(*i);
  if (auto d = ifDouble()) return *d;
  return fallback;
}

Array& Value::mutableArray() {
  auto p = std::get_if<std::shared_ptr<const Array>>(&v_);
  if (!p) wrongKind(kind(), "array");
  if (p->use_count() > 1) *p = std::make_shared<const Array>(**p);
  return const_cast<Array&>(**p);
}
Dictionary& Value::mutableDictionary() {
  auto p = std::get_if<std::shared_ptr<const Dictionary>>(&v_);
  if (!p) wrongKind(kind(), "dictionary");
  if (p->use_count() > 1) *p = std::make_shared<const Dictionary>(**p);
  return const_cast<Dictionary&>(**p);
}

const Value* Value::find(const std::string& key) const {
  auto d = ifDictionary();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}
Value Value::operator[](const std::string& key) const {
  auto p = find(key);
  return p ? *p : Value();
}
std::size_t Value::count() const {
  if (auto a = ifArray()) return a->size();
  if (auto d = ifDictionary()) return d->size();
  if (auto d = ifData()) return d->size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.asBool() == b.asBool();
    case Value::Kind::Integer: return a.asInteger() == b.asInteger();
    case Value::Kind::Double: return a.asDouble() == b.asDouble();
    case Value::Kind::String: return a.asString() == b.asString();
    case Value::Kind::Data: return a.asData() == b.asData();
    case Value::Kind::Date: return a.asDate() == b.asDate();
    case Value::Kind::Array: return a.asArray() == b.asArray();
    case Value::Kind::Dictionary: return a.asDictionary() == b.asDictionary();
    case Value::Kind::Object: {
      auto& x = a.asObject();
      auto& y = b.asObject();
      return x == y || x->isEqual(*y);
    }
  }
  return false;
}

std::size_t Value::hash() const {
  std::size_t h = static_cast<std::size_t>(kind()) * 0x100000001b3ULL;
  switch (kind()) {
    case Kind::Null: return h;
    case Kind::Bool: return mix(h, asBool());
    case Kind::Integer: return mix(h, std::hash<std::int64_t>()(asInteger()));
    case Kind::Double: {
      double d = asDouble();
      if (d == 0) d = 0;  // 0.0 and -0.0 compare equal, so they hash alike
      return mix(h, std::hash<double>()(d));
    }
    case Kind::String: return mix(h, std::hash<std::string>()(asString()));
    case Kind::Data: return mix(h, std::hash<std::string_view>()(std::string_view(
                                       reinterpret_cast<const char*>(asData().data()), asData().size())));
    case Kind::Date: return mix(h, std::hash<double>()(asDate().timeIntervalSince1970));
    case Kind::Array:
      for (auto& e : asArray()) h = mix(h, e.hash());
      return h;
    case Kind::Dictionary:
      for (auto& [k, v] : asDictionary()) h = mix(mix(h, std::hash<std::string>()(k)), v.hash());
      return h;
    case Kind::Object: return mix(h, asObject()->hash());
  }
  return h;
}

namespace {
void quote(std::string& out, const std::string& s) {
  JSONStringEscaping escaping;
  escaping.shortForms = false;
  appendJSONString(out, s, escaping);
}
void describe(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::Integer: out += std::to_string(v.asInteger()); break;
    case Value::Kind::Double: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.asDouble());
      out += buf;
      break;
    }
    case Value::Kind::String: quote(out, v.asString()); break;
    case Value::Kind::Data: {
      out += "<";
      static const char* hex = "0123456789abcdef";
      for (auto b : v.asData()) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      out += ">";
      break;
    }
    case Value::Kind::Date: out += v.asDate().iso8601(); break;
    case Value::Kind::Array: {
      out += "[";
      bool first = true;
      for (auto& e : v.asArray()) {
        if (!first) out += ", ";
        first = false;
        describe(out, e);
      }
      out += "]";
      break;
    }
    case Value::Kind::Dictionary: {
      out += "{";
      bool first = true;
      for (auto& [k, e] : v.asDictionary()) {
        if (!first) out += ", ";
        first = false;
        quote(out, k);
        out += ": ";
        describe(out, e);
      }
      out += "}";
      break;
    }
    case Value::Kind::Object: out += v.asObject()->description(); break;
  }
}
}  // namespace

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << value.description(); }

std::optional<std::string> textOfScalar(const Value& value) {
  if (auto s = value.ifString()) return *s;
  if (auto i = value.ifInteger()) return std::to_string(*i);
  if (auto b = value.ifBool()) return std::string(*b ? "1" : "0");
  if (auto d = value.ifDouble()) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return std::nullopt;
}

bool boolValueOfText(std::string_view text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r')) text.remove_prefix(1);
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  while (!text.empty() && text[0] == '0') text.remove_prefix(1);
  if (text.empty()) return false;
  const char c = text[0];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string Value::description() const {
  std::string out;
  describe(out, *this);
  return out;
}

}  // namespace ns
