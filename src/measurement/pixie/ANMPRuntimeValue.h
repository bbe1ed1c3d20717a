#pragma once
// Every datum a program handles is a runtime value: a small tagged value of
// 16 bytes. Undefined, null, booleans, numbers, the hole marker of arrays and
// the break and continue signals are held inline and never allocate; strings,
// maps, arrays, functions, statements and return signals live on the heap
// with an intrusive reference count.
//
// Heap values are not thread-safe: one runtime and its values are used by one
// thread at a time. Freeing never recurses: a value whose last reference goes
// hands what it holds to a per-thread list that the outermost release drains,
// so a chain of any length is freed in constant native stack.
//
// Conversions, equality and method calls follow a small ECMAScript-like
// language: "undefined" and "null" are distinct, numbers are IEEE doubles,
// text is UTF-16, maps print as "[object Object]".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "measurement/pixie/ANMPContext.h"

class ANMPMarker;
class ANMPScope;
class ANMPStringValue;

// Base of every value that lives on the heap (and of scopes).
class ANMPHeapObject {
 public:
  enum class Kind : std::uint8_t { String, Map, Array, Function, Statement, Control, Scope };

  ANMPHeapObject(const ANMPHeapObject&) = delete;
  ANMPHeapObject& operator=(const ANMPHeapObject&) = delete;

  void retain() noexcept { ++refs_; }
  void release() noexcept {
    if (--refs_ == 0) destroy(this);
  }
  std::uint32_t retainCount() const { return refs_; }
  Kind heapKind() const { return kind_; }
  bool isMarked() const { return marked_; }

  // The manager this object is charged to (and, for maps, arrays and
  // functions, tracked by); null for values made outside any runtime.
  ANMPObjectManager* heap() const { return heap_; }
  // Charges a new object to a heap (once, at creation; a null heap charges
  // nothing); false when the heap is over its cap, and the object is then
  // charged nowhere.
  bool attachHeap(ANMPObjectManager* heap, std::uint64_t bytes);
  // Charges or credits bytes of what this object holds to its heap (nothing
  // when it has none); charging fails (false, nothing charged) over the cap.
  bool charge(std::uint64_t bytes);
  void credit(std::uint64_t bytes);
  std::uint64_t charged() const { return charged_; }

 protected:
  explicit ANMPHeapObject(Kind kind) : kind_(kind) {}
  virtual ~ANMPHeapObject();

  // What this object holds that the collector must reach: each child goes to the marker.
  virtual void markChildren(ANMPMarker& marker) {}

 private:
  friend class ANMPMarker;
  friend class ANMPObjectManager;
  static void destroy(ANMPHeapObject* object);
  // Destroys the object and gives its memory back (a long string's block to
  // its heap's keep, see ANMPObjectManager::keepStringBlock).
  static void dispose(ANMPHeapObject* object);

  std::uint32_t refs_ = 0;
  Kind kind_;
  bool marked_ = false;
  ANMPObjectManager* heap_ = nullptr;
  std::uint64_t charged_ = 0;
};

// An owning reference to a heap object.
template <class T>
class ANMPRef {
 public:
  ANMPRef() = default;
  ANMPRef(std::nullptr_t) {}
  explicit ANMPRef(T* object) : p_(object) {
    if (p_) p_->retain();
  }
  ANMPRef(const ANMPRef& other) : p_(other.p_) {
    if (p_) p_->retain();
  }
  ANMPRef(ANMPRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  ANMPRef(ANMPRef<U> other) : p_(other.detach()) {}
  ~ANMPRef() {
    if (p_) p_->release();
  }
  ANMPRef& operator=(ANMPRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* detach() { return std::exchange(p_, nullptr); }
  friend bool operator==(const ANMPRef& a, const ANMPRef& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
ANMPRef<T> ANMPMake(Args&&... args) {
  return ANMPRef<T>(new T(std::forward<Args>(args)...));
}

class ANMPRuntimeValue {
 public:
  // Inline kinds first; every kind from String on is a heap object.
  enum class Type : std::uint8_t {
    Undefined,
    Null,
    Boolean,
    Number,
    Hole,      // an empty array slot; never reaches a program
    Break,     // the break signal
    Continue,  // the continue signal
    String,
    Map,
    Array,
    Function,
    Statement,
    Return,    // the return signal with its data (ANMPControlValue)
  };

  ANMPRuntimeValue() : type_(Type::Undefined), bits_(0) {}
  static ANMPRuntimeValue undefined() { return {}; }
  static ANMPRuntimeValue null() { return ANMPRuntimeValue(Type::Null); }
  static ANMPRuntimeValue boolean(bool flag) {
    ANMPRuntimeValue v(Type::Boolean);
    v.bits_ = flag ? 1 : 0;
    return v;
  }
  static ANMPRuntimeValue number(double value) {
    ANMPRuntimeValue v(Type::Number);
    v.number_ = value;
    return v;
  }
  // The hole marker of arrays (`+[ANMPArrayValue emptyValue]`).
  static ANMPRuntimeValue hole() { return ANMPRuntimeValue(Type::Hole); }
  static ANMPRuntimeValue breakValue() { return ANMPRuntimeValue(Type::Break); }
  static ANMPRuntimeValue continueValue() { return ANMPRuntimeValue(Type::Continue); }
  // A new return signal carrying the data.
  static ANMPRuntimeValue returnValueWithData(ANMPRuntimeValue data);
  // A new string value, not charged to any heap (for constants and tests).
  static ANMPRuntimeValue string(std::u16string_view text);
  static ANMPRuntimeValue stringFromUTF8(std::string_view text);

  // A heap object as a value; T names its kind with a static `kValueType`.
  template <class T>
  ANMPRuntimeValue(ANMPRef<T> ref) : type_(T::kValueType) {
    object_ = static_cast<ANMPHeapObject*>(ref.detach());
    if (object_ == nullptr) type_ = Type::Undefined;
  }

  ANMPRuntimeValue(const ANMPRuntimeValue& other) : type_(other.type_), bits_(other.bits_) {
    if (isHeap()) object_->retain();
  }
  ANMPRuntimeValue(ANMPRuntimeValue&& other) noexcept : type_(other.type_), bits_(other.bits_) {
    other.type_ = Type::Undefined;
  }
  ANMPRuntimeValue& operator=(const ANMPRuntimeValue& other) {
    ANMPRuntimeValue copy(other);
    swap(copy);
    return *this;
  }
  ANMPRuntimeValue& operator=(ANMPRuntimeValue&& other) noexcept {
    ANMPRuntimeValue moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~ANMPRuntimeValue() {
    if (isHeap()) object_->release();
  }
  void swap(ANMPRuntimeValue& other) noexcept {
    std::swap(type_, other.type_);
    std::swap(bits_, other.bits_);
  }

  Type type() const { return type_; }
  bool isHeap() const { return type_ >= Type::String; }
  bool isUndefined() const { return type_ == Type::Undefined; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBoolean() const { return type_ == Type::Boolean; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isHole() const { return type_ == Type::Hole; }
  bool isString() const { return type_ == Type::String; }
  bool isMap() const { return type_ == Type::Map; }
  bool isArray() const { return type_ == Type::Array; }
  bool isFunction() const { return type_ == Type::Function; }
  bool isStatement() const { return type_ == Type::Statement; }
  bool isBreak() const { return type_ == Type::Break; }
  bool isContinue() const { return type_ == Type::Continue; }
  bool isReturn() const { return type_ == Type::Return; }
  bool isControl() const { return type_ == Type::Break || type_ == Type::Continue || type_ == Type::Return; }

  bool booleanFlag() const { return bits_ != 0; }  // a boolean's flag
  double numberValue() const { return number_; }  // a number's value
  // The heap object of a heap value, as its class (unchecked; test the type first).
  template <class T>
  T* as() const {
    return static_cast<T*>(object_);
  }
  ANMPHeapObject* heapObject() const { return isHeap() ? object_ : nullptr; }
  // Same object (heap values) or same inline value bits.
  bool isIdenticalTo(const ANMPRuntimeValue& other) const;

  // The three conversions every value answers. Only statement and control
  // values (and the hole) fail: with error 5, 4 or 3 and the neutral result
  // (null string, NaN, false). Making a string may also fail with error 18.
  ANMPRef<ANMPStringValue> stringValueOrError(ANMPContext& cx) const;
  double doubleValueOrError(ANMPContext& cx) const;
  bool booleanValueOrError(ANMPContext& cx) const;

  // Structural equality (see the equality table in the .cpp). Ends on cyclic
  // maps and arrays: a pair already being compared counts as equal.
  bool isEqualToRuntimeValue(const ANMPRuntimeValue& other) const;

  // Calls the method `name` on this value with the arguments as they stand in
  // the program (unevaluated); the method evaluates them in `scope`.
  ANMPRuntimeValue applyWithName(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                 ANMPScope& scope, ANMPContext& cx) const;

  // "break", "continue" or "return" for control values, else empty.
  std::string_view controlType() const;
  // The data of a control value (undefined for break and continue).
  ANMPRuntimeValue controlData() const;

 private:
  explicit ANMPRuntimeValue(Type type) : type_(type), bits_(0) {}

  Type type_;
  // Numbers keep their double, booleans 0 or 1, heap values their object.
  union {
    double number_;
    ANMPHeapObject* object_;
    std::uint64_t bits_;
  };
};

static_assert(sizeof(ANMPRuntimeValue) == 16);

inline constexpr std::u16string_view ANMPToStringMethodName = u"toString";
inline constexpr std::u16string_view ANMPMapValueToString = u"[object Object]";
inline constexpr std::u16string_view ANMPControlTypeReturn = u"return";

// An immutable sequence of UTF-16 code units, stored inline after the header.
//
// A long string charged to a heap sits in a block rounded up to one of eight
// sizes per doubling, and its block goes back to that heap's keep when it is
// freed: a string built by appending then reuses the block freed one append
// before instead of asking the system allocator for a new one each time.
class ANMPStringValue final : public ANMPHeapObject {
 public:
  static constexpr ANMPRuntimeValue::Type kValueType = ANMPRuntimeValue::Type::String;
  // From this length on, blocks are rounded up and kept when freed.
  static constexpr std::size_t kKeptBlockUnits = 1024;

  // A new string charged nowhere.
  static ANMPRef<ANMPStringValue> create(std::u16string_view text);
  // A new string charged to the context's heap and work meter; null (with
  // error 18) when it is longer than the limit or the heap is full.
  static ANMPRef<ANMPStringValue> create(std::u16string_view text, ANMPContext& cx);
  // The same with room for `length` units that the caller fills at once.
  static ANMPRef<ANMPStringValue> allocate(std::size_t length, ANMPContext& cx);
  static ANMPRef<ANMPStringValue> fromUTF8(std::string_view text);
  // A new string of UTF-8 text (invalid sequences become U+FFFD) charged like
  // create: the work meter first pays for reading the bytes, so that nothing
  // is converted past the meter or the longest string.
  static ANMPRef<ANMPStringValue> fromUTF8(std::string_view text, ANMPContext& cx);

  std::uint32_t length() const { return length_; }
  const char16_t* units() const { return reinterpret_cast<const char16_t*>(this + 1); }
  char16_t* mutableUnits() { return reinterpret_cast<char16_t*>(this + 1); }
  std::u16string_view view() const { return {units(), length_}; }
  // Lone surrogates become U+FFFD. Unmetered: for texts the runtime made or
  // bounded itself; a program's text leaves through the two below.
  std::string utf8() const;
  // The text as UTF-8, its length charged to the work meter before anything
  // is converted; nothing (error 18) when the meter is spent.
  std::optional<std::string> utf8(ANMPContext& cx) const;
  // At most `maxBytes` bytes of it, never ending inside a character: only the
  // first `maxBytes` code units are converted (and charged), whatever the
  // length. Nothing (error 18) when the meter is spent.
  std::optional<std::string> utf8Prefix(std::size_t maxBytes, ANMPContext& cx) const;
  // Whether the text has at most `limit` characters (a surrogate pair counts
  // once), reading at most 2 × `limit` units.
  bool hasAtMostCharacters(std::size_t limit) const;
  std::uint32_t hash() const {
    if (!hashed_) computeHash();
    return hash_;
  }
  bool equals(std::u16string_view other) const { return view() == other; }

  static void operator delete(void* p) { ::operator delete(p); }

 private:
  friend class ANMPHeapObject;
  ANMPStringValue(std::uint32_t length, std::uint32_t capacity)
      : ANMPHeapObject(Kind::String), length_(length), capacity_(capacity) {}
  static ANMPStringValue* allocateRaw(std::size_t length);
  static std::size_t blockBytes(std::size_t capacity) { return sizeof(ANMPStringValue) + capacity * sizeof(char16_t); }
  // Destroys a string and hands its block to its heap's keep (or frees it).
  static void recycle(ANMPStringValue* string);
  void computeHash() const;

  std::uint32_t length_;
  mutable std::uint32_t hash_ = 0;
  std::uint32_t capacity_;  // units the block has room for
  mutable bool hashed_ = false;
};

// The hash every name lookup uses: keyed per process (foundation/KeyedHash.h),
// as the names come from programs the server sends, which must not be able
// to choose names that share a hash.
std::uint32_t ANMPHashText(std::u16string_view text);

// A return signal: a control value of type "return" and its data.
class ANMPControlValue final : public ANMPHeapObject {
 public:
  static constexpr ANMPRuntimeValue::Type kValueType = ANMPRuntimeValue::Type::Return;
  explicit ANMPControlValue(ANMPRuntimeValue data) : ANMPHeapObject(Kind::Control), data_(std::move(data)) {}
  const ANMPRuntimeValue& data() const { return data_; }

 protected:
  void markChildren(ANMPMarker& marker) override;

 private:
  ANMPRuntimeValue data_;
};

// UTF-16 text from ASCII or UTF-8.
std::u16string ANMPText(std::string_view utf8);
