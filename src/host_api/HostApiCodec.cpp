/*
 * Turns typed records and enum values into a type byte plus a plain payload and back, around the
 * standard codec. One shared table goes to each writer and reader made here, so both directions
 * look types up in the same list. What the table doesn't claim falls through to the standard base
 * class.
 */
#include "host_api/HostApiCodec.h"

namespace host_api {

void CodecWriter::writeValue(const ns::Value& value) {
  if (value.isObject()) {
    for (const auto& type : *table_) {
      if (type.matches(value)) {
        writeCustomValue(type.typeByte, type.payload(value));
        return;
      }
    }
  }
  FlutterStandardWriter::writeValue(value);
}

ns::Value CodecReader::readValueOfType(std::uint8_t type) {
  for (const auto& custom : *table_) {
    if (custom.typeByte != type) continue;
    // Goes back through the full reader, so custom values nested in the payload are already typed
    // when make gets them.
    ns::Value payload = readValue();
    try {
      return custom.make(payload);
    } catch (const PigeonError& e) {
      fail(FlutterCodecErrorCode::CustomReadFailed, e.message().value_or(e.code()));
    }
  }
  return FlutterStandardReader::readValueOfType(type);
}

std::shared_ptr<FlutterStandardWriter> CodecReaderWriter::writerWithData(ns::Data& data) const {
  return std::make_shared<CodecWriter>(data, table_);
}

std::shared_ptr<FlutterStandardReader> CodecReaderWriter::readerWithData(const ns::Data& data) const {
  return std::make_shared<CodecReader>(data, table_);
}

std::shared_ptr<PigeonEnumValue> enumValue(const std::string& typeName, const std::vector<std::string>& cases,
                                           std::int64_t number) {
  // With cases {a, b}, 1 gives b, while 2 and -1 give a null pointer.
  if (number < 0 || static_cast<std::uint64_t>(number) >= cases.size()) return nullptr;
  return std::make_shared<PigeonEnumValue>(typeName, number, cases[static_cast<std::size_t>(number)]);
}

CustomType enumType(std::uint8_t typeByte, std::string typeName, std::vector<std::string> cases) {
  CustomType t;
  t.typeByte = typeByte;
  t.name = typeName;
  // Enum types share one class, so the name must match too; otherwise the first enum in the table
  // would take them all.
  t.matches = [typeName](const ns::Value& v) {
    auto e = v.ifObject<PigeonEnumValue>();
    return e && e->typeName() == typeName;
  };
  // Dereferences unchecked, so matches must have accepted the value first.
  t.payload = [](const ns::Value& v) { return ns::Value(v.ifObject<PigeonEnumValue>()->number()); };
  t.make = [typeName, cases](const ns::Value& payload) -> ns::Value {
    auto n = payload.ifInteger();
    if (n) return ns::Value(enumValue(typeName, cases, *n));
    if (payload.isNull() || payload.isDouble()) return ns::Value();  // names no case
    // Not a number at all (a record's list, say): no case could be meant.
    throw PigeonError(kInvalidArgumentsCode, typeName + " takes an enum case number, not " + describeKind(payload));
  };
  return t;
}

}  // namespace host_api
