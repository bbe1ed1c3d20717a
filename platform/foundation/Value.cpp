#include "foundation/Value.h"

#include <bit>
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
#include "foundation/KeyedHash.h"
#include "foundation/Limits.h"

namespace ns {

Object::~Object() = default;
std::string Object::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + buf + ">";
}
bool Object::isEqual(const Object& other) const { return this == &other; }
std::size_t Object::hash() const { return std::hash<const void*>()(this); }
bool Object::isEqualAtThisLevel(const Object& other, EqualityWalk&) const { return isEqual(other); }
std::unique_ptr<HashFrame> Object::hashFrame() const { return nullptr; }
bool Object::describeAtThisLevel(DescriptionWalk&) const { return false; }

HashFrame::~HashFrame() = default;

namespace {
[[noreturn]] void wrongKind(Value::Kind have, const char* want) {
  throw Exception(NSInvalidArgumentException,
                  std::string("value of kind ") + Value::kindName(have) + " used as " + want);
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
  if (auto p = std::get_if<ObjectRef>(&v_)) return p->ptr;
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
// How many containers (and objects) are being freed inside each other on this
// thread's stack, and the list of those found deeper than kNestedReleases levels
// below the outermost of them, which that one frees once its own container is
// gone. The list exists only while a value that deep is being let go. Plain
// thread-locals: nothing to destroy at thread exit.
constexpr int kNestedReleases = limits::kRecursiveLevels;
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

// Frees a container or an object through its last reference. The values in
// it go through their own destructors as it goes, so a container nested in it
// is freed a level deeper on the stack, as a recursion would, down to
// kNestedReleases levels. (An object so deep goes a little later, but on the
// same thread and before the outermost release returns.) A container found below that is not freed there but moved onto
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
template <class T>
void release(std::shared_ptr<T>& last) noexcept {
  const int depth = tReleaseDepth;
  if (depth >= kNestedReleases) [[unlikely]] {
    // shared_ptr<const void> keeps the control block, so freeing the entry
    // destroys the container as what it is. Without memory for the list,
    // the container goes here, a level deeper.
    std::shared_ptr<const void> erased = std::move(last);
    if (defer(std::move(erased))) return;
    last = std::const_pointer_cast<T>(std::static_pointer_cast<const T>(std::move(erased)));
  }
  tReleaseDepth = depth + 1;
  last.reset();
  tReleaseDepth = depth;
  if (depth == 0 && tDeferred) [[unlikely]] freeDeferred();
}

template <class T>
void letGoOf(std::shared_ptr<T>& ref) noexcept {
  if (ref.use_count() == 1) release(ref);
  else ref.reset();
}
}  // namespace

void Value::letGo(std::shared_ptr<const Array>& ref) noexcept { letGoOf(ref); }
void Value::letGo(std::shared_ptr<const Dictionary>& ref) noexcept { letGoOf(ref); }
void Value::letGo(std::shared_ptr<Object>& ref) noexcept { letGoOf(ref); }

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
using limits::kRecursiveLevels;

bool isArrayOrDictionary(const Value& v) { return v.isArray() || v.isDictionary(); }

// Doubles (and dates) are equal when they compare equal (0.0 and -0.0) or
// have the same bits: a NaN equals itself, so that a table whose keys are
// values finds a NaN key again, by the same rule its hash follows (bitsOf,
// below), instead of adding a new key of the same hash each time.
bool sameNumber(double a, double b) { return a == b || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Two values of one kind that holds no other value.
bool scalarsEqual(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return *a.ifBool() == *b.ifBool();
    case Value::Kind::Integer: return *a.ifInteger() == *b.ifInteger();
    case Value::Kind::Double: return sameNumber(*a.ifDouble(), *b.ifDouble());
    case Value::Kind::String: return *a.ifString() == *b.ifString();
    case Value::Kind::Data: return *a.ifData() == *b.ifData();
    case Value::Kind::Date: return sameNumber(a.ifDate()->timeIntervalSince1970, b.ifDate()->timeIntervalSince1970);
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

// What a walk has yet to compare: a pair of values, which lie in the values
// compared or in values made for the comparison (which `made` keeps); or a
// search, which asks about pairs in turn.
struct PendingPair {
  const Value* a;
  const Value* b;
  const EqualityRule* rule;  // null: ns::Value's equality
  std::shared_ptr<const std::pair<Value, Value>> made;
  bool asCopies = false;  // no object is equal for being the same one, here and below
  // When set, a and b are unused: the search's pair is on the list above it
  // once it asked (`asked`), and `failed` once that pair differed.
  std::unique_ptr<EqualitySearch> search = nullptr;
  bool asked = false;
  bool failed = false;
};

// Puts the pairs and searches that one level hands over on the list of the
// walk; those lying in made values keep them.
class DeferringWalk final : public EqualityWalk {
 public:
  DeferringWalk(std::vector<PendingPair>& pending, const std::shared_ptr<const std::pair<Value, Value>>& made,
                bool asCopies, EqualityScratch& scratch)
      : pending_(pending), made_(made), asCopies_(asCopies), scratch_(scratch) {}
  bool equal(const Value& a, const Value& b, const EqualityRule* rule) override {
    pending_.push_back(PendingPair{&a, &b, rule, made_, asCopies_});
    return true;
  }
  bool equalMade(Value a, Value b, const EqualityRule* rule) override {
    auto made = std::make_shared<const std::pair<Value, Value>>(std::move(a), std::move(b));
    const Value* x = &made->first;
    const Value* y = &made->second;
    pending_.push_back(PendingPair{x, y, rule, std::move(made), asCopies_});
    return true;
  }
  bool search(std::unique_ptr<EqualitySearch> search) override {
    pending_.push_back(PendingPair{nullptr, nullptr, nullptr, made_, asCopies_, std::move(search)});
    return true;
  }
  bool sameObjectIsEqual() const override { return !asCopies_; }
  EqualityScratch& scratch() override { return scratch_; }

 private:
  std::vector<PendingPair>& pending_;
  const std::shared_ptr<const std::pair<Value, Value>>& made_;
  bool asCopies_;
  EqualityScratch& scratch_;
};

// ns::Value's equality as far as one level tells. The elements go to the
// walk last first, so that a walk that takes them from the end of its list
// compares the first first.
bool valueEqualAtThisLevel(const Value& a, const Value& b, EqualityWalk& walk) {
  if (a.kind() != b.kind()) return false;
  if (const Array* xs = a.ifArray()) {
    const Array& ys = *b.ifArray();
    if (xs->size() != ys.size()) return false;
    for (std::size_t i = xs->size(); i-- > 0;) {
      if (!walk.equal((*xs)[i], ys[i])) return false;
    }
    return true;
  }
  if (const Dictionary* xs = a.ifDictionary()) {
    const Dictionary& ys = *b.ifDictionary();
    if (xs->size() != ys.size()) return false;
    for (auto i = xs->begin(), j = ys.begin(); i != xs->end(); ++i, ++j) {
      if (i->first != j->first) return false;
    }
    for (auto i = xs->rbegin(), j = ys.rbegin(); i != xs->rend(); ++i, ++j) {
      if (!walk.equal(i->second, j->second)) return false;
    }
    return true;
  }
  if (a.isObject()) {
    const auto& x = a.asObject();
    const auto& y = b.asObject();
    return (x == y && walk.sameObjectIsEqual()) || x->isEqualAtThisLevel(*y, walk);
  }
  return scalarsEqual(a, b);
}

// A pair of the list differed: the search that asked about it (the nearest
// one that asked, below it) is told so, everything above it gone from the
// list; false when no search asked, so that the values differ. A search
// that has not asked yet, like a pair, belongs to the question that failed
// (or to no question).
bool answerDiffers(std::vector<PendingPair>& pending) {
  while (!pending.empty()) {
    PendingPair& top = pending.back();
    if (top.search && top.asked) {
      top.failed = true;
      return true;
    }
    pending.pop_back();
  }
  return false;
}

// Compares what is on the list, and what each pair hands over in turn,
// until the list is empty (equal) or the values are found to differ. A
// search at the top of the list is asked for its next step: a question goes
// on the list above it, and once the list is back down to the search, the
// question's pair was equal (unless it was marked failed on the way).
bool comparePending(std::vector<PendingPair>& pending, EqualityScratch& scratch) {
  while (!pending.empty()) {
    if (pending.back().search) {
      PendingPair& top = pending.back();
      std::optional<bool> answer;
      if (top.asked) answer = !top.failed;
      const EqualitySearch::Step step = top.search->next(answer);
      if (const auto& question = step.question) {
        top.asked = true;
        top.failed = false;
        PendingPair asked{question->a, question->b, question->rule, top.made, top.asCopies || question->asCopies};
        pending.push_back(std::move(asked));
        continue;
      }
      pending.pop_back();
      if (!step.equal && !answerDiffers(pending)) return false;
      continue;
    }
    const PendingPair current = std::move(pending.back());
    pending.pop_back();
    DeferringWalk walk(pending, current.made, current.asCopies, scratch);
    const bool same = current.rule ? current.rule->equalAtThisLevel(*current.a, *current.b, walk)
                                   : valueEqualAtThisLevel(*current.a, *current.b, walk);
    if (!same && !answerDiffers(pending)) return false;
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
      if (depth >= kRecursiveLevels) [[unlikely]] return equalWithoutRecursion(a, b);
      for (std::size_t i = 0; i < y.size(); ++i) {
        if (!equalAt(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Value::Kind::Dictionary: {
      const Dictionary& x = *a.ifDictionary();
      const Dictionary& y = *b.ifDictionary();
      if (x.size() != y.size()) return false;
      if (depth >= kRecursiveLevels) [[unlikely]] return equalWithoutRecursion(a, b);
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !equalAt(i->second, j->second, depth + 1)) return false;
      }
      return true;
    }
    default: return scalarsEqual(a, b);
  }
}

// Values are keys of tables filled from outside (a map of the standard codec
// whose keys are not all strings, say), so their hash is keyed per process
// (KeyedHash.h): whoever chooses the values cannot choose their hashes. It
// is SipHash over one stream of bytes that spells the whole value out, in
// the order of its walk; nothing inside it is hashed on its own but objects,
// whose own hash stands for them:
// - null, false and true: their tag byte;
// - an integer, a double or a date: its tag byte and a word (a double's or a
//   date's bits, 0 for either zero, which compare equal), in the order of
//   this machine's bytes (a hash is never sent);
// - a string or data: its tag byte, its size, then its bytes;
// - an array: its tag byte and its count, then its elements;
// - a dictionary: its tag byte and its count, then each entry: the key's
//   size and bytes, and the value;
// - an object: its tag byte and the hash of a value holding it alone, which
//   is that of the tag byte and the object's own hash.
// A size or a count below 255 is one byte; any other is the byte 255 and a
// word. Read from the start, the stream gives back the value (up to objects
// of equal hashes), so only equal values share it; values equal under the
// equality (above) spell the same stream.
enum HashTag : std::uint8_t {
  kNullTag = 0,
  kFalseTag = 1,
  kTrueTag = 2,
  kIntegerTag = 3,
  kDoubleTag = 4,
  kStringTag = 5,
  kDataTag = 6,
  kDateTag = 7,
  kArrayTag = 8,
  kDictionaryTag = 9,
  kObjectTag = 10,
};

// What a walk feeds the hasher, gathered in a buffer and hashed a run at a
// time: the pieces of a value are a byte or a word or a short text each,
// which the hasher takes much faster in runs than one by one.
class HashStream {
 public:
  explicit HashStream(KeyedHasher& hasher) : hasher_(hasher) {}
  HashStream(const HashStream&) = delete;
  HashStream& operator=(const HashStream&) = delete;

  void byte(std::uint8_t b) {
    room(1);
    buffer_[used_++] = b;
  }
  void word(std::uint64_t w) {
    room(8);
    std::memcpy(buffer_ + used_, &w, 8);
    used_ += 8;
  }
  void byteAndWord(std::uint8_t b, std::uint64_t w) {
    room(9);
    buffer_[used_] = b;
    std::memcpy(buffer_ + used_ + 1, &w, 8);
    used_ += 9;
  }
  // A size or a count: one byte below 255, else 255 and a word.
  void size(std::size_t n) {
    room(9);
    putSize(n);
  }
  void tagAndSize(HashTag tag, std::size_t n) {
    room(10);
    buffer_[used_++] = tag;
    putSize(n);
  }
  void bytes(const void* p, std::size_t n) {
    if (n > kSize - used_) {
      flush();
      if (n > kSize) {
        hasher_.addBytes(p, n);
        return;
      }
    }
    if (n > 0) std::memcpy(buffer_ + used_, p, n);
    used_ += n;
  }
  // The hasher, once it has taken everything fed so far.
  KeyedHasher& flushed() {
    flush();
    return hasher_;
  }

 private:
  static constexpr std::size_t kSize = 256;
  void room(std::size_t n) {
    if (kSize - used_ < n) flush();
  }
  void putSize(std::size_t n) {
    if (n < 255) {
      buffer_[used_++] = static_cast<unsigned char>(n);
      return;
    }
    buffer_[used_] = 255;
    const std::uint64_t w = n;
    std::memcpy(buffer_ + used_ + 1, &w, 8);
    used_ += 9;
  }
  void flush() {
    hasher_.addBytes(buffer_, used_);
    used_ = 0;
  }

  KeyedHasher& hasher_;
  std::size_t used_ = 0;
  unsigned char buffer_[kSize];
};

// A string's or data's tag and size, then its bytes.
void feedSized(HashStream& h, HashTag tag, const void* bytes, std::size_t size) {
  h.tagAndSize(tag, size);
  h.bytes(bytes, size);
}

// A dictionary's key: its size, then its bytes.
void feedKey(HashStream& h, const std::string& key) {
  h.size(key.size());
  h.bytes(key.data(), key.size());
}

// An array's or a dictionary's tag and count.
void feedHeader(HashStream& h, const Value& container) {
  if (const Array* a = container.ifArray()) h.tagAndSize(kArrayTag, a->size());
  else h.tagAndSize(kDictionaryTag, container.ifDictionary()->size());
}

// 0.0 and -0.0 compare equal, so they hash alike.
std::uint64_t bitsOf(double d) { return d == 0 ? 0 : std::bit_cast<std::uint64_t>(d); }

// The hash of a value holding an object whose own hash is `objectHash`.
std::uint64_t objectValueHash(std::uint64_t objectHash) {
  KeyedHasher h;
  h.addByte(kObjectTag);
  h.addWord(objectHash);
  return h.finish();
}

// A value that is neither an array nor a dictionary.
void feedScalar(HashStream& h, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: h.byte(kNullTag); break;
    case Value::Kind::Bool: h.byte(*v.ifBool() ? kTrueTag : kFalseTag); break;
    case Value::Kind::Integer: h.byteAndWord(kIntegerTag, static_cast<std::uint64_t>(*v.ifInteger())); break;
    case Value::Kind::Double: h.byteAndWord(kDoubleTag, bitsOf(*v.ifDouble())); break;
    case Value::Kind::String: feedSized(h, kStringTag, v.ifString()->data(), v.ifString()->size()); break;
    case Value::Kind::Data: feedSized(h, kDataTag, v.ifData()->data(), v.ifData()->size()); break;
    case Value::Kind::Date: h.byteAndWord(kDateTag, bitsOf(v.ifDate()->timeIntervalSince1970)); break;
    case Value::Kind::Object: h.byteAndWord(kObjectTag, objectValueHash(v.asObject()->hash())); break;
    case Value::Kind::Array:
    case Value::Kind::Dictionary: break;
  }
}

// ns::Value's hash of an array or a dictionary, and of everything inside it,
// as one stream, walked with a stack of its own. Objects it meets are
// handed out one by one (after their tag byte), so that an object's own
// walk goes on the same stack; the hash of the value holding each comes
// back (take) into the stream. It feeds a stream of its own, whose hash is
// its result, or the caller's, which goes on after it.
class ValueStreamFrame final : public HashFrame {
 public:
  explicit ValueStreamFrame(const Value& root) : own_(std::in_place), into_(own_->stream) { open(root); }
  ValueStreamFrame(const Value& root, HashStream& into) : into_(into) { open(root); }

  const Value* next(const HashRule*&) override {
    while (!path_.empty()) {
      const std::string* key = nullptr;
      const Value* e = path_.back().next(key);
      if (!e) {
        path_.pop_back();
        continue;
      }
      if (key) feedKey(into_, *key);
      if (e->isArray() || e->isDictionary()) {
        open(*e);
      } else if (e->isObject()) {
        into_.byte(kObjectTag);
        return e;
      } else {
        feedScalar(into_, *e);
      }
    }
    return nullptr;
  }
  void take(std::uint64_t hash) override { into_.word(hash); }
  std::optional<std::uint64_t> result() override {
    if (own_) return own_->stream.flushed().finish();
    return std::nullopt;
  }

 private:
  void open(const Value& container) {
    feedHeader(into_, container);
    path_.emplace_back(container);
  }

  struct Own {
    Own() : stream(hasher) {}
    KeyedHasher hasher;
    HashStream stream;
  };
  std::optional<Own> own_;
  HashStream& into_;
  std::vector<ValueCursor> path_;  // the containers open around the next value
};

// Feeds `v` to the stream: arrays and dictionaries by recursion while
// `depth` (the levels above) allows, and from there on with a stack.
void feedValue(HashStream& h, const Value& v, int depth) {
  const Array* a = v.ifArray();
  const Dictionary* d = a ? nullptr : v.ifDictionary();
  if (!a && !d) return feedScalar(h, v);
  if (depth >= kRecursiveLevels) [[unlikely]] {
    ValueStreamFrame rest(v, h);
    hashWithoutRecursion(rest);
    return;
  }
  auto element = [&](const Value& e) {
    if (e.isArray() || e.isDictionary()) feedValue(h, e, depth + 1);
    else feedScalar(h, e);
  };
  if (a) {
    h.tagAndSize(kArrayTag, a->size());
    for (const Value& e : *a) element(e);
    return;
  }
  h.tagAndSize(kDictionaryTag, d->size());
  for (const auto& [k, e] : *d) {
    feedKey(h, k);
    element(e);
  }
}

std::uint64_t valueHash(const Value& v) {
  if (v.isObject()) return objectValueHash(v.asObject()->hash());
  KeyedHasher h;
  HashStream stream(h);
  feedValue(stream, v, 0);
  return stream.flushed().finish();
}

class ValueHashRule final : public HashRule {
 public:
  std::unique_ptr<HashFrame> open(const Value& value, HashFrame&, std::uint64_t& hash) const override {
    if (value.isArray() || value.isDictionary()) return std::make_unique<ValueStreamFrame>(value);
    if (value.isObject()) {
      if (auto frame = value.asObject()->hashFrame()) {
        frame->hashesTheValueHoldingIt = true;
        return frame;
      }
    }
    hash = valueHash(value);
    return nullptr;
  }
};

}  // namespace

bool operator==(const Value& a, const Value& b) { return equalAt(a, b, 0); }

std::size_t Value::hash() const { return static_cast<std::size_t>(valueHash(*this)); }

std::shared_ptr<void>& EqualityScratch::slot(const void* owner) {
  for (auto& [o, held] : slots_) {
    if (o == owner) return held;
  }
  return slots_.emplace_back(owner, nullptr).second;
}

EqualitySearch::~EqualitySearch() = default;

bool equalWithoutRecursion(const Value& a, const Value& b, const EqualityRule* rule, EqualityScratch* scratch,
                           bool asCopies) {
  EqualityScratch own;
  std::vector<PendingPair> pending;
  pending.push_back(PendingPair{&a, &b, rule, nullptr, asCopies});
  return comparePending(pending, scratch ? *scratch : own);
}

bool equalToACopy(const Value& value) { return equalWithoutRecursion(value, value, nullptr, nullptr, true); }

bool objectsEqual(const Object& object, const Object& other) {
  if (&object == &other) return true;
  EqualityScratch scratch;
  std::vector<PendingPair> pending;
  const std::shared_ptr<const std::pair<Value, Value>> nothingMade;
  DeferringWalk walk(pending, nothingMade, false, scratch);
  return object.isEqualAtThisLevel(other, walk) && comparePending(pending, scratch);
}

const HashRule& valueHashRule() {
  static constexpr ValueHashRule rule;
  return rule;
}

std::optional<std::uint64_t> hashWithoutRecursion(HashFrame& root) {
  std::vector<std::unique_ptr<HashFrame>> below;  // the frames root opened, and those they opened
  for (;;) {
    HashFrame& top = below.empty() ? root : *below.back();
    const HashRule* rule = nullptr;
    if (const Value* part = top.next(rule)) {
      if (top.finishedByLastPart() && !below.empty()) below.pop_back();  // `part` lies above it
      HashFrame& above = below.empty() ? root : *below.back();
      std::uint64_t hash = 0;
      auto frame = (rule ? *rule : valueHashRule()).open(*part, above, hash);
      if (frame) below.push_back(std::move(frame));
      else above.take(hash);
      continue;
    }
    std::optional<std::uint64_t> done = top.result();
    if (done && top.hashesTheValueHoldingIt) done = objectValueHash(*done);
    if (below.empty()) return done;
    below.pop_back();
    if (done) (below.empty() ? root : *below.back()).take(*done);
  }
}

std::size_t hashOfObject(const Object& object) {
  auto root = object.hashFrame();
  if (!root) return object.Object::hash();
  return static_cast<std::size_t>(hashWithoutRecursion(*root).value_or(0));
}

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

// What an object that holds values wrote of itself: text, and the values to
// describe between it, one piece after the other.
class DescribedPieces final : public DescriptionWalk {
 public:
  void text(std::string_view text) override {
    if (text.empty()) return;
    if (!pieces_.empty() && !pieces_.back().text.empty()) pieces_.back().text += text;
    else pieces_.push_back(Piece{std::string(text), nullptr, Value()});
  }
  void value(const Value& value) override { pieces_.push_back(Piece{{}, &value, Value()}); }
  void valueMade(Value value) override { pieces_.push_back(Piece{{}, nullptr, std::move(value)}); }
  // The next value to describe, after appending the text before it to
  // `out`; null once nothing is left.
  const Value* next(std::string& out) {
    for (; at_ < pieces_.size(); ++at_) {
      const Piece& piece = pieces_[at_];
      if (piece.lies) return pieces_[at_++].lies;
      if (piece.text.empty()) return &pieces_[at_++].made;
      out += piece.text;
    }
    return nullptr;
  }

 private:
  struct Piece {
    std::string text;   // when not empty, the piece is text
    const Value* lies;  // a value in the object; else `made`, unless the piece is text
    Value made;
  };
  std::vector<Piece> pieces_;  // all written before the first is described, so they stay where they are
  std::size_t at_ = 0;
};

// ns::Value's description as a text form.
class DescriptionForm final : public TextForm {
 public:
  constexpr DescriptionForm() : TextForm(Punctuation{", ", ": "}) {}
  bool writePieces(const Value& value, DescriptionWalk& walk) const override {
    return value.isObject() && value.asObject()->describeAtThisLevel(walk);
  }
  void writeScalar(std::string& out, const Value& value) const override { describeScalar(out, value); }
  void writeKey(std::string& out, const std::string& key) const override { quote(out, key); }
};

// A text form without recursion: the text is the only thing that grows with
// the depth, and it stops at `maxDepth` levels of arrays, dictionaries and
// values written as pieces.
class Describer {
 public:
  Describer(std::string& out, const TextForm& form, std::size_t maxDepth, std::string_view marker)
      : out_(out), form_(form), maxDepth_(maxDepth), marker_(marker) {}

  void describe(const Value& root) {
    if (open(root)) run();
  }
  void describe(const Object& root) {
    auto pieces = std::make_unique<DescribedPieces>();
    if (!root.describeAtThisLevel(*pieces)) {
      out_ += root.Object::description();
      return;
    }
    path_.push_back(Frame{std::nullopt, true, std::move(pieces)});
    run();
  }

 private:
  // A container or a value written as pieces the text is inside.
  struct Frame {
    std::optional<ValueCursor> elements;  // an array's or a dictionary's
    bool first;
    std::unique_ptr<DescribedPieces> pieces;  // a value's pieces, instead
  };

  void run() {
    const TextForm::Punctuation& punctuation = form_.punctuation();
    while (!path_.empty()) {
      Frame& top = path_.back();
      const Value* e = nullptr;
      if (top.pieces) {
        e = top.pieces->next(out_);
      } else {
        const std::string* key = nullptr;
        e = top.elements->next(key);
        if (e) {
          if (!top.first) out_ += punctuation.separator;
          top.first = false;
          if (key) {
            form_.writeKey(out_, *key);
            out_ += punctuation.afterKey;
          }
        } else {
          out_ += top.elements->isDictionary() ? "}" : "]";
        }
      }
      if (!e) {
        path_.pop_back();
        continue;
      }
      if (!open(*e)) return;
    }
  }

  // Writes a value that holds no other at once; for one that does, writes
  // its beginning and puts it on the path. False when that would pass the
  // depth cap: the marker ends the text.
  bool open(const Value& v) {
    DescribedPieces pieces;
    const bool inPieces = form_.writePieces(v, pieces);
    if (!inPieces && !isArrayOrDictionary(v)) {
      form_.writeScalar(out_, v);
      return true;
    }
    if (path_.size() >= maxDepth_) {
      out_ += marker_;
      return false;
    }
    if (inPieces) {
      path_.push_back(Frame{std::nullopt, true, std::make_unique<DescribedPieces>(std::move(pieces))});
    } else {
      out_ += v.isArray() ? "[" : "{";
      path_.push_back(Frame{ValueCursor(v), true, nullptr});
    }
    return true;
  }

  std::string& out_;
  const TextForm& form_;
  const std::size_t maxDepth_;
  const std::string_view marker_;
  std::vector<Frame> path_;
};

constexpr DescriptionForm kDescriptionForm;
static_assert(Value::kMaxDescribedDepth == 512, "the marker names the depth");
constexpr std::string_view kDescriptionMarker = "<nested deeper than 512 levels>";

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
  Describer(out, kDescriptionForm, kMaxDescribedDepth, kDescriptionMarker).describe(*this);
  return out;
}

std::string describeObject(const Object& object) {
  std::string out;
  Describer(out, kDescriptionForm, Value::kMaxDescribedDepth, kDescriptionMarker).describe(object);
  return out;
}

void writeText(std::string& out, const Value& root, const TextForm& form, std::size_t maxDepth,
               std::string_view marker) {
  Describer(out, form, maxDepth, marker).describe(root);
}

}  // namespace ns
