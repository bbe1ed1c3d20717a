#include "foundation/Value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <utility>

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
  auto p = std::get_if<ArrayRef>(&v_);
  return p ? p->ptr.get() : nullptr;
}
const Dictionary* Value::ifDictionary() const {
  auto p = std::get_if<DictionaryRef>(&v_);
  return p ? p->ptr.get() : nullptr;
}

static_assert(std::is_nothrow_move_constructible_v<Value>, "arrays of values grow by moving them");
// The wrapper around the container references adds nothing to a value.
static_assert(sizeof(Value) == sizeof(std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date,
                                                   std::shared_ptr<const Array>, std::shared_ptr<const Dictionary>,
                                                   std::shared_ptr<Object>>));

namespace {
// How many containers are being freed inside each other on this thread's
// stack, and the list of containers found deeper than kNestedReleases levels
// below the outermost of them, which that one frees once its own container is
// gone. The list exists only while a value that deep is being let go. Plain
// thread-locals: nothing to destroy at thread exit.
constexpr int kNestedReleases = 16;
thread_local int tReleaseDepth = 0;
thread_local std::vector<std::shared_ptr<const void>>* tDeferred = nullptr;

// Moves a last reference onto the list, as it is: nothing is copied or
// opened. False when there is no memory for it.
[[gnu::noinline]] bool defer(std::shared_ptr<const void>&& last) noexcept {
  try {
    if (!tDeferred) tDeferred = new std::vector<std::shared_ptr<const void>>();
    tDeferred->push_back(std::move(last));
    return true;
  } catch (...) {
    return false;
  }
}

// Frees what the list holds, each entry starting again at the top of the
// stack (the caller is the outermost release); whatever those find deeper
// than kNestedReleases joins the list in turn.
[[gnu::noinline]] void freeDeferred() noexcept {
  tReleaseDepth = 1;
  while (!tDeferred->empty()) {
    std::shared_ptr<const void> next = std::move(tDeferred->back());
    tDeferred->pop_back();
    next.reset();
  }
  delete std::exchange(tDeferred, nullptr);
  tReleaseDepth = 0;
}

// Frees a container through its last reference. The values in it go through
// their own destructors as it goes, so a container nested in it is freed a
// level deeper on the stack, as a recursion would, down to kNestedReleases
// levels. A container found below that is not freed there but moved onto
// the list, which the outermost release works through once its own
// container is gone. However deep a value is nested, the stack holds at most
// kNestedReleases levels of it at a time, and values of ordinary depth never
// touch the list.
//
// Only a last reference comes here (use_count() was 1); a container that
// other values also hold only loses a reference. The count cannot rise again
// behind our back: nothing else holds the container to copy it from. (Two
// threads that drop the last two references at once may both see two; the
// container is then freed by the plain reset, a level the depth does not
// count, and what it holds goes the usual way.)
template <class Container>
void release(std::shared_ptr<const Container>& last) noexcept {
  const int depth = tReleaseDepth;
  if (depth >= kNestedReleases) [[unlikely]] {
    // shared_ptr<const void> keeps the control block, so freeing the entry
    // destroys the container as what it is. Without memory for the list,
    // the container goes here, a level deeper.
    std::shared_ptr<const void> erased = std::move(last);
    if (defer(std::move(erased))) return;
    last = std::static_pointer_cast<const Container>(std::move(erased));
  }
  tReleaseDepth = depth + 1;
  last.reset();
  tReleaseDepth = depth;
  if (depth == 0 && tDeferred) [[unlikely]] freeDeferred();
}

template <class Container>
void letGoOf(std::shared_ptr<const Container>& ref) noexcept {
  if (ref.use_count() == 1) release(ref);
  else ref.reset();
}
}  // namespace

void Value::letGo(std::shared_ptr<const Array>& ref) noexcept { letGoOf(ref); }
void Value::letGo(std::shared_ptr<const Dictionary>& ref) noexcept { letGoOf(ref); }

Value& Value::replaceContainer(Value&& replacement) noexcept {
  Value old(std::move(*this));
  v_ = std::move(replacement.v_);
  return *this;
}  // `old` goes here, through letGo, once nothing reads it

double Value::numberAsDouble(double fallback) const {
  if (auto b = ifBool()) return *b ? 1.0 : 0.0;
  if (auto i = ifInteger()) return static_cast<double>(*i);
  if (auto d = ifDouble()) return *d;
  return fallback;
}

Array& Value::mutableArray() {
  auto p = std::get_if<ArrayRef>(&v_);
  if (!p) wrongKind(kind(), "array");
  // Replacing a shared reference frees nothing.
  if (p->ptr.use_count() > 1) p->ptr = std::make_shared<const Array>(*p->ptr);
  return const_cast<Array&>(*p->ptr);
}
Dictionary& Value::mutableDictionary() {
  auto p = std::get_if<DictionaryRef>(&v_);
  if (!p) wrongKind(kind(), "dictionary");
  if (p->ptr.use_count() > 1) p->ptr = std::make_shared<const Dictionary>(*p->ptr);
  return const_cast<Dictionary&>(*p->ptr);
}

const Value* Value::find(std::string_view key) const {
  auto d = ifDictionary();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}
Value Value::operator[](std::string_view key) const {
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
