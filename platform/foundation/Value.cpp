#include "foundation/Value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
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

namespace {
// Walks over a value (equality, hashing) recurse while they are at most this
// many levels deep, which covers values of ordinary depth; below that each
// goes on with a stack of its own, so that however deep a value is nested,
// the thread's stack holds at most this many levels of it. Values that deep
// are rare: the switch costs them a vector and nothing else.
constexpr int kRecursiveLevels = 16;

bool isArrayOrDictionary(const Value& v) { return v.isArray() || v.isDictionary(); }

// One array or dictionary of a walk that keeps its own stack: its elements,
// or the values of its entries, one after the other. Small, as a walk keeps
// one for every level it is below the top.
class Cursor {
 public:
  explicit Cursor(const Value& container) : container_(&container) {
    if (const Dictionary* d = container.ifDictionary()) new (&at_.entry) Dictionary::const_iterator(d->begin());
  }
  bool isDictionary() const { return container_->isDictionary(); }
  // The next element or entry's value, null past the last; a dictionary
  // entry's key goes to `key`.
  const Value* next(const std::string*& key) {
    if (const Array* a = container_->ifArray()) return at_.index < a->size() ? &(*a)[at_.index++] : nullptr;
    if (at_.entry == container_->ifDictionary()->end()) return nullptr;
    key = &at_.entry->first;
    return &(at_.entry++)->second;
  }

 private:
  const Value* container_;
  union At {
    At() : index(0) {}
    std::size_t index;                 // an array's
    Dictionary::const_iterator entry;  // a dictionary's
  } at_;
};
static_assert(std::is_trivially_copyable_v<Cursor>, "cursors move when a walk's stack grows");

// Two values of one kind that holds no other value.
bool scalarsEqual(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return *a.ifBool() == *b.ifBool();
    case Value::Kind::Integer: return *a.ifInteger() == *b.ifInteger();
    case Value::Kind::Double: return *a.ifDouble() == *b.ifDouble();
    case Value::Kind::String: return *a.ifString() == *b.ifString();
    case Value::Kind::Data: return *a.ifData() == *b.ifData();
    case Value::Kind::Date: return *a.ifDate() == *b.ifDate();
    case Value::Kind::Object: {
      auto& x = a.asObject();
      auto& y = b.asObject();
      return x == y || x->isEqual(*y);
    }
    case Value::Kind::Array:
    case Value::Kind::Dictionary: break;
  }
  return false;
}

// Two containers of the same kind and size, compared as equalAt compares
// them, without recursion. The pairs still to compare wait on a list: a
// container's keys and sizes are compared when it is taken from the list,
// its elements go onto the list, the first of them last, to be taken next.
[[gnu::noinline]] bool equalWithStack(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    if (const Array* xs = x->ifArray()) {
      const Array& ys = *y->ifArray();
      if (xs->size() != ys.size()) return false;
      for (std::size_t i = xs->size(); i-- > 0;) pending.emplace_back(&(*xs)[i], &ys[i]);
    } else if (const Dictionary* xs = x->ifDictionary()) {
      const Dictionary& ys = *y->ifDictionary();
      if (xs->size() != ys.size()) return false;
      for (auto i = xs->begin(), j = ys.begin(); i != xs->end(); ++i, ++j) {
        if (i->first != j->first) return false;
      }
      for (auto i = xs->rbegin(), j = ys.rbegin(); i != xs->rend(); ++i, ++j) pending.emplace_back(&i->second, &j->second);
    } else if (!scalarsEqual(*x, *y)) {
      return false;
    }
  }
  return true;
}

// `depth`: the levels of recursion above this call.
bool equalAt(const Value& a, const Value& b, int depth) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Array: {
      const Array& x = *a.ifArray();
      const Array& y = *b.ifArray();
      if (x.size() != y.size()) return false;
      if (depth >= kRecursiveLevels) [[unlikely]] return equalWithStack(a, b);
      for (std::size_t i = 0; i < y.size(); ++i) {
        if (!equalAt(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Value::Kind::Dictionary: {
      const Dictionary& x = *a.ifDictionary();
      const Dictionary& y = *b.ifDictionary();
      if (x.size() != y.size()) return false;
      if (depth >= kRecursiveLevels) [[unlikely]] return equalWithStack(a, b);
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !equalAt(i->second, j->second, depth + 1)) return false;
      }
      return true;
    }
    default: return scalarsEqual(a, b);
  }
}

// What a container's hash starts from, and all of a scalar's but its content.
std::size_t hashSeed(Value::Kind kind) { return static_cast<std::size_t>(kind) * 0x100000001b3ULL; }
std::size_t keyHash(const std::string& key) { return std::hash<std::string>()(key); }

// A value of a kind that holds no other value.
std::size_t scalarHash(const Value& v) {
  const std::size_t h = hashSeed(v.kind());
  switch (v.kind()) {
    case Value::Kind::Null: return h;
    case Value::Kind::Bool: return mix(h, *v.ifBool());
    case Value::Kind::Integer: return mix(h, std::hash<std::int64_t>()(*v.ifInteger()));
    case Value::Kind::Double: {
      double d = *v.ifDouble();
      if (d == 0) d = 0;  // 0.0 and -0.0 compare equal, so they hash alike
      return mix(h, std::hash<double>()(d));
    }
    case Value::Kind::String: return mix(h, std::hash<std::string>()(*v.ifString()));
    case Value::Kind::Data: {
      const Data& data = *v.ifData();
      return mix(h, std::hash<std::string_view>()(
                        std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    }
    case Value::Kind::Date: return mix(h, std::hash<double>()(v.ifDate()->timeIntervalSince1970));
    case Value::Kind::Object: return mix(h, v.asObject()->hash());
    case Value::Kind::Array:
    case Value::Kind::Dictionary: break;
  }
  return h;
}

// A container's hash as hashAt gives it, without recursion.
[[gnu::noinline]] std::size_t hashWithStack(const Value& root) {
  struct Frame {
    Cursor elements;
    std::size_t hash;
  };
  std::vector<Frame> path;
  path.push_back(Frame{Cursor(root), hashSeed(root.kind())});
  for (;;) {
    Frame& top = path.back();
    const std::string* key = nullptr;
    if (const Value* e = top.elements.next(key)) {
      if (key) top.hash = mix(top.hash, keyHash(*key));
      if (isArrayOrDictionary(*e)) {
        path.push_back(Frame{Cursor(*e), hashSeed(e->kind())});
      } else {
        top.hash = mix(top.hash, scalarHash(*e));
      }
      continue;
    }
    const std::size_t done = top.hash;
    path.pop_back();
    if (path.empty()) return done;
    path.back().hash = mix(path.back().hash, done);
  }
}

std::size_t hashAt(const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      if (depth >= kRecursiveLevels) [[unlikely]] return hashWithStack(v);
      std::size_t h = hashSeed(Value::Kind::Array);
      for (auto& e : *v.ifArray()) h = mix(h, hashAt(e, depth + 1));
      return h;
    }
    case Value::Kind::Dictionary: {
      if (depth >= kRecursiveLevels) [[unlikely]] return hashWithStack(v);
      std::size_t h = hashSeed(Value::Kind::Dictionary);
      for (auto& [k, e] : *v.ifDictionary()) h = mix(mix(h, keyHash(k)), hashAt(e, depth + 1));
      return h;
    }
    default: return scalarHash(v);
  }
}
}  // namespace

bool operator==(const Value& a, const Value& b) { return equalAt(a, b, 0); }

std::size_t Value::hash() const { return hashAt(*this, 0); }

namespace {
void quote(std::string& out, const std::string& s) {
  JSONStringEscaping escaping;
  escaping.shortForms = false;
  appendJSONString(out, s, escaping);
}

// A value of a kind that holds no other value.
void describeScalar(std::string& out, const Value& v) {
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
    case Value::Kind::Object: out += v.asObject()->description(); break;
    case Value::Kind::Array:
    case Value::Kind::Dictionary: break;
  }
}

// Without recursion: the text is the only thing that grows with the depth,
// and it stops at kMaxDescribedDepth levels.
void describe(std::string& out, const Value& root) {
  if (!isArrayOrDictionary(root)) return describeScalar(out, root);
  struct Frame {
    Cursor elements;
    bool first;
  };
  std::vector<Frame> path;
  out += root.isArray() ? "[" : "{";
  path.push_back(Frame{Cursor(root), true});
  while (!path.empty()) {
    Frame& top = path.back();
    const std::string* key = nullptr;
    const Value* e = top.elements.next(key);
    if (!e) {
      out += top.elements.isDictionary() ? "}" : "]";
      path.pop_back();
      continue;
    }
    if (!top.first) out += ", ";
    top.first = false;
    if (key) {
      quote(out, *key);
      out += ": ";
    }
    if (!isArrayOrDictionary(*e)) {
      describeScalar(out, *e);
      continue;
    }
    if (path.size() >= Value::kMaxDescribedDepth) {
      static_assert(Value::kMaxDescribedDepth == 512, "the marker names the depth");
      out += "<nested deeper than 512 levels>";
      return;
    }
    out += e->isArray() ? "[" : "{";
    path.push_back(Frame{Cursor(*e), true});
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
