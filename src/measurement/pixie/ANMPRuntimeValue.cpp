/*
 * Implements what runtime values do: the lifetime and heap accounting of heap objects, the making
 * and converting of strings, the string, number and boolean forms of a value, structural equality
 * and method calls. A charged string first passes the context's length and work checks, then has
 * its block charged to the heap, which gets the charge back when the object dies. Failures are
 * recorded in the context, and the function returns a plain null, NaN, false or undefined value.
 * Since some of these are also valid results, callers have to look at the context before they
 * trust one.
 */
#include "measurement/pixie/ANMPRuntimeValue.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>
#include <vector>

#include "foundation/KeyedHash.h"
#include "foundation/Unicode.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/pixie/ANMPMethodTables.h"
#include "measurement/core/ANMPNumberText.h"
#include "measurement/pixie/ANMPObjectManager.h"
#include "measurement/pixie/ANMPStatementValue.h"

// ---------------------------------------------------------------- heap objects

ANMPHeapObject::~ANMPHeapObject() {
  // The credit must come before the release, since the release may end the heap itself. An object
  // that was never attached has nothing to give back.
  if (heap_ != nullptr) {
    heap_->credit(charged_);
    heap_->release();
  }
}

// On refusal the object stays unattached, so its destructor credits nothing. On success it holds a
// reference that keeps the heap alive at least as long as the object. A null heap means an
// uncharged object and counts as success.
bool ANMPHeapObject::attachHeap(ANMPObjectManager* heap, std::uint64_t bytes) {
  if (heap == nullptr) return true;
  if (!heap->charge(bytes)) return false;
  heap->retain();
  heap_ = heap;
  charged_ = bytes;
  return true;
}

bool ANMPHeapObject::charge(std::uint64_t bytes) {
  if (heap_ == nullptr) return true;
  if (!heap_->charge(bytes)) return false;
  // Raised only after the heap has agreed, so that charged_ stays exactly what the destructor owes
  // back.
  charged_ += bytes;
  return true;
}

void ANMPHeapObject::credit(std::uint64_t bytes) {
  if (heap_ == nullptr) return;
  // Caps the credit at what is still charged: with 100 bytes charged, credit(150) returns 100 and
  // leaves 0. Without this the unsigned charged_ would wrap, and the destructor would credit a
  // huge amount.
  bytes = std::min(bytes, charged_);
  heap_->credit(bytes);
  charged_ -= bytes;
}

void ANMPHeapObject::destroy(ANMPHeapObject* object) {
  // Deleting an object releases what it holds; an object whose count reaches
  // zero meanwhile waits in the outermost call's list instead of being
  // deleted inside its owner's destructor, so no chain of values ever
  // recurses. The list lives on that call's stack, not in a thread-local
  // object: values may be freed while a thread ends (or the process exits)
  // after its thread-local objects were destroyed.
  thread_local std::vector<ANMPHeapObject*>* pending = nullptr;
  if (pending != nullptr) {
    pending->push_back(object);
    return;
  }
  std::vector<ANMPHeapObject*> list;
  // Must be set before the first dispose, whose destructors may call destroy again. For a chain a,
  // b, c, disposing a puts b in the list, and disposing b in the loop puts c there.
  pending = &list;
  dispose(object);
  while (!list.empty()) {
    // Taken off the list before it is disposed of, because disposing may push to the list and move
    // its storage.
    ANMPHeapObject* next = list.back();
    list.pop_back();
    dispose(next);
  }
  // The list is about to go out of scope; a later call that still saw the pointer would push into
  // a dead vector.
  pending = nullptr;
}

void ANMPHeapObject::dispose(ANMPHeapObject* object) {
  if (object->kind_ == Kind::String && object->heap_ != nullptr) {
    ANMPStringValue::recycle(static_cast<ANMPStringValue*>(object));
  } else {
    delete object;
  }
}

// ---------------------------------------------------------------- strings

std::uint32_t ANMPHashText(std::u16string_view text) {
  // Equal texts give equal hashes within this process, but the hash is keyed and cut to 32 bits:
  // don't store it, and don't take equal hashes for equal texts.
  ns::KeyedHasher h;
  h.addBytes(text.data(), text.size() * sizeof(char16_t));
  return static_cast<std::uint32_t>(h.finish());
}

// Fills a cache, so the units have to be complete before the first hash is asked for; a later
// change to them would leave a stale hash behind.
void ANMPStringValue::computeHash() const {
  hash_ = ANMPHashText(view());
  hashed_ = true;
}

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 to UTF-8, copying a leading run of ASCII (most program text) unit
// by unit before the general conversion takes the rest.
std::string toUTF8(std::u16string_view text) {
  // Sized as if the text were ASCII throughout, one byte per unit. For "abé" the loop stops at 2,
  // the text is cut to 2 bytes and the general conversion adds the 2 bytes of "é". The cut can't
  // split a surrogate pair, since only ASCII stands before it.
  std::string out(text.size(), '\0');
  std::size_t i = 0;
  while (i < text.size() && text[i] < 0x80) {
    out[i] = static_cast<char>(text[i]);
    ++i;
  }
  if (i == text.size()) return out;
  out.resize(i);
  out += ns::utf16ToUTF8(text.substr(i));
  return out;
}

// A long string's room: its length rounded up to one of eight steps per
// doubling (at most an eighth more), so that strings a few units apart share
// one block size.
std::size_t keptCapacity(std::size_t length) {
  // For 1000 units bit_floor gives 512 and the step is 64, so the room is 1024; 1020 units get the
  // same. The length must be at least 8, or the step is 0 and the rounding breaks.
  const std::size_t step = std::bit_floor(length) >> 3;
  return (length + step - 1) & ~(step - 1);
}

}  // namespace

ANMPStringValue* ANMPStringValue::allocateRaw(std::size_t length) {
  void* memory = ::operator new(blockBytes(length));
  return new (memory) ANMPStringValue(static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(length));
}

ANMPRef<ANMPStringValue> ANMPStringValue::create(std::u16string_view text) {
  ANMPRef<ANMPStringValue> s(allocateRaw(text.size()));
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(s->mutableUnits(), text.data(), text.size() * sizeof(char16_t));
  return s;
}

// The units of the returned string are still to be written by the caller. Length and work are
// checked before memory is taken, so a refused request allocates nothing; null means refused.
ANMPRef<ANMPStringValue> ANMPStringValue::allocate(std::size_t length, ANMPContext& cx) {
  if (cx.failed() || !cx.admitsStringLength(length) || !cx.chargeWork(length)) return nullptr;
  ANMPObjectManager* heap = cx.heap();
  if (heap == nullptr || length < kKeptBlockUnits) {
    ANMPRef<ANMPStringValue> s(allocateRaw(length));
    // If the charge is refused, the reference frees the string on return; being unattached, it
    // credits nothing.
    if (!s->attachHeap(heap, blockBytes(length))) {
      cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
      return nullptr;
    }
    return s;
  }
  // A long one: a kept block of its size, else a new one.
  const std::size_t capacity = keptCapacity(length);
  // Block size and charge follow the rounded capacity, not the length. recycle works out the same
  // size from capacity_, so a kept block is filed under the size that a later request asks for.
  const std::size_t bytes = blockBytes(capacity);
  void* memory = heap->takeStringBlock(bytes);
  if (memory == nullptr) memory = ::operator new(bytes);
  ANMPRef<ANMPStringValue> s(
      new (memory) ANMPStringValue(static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(capacity)));
  if (!s->attachHeap(heap, bytes)) {
    cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
    return nullptr;
  }
  return s;
}

// Heap, size and the decision to keep are read first, because the string's fields are gone after
// its destructor. The extra reference keeps the heap alive until the block is handed over. If the
// heap accepts the block it owns it from then on; otherwise it is freed here.
void ANMPStringValue::recycle(ANMPStringValue* string) {
  ANMPObjectManager* heap = string->heap();
  const std::size_t bytes = blockBytes(string->capacity_);
  const bool keep = string->length_ >= kKeptBlockUnits;
  heap->retain();  // the string's own reference goes with its destructor
  string->~ANMPStringValue();
  if (!keep || !heap->keepStringBlock(string, bytes)) ::operator delete(string);
  heap->release();
}

ANMPRef<ANMPStringValue> ANMPStringValue::create(std::u16string_view text, ANMPContext& cx) {
  ANMPRef<ANMPStringValue> s = allocate(text.size(), cx);
  if (s && !text.empty()) std::memcpy(s->mutableUnits(), text.data(), text.size() * sizeof(char16_t));
  return s;
}

ANMPRef<ANMPStringValue> ANMPStringValue::fromUTF8(std::string_view text) { return create(ns::utf8ToUTF16(text)); }

ANMPRef<ANMPStringValue> ANMPStringValue::fromUTF8(std::string_view text, ANMPContext& cx) {
  if (cx.failed() || !cx.chargeWork(text.size())) return nullptr;
  // The room is exactly utf16Length units and the loop below writes without a bounds check, so
  // that count and decodeUTF8 must agree on every input, malformed text included.
  ANMPRef<ANMPStringValue> s = allocate(ns::utf16Length(text), cx);
  if (!s) return nullptr;
  char16_t* out = s->mutableUnits();
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      *out++ = static_cast<char16_t>(text[pos++]);
      continue;
    }
    char32_t cp = ns::decodeUTF8(text, pos);
    // Beyond the basic plane a character takes two units: U+1F600 less 0x10000 is 0xF600, whose
    // upper bits give 0xD83D and whose lower ten bits give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(cp);
    }
  }
  return s;
}

std::string ANMPStringValue::utf8() const { return ns::utf16ToUTF8(view()); }

// Work is charged by UTF-16 units before the conversion starts. Nothing means refused, which
// differs from the empty text that an empty string gives.
std::optional<std::string> ANMPStringValue::utf8(ANMPContext& cx) const {
  if (cx.failed() || !cx.chargeWork(length_)) return std::nullopt;
  return toUTF8(view());
}

std::optional<std::string> ANMPStringValue::utf8Prefix(std::size_t maxBytes, ANMPContext& cx) const {
  // Every unit gives at least one byte, so maxBytes units give enough. A
  // pair split at the end gives a U+FFFD past maxBytes, which the cut drops.
  const std::size_t units = std::min<std::size_t>(length_, maxBytes);
  if (cx.failed() || !cx.chargeWork(units)) return std::nullopt;
  std::string text = toUTF8(view().substr(0, units));
  if (text.size() > maxBytes) {
    // Moves the cut back to the start of a character. For "aé" and a maximum of 2, byte 2 is the
    // second byte of "é", so the cut goes to 1 and the result is "a".
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  return text;
}

// Counts a surrogate pair as one character and a lone surrogate as one too. Since a character
// takes one or two units, most lengths need no scan: with a limit of 10, up to 10 units pass, 21
// or more fail, and only 11 to 20 are counted.
bool ANMPStringValue::hasAtMostCharacters(std::size_t limit) const {
  if (length_ <= limit) return true;
  if (length_ > 2 * limit) return false;
  std::size_t characters = 0;
  const std::u16string_view text = view();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) ++i;
    if (++characters > limit) return false;
  }
  return true;
}

std::u16string ANMPText(std::string_view utf8) { return ns::utf8ToUTF16(utf8); }

// The arguments lie directly behind the object in the same block and are moved out of the caller's
// span, which should not be read for its values afterwards.
ANMPRef<ANMPStatementValue> ANMPStatementValue::create(ANMPRef<ANMPStringValue> functionName,
                                                       std::span<ANMPRuntimeValue> arguments,
                                                       const ANMPCommandEntry* command) {
  void* memory = ::operator new(sizeof(ANMPStatementValue) + arguments.size() * sizeof(ANMPRuntimeValue));
  auto* statement =
      new (memory) ANMPStatementValue(std::move(functionName), static_cast<std::uint32_t>(arguments.size()), command);
  auto* slots = reinterpret_cast<ANMPRuntimeValue*>(statement + 1);
  for (std::size_t i = 0; i < arguments.size(); ++i) new (slots + i) ANMPRuntimeValue(std::move(arguments[i]));
  return ANMPRef<ANMPStatementValue>(statement);
}

// The arguments are not members, so they have to be destroyed by hand; count_ is the number
// constructed in create.
ANMPStatementValue::~ANMPStatementValue() {
  auto* slots = reinterpret_cast<ANMPRuntimeValue*>(this + 1);
  for (std::uint32_t i = 0; i < count_; ++i) slots[i].~ANMPRuntimeValue();
}

void ANMPControlValue::markChildren(ANMPMarker& marker) { marker.mark(data_); }

// ---------------------------------------------------------------- values

ANMPRuntimeValue ANMPRuntimeValue::returnValueWithData(ANMPRuntimeValue data) {
  return ANMPMake<ANMPControlValue>(std::move(data));
}

ANMPRuntimeValue ANMPRuntimeValue::string(std::u16string_view text) { return ANMPStringValue::create(text); }

ANMPRuntimeValue ANMPRuntimeValue::stringFromUTF8(std::string_view text) { return ANMPStringValue::fromUTF8(text); }

// Identity, not equality: two string objects with the same text differ here. structurallyEqual
// uses this as its quick first test and then compares contents.
bool ANMPRuntimeValue::isIdenticalTo(const ANMPRuntimeValue& other) const {
  return type_ == other.type_ && bits_ == other.bits_;
}

std::string_view ANMPRuntimeValue::controlType() const {
  switch (type_) {
    case Type::Break: return "break";
    case Type::Continue: return "continue";
    case Type::Return: return "return";
    default: return {};
  }
}

ANMPRuntimeValue ANMPRuntimeValue::controlData() const {
  return isReturn() ? as<ANMPControlValue>()->data() : ANMPRuntimeValue();
}

ANMPRef<ANMPStringValue> ANMPRuntimeValue::stringValueOrError(ANMPContext& cx) const {
  switch (type_) {
    case Type::Undefined: return ANMPStringValue::create(u"undefined", cx);
    case Type::Null: return ANMPStringValue::create(u"null", cx);
    case Type::Boolean: return ANMPStringValue::create(booleanFlag() ? u"true" : u"false", cx);
    case Type::Number: return ANMPStringValue::create(ANMPNumberToText16(number_), cx);
    // A string is its own string form: the same object is returned, with no copy and no charge.
    case Type::String: return ANMPRef<ANMPStringValue>(as<ANMPStringValue>());
    case Type::Map: return ANMPStringValue::create(ANMPMapValueToString, cx);
    case Type::Function: return as<ANMPFunctionValue>()->functionNameRef();
    case Type::Array: return as<ANMPArrayValue>()->stringValue(cx);
    case Type::Hole:
    case Type::Break:
    case Type::Continue:
    case Type::Statement:
    case Type::Return: break;
  }
  cx.fail(ANMPErrorCode::NoStringForm);
  return nullptr;
}

// NaN is both a valid result and the value returned on failure, so only the context tells the two
// apart.
double ANMPRuntimeValue::doubleValueOrError(ANMPContext& cx) const {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  switch (type_) {
    case Type::Undefined: return nan;
    case Type::Null: return 0;
    case Type::Boolean: return booleanFlag() ? 1 : 0;
    case Type::Number: return number_;
    case Type::String: {
      const ANMPStringValue* s = as<ANMPStringValue>();
      if (!cx.chargeWork(s->length())) return nan;
      return ANMPTextToNumber(s->view());
    }
    case Type::Map:
    case Type::Function: return nan;
    case Type::Array: return as<ANMPArrayValue>()->doubleValue(cx);
    case Type::Hole:
    case Type::Break:
    case Type::Continue:
    case Type::Statement:
    case Type::Return: break;
  }
  cx.fail(ANMPErrorCode::NoNumberForm);
  return nan;
}

bool ANMPRuntimeValue::booleanValueOrError(ANMPContext& cx) const {
  switch (type_) {
    case Type::Undefined:
    case Type::Null: return false;
    case Type::Boolean: return booleanFlag();
    case Type::Number: return !(number_ == 0 || std::isnan(number_));
    // Only the length counts, so "0" and "false" are true.
    case Type::String: return as<ANMPStringValue>()->length() > 0;
    case Type::Map:
    case Type::Function:
    case Type::Array: return true;
    case Type::Hole:
    case Type::Break:
    case Type::Continue:
    case Type::Statement:
    case Type::Return: break;
  }
  cx.fail(ANMPErrorCode::NoBooleanForm);
  return false;
}

// ---------------------------------------------------------------- equality

namespace {

struct PairHash {
  std::size_t operator()(const std::pair<const void*, const void*>& p) const {
    return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
  }
};

// Compares without recursion: containers push their pairs of children. A pair
// of containers met again (a cycle, or shared structure) is not compared twice
// and counts as equal, so the walk ends and costs at most one visit per pair.
bool structurallyEqual(const ANMPRuntimeValue& first, const ANMPRuntimeValue& second, ANMPContext& cx) {
  using Type = ANMPRuntimeValue::Type;
  // The stack holds pointers into the compared containers, which therefore must not change during
  // the walk.
  std::vector<std::pair<const ANMPRuntimeValue*, const ANMPRuntimeValue*>> work{{&first, &second}};
  std::unordered_set<std::pair<const void*, const void*>, PairHash> seen;
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a->isIdenticalTo(*b)) continue;
    if (!cx.chargeWork(1)) return false;
    switch (a->type()) {
      case Type::Undefined:
      case Type::Null:
      case Type::Boolean:
      case Type::Hole:
      case Type::Break:
      case Type::Continue: return false;  // identical bits were equal above
      case Type::Number: {
        if (!b->isNumber()) return false;
        double x = a->numberValue(), y = b->numberValue();
        // Unlike plain ==, NaN equals NaN; 0 and -0 are equal as well.
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
        continue;
      }
      case Type::String: {
        if (!b->isString()) return false;
        const auto* x = a->as<ANMPStringValue>();
        const auto* y = b->as<ANMPStringValue>();
        if (!cx.chargeWork(std::min(x->length(), y->length()))) return false;
        if (x->view() != y->view()) return false;
        continue;
      }
      case Type::Function: {
        if (!b->isFunction()) return false;
        const ANMPStringValue& name = a->as<ANMPFunctionValue>()->functionName();
        // Different function objects are equal if they share a non-empty name. Unnamed ones are
        // equal only when they are the same object, which the identity test above has settled.
        if (name.length() == 0 || name.view() != b->as<ANMPFunctionValue>()->functionName().view()) return false;
        continue;
      }
      case Type::Return: {
        if (!b->isReturn()) return false;
        work.push_back({&a->as<ANMPControlValue>()->data(), &b->as<ANMPControlValue>()->data()});
        continue;
      }
      case Type::Map:
      case Type::Array:
      case Type::Statement: break;
    }
    if (a->type() != b->type()) return false;
    // Recorded before the children are compared, which is what ends cycles. If a holds only itself
    // and b only itself, the first visit pushes the pair (a, b) again, the second skips it, and
    // the result is true. A real difference is still found by the first visit.
    if (!seen.insert({a->heapObject(), b->heapObject()}).second) continue;
    if (a->isMap()) {
      const ANMPPropertyMap& x = a->as<ANMPMapValue>()->propertyMap();
      const ANMPPropertyMap& y = b->as<ANMPMapValue>()->propertyMap();
      if (x.count() != y.count()) return false;
      bool complete = true;
      // With equal counts it is enough to look up each name of x in y. The walk can't be left
      // early from inside the callback, so a missing name is noted and acted on afterwards.
      x.forEach([&](const ANMPStringValue& name, const ANMPRuntimeValue& value) {
        const ANMPRuntimeValue* other = y.find(name);
        if (other == nullptr) {
          complete = false;
        } else {
          work.push_back({&value, other});
        }
      });
      if (!complete) return false;
    } else if (a->isArray()) {
      auto x = a->as<ANMPArrayValue>()->slots();
      auto y = b->as<ANMPArrayValue>()->slots();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) work.push_back({&x[i], &y[i]});
    } else {
      const auto* x = a->as<ANMPStatementValue>();
      const auto* y = b->as<ANMPStatementValue>();
      // Statements are compared by name and arguments; the resolved command is not looked at.
      if (x->functionName().view() != y->functionName().view()) return false;
      if (x->arguments().size() != y->arguments().size()) return false;
      for (std::size_t i = 0; i < x->arguments().size(); ++i) work.push_back({&x->arguments()[i], &y->arguments()[i]});
    }
  }
  return true;
}

}  // namespace

bool ANMPRuntimeValue::isEqualToRuntimeValue(const ANMPRuntimeValue& other) const {
  // A context of its own, so that the comparison neither charges nor fails a caller's run.
  ANMPContext cx;
  return structurallyEqual(*this, other, cx);
}

// ---------------------------------------------------------------- method calls

namespace {

// Numbers, booleans, statements and control values: only "toString".
ANMPRuntimeValue applyBase(const ANMPRuntimeValue& receiver, const ANMPStringValue& name, ANMPContext& cx) {
  if (name.view() == ANMPToStringMethodName) {
    ANMPRef<ANMPStringValue> text = receiver.stringValueOrError(cx);
    if (!text) return {};
    // A new string value holding the receiver's string form.
    return ANMPStringValue::create(text->view(), cx);
  }
  // Statements and control values do find "toString" above, but fail there for want of a string
  // form.
  cx.fail(ANMPErrorCode::NoSuchMethod);
  return {};
}

}  // namespace

ANMPRuntimeValue ANMPApplyBaseMethod(const ANMPRuntimeValue& receiver, const ANMPStringValue& name,
                                     ANMPContext& cx) {
  return applyBase(receiver, name, cx);
}

ANMPRuntimeValue ANMPRuntimeValue::applyWithName(const ANMPStringValue& name,
                                                 std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                                 ANMPContext& cx) const {
  // No method runs once the context has failed, so the first error is not followed by further
  // effects.
  if (cx.failed()) return {};
  switch (type_) {
    case Type::Undefined:
    case Type::Null:
      cx.fail(ANMPErrorCode::MethodOnNullOrUndefined);
      return {};
    case Type::String: {
      // Strings have no fallback to applyBase: a name that is not found here is an error, so even
      // "toString" has to come from this lookup.
      ANMPStringMethod method = ANMPFindStringMethod(name.view());
      if (method == nullptr) {
        cx.fail(ANMPErrorCode::NoSuchMethod);
        return {};
      }
      return method(*this, arguments, scope, cx);
    }
    case Type::Array: return as<ANMPArrayValue>()->applyWithName(name, arguments, scope, cx);
    case Type::Map: return as<ANMPMapValue>()->applyWithName(name, arguments, scope, cx);
    case Type::Function: return as<ANMPFunctionValue>()->applyWithName(name, arguments, scope, cx);
    default: return applyBase(*this, name, cx);
  }
}
