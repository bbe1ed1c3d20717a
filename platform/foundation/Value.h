#pragma once
// ns::Value: the one dynamic value of the platform layer (what the original
// frameworks pass around as id: numbers, strings, data, dates, arrays,
// dictionaries, null and arbitrary objects).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/Date.h"

namespace ns {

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
    if (o) v_ = std::shared_ptr<Object>(std::move(o));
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
    auto p = std::get_if<std::shared_ptr<Object>>(&v_);
    return p ? std::dynamic_pointer_cast<T>(*p) : nullptr;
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
  // values). Equality and hashing walk values of any depth: a few levels by
  // recursion, any below that with a stack of their own, so that a value
  // nested a million levels deep takes no more of the thread's stack than an
  // ordinary one. (An object compares and hashes through its own isEqual and
  // hash, which may walk the values it holds in turn.)
  friend bool operator==(const Value& a, const Value& b);
  std::size_t hash() const;
  // Readable text, for logs and error messages. Containers are described down
  // to kMaxDescribedDepth levels; where one more would begin, the text ends
  // with the marker "<nested deeper than 512 levels>".
  std::string description() const;
  static constexpr std::size_t kMaxDescribedDepth = 512;
  static const char* kindName(Kind k);

 private:
  // How a value holds an array or a dictionary: shared with its copies, never
  // changed while shared (mutableArray copies first). Letting go of the last
  // reference frees the container and, through their own destructors, the
  // values in it; letGo keeps that from taking one stack frame per level of
  // nesting, so a value nested a million levels deep goes like a flat one.
  // Scalars pay nothing for it (the variant runs this destructor only for
  // containers); a container that other values still hold pays a call and
  // one load. An assignment lets go of the old container the same way.
  template <class Container>
  struct Shared {
    std::shared_ptr<const Container> ptr;

    explicit Shared(std::shared_ptr<const Container> p) noexcept : ptr(std::move(p)) {}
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
  using ArrayRef = Shared<ns::Array>;
  using DictionaryRef = Shared<ns::Dictionary>;

  // Drops a reference to a container, freeing the container through
  // release() (Value.cpp) when it was the last one; leaves `ref` empty.
  static void letGo(std::shared_ptr<const ns::Array>& ref) noexcept;
  static void letGo(std::shared_ptr<const ns::Dictionary>& ref) noexcept;

  bool holdsContainer() const noexcept { return isArray() || isDictionary(); }
  Value& replaceContainer(Value&& replacement) noexcept;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, ns::Data, ns::Date, ArrayRef, DictionaryRef,
               std::shared_ptr<Object>>
      v_;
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
