/*
 * Turns decoded program records into runtime values, and platform values into runtime values and
 * back. Records pass through a recursive switch on their kind, in which a statement converts its
 * arguments before it is built and an interner shares equal texts. Entity lists only borrow
 * pointers to records, so the messages must outlive them. A program can be measured beforehand by
 * a walk that converts nothing. Failures go into the context, which callers must ask, since an
 * undefined or missing result can also be a proper answer.
 */
#include "measurement/pixie/ANMPRuntimeEntityConverter.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/Unicode.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/pixie/ANMPStatementValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"

namespace {

namespace F = ANMPBRuntimeEntityField;
// The entity kinds (its type field).
constexpr std::int32_t kStringLiteral = 1, kNumberLiteral = 2, kBooleanLiteral = 3, kStatement = 4;

// The schema is compared by address. This has to hold before a record's fields may be read by the
// entity's field numbers, because the cells themselves carry no type.
bool isEntity(const MessageInfo* r) {
  return r != nullptr && r->fields != nullptr && r->schema == &nano::kSchemaRuntimeEntity;
}

std::int32_t kindOf(const MessageInfo* r) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(nano::cellWord(r->fields[F::type])));
}

// A string field as UTF-8 bytes; nothing when absent or not valid UTF-8 (as the accessors read it).
std::optional<std::string_view> textOf(const MessageInfo* r, std::uint32_t index) {
  auto* a = static_cast<const ArrayInfo*>(r->fields[index]);
  if (a == nullptr || a->data == nullptr) return std::nullopt;
  std::string_view text(static_cast<const char*>(a->data), a->size);
  if (!ns::isValidUTF8(text)) return std::nullopt;
  return text;
}

// An absent list and an empty one look the same to the caller. The span points into the record's
// own storage, and its elements may be null.
std::span<MessageInfo* const> argumentsOf(const MessageInfo* r) {
  auto* list = static_cast<const ArrayInfo*>(r->fields[F::value]);
  if (list == nullptr || list->data == nullptr) return {};
  return {static_cast<MessageInfo* const*>(list->data), list->size};
}

using Interner = ANMPTextInterner;

// With a context, a new text is charged to its heap (null, with error 18, when full).
ANMPRuntimeValue stringLiteral(const MessageInfo* r, Interner& in, ANMPContext* cx) {
  // A text that is absent or not valid UTF-8 becomes an empty string here, whereas for a
  // statement's name the same condition is an error.
  auto text = textOf(r, F::string_value);
  ANMPRef<ANMPStringValue> s = cx ? in.get(text ? *text : std::string_view(), *cx)
                                  : in.get(text ? *text : std::string_view());
  if (!s) return {};
  return s;
}

ANMPRuntimeValue numberLiteral(const MessageInfo* r) {
  // An absent number becomes NaN and not 0, so it stays distinct from a stored zero.
  if (r->fields[F::number_value] == nullptr) return ANMPRuntimeValue::number(std::numeric_limits<double>::quiet_NaN());
  return ANMPRuntimeValue::number(nano::cellDouble(r->fields[F::number_value]));
}

ANMPRuntimeValue booleanLiteral(const MessageInfo* r) {
  // Only the low byte counts, and only 1 is true: a cell of 0x101 is masked to 1 and gives true, a
  // cell of 2 gives false.
  return ANMPRuntimeValue::boolean((nano::cellWord(r->fields[F::boolean_value]) & 0xff) == 1);
}

ANMPRuntimeValue convert(const MessageInfo* r, ANMPContext& cx, Interner& in, std::uint32_t depth);

ANMPRuntimeValue statement(const MessageInfo* r, ANMPContext& cx, Interner& in, std::uint32_t depth) {
  auto name = textOf(r, F::function_name);
  if (!name) {
    cx.fail(ANMPErrorCode::NamelessStatement);
    return {};
  }
  ANMPRef<ANMPStringValue> functionName = in.get(*name, cx);
  if (!functionName) return {};
  std::vector<ANMPRuntimeValue> arguments;
  auto children = argumentsOf(r);
  arguments.reserve(children.size());
  for (const MessageInfo* child : children) {
    arguments.push_back(convert(child, cx, in, depth + 1));
    // Stops at the first child that fails; the siblings after it are not converted, and what was
    // built so far goes with the vector.
    if (cx.failed()) return {};
  }
  // Has to come before the statement is created, because the name it searches by is moved away
  // there.
  const ANMPCommandEntry* command = ANMPCommandRegistrar::sharedInstance().commandForName(functionName->view());
  const std::size_t count = arguments.size();
  ANMPRef<ANMPStatementValue> value = ANMPStatementValue::create(std::move(functionName), arguments, command);
  // What a program builds counts against the heap cap like what it runs:
  // a function's body lives as long as the function.
  if (!value->attachHeap(cx.heap(), ANMPStatementValue::allocationBytes(count))) {
    cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
    return {};
  }
  return value;
}

ANMPRuntimeValue convert(const MessageInfo* r, ANMPContext& cx, Interner& in, std::uint32_t depth) {
  if (cx.failed()) return {};
  // The outermost entity has depth 1 and each level of arguments adds one, literals included. With
  // a limit of 3, a statement holding a statement holding a number converts, and one more level
  // around them fails.
  if (depth > cx.limits().entityDepth) {
    cx.fail(ANMPErrorCode::InstructionLimit, "program entities nest too deep");
    return {};
  }
  if (!isEntity(r)) {
    cx.fail(ANMPErrorCode::UnrecognisedEntity, "not a program entity");
    return {};
  }
  switch (kindOf(r)) {
    case kStringLiteral: return stringLiteral(r, in, &cx);
    case kNumberLiteral: return numberLiteral(r);
    case kBooleanLiteral: return booleanLiteral(r);
    case kStatement: return statement(r, cx, in, depth);
    default: cx.fail(ANMPErrorCode::UnrecognisedEntity); return {};
  }
}

const MessageInfo* recordOf(const ANMPBRuntimeEntity& entity) { return entity.messageInfo(); }

}  // namespace

// The key is a copy of the bytes, so `utf8` may point into a message that goes away before the
// interner does.
ANMPRef<ANMPStringValue> ANMPTextInterner::get(std::string_view utf8) {
  auto found = table_.find(utf8);
  if (found != table_.end()) return found->second;
  ANMPRef<ANMPStringValue> s = ANMPStringValue::fromUTF8(utf8);
  table_.emplace(std::string(utf8), s);
  return s;
}

ANMPRef<ANMPStringValue> ANMPTextInterner::get(std::string_view utf8, ANMPContext& cx) {
  auto found = table_.find(utf8);
  if (found != table_.end()) return found->second;
  ANMPRef<ANMPStringValue> s = ANMPStringValue::fromUTF8(utf8, cx);
  // A refused text is not entered, so the table holds no null from here and a later hit can be
  // returned unchecked. A hit costs no heap, as the string was charged when it was first made.
  if (!s) return nullptr;
  table_.emplace(std::string(utf8), s);
  return s;
}

// ---------------------------------------------------------------- entity lists

ANMPEntityList::ANMPEntityList(const std::vector<std::shared_ptr<ANMPBRuntimeEntity>>& entities) {
  records_.reserve(entities.size());
  // A null entity keeps its place as a null record. Conversion then refuses it as unrecognised,
  // where leaving it out would hide it and shift the entities after it.
  for (const auto& e : entities) records_.push_back(e ? e->messageInfo() : nullptr);
}

namespace {

// Copies the pointers and not the records. The schema is not looked at, so the caller must know
// that `index` names a list of messages in this record; the elements may still be null.
std::vector<const MessageInfo*> listField(const MessageInfo* r, std::uint32_t index) {
  std::vector<const MessageInfo*> out;
  if (r == nullptr || r->fields == nullptr) return out;
  auto* list = static_cast<const ArrayInfo*>(r->fields[index]);
  if (list == nullptr || list->data == nullptr) return out;
  auto* const* elements = static_cast<MessageInfo* const*>(list->data);
  out.assign(elements, elements + list->size);
  return out;
}

}  // namespace

ANMPEntityList ANMPEntityList::instructionsOf(const NANOMessageBase& program) {
  ANMPEntityList list;
  const MessageInfo* r = program.messageInfo();
  // A message of another schema gives an empty list and no error.
  if (r != nullptr && r->schema == &nano::kSchemaProgram) list.records_ = listField(r, 0);
  return list;
}

ANMPEntityList ANMPEntityList::dataOf(const ANMPBOgtActivity& activity) {
  ANMPEntityList list;
  list.records_ = listField(activity.messageInfo(), 1);
  return list;
}

namespace {

// Program field 2 (its activities), the list inside it, and an activity's fields.
constexpr std::uint32_t kProgramInstructions = 0, kProgramActivities = 1, kActivitiesList = 0, kActivityName = 0,
                        kActivityData = 1;

// The activity records of a program, each of the activity's own message.
std::vector<const MessageInfo*> activityRecords(const MessageInfo* r) {
  if (r == nullptr || r->fields == nullptr || r->schema != &nano::kSchemaProgram) return {};
  const auto* activities = static_cast<const MessageInfo*>(r->fields[kProgramActivities]);
  if (activities == nullptr || activities->fields == nullptr || activities->schema != &nano::kSchemaOgtActivities) {
    return {};
  }
  std::vector<const MessageInfo*> out;
  // Both the size measure and the reading of activities go through this filter, so the activities
  // that are counted are the same ones that are later handed out.
  for (const MessageInfo* activity : listField(activities, kActivitiesList)) {
    if (activity == nullptr || activity->fields == nullptr || activity->schema != &nano::kSchemaOgtActivity) continue;
    out.push_back(activity);
  }
  return out;
}

}  // namespace

std::vector<ANMPActivityEntities> ANMPEntityList::activitiesOf(const NANOMessageBase& program) {
  std::vector<ANMPActivityEntities> out;
  for (const MessageInfo* record : activityRecords(program.messageInfo())) {
    ANMPActivityEntities activity;
    // The name is copied, while the data remains pointers into the program. A name that is absent
    // or not valid UTF-8 comes out empty, and the activity is kept all the same.
    activity.name = std::string(textOf(record, kActivityName).value_or(std::string_view()));
    activity.data.records_ = listField(record, kActivityData);
    out.push_back(std::move(activity));
  }
  return out;
}

// ---------------------------------------------------------------- program size

namespace {

// Takes the stored size without testing the encoding, so a text that conversion would not accept
// still counts towards the limit.
std::size_t textBytes(const MessageInfo* r, std::uint32_t index) {
  auto* a = static_cast<const ArrayInfo*>(r->fields[index]);
  return a == nullptr || a->data == nullptr ? 0 : a->size;
}

// Counts nodes and text bytes, stopping as soon as either passes its limit.
class ProgramMeasure {
 public:
  explicit ProgramMeasure(ANMPContext& cx) : cx_(cx) {}

  bool program(const MessageInfo* r) {
    // A message that is not a program has nothing to count and passes. False is returned only
    // after a limit was exceeded and the error recorded.
    if (r == nullptr || r->fields == nullptr || r->schema != &nano::kSchemaProgram) return true;
    if (!entities(listField(r, kProgramInstructions))) return false;
    for (const MessageInfo* activity : activityRecords(r)) {
      if (!add(1, textBytes(activity, kActivityName))) return false;
      if (!entities(listField(activity, kActivityData))) return false;
    }
    return true;
  }

 private:
  // Iterative: the decoder bounds the nesting, but the walk needs no stack anyway.
  bool entities(std::vector<const MessageInfo*> work) {
    while (!work.empty()) {
      // Taking from the back visits the last sibling first, which does no harm because only totals
      // are kept.
      const MessageInfo* r = work.back();
      work.pop_back();
      if (!isEntity(r)) continue;  // the conversion reports it
      // Both text fields count whatever the entity's kind. A statement with three literal
      // arguments adds 4 nodes.
      if (!add(1, textBytes(r, F::function_name) + textBytes(r, F::string_value))) return false;
      for (const MessageInfo* child : argumentsOf(r)) work.push_back(child);
    }
    return true;
  }

  bool add(std::uint64_t nodes, std::uint64_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    // The totals run over instructions and activities together, and reaching a limit is still
    // allowed: with a limit of 100 nodes the 100th passes and the 101st fails.
    if (nodes_ > cx_.limits().programNodes) {
      cx_.fail(ANMPErrorCode::InstructionLimit, "program too large: too many entities");
      return false;
    }
    if (bytes_ > cx_.limits().programTextBytes) {
      cx_.fail(ANMPErrorCode::InstructionLimit, "program too large: too much text");
      return false;
    }
    return true;
  }

  ANMPContext& cx_;
  std::uint64_t nodes_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

bool ANMPRuntimeEntityConverter::admitsProgram(const NANOMessageBase& program, ANMPContext& cx) {
  if (cx.failed()) return false;
  return ProgramMeasure(cx).program(program.messageInfo());
}

// ---------------------------------------------------------------- entities

ANMPRuntimeValue ANMPRuntimeEntityConverter::stringValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity) {
  // This and the two methods after it do not look at the entity's kind; the caller chooses the one
  // that fits. The interner lives for this call alone, and without a context the string is not
  // charged to a heap.
  Interner in;
  return stringLiteral(recordOf(entity), in, nullptr);
}

ANMPRuntimeValue ANMPRuntimeEntityConverter::numberValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity) {
  return numberLiteral(recordOf(entity));
}

ANMPRuntimeValue ANMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity) {
  return booleanLiteral(recordOf(entity));
}

ANMPRuntimeValue ANMPRuntimeEntityConverter::statementValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity,
                                                                              ANMPContext& cx) {
  Interner in;
  return statement(recordOf(entity), cx, in, 1);
}

ANMPRuntimeValue ANMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const ANMPBRuntimeEntity& entity,
                                                                            ANMPContext& cx) {
  return runtimeValueFromRecord(recordOf(entity), cx);
}

ANMPRuntimeValue ANMPRuntimeEntityConverter::runtimeValueFromRecord(const MessageInfo* entity, ANMPContext& cx) {
  // Texts are shared within this one entity only. A caller with several entities passes its own
  // interner to the overload below.
  Interner in;
  return convert(entity, cx, in, 1);
}

ANMPRuntimeValue ANMPRuntimeEntityConverter::runtimeValueFromRecord(const MessageInfo* entity, ANMPContext& cx,
                                                                     ANMPTextInterner& interner) {
  return convert(entity, cx, interner, 1);
}

// ---------------------------------------------------------------- platform values

namespace {

ANMPRuntimeValue fromObject(const ns::Value& object, ANMPScope& scope, ANMPContext& cx, std::uint32_t depth) {
  if (cx.failed()) return {};
  // Depth counts as it does for program entities: 1 for the outermost value and one more inside
  // each dictionary or array.
  if (depth > cx.limits().entityDepth) {
    cx.fail(ANMPErrorCode::InstructionLimit, "value nests too deep");
    return {};
  }
  switch (object.kind()) {
    case ns::Value::Kind::Null: return ANMPRuntimeValue::null();
    case ns::Value::Kind::String: {
      ANMPRef<ANMPStringValue> s = ANMPStringValue::fromUTF8(object.asString(), cx);
      if (!s) return {};
      return s;
    }
    case ns::Value::Kind::Bool: return ANMPRuntimeValue::boolean(object.asBool());
    case ns::Value::Kind::Integer:
    // Integers become doubles too, so beyond 2^53 they may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    case ns::Value::Kind::Double: return ANMPRuntimeValue::number(object.numberAsDouble());
    case ns::Value::Kind::Dictionary: {
      ANMPRef<ANMPMapValue> map = ANMPObjectManager::mapValueWithScope(scope, cx);
      if (!map) return {};
      for (const auto& [key, value] : object.asDictionary()) {
        ANMPRuntimeValue converted = fromObject(value, scope, cx, depth + 1);
        if (cx.failed()) return {};
        ANMPRef<ANMPStringValue> name = ANMPStringValue::fromUTF8(key, cx);
        if (!name || !map->setValueForProperty(name, std::move(converted), cx)) return {};
      }
      return map;
    }
    case ns::Value::Kind::Array: {
      std::vector<ANMPRuntimeValue> elements;
      elements.reserve(object.asArray().size());
      for (const ns::Value& element : object.asArray()) {
        elements.push_back(fromObject(element, scope, cx, depth + 1));
        if (cx.failed()) return {};
      }
      // Unlike the map, which is created first and then filled, the array is made from the
      // finished elements, so a failing element means that no array is created.
      ANMPRef<ANMPArrayValue> array = ANMPObjectManager::arrayValueWithArray(elements, scope, cx);
      if (!array) return {};
      return array;
    }
    // One such value at any depth fails the whole conversion, because each enclosing level returns
    // as soon as the context has an error.
    case ns::Value::Kind::Data:
    case ns::Value::Kind::Date:
    case ns::Value::Kind::Object: break;
  }
  cx.fail(ANMPErrorCode::NoRuntimeForm);
  return {};
}

class ObjectWriter {
 public:
  explicit ObjectWriter(ANMPContext& cx) : cx_(cx) {}

  // No result has two meanings: a null value, which is left out without an error, or a failure,
  // which is in the context. Callers have to ask the context to tell them apart.
  std::optional<ns::Value> value(const ANMPRuntimeValue& v, std::uint32_t depth) {
    // The count comes before the test for null, so values that are dropped use up the allowance as
    // well.
    if (cx_.failed() || !count()) return std::nullopt;
    if (v.isNull()) return std::nullopt;
    if (!cx_.holdConverted(ANMPConvertedValueBytes)) return std::nullopt;
    // Undefined is written as an empty string and so, unlike null, keeps its key or its place in
    // an array.
    if (v.isUndefined()) return ns::Value(std::string());
    if (v.isMap()) {
      auto d = dictionary(*v.as<ANMPMapValue>(), depth);
      if (!d) return std::nullopt;
      return ns::Value(std::move(*d));
    }
    if (v.isArray()) return array(*v.as<ANMPArrayValue>(), depth);
    // The number is tried first for whatever is neither a map nor an array, so a string that
    // converts to a number leaves as that number. Text is written only when the result is NaN,
    // which includes a value that is itself NaN.
    double number = v.doubleValueOrError(cx_);
    if (cx_.failed()) return std::nullopt;
    if (!std::isnan(number)) return ns::Value(number);
    ANMPRef<ANMPStringValue> text = v.stringValueOrError(cx_);
    if (!text) return std::nullopt;
    std::optional<std::string> utf8 = text->utf8(cx_);
    if (!utf8 || !cx_.holdConverted(utf8->size())) return std::nullopt;
    return ns::Value(std::move(*utf8));
  }

  std::optional<ns::Dictionary> dictionary(const ANMPMapValue& map, std::uint32_t depth) {
    if (!enter(&map, depth)) return std::nullopt;
    ns::Dictionary out;
    bool ok = true;
    map.propertyMap().forEach([&](const ANMPStringValue& name, const ANMPRuntimeValue& v) {
      // The walk over the map cannot be broken off, so after a failure the flag makes the
      // remaining entries pass without work.
      if (!ok) return;
      auto converted = value(v, depth + 1);
      if (cx_.failed()) {
        ok = false;
        return;
      }
      if (!converted) return;
      std::optional<std::string> key = name.utf8(cx_);
      if (!key || !cx_.holdConverted(key->size() + ANMPConvertedEntryBytes)) {
        ok = false;
        return;
      }
      out[std::move(*key)] = std::move(*converted);
    });
    // Taken off again on the way out, so the set holds only the containers that are open now. A
    // map that appears twice side by side is written twice; only one found inside itself is
    // refused.
    onPath_.erase(&map);
    if (!ok) return std::nullopt;
    return out;
  }

 private:
  std::optional<ns::Value> array(const ANMPArrayValue& a, std::uint32_t depth) {
    if (!enter(&a, depth)) return std::nullopt;
    ns::Array out;
    for (const ANMPRuntimeValue& element : a.allElements()) {
      auto converted = value(element, depth + 1);
      if (cx_.failed()) {
        onPath_.erase(&a);
        return std::nullopt;
      }
      // A null element is left out and the later ones move up, so [1, null, 2] gives an array of
      // two.
      if (converted) out.push_back(std::move(*converted));
    }
    onPath_.erase(&a);
    return ns::Value(std::move(out));
  }

  // After true the caller must erase the container on every way out. After false it must not: for
  // a container that is already open, the entry belongs to the outer visit.
  bool enter(const void* container, std::uint32_t depth) {
    if (depth > cx_.limits().entityDepth) {
      cx_.fail(ANMPErrorCode::InstructionLimit, "value nests too deep");
      return false;
    }
    if (!onPath_.insert(container).second) {
      cx_.fail(ANMPErrorCode::InstructionLimit, "value contains itself");
      return false;
    }
    return true;
  }

  bool count() {
    // The allowance covers the whole value and not each container: an array of three numbers uses
    // 4. Work is charged only while the count is still within its limit.
    if (++produced_ <= cx_.limits().arrayLength && cx_.chargeWork(1)) return true;
    cx_.fail(ANMPErrorCode::InstructionLimit, "value too large");
    return false;
  }

  ANMPContext& cx_;
  std::unordered_set<const void*> onPath_;
  std::uint64_t produced_ = 0;
};

}  // namespace

ANMPRuntimeValue ANMPRuntimeEntityConverter::runtimeValueFromNSObject(const ns::Value& object, ANMPScope& scope,
                                                                      ANMPContext& cx) {
  return fromObject(object, scope, cx, 1);
}

std::optional<ns::Value> ANMPRuntimeEntityConverter::objectFromRuntimeValue(const ANMPRuntimeValue& value,
                                                                            ANMPContext& cx) {
  // A new writer for each call, so the count and the set of open containers start empty.
  ObjectWriter writer(cx);
  return writer.value(value, 1);
}

std::optional<ns::Dictionary> ANMPRuntimeEntityConverter::dictionaryFromMapValue(const ANMPMapValue& map,
                                                                                 ANMPContext& cx) {
  ObjectWriter writer(cx);
  // The outermost map goes in directly, so it is not counted or charged as a value itself. Its
  // entries are, starting at depth 2.
  return writer.dictionary(map, 1);
}
