#pragma once
// The list type: an ordered, growable row of slots, each a runtime value or
// a hole, and a set of named properties.
//
// Keys, tested in this order: the string "length" (never a number); an index
// (a number or string whose number form is a finite whole number not below
// zero, however it is written: "1", "01", " 1 " and "1.0" are slot 1, "" is
// slot 0); any other key is a named property under its string form ("-1",
// "1.5").
//
// Growth is bounded: no length above ANMPLimits::arrayLength, and so no index
// at or past it, is accepted (error 11, nothing changes), and every slot is
// charged to the heap (error 18 when it is full). An array that a collection
// swept holds nothing and ignores writes. The string form stops with error 18 when the text it makes
// would pass the longest string, or when arrays nest inside it deeper than
// ANMPLimits::entityDepth (as deep as a value may leave the runtime); an
// array met again inside itself adds no text.

#include <cstdint>
#include <span>
#include <vector>

#include "measurement/pixie/ANMPObjectManager.h"
#include "measurement/pixie/ANMPPropertyMap.h"

class ANMPFunctionValue;

class ANMPArrayValue final : public ANMPTrackedObject {
 public:
  static constexpr ANMPRuntimeValue::Type kValueType = ANMPRuntimeValue::Type::Array;
  static constexpr std::uint64_t kBaseBytes = 96;
  static constexpr std::uint64_t kSlotBytes = sizeof(ANMPRuntimeValue);

  ANMPArrayValue() : ANMPTrackedObject(Kind::Array) {}

  // Fills an empty array with a copy of the values (holes stay holes); false
  // with error 11 past the longest array or 18 when the heap is full.
  bool initWithArray(std::span<const ANMPRuntimeValue> values, ANMPContext& cx);

  // The string form: the slots' string forms joined by the separator; holes,
  // undefined and null add no text; nested arrays join with ",".
  ANMPRef<ANMPStringValue> stringValueWithSeparator(std::u16string_view separator, ANMPContext& cx) const;
  ANMPRef<ANMPStringValue> stringValue(ANMPContext& cx) const { return stringValueWithSeparator(u",", cx); }
  // The number form of the string form (NaN with the error when that fails).
  double doubleValue(ANMPContext& cx) const;

  // Truncates or pads with holes.
  bool setLength(double length, ANMPContext& cx);
  bool setValueForProperty(const ANMPRuntimeValue& value, const ANMPRuntimeValue& key, ANMPContext& cx);
  ANMPRuntimeValue valueForProperty(const ANMPRuntimeValue& key, ANMPContext& cx) const;
  bool removeValueForProperty(const ANMPRuntimeValue& key, ANMPContext& cx);
  bool hasProperty(const ANMPRuntimeValue& key, ANMPContext& cx) const;
  std::uint32_t count() const { return static_cast<std::uint32_t>(slots_.size()); }
  // Named properties (insertion order), then the present indices in ascending order, as string values.
  std::vector<ANMPRuntimeValue> allPropertyNames(ANMPContext& cx) const;
  // The slots in order, holes as undefined.
  std::vector<ANMPRuntimeValue> allElements() const;
  // The slots as they are (holes included).
  std::span<const ANMPRuntimeValue> slots() const { return slots_; }
  const ANMPPropertyMap& propertyMap() const { return properties_; }

  // A named property holding a function is called with the arguments as
  // received (error 17 when it holds anything else); other names go to the
  // array method table.
  ANMPRuntimeValue applyWithName(const ANMPStringValue& name, std::span<const ANMPRuntimeValue> arguments,
                                 ANMPScope& scope, ANMPContext& cx);

  // The list operations the array methods use.
  // A new untracked array of the slots [location, location + length) clipped to the array.
  ANMPRef<ANMPArrayValue> subarrayWithRange(std::size_t location, std::size_t length, ANMPContext& cx) const;
  // Sorts in place: defined values in comparator order (the string forms' code
  // units without one), then undefined, then holes. A failing comparator makes
  // every later pair equal and its first error is reported at the end.
  bool sortUsingFunctionValue(ANMPFunctionValue* comparator, ANMPScope& scope, ANMPContext& cx);
  // Removes up to deleteCount slots from start (both clamped) and inserts the
  // values there; the removed slots, holes kept.
  std::vector<ANMPRuntimeValue> spliceFrom(std::int64_t start, std::int64_t deleteCount,
                                           std::span<const ANMPRuntimeValue> values, ANMPContext& cx);
  // Appends the slots of an array, or any other value as one slot; a control value is error 10.
  bool concat(const ANMPRuntimeValue& value, ANMPContext& cx);
  void reverse();
  ANMPRuntimeValue removeFirstElement();
  ANMPRuntimeValue removeLastElement();
  // Both answer the new count, or -1 with the error when the array would grow past its limits.
  std::int64_t appendElements(std::span<const ANMPRuntimeValue> values, ANMPContext& cx);
  std::int64_t prependElements(std::span<const ANMPRuntimeValue> values, ANMPContext& cx);
  // Strict equality from `from` upwards (downwards for the last); -1 when no slot matches.
  std::int64_t indexOfValue(const ANMPRuntimeValue& value, std::uint64_t from, ANMPContext& cx) const;
  std::int64_t lastIndexOfValue(const ANMPRuntimeValue& value, std::uint64_t from, ANMPContext& cx) const;

 protected:
  void markChildren(ANMPMarker& marker) override;
  void sweepContents(ANMPGarbage& garbage) override;

 private:
  friend class ANMPObjectManager;
  // Resizes the slot list (new slots are holes), charging or crediting the
  // heap; false with error 11 past the longest array or 18 when the heap is full.
  bool resize(std::size_t count, ANMPContext& cx);
  // Replaces the slots, with the same checks.
  bool replaceSlots(std::vector<ANMPRuntimeValue> slots, ANMPContext& cx);
  bool admitCount(std::size_t count, ANMPContext& cx);

  std::vector<ANMPRuntimeValue> slots_;
  ANMPPropertyMap properties_{this};
  mutable bool onPath_ = false;  // inside its own string form
};

inline constexpr std::u16string_view ANMPLengthPropertyName = u"length";
