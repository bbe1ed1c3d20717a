#pragma once
// From program entities to runtime values, and between runtime values and
// the platform's plain values at the boundary with the event-editing layer.
//
// A program entity (wire message RuntimeEntity) is, by its kind (field 1): 1 a
// string literal (field 4, "" when absent), 2 a number literal (field 6, NaN
// when absent), 3 a boolean literal (field 5, false when absent), 4 a
// statement named by field 3 (an opcode numeral or a function's name) with
// the entities of field 2 as its arguments. Any other kind, 0 and absent
// included, is error 12; a statement without a name error 14; either ends the
// conversion of the whole entity. Entities nested deeper than
// ANMPLimits::entityDepth are error 18 (the wire decoder already refuses
// messages nested beyond its own cap).
//
// Converted statements resolve their command once, here; equal texts within
// one conversion share one string value. What a conversion builds (its
// statements and texts) is charged to the context's heap like any value a
// program makes, so that loading a program stays within the heap cap too: a
// conversion that would pass it ends in error 18.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/KeyedHash.h"
#include "foundation/Value.h"
#include "measurement/pixie/ANMPRuntimeValue.h"
#include "measurement/proto/ANMPBMessages.h"

class ANMPMapValue;

// What a value converted to a platform value costs beside its text, as
// ANMPContext::holdConverted counts it: one value, and one entry of a
// dictionary (its node and key beside the value).
inline constexpr std::size_t ANMPConvertedValueBytes = sizeof(ns::Value);
inline constexpr std::size_t ANMPConvertedEntryBytes = sizeof(ns::Value) + 64;

// A list of program entities borrowed from their messages (which must outlive it).
class ANMPEntityList {
 public:
  ANMPEntityList() = default;
  explicit ANMPEntityList(const std::vector<std::shared_ptr<ANMPBRuntimeEntity>>& entities);
  // The top-level statements of a program (its "instructions"), read in place.
  static ANMPEntityList instructionsOf(const NANOMessageBase& program);
  // The data statements of an activity, read in place.
  static ANMPEntityList dataOf(const ANMPBOgtActivity& activity);
  // A program's activities in order, read in place (none when it has none).
  static std::vector<struct ANMPActivityEntities> activitiesOf(const NANOMessageBase& program);

  std::size_t size() const { return records_.size(); }
  // The `count` entities from `first` on (as many as there are), borrowed like these.
  ANMPEntityList slice(std::size_t first, std::size_t count) const {
    ANMPEntityList out;
    first = std::min(first, records_.size());
    count = std::min(count, records_.size() - first);
    out.records_.assign(records_.begin() + static_cast<std::ptrdiff_t>(first),
                        records_.begin() + static_cast<std::ptrdiff_t>(first + count));
    return out;
  }
  const MessageInfo* operator[](std::size_t i) const { return records_[i]; }

 private:
  std::vector<const MessageInfo*> records_;
};

// An activity of a program read in place: the name of the function that
// receives its data (empty when absent or not UTF-8), and its data statements.
struct ANMPActivityEntities {
  std::string name;
  ANMPEntityList data;
};

// Equal texts converted through one interner share one string value, so a
// program's names compare by identity.
class ANMPTextInterner {
 public:
  // A text charged nowhere.
  ANMPRef<ANMPStringValue> get(std::string_view utf8);
  // A new text charged to the context's heap and work meter; null with error
  // 18 when the heap is full or the text is longer than the longest string.
  ANMPRef<ANMPStringValue> get(std::string_view utf8, ANMPContext& cx);

 private:
  // The texts come from programs the server sends: keyed per process.
  std::unordered_map<std::string, ANMPRef<ANMPStringValue>, ns::KeyedTextHash, std::equal_to<>> table_;
};

class ANMPRuntimeEntityConverter {
 public:
  static ANMPRuntimeValue stringValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity);
  static ANMPRuntimeValue numberValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity);
  static ANMPRuntimeValue booleanValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity);
  static ANMPRuntimeValue statementValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity, ANMPContext& cx);
  static ANMPRuntimeValue runtimeValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity, ANMPContext& cx);
  // The same over a RuntimeEntity record; undefined with error 12 for a record of another message.
  static ANMPRuntimeValue runtimeValueFromRecord(const MessageInfo* entity, ANMPContext& cx);
  // The same, sharing equal texts with everything else converted through the interner.
  static ANMPRuntimeValue runtimeValueFromRecord(const MessageInfo* entity, ANMPContext& cx,
                                                 ANMPTextInterner& interner);

  // Whether a decoded program is small enough to convert: at most
  // ANMPLimits::programNodes entities (top-level statements, activities, their
  // data and everything nested in them) and ANMPLimits::programTextBytes bytes
  // of statement names, string literals and activity names. Measured in place,
  // before anything is converted, and stopped as soon as a limit is passed;
  // error 18 with a detail saying which when it is not.
  static bool admitsProgram(const NANOMessageBase& program, ANMPContext& cx);

  // Platform value -> runtime value: null -> null; a string; a boolean; any
  // other number -> a number; a dictionary -> a new map and a list -> a new
  // array (both made in `scope`, their contents converted in order); data,
  // dates and objects -> error 13. Nesting deeper than
  // ANMPLimits::entityDepth is error 18. Undefined on any error.
  static ANMPRuntimeValue runtimeValueFromNSObject(const ns::Value& object, ANMPScope& scope, ANMPContext& cx);

  // Runtime value -> platform value: null -> nothing; undefined -> ""; a map
  // -> a dictionary; an array -> a list of its elements without those that
  // convert to nothing; anything else its number form as a double, or its
  // string form when that is NaN (booleans 1 and 0, numeric strings numbers,
  // other strings strings, NaN "NaN", a function its name). Statement and
  // control values fail (their conversion's error). A map or array met again
  // inside itself, nesting deeper than ANMPLimits::entityDepth, or more than
  // ANMPLimits::arrayLength values in all is error 18 (shared parts would
  // otherwise be copied once per path). Every text is charged to the work
  // meter by its length before it is converted, and everything made is held
  // against the heap cap for the rest of the run (ANMPContext::holdConverted:
  // the host keeps it in an event), so many references to one long string
  // stop at about the heap cap. Nothing, with the error, on failure.
  static std::optional<ns::Value> objectFromRuntimeValue(const ANMPRuntimeValue& value, ANMPContext& cx);
  static std::optional<ns::Dictionary> dictionaryFromMapValue(const ANMPMapValue& map, ANMPContext& cx);
};
