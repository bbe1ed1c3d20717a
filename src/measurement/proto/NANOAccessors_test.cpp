/*
 * Runs the accessors against small messages built from hand-written wire bytes and judges them by
 * three things: the returned value, the exact lines in the captured log, and the bytes the message
 * encodes to afterwards. One table-driven test crosses accessors with field kinds to pin down
 * which pairs work and what a refused pair reports. The later tests take one behaviour at a time:
 * missing records, presence, number ranges, strings, copying, whole-list storage, moving and
 * visiting in place. Reading the log also empties it, so each expectation covers what was logged
 * since the previous read, and a leftover line would surface in the next check.
 */
#include "measurement/proto/NANOAccessors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/proto/ANMPBMessages.h"
#include "measurement/proto/ProtoTestSupport.h"

namespace {

using prototest::Captured;
using prototest::Wire;

// The pattern must take the name as %s first and the index as %d second; it is chosen at run time,
// so a swapped pair may pass the compiler unnoticed. Text beyond 255 characters would be cut off.
std::string format(const char* fmt, const char* name, int index) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, name, index);
  return buffer;
}

// Copies the bit pattern instead of converting the number, because the wire builder's fixed64
// field takes raw bits. For example, 2.5 becomes 0x4004000000000000, not 2.
std::uint64_t doubleBits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Decodes the wire bytes into a message of class T. A failed decode is recorded but does not stop
// the test, since the fatal ASSERT macros need a function returning void; the null pointer then
// reaches the caller.
template <class T>
std::shared_ptr<T> make(const Wire& wire) {
  auto message = T::initWithBuffer(wire.data());
  EXPECT_NE(nullptr, message);
  return message;
}

// A message object without a record.
class Hollow final : public NANOMessageBase {
 public:
  // The name matters even without a record: the HasField log line prints it, which tells this
  // object apart from a null message.
  const char* messageID() const override { return "Hollow"; }
  // The null record is what sends accessors down their "hasn't been initialized" path although the
  // object itself exists.
  MessageInfo* messageInfo() const override { return nullptr; }
  NANOInitMessageInfoFn initMessageInfoFn() const override { return nullptr; }
  NANODeallocMessageFieldFn deallocMessageFieldFn() const override { return nullptr; }
  NANOCopyMessageInfoFn copyMessageInfoFn() const override { return nullptr; }
  std::optional<ns::Data> protoBuffer() const override { return std::nullopt; }
  std::string className() const override { return "Hollow"; }
};

// One field of every kind, each holding a value.
struct FieldCase {
  // Matched by exact text against AccessorCase::accepts, so a spelling that differs between the
  // two tables turns an accepted pair into an expected failure.
  const char* kind;
  // A factory rather than a finished message, because setters and ClearField change what they are
  // given and each pair needs a fresh one.
  std::function<std::shared_ptr<NANOMessageBase>()> make;
  // The position in the record's field array, not the wire tag.
  std::int32_t index;
};

// The number given to Wire is the tag and the last number is the field index, and the two need not
// be one apart: tag 45 of the bundle is index 37. The float case holds the bits of 1.5. The last
// two cases use a valid message with an index outside its fields; their kind names appear in no
// accepts list, so each accessor must refuse them.
std::vector<FieldCase> fieldCases() {
  return {
      {"bool", [] { return make<ANMPBFlag>(Wire().varint(5, 1)); }, 4},
      {"enum", [] { return make<ANMPBRuntimeEntity>(Wire().varint(1, 2)); }, 0},
      {"int32", [] { return make<ANMPBEventConfig>(Wire().varint(4, 9)); }, 3},
      {"int64", [] { return make<ANMPBEvent>(Wire().varint(3, 5)); }, 2},
      {"float", [] { return make<ANMPBEventParam>(Wire().fixed32(4, 0x3fc00000)); }, 3},
      {"double", [] { return make<ANMPBFlag>(Wire().fixed64(4, doubleBits(2.5))); }, 3},
      {"string", [] { return make<ANMPBFlag>(Wire().string(1, "n")); }, 0},
      {"message", [] { return make<ANMPBSdkResponse>(Wire().message(3, Wire().string(1, "s"))); }, 2},
      {"repeated message", [] { return make<ANMPBSnapshot>(Wire().message(2, Wire().varint(1, 1))); }, 1},
      {"repeated string", [] { return make<ANMPBStringFilter>(Wire().string(4, "a")); }, 3},
      {"repeated uint32", [] { return make<ANMPBMeasurementBundle>(Wire().varint(45, 1)); }, 37},
      {"repeated int64", [] { return make<ANMPBSequenceFilterResultTimestamp>(Wire().varint(2, 3)); }, 1},
      {"repeated uint64", [] { return make<ANMPBResultData>(Wire().varint(1, 3)); }, 0},
      {"index -1", [] { return make<ANMPBFlag>(Wire().string(1, "n")); }, -1},
      {"index past the end", [] { return make<ANMPBFlag>(Wire().string(1, "n")); }, 5},
  };
}

struct AccessorCase {
  const char* name;
  // A kind missing from this list is expected to fail, so a new field kind in fieldCases() must
  // also be added here wherever it is supported.
  std::vector<std::string> accepts;  // field kinds
  // The pattern for the single line logged on refusal, filled in by format() with the message's
  // name and the field index.
  const char* mismatch;
  // Calls the accessor and describes its result ("" for none).
  std::function<std::string(const std::shared_ptr<NANOMessageBase>&, std::int32_t)> call;
  // The neutral result as text, in the same form `call` produces, so that results of different
  // types can be compared as strings.
  const char* neutral;
};

// Setters return an empty string because they have no result to compare; their effect is judged by
// the log and the encoded bytes. Float appears only in the `all` list: the double accessors refuse
// a float field rather than widening it.
std::vector<AccessorCase> accessorCases() {
  const std::vector<std::string> repeated = {"repeated message", "repeated string", "repeated uint32", "repeated int64",
                                             "repeated uint64"};
  // Holds the real field kinds but neither of the two bad-index cases, so NANOHasField and
  // NANOClearField can fail here only on the index.
  const std::vector<std::string> all = {"bool",    "enum",    "int32",           "int64",           "float",
                                        "double",  "string",  "message",         "repeated message", "repeated string",
                                        "repeated uint32", "repeated int64", "repeated uint64"};
  // Expected from NANOHasField and NANOClearField alone. The typed accessors answer a bad index
  // with their own type line: NANOGetBool at index -1 reports that the field isn't a scalar BOOL.
  const char* range = "<Nano/Failure> Field index is out of range. Message: %s, field ID: %d";
  const char* scalarBool = "<Nano/Failure> Field type isn't a scalar BOOL. Message: %s, field ID: %d";
  const char* scalarInt32 = "<Nano/Failure> Field type isn't a scalar INT32. Message: %s, field ID: %d";
  const char* scalarInt64 = "<Nano/Failure> Field type isn't a scalar INT64. Message: %s, field ID: %d";
  const char* scalarDouble = "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: %s, field ID: %d";
  const char* scalarString = "<Nano/Failure> Field type isn't a scalar STRING. Message: %s, field ID: %d";
  const char* scalarMessage = "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: %s, field ID: %d";
  const char* list = "<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d";
  // Must be the message type that field 2 of SdkResponse expects, or the accepted NANOSetMessage
  // case would log a type mismatch.
  auto snapshot = [] { return make<ANMPBSnapshot>(Wire().string(1, "sdk")); };
  return {
      {"NANOHasField", all, range, [](auto& m, int i) { return NANOHasField(m, i) ? "YES" : "NO"; }, "NO"},
      {"NANOClearField", all, range, [](auto& m, int i) { NANOClearField(m, i); return std::string(); }, ""},
      {"NANOGetBool", {"bool"}, scalarBool, [](auto& m, int i) { return NANOGetBool(m, i) ? "YES" : "NO"; }, "NO"},
      {"NANOSetBool", {"bool"}, scalarBool, [](auto& m, int i) { NANOSetBool(m, i, true); return std::string(); }, ""},
      {"NANOGetInt32", {"enum", "int32"}, scalarInt32, [](auto& m, int i) { return std::to_string(NANOGetInt32(m, i)); },
       "0"},
      {"NANOSetInt32", {"enum", "int32"}, scalarInt32, [](auto& m, int i) { NANOSetInt32(m, i, 7); return std::string(); },
       ""},
      {"NANOGetInt64", {"int64"}, scalarInt64, [](auto& m, int i) { return std::to_string(NANOGetInt64(m, i)); }, "0"},
      {"NANOSetInt64", {"int64"}, scalarInt64, [](auto& m, int i) { NANOSetInt64(m, i, 7); return std::string(); }, ""},
      {"NANOGetDouble", {"double"}, scalarDouble, [](auto& m, int i) { return std::to_string(NANOGetDouble(m, i)); },
       "0.000000"},
      {"NANOSetDouble", {"double"}, scalarDouble, [](auto& m, int i) { NANOSetDouble(m, i, 1.5); return std::string(); },
       ""},
      {"NANOGetString", {"string"}, scalarString,
       [](auto& m, int i) { return NANOGetString(m, i).value_or("nil"); }, "nil"},
      {"NANOSetString", {"string"}, scalarString, [](auto& m, int i) { NANOSetString(m, i, "x"); return std::string(); },
       ""},
      {"NANOGetMessage", {"message"}, scalarMessage,
       [](auto& m, int i) { return NANOGetMessage<ANMPBSnapshot>(m, i) ? "object" : "nil"; }, "nil"},
      {"NANOSetMessage", {"message"}, scalarMessage,
       [snapshot](auto& m, int i) { NANOSetMessage(m, i, snapshot()); return std::string(); }, ""},
      {"NANOGetArray", repeated, list,
       [](auto& m, int i) {
         // The class fits the one message list in the table, the experiments of a Snapshot. It is
         // passed for the string and number lists too, where it must cause no log line. Null and
         // empty are kept apart here, since "nil" is the neutral answer and "0" is not.
         ns::Value v = NANOGetArray(m, i, ANMPBExperiment::messageClass());
         return v.isNull() ? std::string("nil") : std::to_string(v.count());
       },
       "nil"},
      {"NANOSetArray", repeated, list, [](auto& m, int i) { NANOSetArray(m, i, ns::Array{}); return std::string(); },
       ""},
  };
}

// For each pair, an accepted kind must log nothing, while a refused one must log exactly one line,
// give the neutral result and leave the encoding unchanged. NANOGetBool on the Flag's string
// field, for instance, must log the scalar BOOL line with message Flag and field ID 0.
TEST(NANOAccessorsTest, EveryAccessorAgainstEveryFieldKind) {
  Captured captured;
  for (const AccessorCase& accessor : accessorCases()) {
    for (const FieldCase& field : fieldCases()) {
      SCOPED_TRACE(std::string(accessor.name) + " on " + field.kind);
      auto message = field.make();
      // Fatal, because the next step dereferences the message.
      ASSERT_NE(nullptr, message);
      // Taken before the call so that a refused setter can be shown to have changed nothing.
      ns::Data before = message->protoBuffer().value();
      // Discards whatever building and encoding the message may have logged, leaving just the
      // accessor's own lines for the comparison.
      captured.takeLog();
      std::string result = accessor.call(message, field.index);
      bool accepted = std::find(accessor.accepts.begin(), accessor.accepts.end(), field.kind) != accessor.accepts.end();
      std::vector<std::string> log = captured.takeLog();
      if (accepted) {
        // Accepted calls are checked for silence alone; the values they read and write are covered
        // by the tests further down.
        EXPECT_EQ(std::vector<std::string>{}, log);
      } else {
        EXPECT_EQ(std::vector<std::string>{format(accessor.mismatch, message->messageID(), field.index)}, log);
        EXPECT_EQ(accessor.neutral, result);
        EXPECT_EQ(before, message->protoBuffer().value()) << "the field is left as it was";
      }
    }
  }
  // Failures belong in the log, so nothing may have been printed to the captured output over the
  // whole run.
  EXPECT_EQ("", captured.takeOutput());
}

// The same line is required whether there is no message at all or an object whose record is null.
// Index 0 is used throughout because without a record there is no field to look up, and so no type
// or range error can come first.
TEST(NANOAccessorsTest, MessageWithoutRecord) {
  struct Case {
    std::function<void(NANOMessageRef)> call;
    std::string line;
  };
  // Shared by the lines below and by the two HasField lines at the end of the test.
  const std::string prefix = "ProtocolBuffer message hasn't been initialized. ";
  std::vector<Case> cases = {
      {[](NANOMessageRef m) { NANOClearField(m, 0); }, prefix + "ClearField can't be performed"},
      {[](NANOMessageRef m) { EXPECT_FALSE(NANOGetBool(m, 0)); }, prefix + "GetBool can't be performed"},
      {[](NANOMessageRef m) { NANOSetBool(m, 0, true); }, prefix + "SetBool can't be performed"},
      {[](NANOMessageRef m) { EXPECT_EQ(0, NANOGetInt32(m, 0)); }, prefix + "GetInt32 can't be performed"},
      {[](NANOMessageRef m) { NANOSetInt32(m, 0, 1); }, prefix + "SetInt32 can't be performed"},
      {[](NANOMessageRef m) { EXPECT_EQ(0, NANOGetInt64(m, 0)); }, prefix + "GetInt64 can't be performed"},
      {[](NANOMessageRef m) { NANOSetInt64(m, 0, 1); }, prefix + "SetInt64 can't be performed"},
      {[](NANOMessageRef m) { EXPECT_EQ(0.0, NANOGetDouble(m, 0)); }, prefix + "GetDouble can't be performed"},
      {[](NANOMessageRef m) { NANOSetDouble(m, 0, 1); }, prefix + "SetDouble can't be performed"},
      {[](NANOMessageRef m) { EXPECT_EQ(std::nullopt, NANOGetString(m, 0)); }, prefix + "GetString can't be performed"},
      {[](NANOMessageRef m) { NANOSetString(m, 0, "x"); }, prefix + "SetString can't be performed"},
      {[](NANOMessageRef m) { EXPECT_EQ(nullptr, NANOGetMessage<ANMPBFlag>(m, 0)); }, prefix + "GetMessage can't be performed"},
      {[](NANOMessageRef m) { NANOSetMessage(m, 0, nullptr); }, prefix + "SetMessage can't be performed"},
      {[](NANOMessageRef m) { EXPECT_TRUE(NANOGetArray(m, 0).isNull()); }, prefix + "GetArray can't be performed"},
      {[](NANOMessageRef m) { NANOSetArray(m, 0, nullptr); }, prefix + "SetArray can't be performed"},
  };
  Captured captured;
  Hollow hollow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    c.call(nullptr);
    c.call(&hollow);
    // Exactly two equal lines, one for the null message and one for the hollow object.
    EXPECT_EQ((std::vector<std::string>{c.line, c.line}), captured.takeLog());
  }
  // Kept out of the table because its line names the message, so the two calls log different text:
  // "(null)" and then "Hollow".
  EXPECT_FALSE(NANOHasField(nullptr, 0));
  EXPECT_FALSE(NANOHasField(&hollow, 0));
  EXPECT_EQ((std::vector<std::string>{
                prefix + "HasField operation can't be performed. Message name (null)",
                prefix + "HasField operation can't be performed. Message name Hollow",
            }),
            captured.takeLog());
}

// Event has a list at index 0, a string at index 1 and an integer at index 2 that the wire bytes
// leave out. Clearing shows the difference between the kinds: the list still counts as present,
// the string does not.
TEST(NANOAccessorsTest, HasAndClear) {
  Captured captured;
  auto event = make<ANMPBEvent>(Wire().message(1, Wire().string(1, "p")).string(2, "n"));
  EXPECT_TRUE(NANOHasField(event, 0));
  EXPECT_TRUE(NANOHasField(event, 1));
  EXPECT_FALSE(NANOHasField(event, 2));
  NANOClearField(event, 0);
  NANOClearField(event, 1);
  EXPECT_TRUE(NANOHasField(event, 0)) << "a list is always there, also empty";
  EXPECT_FALSE(NANOHasField(event, 1));
  EXPECT_EQ(0u, NANOGetArray(event, 0, ANMPBEventParam::messageClass()).count());
  // An empty list writes no bytes, so a message whose fields are cleared encodes to nothing even
  // though NANOHasField still answers true for the list.
  EXPECT_TRUE(event->protoBuffer()->empty());
  EXPECT_TRUE(captured.takeLog().empty());
}

TEST(NANOAccessorsTest, Scalars) {
  Captured captured;
  auto entity = ANMPBRuntimeEntity::initWithMessageInfo();
  EXPECT_EQ(0, NANOGetInt32(entity, 0)) << "absent";
  NANOSetInt32(entity, 0, -1);  // an enum kept as an unsigned 32-bit value
  EXPECT_EQ(-1, NANOGetInt32(entity, 0));
  // Looks at the stored cell itself: the enum's -1 is kept as 32 bits with the upper half zero,
  // not sign-extended to 64 ones. The getter turns the low 32 bits back into -1.
  EXPECT_EQ(0xffffffffULL, nano::cellWord(entity->messageInfo()->fields[0]));
  // The encoder follows the cell, so the enum goes out as the five-byte varint of 4294967295
  // rather than the ten-byte form of a 64-bit -1.
  EXPECT_EQ(Wire().varint(1, 0xffffffffULL).data(), entity->protoBuffer().value());
  EXPECT_FALSE(NANOGetBool(entity, 4));
  NANOSetBool(entity, 4, true);
  EXPECT_TRUE(NANOGetBool(entity, 4));
  NANOSetBool(entity, 4, false);
  EXPECT_FALSE(NANOGetBool(entity, 4));
  EXPECT_TRUE(NANOHasField(entity, 4)) << "false is a present value";
  NANOSetDouble(entity, 5, -0.25);
  EXPECT_EQ(-0.25, NANOGetDouble(entity, 5));

  auto event = ANMPBEvent::initWithMessageInfo();
  NANOSetInt64(event, 2, INT64_MIN);
  EXPECT_EQ(INT64_MIN, NANOGetInt64(event, 2));
  NANOSetInt32(event, 4, -7);
  EXPECT_EQ(-7, NANOGetInt32(event, 4));
  // Signed fields behave differently from the enum above: -7 in an int32 field is written
  // sign-extended to 64 bits, as protobuf does for int32. INT64_MIN is written as the bare top
  // bit, 1 << 63.
  EXPECT_EQ(Wire().varint(3, 1ULL << 63).varint(5, static_cast<std::uint64_t>(-7)).data(), event->protoBuffer().value());

  // An int32 read from a bool field: 0 and one line.
  EXPECT_EQ(0, NANOGetInt32(entity, 4));
  // The line carries the messageID, "RuntimeEntity", and not the C++ class name.
  EXPECT_EQ(std::vector<std::string>{"<Nano/Failure> Field type isn't a scalar INT32. Message: RuntimeEntity, field ID: 4"},
            captured.takeLog());

  // The bundle's two fields out of tag order.
  auto bundle = make<ANMPBMeasurementBundle>(Wire().varint(26, 2600).string(27, "vendor"));
  // Index 6 holds tag 26 and index 20 holds tag 27, so an index cannot be worked out from the tag
  // by a fixed offset.
  EXPECT_EQ(2600, NANOGetInt64(bundle, 6));
  EXPECT_EQ("vendor", NANOGetString(bundle, 20));
  NANOSetInt64(bundle, 6, 1);
  NANOSetString(bundle, 20, "v");
  NANOSetString(bundle, 26, "z");  // tag 25
  // Output follows tag order, not index order or the order of the calls: tags 25, 26, 27 come from
  // indexes 26, 6 and 20.
  EXPECT_EQ(Wire().string(25, "z").varint(26, 1).string(27, "v").data(), bundle->protoBuffer().value());
  EXPECT_TRUE(captured.takeLog().empty());
}

TEST(NANOAccessorsTest, Strings) {
  Captured captured;
  auto flag = ANMPBFlag::initWithMessageInfo();
  // An empty string is a present value. Only null makes the field absent.
  NANOSetString(flag, 0, "");
  EXPECT_TRUE(NANOHasField(flag, 0));
  EXPECT_EQ("", NANOGetString(flag, 0));
  // Held across the next NANOSetString, so the check below relies on the setter refilling the same
  // ArrayInfo. It is not read again once null has cleared the field.
  auto* array = static_cast<ArrayInfo*>(flag->messageInfo()->fields[0]);
  EXPECT_EQ(0u, array->size);
  // With a size of zero, the non-null data pointer is what marks the string as present but empty.
  EXPECT_NE(nullptr, array->data);
  NANOSetString(flag, 0, "héllo");
  EXPECT_EQ("héllo", NANOGetString(flag, 0));
  // The é takes two bytes and the other four letters one each, which makes 6 for five characters.
  EXPECT_EQ(6u, array->size) << "UTF-8 length";
  NANOSetString(flag, 0, nullptr);
  EXPECT_FALSE(NANOHasField(flag, 0));

  // Bytes that are not UTF-8: present, but no string.
  auto bad = make<ANMPBFlag>(Wire().bytes(1, {0xc3, 0x28}));
  // 0xc3 opens a two-byte sequence but 0x28 is no continuation byte, so decoding to a string must
  // fail while the field still counts as present. Neither call logs anything.
  EXPECT_TRUE(NANOHasField(bad, 0));
  EXPECT_EQ(std::nullopt, NANOGetString(bad, 0));
  EXPECT_TRUE(captured.takeLog().empty());

  // Anything but a string is refused and the field stays as it was, so the message can still be encoded.
  NANOSetString(flag, 0, "kept");
  // A number, data and a list. Data is refused as well, even where its bytes would be valid UTF-8;
  // nothing is converted.
  for (const ns::Value& other : {ns::Value(5), ns::Value(ns::Data{1}), ns::Value(ns::Array{})}) {
    NANOSetString(flag, 0, other);
  }
  EXPECT_EQ((std::vector<std::string>{"<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber",
                                      "<ERROR> Invalid object type. String fields expect NSString. Type: NSData",
                                      "<ERROR> Invalid object type. String fields expect NSString. Type: NSArray"}),
            captured.takeLog());
  EXPECT_EQ("kept", NANOGetString(flag, 0));
  EXPECT_EQ(Wire().string(1, "kept").data(), flag->protoBuffer().value());
}

// Changes the source after storing it and the result after reading it, then checks that the stored
// bytes match the first version. A shared record in either direction would show up in that
// comparison.
TEST(NANOAccessorsTest, MessagesAreCopiedBothWays) {
  Captured captured;
  auto response = ANMPBSdkResponse::initWithMessageInfo();
  EXPECT_EQ(nullptr, NANOGetMessage<ANMPBSnapshot>(response, 2)) << "absent";
  auto snapshot = make<ANMPBSnapshot>(Wire().string(1, "sdk").message(2, Wire().varint(1, 4)));
  NANOSetMessage(response, 2, snapshot);
  NANOSetString(snapshot, 0, "changed later");
  auto read = NANOGetMessage<ANMPBSnapshot>(response, 2);
  ASSERT_NE(nullptr, read);
  EXPECT_EQ("sdk", NANOGetString(read, 0));
  NANOSetString(read, 0, "changed copy");
  // Empties the nested list as well, so a copy that shared only its inner list would also be
  // caught.
  NANOSetArray(read, 1, nullptr);
  EXPECT_EQ(Wire().message(3, Wire().string(1, "sdk").message(2, Wire().varint(1, 4))).data(),
            response->protoBuffer().value());

  // A class of another message type gives nothing, silently.
  EXPECT_EQ(nullptr, NANOGetMessage(response, 2, ANMPBExperiment::messageClass()));
  // A class that cannot be made from a record.
  NANOMessageClass plain{"NSObject", nullptr};
  // The missing factory function is logged under the class's name. This differs from the
  // wrong-type class just above, whose factory exists, returns null and adds no line.
  EXPECT_EQ(nullptr, NANOGetMessage(response, 2, plain));
  EXPECT_EQ(std::vector<std::string>{"<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: NSObject"},
            captured.takeLog());

  // A message of another type than the field's is refused.
  NANOSetMessage(response, 2, ANMPBExperiment::initWithMessageInfo());
  EXPECT_EQ(std::vector<std::string>{"<Nano/Failure> Message type mismatch. Field expects Snapshot, got Experiment. "
                                     "Message: SdkResponse, field ID: 2"},
            captured.takeLog());
  // A refused message leaves the earlier snapshot in place instead of clearing the field.
  EXPECT_TRUE(NANOHasField(response, 2));

  // Null is the way to clear a message field and is no error, so no line is logged.
  NANOSetMessage(response, 2, nullptr);
  EXPECT_FALSE(NANOHasField(response, 2));
  EXPECT_TRUE(captured.takeLog().empty());
}

TEST(NANOAccessorsTest, GetArrayConvertsEveryKind) {
  Captured captured;
  auto bundle = make<ANMPBMeasurementBundle>(Wire().varint(45, 0xffffffffULL).varint(45, 1).string(64, "a").bytes(64, {0xff}).string(64, "b"));
  // A uint32 element is widened without a sign: 0xffffffff reads as 4294967295 here, whereas
  // NANOGetInt32 on a single field would give -1.
  EXPECT_EQ(ns::Value(ns::Array{4294967295LL, 1}), NANOGetArray(bundle, 37));
  // The byte 0xff cannot occur in UTF-8. The middle element is dropped without a log line, so the
  // returned array can be shorter than the stored list and its positions may shift.
  EXPECT_EQ(ns::Value(ns::Array{"a", "b"}), NANOGetArray(bundle, 44)) << "an element that is not UTF-8 is skipped";
  auto times = make<ANMPBSequenceFilterResultTimestamp>(Wire().varint(2, static_cast<std::uint64_t>(-3)));
  EXPECT_EQ(ns::Value(ns::Array{-3}), NANOGetArray(times, 1));
  auto results = make<ANMPBResultData>(Wire().varint(1, 1ULL << 63));
  // The value 1 << 63 has no positive signed 64-bit form, so it comes back as INT64_MIN with the
  // same bits.
  EXPECT_EQ(ns::Value(ns::Array{INT64_MIN}), NANOGetArray(results, 0)) << "a uint64 keeps its bits";
  EXPECT_TRUE(captured.takeLog().empty());

  auto snapshot = make<ANMPBSnapshot>(Wire().message(2, Wire().varint(1, 7)).message(2, Wire().varint(1, 8)));
  ns::Value experiments = NANOGetArray(snapshot, 1, ANMPBExperiment::messageClass());
  ASSERT_EQ(2u, experiments.count());
  auto second = experiments.asArray()[1].ifObject<ANMPBExperiment>();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(8, NANOGetInt32(second, 0));
  // Writes to the returned object, then reads the list again: the stored element must still be 8,
  // because the array holds copies.
  NANOSetInt32(second, 0, 9);
  EXPECT_EQ(8, NANOGetInt32(NANOGetArray(snapshot, 1, ANMPBExperiment::messageClass()).asArray()[1].ifObject<ANMPBExperiment>(), 0));

  // A class that cannot be made from a record: one line per element, nothing returned.
  NANOMessageClass plain{"NSObject", nullptr};
  // The result is an empty array, not null, since the list itself exists and only its elements
  // could not be turned into objects.
  EXPECT_EQ(0u, NANOGetArray(snapshot, 1, plain).count());
  EXPECT_EQ(2u, captured.takeLog().size());
  // A class of another message type: elements skipped silently.
  EXPECT_EQ(0u, NANOGetArray(snapshot, 1, ANMPBFlag::messageClass()).count());
  EXPECT_TRUE(captured.takeLog().empty());

  // A null element (what a failed decode leaves) is skipped with one line.
  auto* list = static_cast<ArrayInfo*>(snapshot->messageInfo()->fields[1]);
  // A message list stores an array of record pointers. The pointer is set aside here and put back
  // after the check, so that the snapshot still owns the record when it is destroyed.
  void* kept = static_cast<void**>(list->data)[0];
  static_cast<void**>(list->data)[0] = nullptr;
  EXPECT_EQ(1u, NANOGetArray(snapshot, 1, ANMPBExperiment::messageClass()).count());
  EXPECT_EQ(std::vector<std::string>{"<ERROR> Unable to convert NULL data to an ObjC object"}, captured.takeLog());
  static_cast<void**>(list->data)[0] = kept;

  // A list without its record.
  auto* missing = snapshot->messageInfo()->fields[1];
  // Takes the whole list out of the field, a state the normal setters do not produce because they
  // keep the ArrayInfo even for an empty list. This is the case where NANOGetArray answers null
  // rather than an empty array.
  snapshot->messageInfo()->fields[1] = nullptr;
  EXPECT_TRUE(NANOGetArray(snapshot, 1, ANMPBExperiment::messageClass()).isNull());
  NANOSetArray(snapshot, 1, ns::Array{});
  EXPECT_EQ((std::vector<std::string>{"<ERROR> Repeated field should have been allocated",
                                      "<ERROR> Repeated field should have been allocated"}),
            captured.takeLog());
  // Returns the list to its owner before the snapshot goes away.
  snapshot->messageInfo()->fields[1] = missing;
}

TEST(NANOAccessorsTest, SetArrayStoresWholeListsOnly) {
  Captured captured;
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetArray(bundle, 37, ns::Array{-1, 2.9, true, 1LL << 40});
  // Shows the conversion to 32 unsigned bits: -1 wraps to 4294967295, 2.9 loses its fraction, true
  // becomes 1, and 1 << 40 becomes 0 because its low 32 bits are zero.
  EXPECT_EQ(ns::Value(ns::Array{4294967295LL, 2, 1, 0}), NANOGetArray(bundle, 37));
  NANOSetArray(bundle, 44, ns::Array{"device_model", "app_instance_id"});
  EXPECT_EQ(ns::Value(ns::Array{"device_model", "app_instance_id"}), NANOGetArray(bundle, 44));
  EXPECT_EQ(2, NANOGetArrayCount(bundle, 44));
  EXPECT_EQ(0, NANOGetArrayCount(bundle, 1)) << "an empty list";

  // The third element does not fit: the list is left empty, not with the
  // first two, and the checked form says so.
  EXPECT_FALSE(NANOSetArrayChecked(bundle, 44, ns::Array{"a", "b", 3, "d"}));
  EXPECT_EQ(std::vector<std::string>{"<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"},
            captured.takeLog());
  // The two names stored earlier are gone too: a failing element empties the list and does not
  // restore its former content.
  EXPECT_EQ(0u, NANOGetArray(bundle, 44).count());
  EXPECT_TRUE(NANOSetArrayChecked(bundle, 44, ns::Array{"a"}));
  EXPECT_TRUE(NANOSetArrayChecked(bundle, 44, nullptr)) << "null is the empty list";
  // Even an empty array gives false here, because without a message there is no list that could
  // hold it.
  EXPECT_FALSE(NANOSetArrayChecked(nullptr, 44, ns::Array{}));
  // Drops the line logged for the null message so that the checks below start from an empty log.
  captured.takeLog();

  auto times = ANMPBSequenceFilterResultTimestamp::initWithMessageInfo();
  NANOSetArray(times, 1, ns::Array{1e300, -1e300, std::nan(""), -5});
  // Values beyond the int64 range stop at its ends and NaN becomes 0. Out-of-range doubles have no
  // defined result in a plain C++ cast, so the limits must be handled before converting.
  EXPECT_EQ(ns::Value(ns::Array{INT64_MAX, INT64_MIN, 0, -5}), NANOGetArray(times, 1)) << "doubles saturate";
  // Numeric text is not parsed: "1" is refused like any other string.
  NANOSetArray(times, 1, ns::Array{"1"});
  EXPECT_EQ(std::vector<std::string>{"<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: NSString"},
            captured.takeLog());
  EXPECT_EQ(0u, NANOGetArray(times, 1).count());

  // Message elements: deep copies of messages of the element type.
  auto snapshot = ANMPBSnapshot::initWithMessageInfo();
  auto experiment = make<ANMPBExperiment>(Wire().varint(1, 5));
  // The same object appears twice on purpose. Each place needs its own copy, or the two elements
  // would share one record.
  NANOSetArray(snapshot, 1, ns::Array{experiment, experiment});
  NANOSetInt32(experiment, 0, 6);
  EXPECT_EQ(Wire().message(2, Wire().varint(1, 5)).message(2, Wire().varint(1, 5)).data(), snapshot->protoBuffer().value());
  NANOSetArray(snapshot, 1, ns::Array{experiment, "x"});
  EXPECT_EQ(std::vector<std::string>{"<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: NSString"},
            captured.takeLog());
  NANOSetArray(snapshot, 1, ns::Array{experiment, ANMPBFlag::initWithMessageInfo()});
  EXPECT_EQ(std::vector<std::string>{"<Nano/Failure> Message type mismatch. Field expects Experiment, got Flag. "
                                     "Message: Snapshot, field ID: 1"},
            captured.takeLog());
  // In both refused calls the first experiment was fine, yet it must not remain in the list.
  EXPECT_TRUE(snapshot->protoBuffer()->empty());

  // Empty and null lists; and what is not a list at all.
  NANOSetArray(snapshot, 1, ns::Array{experiment});
  NANOSetArray(snapshot, 1, ns::Array{});
  auto* list = static_cast<ArrayInfo*>(snapshot->messageInfo()->fields[1]);
  EXPECT_EQ(0u, list->size);
  // An empty array leaves a non-null data pointer while null leaves a null one. Both have size 0
  // and both count as an empty list.
  EXPECT_NE(nullptr, list->data);
  EXPECT_EQ(ns::Value(ns::Array{}), NANOGetArray(snapshot, 1, ANMPBExperiment::messageClass()));
  NANOSetArray(snapshot, 1, nullptr);
  EXPECT_EQ(nullptr, list->data);
  NANOSetArray(snapshot, 1, ns::Array{experiment});
  NANOSetArray(snapshot, 1, "not a list");
  EXPECT_EQ(std::vector<std::string>{"<ERROR> Invalid object type. Repeated fields expect NSArray. Type: NSString"},
            captured.takeLog());
  // A value that is no array is refused before the list is touched, so the single experiment
  // survives. A bad element inside an array, by contrast, empties the list.
  EXPECT_EQ(1u, list->size);
  EXPECT_EQ("", captured.takeOutput());
}

// Moving records into a list gives the list NANOSetArrayChecked would give;
// the objects keep empty messages, and what cannot move is copied.
TEST(NANOAccessorsTest, SetArrayMovingElementsLeavesEmptyMessagesBehind) {
  Captured captured;
  auto snapshot = ANMPBSnapshot::initWithMessageInfo();
  auto first = make<ANMPBExperiment>(Wire().varint(1, 5));
  auto second = make<ANMPBExperiment>(Wire().varint(1, 6));
  // Computed up front because the sources are empty after the move and can no longer serve for
  // comparison.
  const auto expected = Wire().message(2, Wire().varint(1, 5)).message(2, Wire().varint(1, 6)).data();
  EXPECT_TRUE(NANOSetArrayMovingElements(snapshot, 1, ns::Array{first, second}));
  EXPECT_EQ(expected, snapshot->protoBuffer().value());
  // The emptied object still has a record of its own: it encodes to nothing and accepts the new
  // value set below.
  EXPECT_TRUE(first->protoBuffer()->empty());
  EXPECT_TRUE(second->protoBuffer()->empty());
  NANOSetInt32(first, 0, 7);
  EXPECT_EQ(expected, snapshot->protoBuffer().value()) << "the list owns what moved";

  // Elements that cannot move are refused as NANOSetArrayChecked refuses them.
  EXPECT_FALSE(NANOSetArrayMovingElements(snapshot, 1, ns::Array{first, ANMPBFlag::initWithMessageInfo()}));
  EXPECT_EQ(std::vector<std::string>{"<Nano/Failure> Message type mismatch. Field expects Experiment, got Flag. "
                                     "Message: Snapshot, field ID: 1"},
            captured.takeLog());
  // The two experiments moved in earlier are gone as well, since the failed call replaced the list
  // before ending empty.
  EXPECT_EQ(0, NANOGetArrayCount(snapshot, 1)) << "a list is stored whole or not at all";
  // Lists of other kinds are set as always.
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
  // Strings have no record to hand over, so this takes the ordinary copying route with the same
  // result.
  EXPECT_TRUE(NANOSetArrayMovingElements(bundle, 44, ns::Array{"a", "b"}));
  EXPECT_EQ(ns::Value(ns::Array{"a", "b"}), NANOGetArray(bundle, 44));
  EXPECT_TRUE(captured.takeLog().empty());
}

// The elements are lent in place: what the visitor reads is the list's own.
TEST(NANOAccessorsTest, ForEachArrayMessageLendsTheElementsInOrder) {
  Captured captured;
  auto snapshot = make<ANMPBSnapshot>(Wire().message(2, Wire().varint(1, 5)).message(2, Wire().varint(1, 6))
                                          .message(2, Wire().varint(1, 7)));
  std::vector<std::int32_t> seen;
  NANOForEachArrayMessage(snapshot, 1, [&](NANOMessageRef experiment) {
    seen.push_back(NANOGetInt32(experiment, 0));
    // Writes through the lent element. Unlike an object from NANOGetArray, this changes the list
    // itself, as the encoded bytes below confirm.
    NANOSetInt32(experiment, 0, NANOGetInt32(experiment, 0) * 10);
    // Goes on after the first element, where the size is 1, and stops after the second, where it
    // is 2. The third is never visited and keeps its 7.
    return seen.size() < 2;
  });
  EXPECT_EQ((std::vector<std::int32_t>{5, 6}), seen) << "false stops the walk";
  EXPECT_EQ(Wire().message(2, Wire().varint(1, 50)).message(2, Wire().varint(1, 60)).message(2, Wire().varint(1, 7)).data(),
            snapshot->protoBuffer().value());
  // A list of another kind, or no list at all, visits nothing.
  auto bundle = make<ANMPBMeasurementBundle>(Wire().string(64, "a"));
  bool visited = false;
  // The assignment also serves as the visitor's answer, so a wrongly visited element would set the
  // flag and the walk would go on.
  NANOForEachArrayMessage(bundle, 44, [&](NANOMessageRef) { return visited = true; });
  NANOForEachArrayMessage(nullptr, 1, [&](NANOMessageRef) { return visited = true; });
  EXPECT_FALSE(visited);
  // One line for the list of strings and one for the null message: visiting nothing for these
  // reasons is still reported.
  EXPECT_EQ(2u, captured.takeLog().size());
}

TEST(NANOAccessorsTest, ConversionFunctions) {
  // Zeroed because the conversion functions expect an empty record; a null data pointer then shows
  // that a call stored nothing.
  ArrayInfo array{};
  EXPECT_TRUE(NANOConvertStringToArrayInfo(nullptr, &array));
  EXPECT_EQ(nullptr, array.data);
  EXPECT_FALSE(NANOConvertStringToArrayInfo(3, &array));
  // Data is no substitute for a string here, and further down a string is none for data.
  EXPECT_FALSE(NANOConvertStringToArrayInfo(ns::Data{1}, &array));
  EXPECT_EQ(nullptr, array.data);
  EXPECT_TRUE(NANOConvertStringToArrayInfo("abc", &array));
  EXPECT_EQ(3u, array.size);
  EXPECT_EQ(0, std::memcmp(array.data, "abc", 3));
  // The bytes belong to the record, so they are released before the same record is filled again.
  nano_free_string(&array);
  EXPECT_TRUE(NANOConvertNSDataToArrayInfo(nullptr, &array));
  EXPECT_FALSE(NANOConvertNSDataToArrayInfo("abc", &array));
  // Empty data counts as a value: the size stays 0 but the data pointer is set, unlike the null
  // value above, which succeeds without changing the record.
  EXPECT_TRUE(NANOConvertNSDataToArrayInfo(ns::Data{}, &array));
  EXPECT_EQ(0u, array.size);
  EXPECT_NE(nullptr, array.data) << "present bytes are never null";
  nano_free_string(&array);
}

}  // namespace
