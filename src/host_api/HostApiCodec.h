#pragma once
// A plugin module's codec: the standard codec plus the module's custom
// types, each under its own type byte (from 129, in the order of the module's
// table). Writing tests the value against the table in order; the first type
// that matches writes its byte and its payload (an enum's number, a record's
// list); anything else goes to the standard writer. Reading a custom byte
// reads the next value and builds the typed value from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flutter/FlutterCodecs.h"
#include "host_api/HostApi.h"

namespace host_api {

struct CustomType {
  std::uint8_t typeByte = 0;
  std::string name;
  std::function<bool(const ns::Value& value)> matches;
  // The payload written after the type byte.
  std::function<ns::Value(const ns::Value& value)> payload;
  // The typed value built from a payload read back; null when the payload
  // names nothing (an enum number without a case). Raises PigeonError for a
  // payload of the wrong shape.
  std::function<ns::Value(const ns::Value& payload)> make;
};
using CodecTable = std::vector<CustomType>;

class CodecWriter : public FlutterStandardWriter {
 public:
  CodecWriter(ns::Data& data, std::shared_ptr<const CodecTable> table)
      : FlutterStandardWriter(data), table_(std::move(table)) {}
  void writeValue(const ns::Value& value) override;

 private:
  std::shared_ptr<const CodecTable> table_;
};

class CodecReader : public FlutterStandardReader {
 public:
  CodecReader(const ns::Data& data, std::shared_ptr<const CodecTable> table)
      : FlutterStandardReader(data), table_(std::move(table)) {}
  ns::Value readValueOfType(std::uint8_t type) override;

 private:
  std::shared_ptr<const CodecTable> table_;
};

class CodecReaderWriter : public FlutterStandardReaderWriter {
 public:
  explicit CodecReaderWriter(CodecTable table) : table_(std::make_shared<const CodecTable>(std::move(table))) {}
  std::shared_ptr<FlutterStandardWriter> writerWithData(ns::Data& data) const override;
  std::shared_ptr<FlutterStandardReader> readerWithData(const ns::Data& data) const override;
  const std::shared_ptr<const CodecTable>& table() const { return table_; }

 private:
  std::shared_ptr<const CodecTable> table_;
};

// An enum type: the payload is the case number; null or a number without a
// case reads as null, any other payload is refused (PigeonError).
// `cases` are the case names in declared order (numbered from 0).
CustomType enumType(std::uint8_t typeByte, std::string typeName, std::vector<std::string> cases);
// A value of an enum type built by enumType.
std::shared_ptr<PigeonEnumValue> enumValue(const std::string& typeName, const std::vector<std::string>& cases,
                                           std::int64_t number);

// A record type whose class has `static std::shared_ptr<R> fromList(const ns::Array&)`
// (raising PigeonError for a list that lacks a field or holds one of the wrong kind).
template <class R>
CustomType recordType(std::uint8_t typeByte, std::string typeName) {
  CustomType t;
  t.typeByte = typeByte;
  t.name = typeName;
  t.matches = [](const ns::Value& v) { return v.ifObject<R>() != nullptr; };
  t.payload = [](const ns::Value& v) { return ns::Value(v.ifObject<R>()->toList()); };
  t.make = [typeName](const ns::Value& payload) -> ns::Value {
    auto list = payload.ifArray();
    if (!list) throw PigeonError(kInvalidArgumentsCode, typeName + " payload is not a list");
    return ns::Value(R::fromList(*list));
  };
  return t;
}

// Reads a record's fields by position, with the same checks as Arguments.
class RecordFields : public Arguments {
 public:
  RecordFields(const ns::Array& list, std::size_t count, std::string typeName)
      : Arguments(ns::Value(list), count, std::move(typeName)) {}
};

}  // namespace host_api
