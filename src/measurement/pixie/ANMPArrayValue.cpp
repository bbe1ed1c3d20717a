/*
 * Keeps a program's array as a vector of slots, in which a hole differs from a stored undefined,
 * together with a map for named properties. Property access first sorts the key into length, index
 * or name and then goes to the slots or the map. Growth passes through `resize` or `replaceSlots`,
 * which check the longest length and charge the heap before the slots change, so a refused growth
 * leaves the array as it was. Errors are recorded in the context, so an undefined, empty or -1
 * result can also mean failure. Once `swept_` is set, both of them report success and store
 * nothing.
 */
#include "measurement/pixie/ANMPArrayValue.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMethodTables.h"
#include "measurement/core/ANMPNumberText.h"

namespace {

enum class KeyKind { Length, Index, Named };

// Only the field that fits `kind` is filled: `index` for Index, `name` for Named. For Length
// neither is set.
struct Key {
  KeyKind kind = KeyKind::Named;
  // Stays a double because the number may be larger than any slot position. Users compare it with
  // the size or the limit before they cast it.
  double index = 0;
  ANMPRef<ANMPStringValue> name;  // the named key's string form
};

// Sorts out a key: "length" (a string value only), an index (a number or
// string whose number form is a finite whole number >= 0) or a name.
bool classify(const ANMPRuntimeValue& key, Key& out, ANMPContext& cx) {
  if (key.isString()) {
    const ANMPStringValue* text = key.as<ANMPStringValue>();
    if (text->view() == ANMPLengthPropertyName) {
      out.kind = KeyKind::Length;
      return true;
    }
    // Charged before the text is read as a number, so that a long key is paid for by its length.
    if (!cx.chargeWork(text->length())) return false;
  }
  // The number 0 and the text "0" both end up here and reach the same slot.
  if (ANMPIsZeroOrPositiveInteger(key)) {
    out.kind = KeyKind::Index;
    out.index = ANMPIndexNumber(key);
    return true;
  }
  out.kind = KeyKind::Named;
  out.name = key.stringValueOrError(cx);
  return static_cast<bool>(out.name);
}

// Turns a hole into undefined for values handed to a program. Code that must keep holes, such as
// splicing, uses the slots directly.
ANMPRuntimeValue visible(const ANMPRuntimeValue& slot) { return slot.isHole() ? ANMPRuntimeValue() : slot; }

}  // namespace

// ---------------------------------------------------------------- storage

bool ANMPArrayValue::admitCount(std::size_t count, ANMPContext& cx) {
  // A count equal to the limit is allowed.
  if (count <= cx.limits().arrayLength) return true;
  cx.fail(ANMPErrorCode::InvalidArrayLength, "array longer than the limit");
  return false;
}

// New slots are holes. Going from 2 to 5 slots charges three units of work and 3 * kSlotBytes of
// heap, both before the vector grows; shrinking drops the tail and gives its bytes back. On a
// swept array it returns true without changing the size, so callers must test `swept_` before they
// write to a new slot.
bool ANMPArrayValue::resize(std::size_t count, ANMPContext& cx) {
  if (swept_) return true;
  std::size_t old = slots_.size();
  if (count > old) {
    if (!admitCount(count, cx) || !cx.chargeWork(count - old)) return false;
    if (!charge((count - old) * kSlotBytes)) {
      cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
      return false;
    }
    slots_.resize(count, ANMPRuntimeValue::hole());
  } else if (count < old) {
    slots_.resize(count);
    credit((old - count) * kSlotBytes);
  }
  return true;
}

// Charges or credits only the difference in length. It charges no work; `initWithArray`,
// `spliceFrom` and `prependElements` do that themselves before they build or hand over the new
// slots.
bool ANMPArrayValue::replaceSlots(std::vector<ANMPRuntimeValue> slots, ANMPContext& cx) {
  if (swept_) return true;
  std::size_t old = slots_.size();
  if (slots.size() > old) {
    if (!admitCount(slots.size(), cx)) return false;
    if (!charge((slots.size() - old) * kSlotBytes)) {
      cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
      return false;
    }
  } else {
    credit((old - slots.size()) * kSlotBytes);
  }
  slots_.swap(slots);
  // The old slots go when `slots` does, after the swap.
  return true;
}

bool ANMPArrayValue::initWithArray(std::span<const ANMPRuntimeValue> values, ANMPContext& cx) {
  if (!cx.chargeWork(values.size())) return false;
  return replaceSlots(std::vector<ANMPRuntimeValue>(values.begin(), values.end()), cx);
}

bool ANMPArrayValue::setLength(double length, ANMPContext& cx) {
  // Written as a negation so that NaN is refused too, since any ordered comparison with NaN is
  // false. Both bounds are tested before the cast to an integer.
  if (!(length >= 0) || length > cx.limits().arrayLength) {
    cx.fail(ANMPErrorCode::InvalidArrayLength, "array longer than the limit");
    return false;
  }
  return resize(static_cast<std::size_t>(length), cx);
}

// ---------------------------------------------------------------- properties

ANMPRuntimeValue ANMPArrayValue::valueForProperty(const ANMPRuntimeValue& key, ANMPContext& cx) const {
  Key k;
  if (!classify(key, k, cx)) return {};
  switch (k.kind) {
    case KeyKind::Length: return ANMPRuntimeValue::number(static_cast<double>(slots_.size()));
    case KeyKind::Index:
      // The bound is tested on the double, so the cast is made only for an index that fits.
      // Reading past the end gives undefined and is no error.
      if (k.index < static_cast<double>(slots_.size())) return visible(slots_[static_cast<std::size_t>(k.index)]);
      return {};
    case KeyKind::Named: return properties_.valueForName(*k.name);
  }
  return {};
}

bool ANMPArrayValue::setValueForProperty(const ANMPRuntimeValue& value, const ANMPRuntimeValue& key,
                                         ANMPContext& cx) {
  Key k;
  if (!classify(key, k, cx)) return false;
  switch (k.kind) {
    case KeyKind::Length:
      // Values such as -1 or 2.5 are refused here; `setLength` then checks the upper limit.
      if (!ANMPIsZeroOrPositiveInteger(value)) {
        cx.fail(ANMPErrorCode::InvalidArrayLength);
        return false;
      }
      return setLength(ANMPIndexNumber(value), cx);
    case KeyKind::Index: {
      // An index past the limit is refused before anything is padded.
      if (k.index >= cx.limits().arrayLength) {
        cx.fail(ANMPErrorCode::InvalidArrayLength, "index past the longest array");
        return false;
      }
      auto i = static_cast<std::size_t>(k.index);
      // Writing index 5 into an array of two slots resizes it to six: slots 2 to 4 stay holes and
      // slot 5 gets the value.
      if (i >= slots_.size() && !resize(i + 1, cx)) return false;
      // On a swept array `resize` succeeds without growing, so slot `i` may not exist.
      if (swept_) return true;
      slots_[i] = value;
      return true;
    }
    case KeyKind::Named:
      if (properties_.setValue(k.name, value) == ANMPPropertyMap::SetResult::OverHeap) {
        cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
        return false;
      }
      return true;
  }
  return false;
}

bool ANMPArrayValue::removeValueForProperty(const ANMPRuntimeValue& key, ANMPContext& cx) {
  Key k;
  if (!classify(key, k, cx)) return false;
  if (k.kind == KeyKind::Index) {
    // Removing an element leaves a hole and keeps the length. An index past the end is accepted
    // and changes nothing.
    if (k.index < static_cast<double>(slots_.size())) slots_[static_cast<std::size_t>(k.index)] = ANMPRuntimeValue::hole();
    return true;
  }
  // `classify` leaves the name empty for "length", so it is taken from the key, which is known to
  // be a string in that case.
  ANMPRef<ANMPStringValue> name = k.kind == KeyKind::Length ? ANMPRef<ANMPStringValue>(key.as<ANMPStringValue>()) : k.name;
  properties_.removeValueForName(*name);
  return true;
}

// A hole counts as absent, although reading it gives undefined just like a stored undefined. False
// is also the answer when the key could not be sorted out.
bool ANMPArrayValue::hasProperty(const ANMPRuntimeValue& key, ANMPContext& cx) const {
  Key k;
  if (!classify(key, k, cx)) return false;
  if (k.kind == KeyKind::Index) {
    return k.index < static_cast<double>(slots_.size()) && !slots_[static_cast<std::size_t>(k.index)].isHole();
  }
  if (k.kind == KeyKind::Length) return properties_.hasName(ANMPLengthPropertyName);
  return properties_.hasName(*k.name);
}

// Named properties come first, then the filled slots in rising order as texts. An array 1, hole, 3
// with a property "x" gives "x", "0", "2".
std::vector<ANMPRuntimeValue> ANMPArrayValue::allPropertyNames(ANMPContext& cx) const {
  std::vector<ANMPRuntimeValue> names;
  if (!cx.chargeWork(slots_.size() + properties_.count())) return names;
  for (auto& name : properties_.allNames()) names.emplace_back(std::move(name));
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].isHole()) continue;
    ANMPRef<ANMPStringValue> index = ANMPStringValue::create(std::u16string(ANMPNumberToText16(static_cast<double>(i))), cx);
    // Drops the names collected so far: after an error the caller gets an empty list, not a
    // partial one.
    if (!index) return {};
    names.emplace_back(std::move(index));
  }
  return names;
}

// Keeps the length and positions of the slots; holes come out as undefined.
std::vector<ANMPRuntimeValue> ANMPArrayValue::allElements() const {
  std::vector<ANMPRuntimeValue> out;
  out.reserve(slots_.size());
  for (const ANMPRuntimeValue& slot : slots_) out.push_back(visible(slot));
  return out;
}

// ---------------------------------------------------------------- forms

ANMPRef<ANMPStringValue> ANMPArrayValue::stringValueWithSeparator(std::u16string_view separator,
                                                                  ANMPContext& cx) const {
  // Depth-first over nested arrays with an explicit stack: no recursion, and
  // an array met again inside itself adds no text. The text is checked
  // against the longest string before it grows, so shared nested arrays
  // (whose text doubles per level) stop at the limit. Arrays nested deeper
  // than a value may be converted out of the runtime are error 18: a program
  // can wrap an array in an array a hundred thousand times, and each level of
  // such a chain costs far more than the one unit of work it is charged, so
  // a run that printed it again and again would hold the queue for a minute.
  struct Frame {
    // `next` is the slot to write when the walk comes back to this array. The stack holds the
    // arrays from the outermost one down to the current one.
    const ANMPArrayValue* array;
    std::size_t next;
    std::u16string_view separator;
  };
  std::vector<Frame> stack{{this, 0, separator}};
  onPath_ = true;
  std::u16string out;
  const std::uint64_t limit = cx.limits().stringLength;
  // The `onPath_` marks live in the arrays and outlast this call, so every early return must clear
  // them. An array left marked would be skipped as if it contained itself the next time it was
  // met.
  auto unwind = [&] {
    for (const Frame& f : stack) f.array->onPath_ = false;
  };
  auto append = [&](std::u16string_view text) {
    if (out.size() + text.size() > limit) {
      cx.fail(ANMPErrorCode::InstructionLimit, "string too long");
      return false;
    }
    if (!cx.chargeWork(text.size())) return false;
    out.append(text);
    return true;
  };
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.array->slots_.size()) {
      // Cleared as soon as the array is finished, so the same array may appear again beside
      // itself: with b = [1], the array [b, b] gives "1,1".
      frame.array->onPath_ = false;
      stack.pop_back();
      continue;
    }
    // Advanced before a nested array is pushed, so that the walk goes on with the following slot
    // when it returns.
    std::size_t i = frame.next++;
    // The separator depends only on the position, not on whether the slot has text, so 1, null, 3
    // gives "1,,3".
    if (i > 0 && !append(frame.separator)) return unwind(), nullptr;
    // Paid for each slot, so that holes and nulls, which add no text, still cost work.
    if (!cx.chargeWork(1)) return unwind(), nullptr;
    const ANMPRuntimeValue& slot = frame.array->slots_[i];
    if (slot.isHole() || slot.isUndefined() || slot.isNull()) continue;
    if (slot.isArray()) {
      const ANMPArrayValue* child = slot.as<ANMPArrayValue>();
      // An array that is still open adds nothing: for a = [1, a] the text is "1,".
      if (child->onPath_) continue;
      if (stack.size() >= cx.limits().entityDepth) {
        cx.fail(ANMPErrorCode::InstructionLimit, "value nests too deep");
        return unwind(), nullptr;
      }
      child->onPath_ = true;
      stack.push_back({child, 0, u","});  // `frame` is not used after this
      continue;
    }
    ANMPRef<ANMPStringValue> text = slot.stringValueOrError(cx);
    if (!text || !append(text->view())) return unwind(), nullptr;
  }
  return ANMPStringValue::create(out, cx);
}

// The number is read from the string form, so an array holding just 5 gives 5. If the text cannot
// be made the result is NaN, and the error is in the context.
double ANMPArrayValue::doubleValue(ANMPContext& cx) const {
  ANMPRef<ANMPStringValue> text = stringValue(cx);
  if (!text) return std::nan("");
  return ANMPTextToNumber(text->view());
}

// ---------------------------------------------------------------- methods

ANMPRuntimeValue ANMPArrayValue::applyWithName(const ANMPStringValue& name,
                                               std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                               ANMPContext& cx) {
  // A stored property goes before the built-in method of the same name, and one that is not a
  // function is an error instead of falling through to the table.
  if (const ANMPRuntimeValue* stored = properties_.find(name)) {
    if (!stored->isFunction()) {
      cx.fail(ANMPErrorCode::NoSuchMethod);
      return {};
    }
    // A copy, because the function may replace or remove this property while it runs, and `stored`
    // points into the map.
    ANMPRuntimeValue function = *stored;
    return function.as<ANMPFunctionValue>()->invokeWithArguments(arguments, scope, cx);
  }
  ANMPArrayMethod method = ANMPFindArrayMethod(name.view());
  if (method == nullptr) {
    cx.fail(ANMPErrorCode::NoSuchMethod);
    return {};
  }
  ANMPRef<ANMPArrayValue> self(this);  // held while the method runs
  return method(*this, arguments, scope, cx);
}

ANMPRef<ANMPArrayValue> ANMPArrayValue::subarrayWithRange(std::size_t location, std::size_t length,
                                                          ANMPContext& cx) const {
  // Both arguments are cut to fit: with three slots, location 1 and length 10 take two slots.
  // Holes are copied as holes.
  std::size_t start = std::min(location, slots_.size());
  std::size_t taken = std::min(length, slots_.size() - start);
  ANMPRef<ANMPArrayValue> out = ANMPMake<ANMPArrayValue>();
  if (!out->initWithArray(std::span<const ANMPRuntimeValue>(slots_).subspan(start, taken), cx)) return nullptr;
  return out;
}

// Sorts a copy of the slots and puts the result back at the end, so the comparator may change the
// array meanwhile without disturbing the sort. A null comparator means order by string form.
bool ANMPArrayValue::sortUsingFunctionValue(ANMPFunctionValue* comparator, ANMPScope& scope, ANMPContext& cx) {
  if (cx.failed()) return false;
  // The working copy (the items, their string forms, two lists of positions)
  // is charged while the comparator runs: it may sort again.
  ANMPHeldBytes copy;
  const std::uint64_t perItem = sizeof(ANMPRuntimeValue) + 2 * sizeof(std::size_t) +
                                (comparator == nullptr ? sizeof(ANMPRef<ANMPStringValue>) : 0);
  if (!copy.hold(slots_.size() * perItem, cx)) return false;
  std::vector<ANMPRuntimeValue> items(slots_.begin(), slots_.end());
  // Keeps the comparator alive for the whole sort, even if its own code drops the last other
  // reference to it.
  ANMPRef<ANMPFunctionValue> held(comparator);
  ANMPErrorCode firstError = ANMPErrorCode::None;
  const char* firstDetail = nullptr;
  auto remember = [&](const ANMPContext& inner) {
    if (firstError == ANMPErrorCode::None) {
      firstError = inner.code();
      firstDetail = inner.detail();
    }
  };
  // Without a comparator the string forms are compared; each is made once.
  std::vector<ANMPRef<ANMPStringValue>> texts;
  if (comparator == nullptr) {
    texts.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].isHole() || items[i].isUndefined()) continue;
      // A context of its own that shares the meters: the work still counts, but an error does not
      // mark `cx` as failed before the sort is finished.
      ANMPContext inner(cx.meters());
      texts[i] = items[i].stringValueOrError(inner);
      if (inner.failed()) remember(inner);
    }
  }
  // -1: a before b, 0: equal, 1: b before a.
  auto order = [&](std::size_t ia, std::size_t ib) -> int {
    // After the first error all pairs count as equal. The comparator is not called again, and the
    // remaining merges just keep each run's order.
    if (firstError != ANMPErrorCode::None) return 0;
    const ANMPRuntimeValue& a = items[ia];
    const ANMPRuntimeValue& b = items[ib];
    // Holes and undefined are placed without asking the comparator: values first, then undefined,
    // then holes.
    if (a.isHole() || b.isHole()) return a.isHole() == b.isHole() ? 0 : (b.isHole() ? -1 : 1);
    if (a.isUndefined() || b.isUndefined()) return a.isUndefined() == b.isUndefined() ? 0 : (b.isUndefined() ? -1 : 1);
    if (comparator == nullptr) {
      const auto& x = texts[ia];
      const auto& y = texts[ib];
      if (!x || !y) return 0;
      // Charged for the units actually compared, not for the texts' lengths.
      auto [at, ignored] = std::mismatch(x->view().begin(), x->view().end(), y->view().begin(), y->view().end());
      ANMPContext inner(cx.meters());
      // For "12" and "13" the texts part at position 1, so two units are charged.
      if (!inner.chargeWork(static_cast<std::size_t>(at - x->view().begin()) + 1)) {
        remember(inner);
        return 0;
      }
      return ANMPCompareText(x->view(), y->view());
    }
    ANMPContext inner(cx.meters());
    const ANMPRuntimeValue pair[] = {a, b};
    ANMPRuntimeValue result = comparator->invokeWithArguments(pair, scope, inner);
    double d = inner.failed() ? 0 : result.doubleValueOrError(inner);
    if (inner.failed()) {
      remember(inner);
      return 0;
    }
    // A NaN result fails both tests and counts as equal.
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
  };
  // A merge sort over positions: it stays in bounds and ends whatever the
  // comparator answers (an inconsistent one gives some order, never a fault).
  std::vector<std::size_t> index(items.size()), scratch(items.size());
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
  // Merges runs of 1, 2, 4 and so on. For the items 3 1 2 the first pass turns the positions 0 1 2
  // into 1 0 2, and the second merges 1 0 with 2 into 1 2 0, which reads 1, 2, 3.
  for (std::size_t width = 1; width < index.size(); width *= 2) {
    for (std::size_t lo = 0; lo < index.size(); lo += 2 * width) {
      // The last runs may be short or missing, so both ends are cut to the size.
      std::size_t mid = std::min(lo + width, index.size()), hi = std::min(lo + 2 * width, index.size());
      // The right run gives its element only when it is strictly smaller, which keeps equal
      // elements in their old order.
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) scratch[k++] = order(index[j], index[i]) < 0 ? index[j++] : index[i++];
      while (i < mid) scratch[k++] = index[i++];
      while (j < hi) scratch[k++] = index[j++];
    }
    index.swap(scratch);
  }
  std::vector<ANMPRuntimeValue> sorted;
  sorted.reserve(items.size());
  // `index` holds each position once, so no item is moved from twice.
  for (std::size_t i : index) sorted.push_back(std::move(items[i]));
  // Done before the stored error is reported, so even a failing comparator leaves the array with
  // all its elements. It also overwrites whatever the comparator did to the slots.
  if (!replaceSlots(std::move(sorted), cx)) return false;
  if (firstError != ANMPErrorCode::None) {
    cx.fail(firstError, firstDetail);
    return false;
  }
  return true;
}

// Returns the removed slots. For a, b, c with start 1, count 1 and the values x, y it returns b
// and leaves a, x, y, c. An empty result can mean that nothing was removed or that the call
// failed, which only the context tells.
std::vector<ANMPRuntimeValue> ANMPArrayValue::spliceFrom(std::int64_t start, std::int64_t deleteCount,
                                                         std::span<const ANMPRuntimeValue> values,
                                                         ANMPContext& cx) {
  auto count = static_cast<std::int64_t>(slots_.size());
  start = std::clamp<std::int64_t>(start, 0, count);
  // Limited by the already clamped start, so that `from + deleteCount` never passes the end.
  deleteCount = std::clamp<std::int64_t>(deleteCount, 0, count - start);
  auto from = slots_.begin() + start;
  std::vector<ANMPRuntimeValue> removed(from, from + deleteCount);
  std::vector<ANMPRuntimeValue> next;
  if (!cx.chargeWork(slots_.size() + values.size())) return {};
  next.reserve(slots_.size() - removed.size() + values.size());
  next.insert(next.end(), slots_.begin(), from);
  next.insert(next.end(), values.begin(), values.end());
  next.insert(next.end(), from + deleteCount, slots_.end());
  if (!replaceSlots(std::move(next), cx)) return {};
  return removed;
}

// Appends to this array itself. An array argument is opened one level only: arrays inside it are
// added as single elements.
bool ANMPArrayValue::concat(const ANMPRuntimeValue& value, ANMPContext& cx) {
  if (value.isControl()) {
    cx.fail(ANMPErrorCode::ArgumentType);
    return false;
  }
  if (value.isArray()) {
    // A copy first: the array may be this one.
    std::vector<ANMPRuntimeValue> added(value.as<ANMPArrayValue>()->slots_);
    return appendElements(added, cx) >= 0;
  }
  // Treats the single value as a span of one, so both cases share the checks in `appendElements`.
  return appendElements(std::span<const ANMPRuntimeValue>(&value, 1), cx) >= 0;
}

// Holes move like other slots: 1, hole, 3 becomes 3, hole, 1.
void ANMPArrayValue::reverse() { std::reverse(slots_.begin(), slots_.end()); }

// An empty array gives undefined and is no error. The value is copied out before the erase
// destroys its slot.
ANMPRuntimeValue ANMPArrayValue::removeFirstElement() {
  if (slots_.empty()) return {};
  ANMPRuntimeValue first = visible(slots_.front());
  slots_.erase(slots_.begin());
  credit(kSlotBytes);
  return first;
}

ANMPRuntimeValue ANMPArrayValue::removeLastElement() {
  if (slots_.empty()) return {};
  ANMPRuntimeValue last = visible(slots_.back());
  slots_.pop_back();
  credit(kSlotBytes);
  return last;
}

// Returns the new length, or -1 on failure. `values` must not point into this array's own slots,
// because the resize may move them; `concat` makes its copy for that reason.
std::int64_t ANMPArrayValue::appendElements(std::span<const ANMPRuntimeValue> values, ANMPContext& cx) {
  std::size_t old = slots_.size();
  if (!resize(old + values.size(), cx)) return -1;
  // On a swept array the resize added no slots, so copying would write past the end.
  if (!swept_) std::copy(values.begin(), values.end(), slots_.begin() + static_cast<std::ptrdiff_t>(old));
  return static_cast<std::int64_t>(slots_.size());
}

std::int64_t ANMPArrayValue::prependElements(std::span<const ANMPRuntimeValue> values, ANMPContext& cx) {
  if (!cx.chargeWork(slots_.size() + values.size())) return -1;
  // The new values keep their order: x, y put before c give x, y, c. The old slots are copied, not
  // moved, so the array is intact if `replaceSlots` refuses.
  std::vector<ANMPRuntimeValue> next(values.begin(), values.end());
  next.insert(next.end(), slots_.begin(), slots_.end());
  if (!replaceSlots(std::move(next), cx)) return -1;
  return static_cast<std::int64_t>(slots_.size());
}

// Searches upwards from `from`; a start at or past the end finds nothing. Since -1 also stands for
// a failed comparison or used-up work, the caller has to look at the context to tell them apart.
std::int64_t ANMPArrayValue::indexOfValue(const ANMPRuntimeValue& value, std::uint64_t from, ANMPContext& cx) const {
  for (std::uint64_t i = from; i < slots_.size(); ++i) {
    const ANMPRuntimeValue& slot = slots_[i];
    if (slot.isHole()) continue;
    bool equal = ANMPStrictEqualityCompare(value, slot, cx);
    if (cx.failed() || !cx.chargeWork(1)) return -1;
    if (equal) return static_cast<std::int64_t>(i);
  }
  return -1;
}

std::int64_t ANMPArrayValue::lastIndexOfValue(const ANMPRuntimeValue& value, std::uint64_t from,
                                              ANMPContext& cx) const {
  // Needed before the next line, where `size() - 1` would wrap around for an empty array.
  if (slots_.empty()) return -1;
  // `i` starts one above the first slot to test and is lowered in the condition, so the unsigned
  // counter reaches slot 0 and stops. With four slots and `from` 9 it starts at 4 and tests slot 3
  // first. Taking the minimum before adding 1 keeps the largest `from` from overflowing.
  for (std::uint64_t i = std::min<std::uint64_t>(from, slots_.size() - 1) + 1; i-- > 0;) {
    const ANMPRuntimeValue& slot = slots_[i];
    if (slot.isHole()) continue;
    bool equal = ANMPStrictEqualityCompare(value, slot, cx);
    if (cx.failed() || !cx.chargeWork(1)) return -1;
    if (equal) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// ---------------------------------------------------------------- collection

void ANMPArrayValue::markChildren(ANMPMarker& marker) {
  // Both stores have to be marked, since a value may be reachable through this array alone.
  properties_.forEachValue([&](const ANMPRuntimeValue& v) { marker.mark(v); });
  for (const ANMPRuntimeValue& slot : slots_) marker.mark(slot);
}

void ANMPArrayValue::sweepContents(ANMPGarbage& garbage) {
  properties_.sweepInto(garbage);
  for (ANMPRuntimeValue& slot : slots_) {
    // Heap values are handed to `garbage` instead of being released here; the other slots simply
    // go with the clear.
    if (slot.isHeap()) garbage.values.push_back(std::move(slot));
  }
  slots_.clear();
  slots_.shrink_to_fit();
  // Gives back what is still charged beyond the base size, so the slots need not be counted.
  if (charged() > kBaseBytes) credit(charged() - kBaseBytes);
}
