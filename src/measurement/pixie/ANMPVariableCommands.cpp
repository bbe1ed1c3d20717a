// Declaring and reading names, building arrays and maps, reading and writing
// properties, the undefined and null literals and typeof. Every handler gets
// the values of its arguments; a name is a string value.
#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/pixie/ANMPOpcodes.h"
#include "measurement/pixie/ANMPScope.h"

namespace {

using Args = std::span<const ANMPRuntimeValue>;

// Only tests the type and never converts, so a number is refused as a name. On false the error is
// already in the context, and the handler just returns.
bool isName(const ANMPRuntimeValue& v, ANMPContext& cx) {
  if (v.isString()) return true;
  cx.fail(ANMPErrorCode::ArgumentType);
  return false;
}

// Casts without checking, so `isName` must have accepted the value first. The declaring handlers
// need the counted reference made here; `assign` and `get` pass the bare string.
ANMPRef<ANMPStringValue> nameOf(const ANMPRuntimeValue& v) { return ANMPRef<ANMPStringValue>(v.as<ANMPStringValue>()); }

// Names are declared left to right up to the first failure, and earlier ones are not withdrawn:
// with "a", 1, "b" as arguments, "a" is declared, 1 fails with ArgumentType and "b" is never
// reached.
ANMPRuntimeValue var(Args a, ANMPScope& scope, ANMPContext& cx) {
  for (const ANMPRuntimeValue& name : a) {
    if (!isName(name, cx)) return {};
    if (!scope.addValue(nameOf(name), ANMPRuntimeValue(), cx)) return {};
  }
  return {};
}

ANMPRuntimeValue constant(Args a, ANMPScope& scope, ANMPContext& cx) {
  // Rejecting an odd count before the loop means nothing is bound in that case, and it makes `a[i
  // + 1]` a valid read: with four arguments `i` takes 0 and 2, so the last read is `a[3]`.
  if (a.size() % 2 != 0) {
    cx.fail(ANMPErrorCode::ArgumentCount);
    return {};
  }
  for (std::size_t i = 0; i < a.size(); i += 2) {
    if (!isName(a[i], cx)) return {};
    if (!scope.addImmutableValue(nameOf(a[i]), a[i + 1], cx)) return {};
  }
  return {};
}

ANMPRuntimeValue assign(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 2, cx)) return {};
  if (!isName(a[0], cx)) return {};
  // A false answer becomes the UndeclaredAssignment error, so assigning does not fall back to
  // declaring the name.
  if (!scope.assignDeclared(*a[0].as<ANMPStringValue>(), a[1])) {
    cx.fail(ANMPErrorCode::UndeclaredAssignment);
    return {};
  }
  // Giving back the assigned value lets assignments nest: (Assign "a" (Assign "b" 1)) stores 1
  // under both names.
  return a[1];
}

// The lookup is not handed the context, so this handler reports nothing itself for an unknown
// name; only a wrong count or a name that is not a string fails here.
ANMPRuntimeValue get(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 1, cx)) return {};
  if (!isName(a[0], cx)) return {};
  return scope.valueForName(*a[0].as<ANMPStringValue>());
}

ANMPRuntimeValue createArray(Args a, ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPArrayValue> array = ANMPObjectManager::arrayValueWithArray(a, scope, cx);
  if (!array) return {};
  return array;
}

ANMPRuntimeValue createObject(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (a.size() % 2 != 0) {
    cx.fail(ANMPErrorCode::ArgumentCount);
    return {};
  }
  ANMPRef<ANMPMapValue> map = ANMPObjectManager::mapValueWithScope(scope, cx);
  if (!map) return {};
  for (std::size_t i = 0; i < a.size(); i += 2) {
    // Unlike a declared name, a key may be of another type and is converted to text. Pairs are
    // stored in argument order, and the first failure drops the whole map.
    ANMPRef<ANMPStringValue> key = a[i].stringValueOrError(cx);
    if (!key || !map->setValueForProperty(key, a[i + 1], cx)) return {};
  }
  return map;
}

// A string's "length" or one code unit at a whole index below its length.
ANMPRuntimeValue stringProperty(const ANMPStringValue& text, const ANMPRuntimeValue& property, ANMPContext& cx) {
  if (property.isString()) {
    const ANMPStringValue* name = property.as<ANMPStringValue>();
    if (name->view() == ANMPLengthPropertyName) return ANMPRuntimeValue::number(text.length());
    // The index test below may have to read the whole text, so its length is charged first.
    // "length" has already returned by then and costs nothing here.
    if (!cx.chargeWork(name->length())) return {};
  } else if (!property.isNumber()) {
    // Other values have no index form; "length" is only ever a string's text.
    ANMPRef<ANMPStringValue> name = property.stringValueOrError(cx);
    if (!name) return {};
    if (name->view() == ANMPLengthPropertyName) return ANMPRuntimeValue::number(text.length());
    return {};
  }
  // Reached by numbers and by strings other than "length", so a string can serve as an index too.
  // This test must come before the index is read as a number.
  if (!ANMPIsZeroOrPositiveInteger(property)) return {};
  double index = ANMPIndexNumber(property);
  // Compared as doubles before the cast, because converting something like 1e300 to an integer
  // would be undefined. For "abc", index 2 gives "c" and index 3 gives the default value.
  if (index >= text.length()) return {};
  return ANMPStringValue::create(text.view().substr(static_cast<std::size_t>(index), 1), cx);
}

ANMPRuntimeValue getProperty(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 2, cx)) return {};
  const ANMPRuntimeValue& object = a[0];
  const ANMPRuntimeValue& property = a[1];
  switch (object.type()) {
    // Arrays get the property unconverted and interpret it themselves; maps and functions are
    // looked up by its text.
    case ANMPRuntimeValue::Type::Array: return object.as<ANMPArrayValue>()->valueForProperty(property, cx);
    case ANMPRuntimeValue::Type::Map:
    case ANMPRuntimeValue::Type::Function: {
      ANMPRef<ANMPStringValue> name = property.stringValueOrError(cx);
      if (!name) return {};
      return object.isMap() ? object.as<ANMPMapValue>()->valueForProperty(*name)
                            : object.as<ANMPFunctionValue>()->valueForProperty(*name);
    }
    case ANMPRuntimeValue::Type::String: return stringProperty(*object.as<ANMPStringValue>(), property, cx);
    // Reading from undefined or null ends here without an error, whereas `setProperty` fails for
    // both.
    default: return {};
  }
}

ANMPRuntimeValue setProperty(Args a, ANMPScope& scope, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 3, cx)) return {};
  const ANMPRuntimeValue& object = a[0];
  const ANMPRuntimeValue& property = a[1];
  const ANMPRuntimeValue& value = a[2];
  ANMPObjectManager::adopt(object, scope);
  switch (object.type()) {
    case ANMPRuntimeValue::Type::Undefined:
    case ANMPRuntimeValue::Type::Null: cx.fail(ANMPErrorCode::PropertyOfNullOrUndefined); return {};
    // The array setter takes the value before the property, the reverse of the map and function
    // setters. Both are runtime values, so the compiler would not notice a swap.
    case ANMPRuntimeValue::Type::Array:
      // Its errors pass up; the result is still the value.
      object.as<ANMPArrayValue>()->setValueForProperty(value, property, cx);
      return value;
    case ANMPRuntimeValue::Type::Map:
    case ANMPRuntimeValue::Type::Function: {
      ANMPRef<ANMPStringValue> name = property.stringValueOrError(cx);
      // A property that cannot be turned into text stops the write before anything is stored, and
      // the result is then not the value.
      if (!name) return {};
      if (object.isMap()) {
        object.as<ANMPMapValue>()->setValueForProperty(name, value, cx);
      } else {
        object.as<ANMPFunctionValue>()->setValueForProperty(name, value, cx);
      }
      return value;
    }
    default: return value;  // numbers, booleans, strings and the rest store nothing
  }
}

ANMPRuntimeValue typeOf(Args a, ANMPScope&, ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(a, 1, cx)) return {};
  std::u16string_view name;
  switch (a[0].type()) {
    case ANMPRuntimeValue::Type::Boolean: name = u"boolean"; break;
    case ANMPRuntimeValue::Type::Function: name = u"function"; break;
    case ANMPRuntimeValue::Type::Number: name = u"number"; break;
    case ANMPRuntimeValue::Type::String: name = u"string"; break;
    case ANMPRuntimeValue::Type::Undefined: name = u"undefined"; break;
    // Null, arrays and maps all land here, so null answers "object" while undefined has its own
    // name.
    default: name = u"object"; break;
  }
  ANMPRef<ANMPStringValue> text = ANMPStringValue::create(name, cx);
  if (!text) return {};
  return text;
}

// Both literals accept and ignore any arguments, with no count check.
ANMPRuntimeValue undefinedLiteral(Args, ANMPScope&, ANMPContext&) { return ANMPRuntimeValue::undefined(); }
ANMPRuntimeValue nullLiteral(Args, ANMPScope&, ANMPContext&) { return ANMPRuntimeValue::null(); }

// Two opcodes, GetIndex and GetProperty, share one handler and one display name, so a change to
// `getProperty` affects both.
constexpr ANMPTableCommandEvaluator::Row kVariableRows[] = {
    {ANMPCommandAssign, "Assign", assign},
    {ANMPCommandConst, "Const", constant},
    {ANMPCommandCreateArray, "CreateArray", createArray},
    {ANMPCommandCreateObject, "CreateObject", createObject},
    {ANMPCommandGet, "Get", get},
    {ANMPCommandGetIndex, "GetProperty", getProperty},
    {ANMPCommandGetProperty, "GetProperty", getProperty},
    {ANMPCommandNull, "Null", nullLiteral},
    {ANMPCommandSetProperty, "SetProperty", setProperty},
    {ANMPCommandTypeof, "TypeOf", typeOf},
    {ANMPCommandUndefined, "Undefined", undefinedLiteral},
    {ANMPCommandVar, "Var", var},
};

}  // namespace

// The span refers to the table itself, which has static storage, so it stays valid for the life of
// the program.
std::span<const ANMPTableCommandEvaluator::Row> ANMPVariableCommandRows() { return kVariableRows; }
