#pragma once
// ns::Value: the one dynamic value of the platform layer (what the original
// frameworks pass around as id: numbers, strings, data, dates, arrays,
// dictionaries, null and arbitrary objects).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Limits.h"

namespace ns {

class Value;
class EqualityWalk;
class HashFrame;
class DescriptionWalk;

// Base of every class whose instances travel inside an ns::Value.
class Object {
 public:
  virtual ~Object();
  virtual std::string className() const = 0;
  // Text form, as the object's description.
  virtual std::string description() const;
  // Identity unless a subclass compares by content.
  virtual bool isEqual(const Object& other) const;
  virtual std::size_t hash() const;

  // An object that holds values (a map of another form, an error's details,
  // a record's fields) shows them to the walks over values, which then go
  // through it one level at a time, as through an array, instead of calling
  // its isEqual, hash and description: so a chain of such objects nested a
  // million levels deep takes no more of the stack than a flat value, in
  // equality, hashing and description as in its release. Such an object
  // answers its own isEqual, hash and description through those walks
  // (objectsEqual, hashOfObject, describeObject below; ValueHolder does
  // that). An object that holds no value keeps the defaults, and the walks
  // call isEqual, hash and description.
  //
  // Compares what this object holds directly with `other` (false when they
  // differ) and hands each pair of held values that must be equal too to
  // `walk`, answering false at once when the walk does. Default: isEqual.
  virtual bool isEqualAtThisLevel(const Object& other, EqualityWalk& walk) const;
  // The frame that hashes this object from the values it holds (see
  // HashFrame); null (the default): hash() says it all.
  virtual std::unique_ptr<HashFrame> hashFrame() const;
  // Writes this object's description to `walk` as text and the values it
  // holds, in order, and answers true; false (the default): description()
  // says it all.
  virtual bool describeAtThisLevel(DescriptionWalk& walk) const;
};

class Value;
using Array = std::vector<Value>;
// Orders dictionary keys as text, byte by byte as std::less<std::string>
// does, and lets a lookup take any text (a std::string_view, a literal, a
// constant character array) without making a std::string of it. A C string
// is compared as it is walked, so a lookup with a literal costs no length
// count at each comparison.
struct TextLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
  bool operator()(std::string_view a, const char* b) const noexcept { return compare(a, b) < 0; }
  bool operator()(const char* a, std::string_view b) const noexcept { return compare(b, a) > 0; }

 private:
  // <0, 0 or >0 as `a` orders before, with or after the C string `b`.
  static int compare(std::string_view a, const char* b) noexcept {
    for (std::size_t i = 0;; ++i) {
      const auto y = static_cast<unsigned char>(b[i]);
      if (i == a.size()) return y == 0 ? 0 : -1;
      if (y == 0) return 1;
      const auto x = static_cast<unsigned char>(a[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
};
using Dictionary = std::map<std::string, Value, TextLess>;
using Data = std::vector<std::uint8_t>;

class Value {
 public:
  enum class Kind { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary, Object };

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) = default;
  // The new content is taken before the old one is let go, so a value may be
  // assigned one of its own elements (v = v.asArray()[0]).
  Value& operator=(const Value& other) {
    if (holdsContainer()) return replaceContainer(Value(other));
    v_ = other.v_;
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (holdsContainer()) return this == &other ? *this : replaceContainer(std::move(other));
    v_ = std::move(other.v_);
    return *this;
  }
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ns::Data d) : v_(std::move(d)) {}
  Value(ns::Date d) : v_(d) {}
  Value(ns::Array a) : v_(std::in_place_type<ArrayRef>, std::make_shared<const ns::Array>(std::move(a))) {}
  Value(ns::Dictionary d)
      : v_(std::in_place_type<DictionaryRef>, std::make_shared<const ns::Dictionary>(std::move(d))) {}
  template <class T>
    requires std::is_base_of_v<Object, T>
  Value(std::shared_ptr<T> o) {
    if (o) v_.template emplace<ObjectRef>(std::shared_ptr<Object>(std::move(o)));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isBool() || isInteger() || isDouble(); }
  bool isString() const { return kind() == Kind::String; }
  bool isData() const { return kind() == Kind::Data; }
  bool isDate() const { return kind() == Kind::Date; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }
  bool isObject() const { return kind() == Kind::Object; }

  // Typed access; each throws ns::Exception "NSInvalidArgumentException" on another kind.
  bool asBool() const;
  std::int64_t asInteger() const;
  double asDouble() const;
  const std::string& asString() const;
  const ns::Data& asData() const;
  ns::Date asDate() const;
  const ns::Array& asArray() const;
  const ns::Dictionary& asDictionary() const;
  const std::shared_ptr<Object>& asObject() const;

  // Pointer access: null when the value is of another kind.
  const bool* ifBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* ifInteger() const { return std::get_if<std::int64_t>(&v_); }
  const double* ifDouble() const { return std::get_if<double>(&v_); }
  const std::string* ifString() const { return std::get_if<std::string>(&v_); }
  const ns::Data* ifData() const { return std::get_if<ns::Data>(&v_); }
  const ns::Date* ifDate() const { return std::get_if<ns::Date>(&v_); }
  const ns::Array* ifArray() const;
  const ns::Dictionary* ifDictionary() const;
  template <class T>
  std::shared_ptr<T> ifObject() const {
    auto p = std::get_if<ObjectRef>(&v_);
    return p ? std::dynamic_pointer_cast<T>(p->ptr) : nullptr;
  }

  // A number of any kind (bool, integer, double) as a double; null otherwise.
  const Value* numberOrNull() const { return isNumber() ? this : nullptr; }
  double numberAsDouble(double fallback = 0) const;

  // Mutable access with copy-on-write: other copies of the value do not change.
  ns::Array& mutableArray();
  ns::Dictionary& mutableDictionary();

  // Dictionary lookup; null when absent or when this is not a dictionary.
  const Value* find(std::string_view key) const;
  Value operator[](std::string_view key) const;
  template <class T>
    requires std::is_integral_v<T>
  Value operator[](T) const = delete;  // a lookup takes a key; index arrays through asArray()
  std::size_t count() const;  // elements of an array or dictionary, bytes of data, else 0

  // Deep equality: kinds must match (1, 1.0 and true are three different
  // values); doubles and dates are equal when they compare equal (0.0 and
  // -0.0) or have the same bits (a NaN equals itself, not a NaN of other
  // bits), the rule the hash follows, so that a table keyed by values finds
  // every key again. Equality and hashing walk values of any depth: a few
  // levels by recursion, any below that with a stack of their own, so that a
  // value nested a million levels deep takes no more of the thread's stack
  // than an ordinary one. (An object compares and hashes through its own
  // isEqual and hash; one that holds values walks them the same way, see
  // Object.) Values are keys of tables filled from outside, so the hash is
  // keyed per process (foundation/KeyedHash.h): no one can choose values
  // that share it, and it differs from one process to the next (never store
  // or send it). An object whose instances come from outside hashes its
  // content with the keyed hash too.
  friend bool operator==(const Value& a, const Value& b);
  std::size_t hash() const;
  // Readable text, for logs and error messages. Containers, and objects that
  // hold values, are described down to kMaxDescribedDepth levels; where one
  // more would begin, the text ends with the marker "<nested deeper than 512
  // levels>".
  std::string description() const;
  static constexpr std::size_t kMaxDescribedDepth = limits::kDescribedDepth;
  static const char* kindName(Kind k);

 private:
  // How a value holds an array, a dictionary or an object: shared with its
  // copies, a container never changed while shared (mutableArray copies
  // first). Letting go of the last reference frees the container or object
  // and, through their own destructors, the values in it; letGo keeps that
  // from taking one stack frame per level of nesting, so a value nested a
  // million levels deep, through containers or objects, goes like a flat
  // one. Scalars pay nothing for it (the variant runs this destructor only
  // for these three kinds); one that other values still hold pays a call and
  // one load. An assignment lets go of the old one the same way.
  template <class T>
  struct Shared {
    std::shared_ptr<T> ptr;

    explicit Shared(std::shared_ptr<T> p) noexcept : ptr(std::move(p)) {}
    Shared(const Shared&) = default;
    Shared(Shared&&) noexcept = default;
    Shared& operator=(const Shared& other) noexcept {
      auto copy = other.ptr;
      Shared old(std::move(ptr));
      ptr = std::move(copy);
      return *this;
    }
    Shared& operator=(Shared&& other) noexcept {
      if (this != &other) {
        Shared old(std::move(ptr));
        ptr = std::move(other.ptr);
      }
      return *this;
    }
    // Out of line, so that the variant's destructor stays as small as it
    // was for the kinds that hold no container.
    ~Shared() {
      if (ptr) letGo(ptr);
    }
  };
  using ArrayRef = Shared<const ns::Array>;
  using DictionaryRef = Shared<const ns::Dictionary>;
  // An object may hold values in turn (see Object), so it goes the same way.
  using ObjectRef = Shared<Object>;

  // Drops a reference to a container or an object, freeing it through
  // release() (Value.cpp) when it was the last one; leaves `ref` empty.
  static void letGo(std::shared_ptr<const ns::Array>& ref) noexcept;
  static void letGo(std::shared_ptr<const ns::Dictionary>& ref) noexcept;
  static void letGo(std::shared_ptr<Object>& ref) noexcept;

  bool holdsContainer() const noexcept { return isArray() || isDictionary() || isObject(); }
  Value& replaceContainer(Value&& replacement) noexcept;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, ns::Data, ns::Date, ArrayRef, DictionaryRef,
               ObjectRef>
      v_;
};

// One array or dictionary of a walk over values that keeps its own stack
// instead of recursing: its elements, or the values of its entries, one
// after the other. Small, as such a walk keeps one for every level it is
// below the top; it moves as the walk's stack grows.
class ValueCursor {
 public:
  // `container` is an array or a dictionary, and outlives the cursor.
  explicit ValueCursor(const Value& container) {
    if (const Array* a = container.ifArray()) {
      new (&at_.elements) Elements{a->data(), a->data() + a->size()};
    } else {
      const Dictionary* d = container.ifDictionary();
      isDictionary_ = true;
      new (&at_.entries) Entries{d->begin(), d->end()};
    }
  }
  bool isDictionary() const { return isDictionary_; }
  // The next element or entry's value, null past the last; a dictionary
  // entry's key goes to `key`.
  const Value* next(const std::string*& key) {
    if (!isDictionary_) return at_.elements.next == at_.elements.end ? nullptr : at_.elements.next++;
    if (at_.entries.next == at_.entries.end) return nullptr;
    key = &at_.entries.next->first;
    return &(at_.entries.next++)->second;
  }

 private:
  struct Elements {
    const Value* next;
    const Value* end;
  };
  struct Entries {
    Dictionary::const_iterator next, end;
  };
  union At {
    At() : elements{} {}
    Elements elements;  // an array's
    Entries entries;    // a dictionary's
  } at_;
  bool isDictionary_ = false;
};
static_assert(std::is_trivially_copyable_v<ValueCursor>, "cursors move when a walk's stack grows");

// Calls `visit(value, key)` for `root` and for every value inside it,
// outermost first, without recursion; `key` is a dictionary entry's key, or
// null. Answers false as soon as `visit` does, or when arrays and
// dictionaries would nest more than `maxDepth` deep (`root` itself at depth
// 1), true once all were visited.
template <class Visit>
bool visitValues(const Value& root, std::size_t maxDepth, Visit&& visit) {
  std::vector<ValueCursor> path;  // the containers open around the next value
  const Value* v = &root;
  const std::string* key = nullptr;
  for (;;) {
    if (!visit(*v, key)) return false;
    if (v->isArray() || v->isDictionary()) {
      if (path.size() >= maxDepth) return false;
      path.emplace_back(*v);
    }
    // The next element of the innermost container that has one left.
    for (v = nullptr; !v; path.pop_back()) {
      if (path.empty()) return true;
      key = nullptr;
      if ((v = path.back().next(key))) break;
    }
  }
}

// ---------------------------------------------------------------------------
// Walks over values that go through objects one level at a time (see
// Object). Each runs with a stack of its own: however deep the values and
// objects are nested, it takes a few frames of the thread's stack.

class EqualityRule;
class EqualitySearch;

// What one comparison keeps while it runs, for the rules that compare under
// it: what a rule already worked out about the values compared (the hashes
// of a map's keys, say), so that it works each out once however often the
// comparison meets it. One slot per owner (a rule), empty until the owner
// fills it; what a slot holds goes with the comparison. A comparison by
// recursion hands its scratch to the walks it starts, so that they share it.
class EqualityScratch {
 public:
  std::shared_ptr<void>& slot(const void* owner);

 private:
  std::vector<std::pair<const void*, std::shared_ptr<void>>> slots_;
};

// What an object hands the pairs of values it holds to (isEqualAtThisLevel).
class EqualityWalk {
 public:
  // `a` and `b` must be equal too, compared under `rule` (ns::Value's
  // equality when null). They lie in the values being compared and live as
  // long as those; the walk may compare them after the call. False when
  // they are already known to differ.
  virtual bool equal(const Value& a, const Value& b, const EqualityRule* rule = nullptr) = 0;
  // The same for values made for this comparison (a record's fields as a
  // list): the walk keeps them as long as it needs them.
  virtual bool equalMade(Value a, Value b, const EqualityRule* rule = nullptr) = 0;
  // A comparison that goes on from the answers of the pairs it asks about
  // (see EqualitySearch): the walk compares each pair the search asks about
  // as it compares everything else, without recursion, hands the search its
  // answer, and goes on until the search gives its verdict; the values
  // compared differ when that is false. The walk keeps the search as long
  // as it runs; the values it asks about lie in the values compared (or in
  // the search), as for equal().
  virtual bool search(std::unique_ptr<EqualitySearch> search) = 0;
  // False where no object is taken as equal for being the same one: in the
  // walk of equalToACopy, and below a pair a search asks about as copies.
  // An object is then equal to itself only as it would be to a copy that
  // shares none of its objects.
  virtual bool sameObjectIsEqual() const = 0;
  // What this comparison keeps while it runs.
  virtual EqualityScratch& scratch() = 0;

 protected:
  ~EqualityWalk() = default;
};

// An equality other than ns::Value's, one level at a time.
class EqualityRule {
 public:
  // Compares `a` and `b` as far as one level tells, handing the pairs below
  // to `walk`.
  virtual bool equalAtThisLevel(const Value& a, const Value& b, EqualityWalk& walk) const = 0;

 protected:
  ~EqualityRule() = default;
};

// A comparison made of others, each asked once the answers before it are
// known: a map whose entries are matched by their keys, where whether one
// key equals another decides which pair is compared next. It is asked for
// its first step with no answer, then for each next one with the answer to
// the pair it asked about last.
class EqualitySearch {
 public:
  virtual ~EqualitySearch();
  // A pair to compare under `rule` (ns::Value's equality when null). With
  // `asCopies`, no object in the pair is taken as equal for being the same
  // one (as in equalToACopy); otherwise the pair is compared as the search
  // is.
  struct Question {
    const Value* a = nullptr;
    const Value* b = nullptr;
    const EqualityRule* rule = nullptr;
    bool asCopies = false;
  };
  // A question to answer, or the search's verdict.
  struct Step {
    std::optional<Question> question;
    bool equal = false;  // the verdict, once there is no question
    static Step ask(Question q) { return Step{q, false}; }
    static Step verdict(bool equal) { return Step{std::nullopt, equal}; }
  };
  virtual Step next(std::optional<bool> answer) = 0;
};

// `a` and `b` equal under `rule` (ns::Value's equality when null), keeping
// what the rules work out in `scratch` (one of its own when null); with
// `asCopies`, no object is taken as equal for being the same one.
bool equalWithoutRecursion(const Value& a, const Value& b, const EqualityRule* rule = nullptr,
                           EqualityScratch* scratch = nullptr, bool asCopies = false);
// Whether `value` equals a copy of itself that shares none of its objects,
// as decoding it again would make: ns::Value's equality of `value` with
// itself, where an object that holds values is compared with itself by what
// it holds, not taken as equal for being the same one. False where such an
// object's equality is not reflexive (one whose rule matches a map's entry
// to the first key it finds equal, where two keys of the map are equal to
// each other but their values are not).
bool equalToACopy(const Value& value);
// The isEqual of an object that holds values: its isEqualAtThisLevel with
// `other`, and everything handed over, compared without recursion.
bool objectsEqual(const Object& object, const Object& other);

class HashRule;

// One value being hashed: the parts its hash needs are handed out one by
// one, each hashed in turn (by a frame of its own where it needs one), and
// their hashes come back before the next part is asked for. An object that
// holds values makes one for itself (Object::hashFrame), whose result is
// the object's hash.
class HashFrame {
 public:
  virtual ~HashFrame();
  // Set on the frame of an object inside a value that ns::Value's hash
  // hashes: the walk turns the object's hash into that value's.
  bool hashesTheValueHoldingIt = false;

  // The next part and the rule it is hashed under (ns::Value's hash when
  // left null); null when no part is left.
  virtual const Value* next(const HashRule*& rule) = 0;
  // The hash of the part next() handed out last, unless that part's frame
  // fed this one directly (see result).
  virtual void take(std::uint64_t hash) = 0;
  // This value's hash once next() hands out nothing more; nullopt when the
  // frame fed what it hashed to the frame above on its own.
  virtual std::optional<std::uint64_t> result() = 0;
  // True once next() handed out the last part of a frame that has nothing
  // to do after it: its result is nullopt, and what it would take goes to
  // the frame above alike. The frame then makes way for that part's, so
  // that a chain of such frames takes no room.
  virtual bool finishedByLastPart() const { return false; }
};

// A hash other than ns::Value's.
class HashRule {
 public:
  // The frame that hashes `value`, whose hash goes to `above`; or null, with
  // the hash in `hash`, when nothing below `value` needs hashing first.
  virtual std::unique_ptr<HashFrame> open(const Value& value, HashFrame& above, std::uint64_t& hash) const = 0;

 protected:
  ~HashRule() = default;
};

// ns::Value's hash as a rule, for rules that hash some values as it does.
const HashRule& valueHashRule();
// Runs `root` and the frames it opens to the end, without recursion; its result.
std::optional<std::uint64_t> hashWithoutRecursion(HashFrame& root);
// The hash of an object that holds values, for its hash(): what its
// hashFrame() makes of the values it holds, hashed without recursion.
std::size_t hashOfObject(const Object& object);

// What an object writes its description to (describeAtThisLevel), and a
// value its pieces in another text form (TextForm).
class DescriptionWalk {
 public:
  virtual void text(std::string_view text) = 0;
  // A value the object holds, described as ns::Value describes it.
  virtual void value(const Value& value) = 0;
  // The same for a value made for this description.
  virtual void valueMade(Value value) = 0;

 protected:
  ~DescriptionWalk() = default;
};

// The description of an object that holds values, for its description():
// what describeAtThisLevel writes, its values described without recursion,
// down to Value::kMaxDescribedDepth levels.
std::string describeObject(const Object& object);

// A form in which a walk without recursion writes values as text: ns::Value's
// description is one. The walk writes arrays as "[" elements "]" and
// dictionaries as "{" key value "}", with the form's punctuation between,
// and asks the form for everything else.
class TextForm {
 public:
  struct Punctuation {
    std::string_view separator;  // between elements, and between entries
    std::string_view afterKey;   // between a dictionary's key and its value
  };
  constexpr explicit TextForm(Punctuation punctuation) : punctuation_(punctuation) {}
  // Writes `value` to `walk` as text and the values it holds, in order (each
  // written in this form), and answers true; false: the walk writes it, as
  // an array or a dictionary, or else through writeScalar.
  virtual bool writePieces(const Value& value, DescriptionWalk& walk) const = 0;
  // A value that is neither an array nor a dictionary nor written in pieces.
  virtual void writeScalar(std::string& out, const Value& value) const = 0;
  virtual void writeKey(std::string& out, const std::string& key) const = 0;
  const Punctuation& punctuation() const { return punctuation_; }

 protected:
  ~TextForm() = default;

 private:
  Punctuation punctuation_;
};

// Appends `root` in `form` to `out`, without recursion. Arrays,
// dictionaries and values written in pieces nest at most `maxDepth` levels
// deep in the text (`root` is at level 1); where one more would begin,
// `marker` ends it.
void writeText(std::string& out, const Value& root, const TextForm& form,
               std::size_t maxDepth = static_cast<std::size_t>(-1), std::string_view marker = {});

// Base of an object that holds values: its isEqual, hash and description
// are the walks above, over what its isEqualAtThisLevel, hashFrame and
// describeAtThisLevel show of it, which it overrides.
class ValueHolder : public Object {
 public:
  bool isEqual(const Object& other) const override { return objectsEqual(*this, other); }
  std::size_t hash() const override { return hashOfObject(*this); }
  std::string description() const override { return describeObject(*this); }
};

// The platform class a value stands for, as messages that name the class of
// a refused object show it: "NSString", "NSNumber" (bools, integers and
// doubles), "NSNull" for null, an object's own className().
std::string classNameOf(const Value& value);

// Prints the description (used by test assertions).
std::ostream& operator<<(std::ostream& out, const Value& value);

// What a stored value reads as where text is asked of it (the defaults'
// stringForKey): a string as it is, an integer in decimal, a boolean "1" or
// "0", a double in the shortest form that reads back the same; nullopt for
// every other kind.
std::optional<std::string> textOfScalar(const Value& value);

// The truth of a text as a platform string's boolValue reads it: after
// leading white space, an optional sign and leading zeros, true when the next
// character is "Y", "y", "T", "t" or a digit 1 to 9 ("YES", "true", "1").
bool boolValueOfText(std::string_view text);

}  // namespace ns

template <>
struct std::hash<ns::Value> {
  std::size_t operator()(const ns::Value& v) const { return v.hash(); }
};
