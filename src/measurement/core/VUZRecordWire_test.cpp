/*
 * Checks that events, parameters and user attributes keep their meaning across the wire form, and
 * that shortcuts working on raw bytes agree with the message encoder and decoder. Most tests build
 * a VUZEvent, encode it, then read it back or compare it byte for byte with a second route to the
 * same encoding. Hand-written wire bytes stand in for events the writers do not produce, with the
 * expected report codes beside them. MonitorReports collects codes as a test runs, so a test that
 * compares two stages clears it in between.
 */
#include "measurement/core/VUZRecordWire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/RecordsTestSupport.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/proto/NANOAccessors.h"
#include "measurement/proto/ProtoTestSupport.h"
#include "measurement/proto/ProtocRunner.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;
using prototest::Wire;
using records_test::valued;

// The limits that times out of the int64 range are clamped to; they also serve as extreme
// parameter values in the tests of the encoded form.
constexpr std::int64_t kWireMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kWireMin = std::numeric_limits<std::int64_t>::min();

class VUZRecordWireTest : public MeasurementCoreTest {};

// Calling value() on an empty result throws, so an encoding failure ends the test there instead of
// passing on as empty bytes.
std::vector<std::uint8_t> encoded(const std::shared_ptr<ANMPBEvent>& proto) { return proto->protoBuffer().value(); }

// The event's message without its name, encoded.
std::optional<ns::Data> withoutName(const VUZEvent& event) {
  // The expected raw-event form is made the long way, by clearing one field of the full message,
  // so it is independent of the writer it is compared with.
  auto proto = event.protoEvent();
  NANOClearField(proto, ANMPBEventField::name);
  return proto->protoBuffer();
}

// Null covers two outcomes: bytes the message decoder refuses, and a decoded message that VUZEvent
// refuses, such as one without an origin. Tests tell refusals apart by the report codes.
std::shared_ptr<VUZEvent> readBack(const std::vector<std::uint8_t>& bytes) {
  auto proto = ANMPBEvent::initWithBuffer(bytes);
  return proto ? VUZEvent::initWithEventProto(proto) : nullptr;
}

// The EventParam objects of a list field.
std::vector<std::shared_ptr<NANOMessageBase>> paramsOf(NANOMessageRef message, std::int32_t index) {
  // The index is a field's position in the message schema, not its wire tag. The same helper
  // serves an Event's params and an EventParam's param_value, because both lists hold EventParam
  // messages.
  std::vector<std::shared_ptr<NANOMessageBase>> out;
  const ns::Value list = NANOGetArray(message, index, ANMPBEventParam::messageClass());
  for (const auto& element : list.asArray()) out.push_back(element.ifObject<NANOMessageBase>());
  return out;
}

// Covers truncation, snapping to a whole number, clamping and the omitted previous time. For
// example 1.9999 s is 1999.9 ms and becomes 1999, while 9.3e15 s is 9.3e18 ms, past the int64
// limit of about 9.22e18, and becomes that limit.
TEST_F(VUZRecordWireTest, TimestampsBecomeMilliseconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double timestamp, previous;
    std::int64_t millis;
    std::optional<std::int64_t> previousMillis;
  } cases[] = {
      {1.9999, 0, 1999, std::nullopt},
      {2, 1.5, 2000, 1500},
      {2, 1e-300, 2000, std::nullopt},  // not above the double epsilon
      {-1.5, -3, -1500, std::nullopt},
      {1.001, 0.001, 1001, 1},
      {nan, nan, 0, std::nullopt},
      {1e300, inf, kWireMax, kWireMax},
      {-inf, 9.3e15, kWireMin, kWireMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.timestamp) + " / " + std::to_string(c.previous));
    auto event = VUZEvent::initWithOrigin("app", false, "level_up", c.timestamp, c.previous, {});
    ASSERT_NE(event, nullptr);
    auto proto = event->protoEvent();
    EXPECT_EQ(NANOGetInt64(proto, ANMPBEventField::timestamp_millis), c.millis);
    // Presence is checked apart from the value, because a previous time of 0, 1e-300, -3 or NaN
    // must leave the field out altogether rather than store a zero.
    EXPECT_EQ(NANOHasField(proto, ANMPBEventField::previous_timestamp_millis), c.previousMillis.has_value());
    if (c.previousMillis) EXPECT_EQ(NANOGetInt64(proto, ANMPBEventField::previous_timestamp_millis), *c.previousMillis);
  }
  // Milliseconds read back as seconds give the same milliseconds: no drift on rewrite.
  for (std::int64_t ms : {std::int64_t{1001}, std::int64_t{-1001}, std::int64_t{4097}, std::int64_t{1700000000123}}) {
    // Dividing by 1000 rounds to the nearest double, so multiplying back can land just beside the
    // whole number. Plain truncation would then lose a millisecond, and -1001 checks the same on
    // the negative side, where truncation moves up toward zero.
    EXPECT_EQ(VUZMillisecondsFromSeconds(static_cast<double>(ms) / 1000.0), ms) << ms;
  }
  // A sweep over the first 200 seconds, one millisecond at a time. ASSERT stops at the first drift
  // instead of reporting up to 200000 of them.
  for (std::int64_t ms = 0; ms < 200000; ++ms) {
    ASSERT_EQ(VUZMillisecondsFromSeconds(static_cast<double>(ms) / 1000.0), ms);
  }
}

// The levels are the items parameter, its unnamed elements, and the named entries inside each
// element. The two items have different keys, so an entry landing in the wrong element would show.
TEST_F(VUZRecordWireTest, AnArrayParameterTakesTwoLevels) {
  const ns::Dictionary first{{"item_id", "a"}, {"quantity", 2}};
  const ns::Dictionary second{{"item_id", "b"}, {"price", 2.5}};
  auto event = VUZEvent::initWithOrigin("app", true, "purchase", 10, 0, {{"items", ns::Array{first, second}}});
  auto proto = event->protoEvent();
  EXPECT_EQ(NANOGetString(proto, ANMPBEventField::name), "purchase");
  std::shared_ptr<NANOMessageBase> items;
  // The event also carries its origin as a parameter, so the items parameter is looked up by name
  // and not by position.
  for (const auto& param : paramsOf(proto, ANMPBEventField::params)) {
    if (NANOGetString(param, ANMPBEventParamField::name) == "items") items = param;
  }
  ASSERT_NE(items, nullptr);
  EXPECT_FALSE(NANOHasField(items, ANMPBEventParamField::string_value));
  const auto elements = paramsOf(items, ANMPBEventParamField::param_value);
  ASSERT_EQ(elements.size(), 2u);
  // An element is a bare container: no name and no value of its own, just its two entries. A name
  // or value here would change what the nested reader sees.
  for (const auto& element : elements) {
    EXPECT_FALSE(NANOHasField(element, ANMPBEventParamField::name));
    EXPECT_FALSE(NANOHasField(element, ANMPBEventParamField::string_value));
    EXPECT_FALSE(NANOHasField(element, ANMPBEventParamField::int_value));
    EXPECT_FALSE(NANOHasField(element, ANMPBEventParamField::double_value));
    EXPECT_EQ(paramsOf(element, ANMPBEventParamField::param_value).size(), 2u);
  }
  // Entries come out in key order, item_id ahead of quantity, which is why they can be addressed
  // by position.
  const auto firstEntries = paramsOf(elements[0], ANMPBEventParamField::param_value);
  EXPECT_EQ(NANOGetString(firstEntries[0], ANMPBEventParamField::name), "item_id");
  EXPECT_EQ(NANOGetString(firstEntries[0], ANMPBEventParamField::string_value), "a");
  EXPECT_EQ(NANOGetInt64(firstEntries[1], ANMPBEventParamField::int_value), 2);

  // Stored and read back, the items are kept.
  auto back = readBack(encoded(proto));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->parameters(), event->parameters());
}

TEST_F(VUZRecordWireTest, WhatTheEncoderCannotWriteIsSkipped) {
  MonitorReports reports;
  // "plain" is a bare number and not a VUZValue, so it is skipped with report 16005. "items" is a
  // proper array value, but one of its two elements is a string and not a dictionary.
  const ns::Dictionary parameters{{"plain", 1},
                                  {"ok", valued(ns::Value(2))},
                                  {"items", valued(ns::Value(ns::Array{ns::Dictionary{{"a", 1}}, "not an item"}))}};
  const ns::Array params = VUZEventParamProtoFromDictionary(parameters, "purchase", false);
  // The parameters come out in key order whatever order they were given in, so params[0] below is
  // "items".
  ASSERT_EQ(params.size(), 2u);  // "items" and "ok"
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{16005});
  // The string element is dropped without a report of its own: one element is left, and the single
  // 16005 above belongs to "plain".
  EXPECT_EQ(paramsOf(params[0].ifObject<NANOMessageBase>(), ANMPBEventParamField::param_value).size(), 1u);

  reports.clear();
  // The last argument says these are the entries of an item. An array is not allowed at that
  // depth, so "inner" is skipped with 16007 and "b" is still written.
  const ns::Array nested = VUZEventParamProtoFromDictionary(
      {{"inner", valued(ns::Value(ns::Array{ns::Dictionary{{"a", 1}}}))}, {"b", valued(ns::Value("x"))}}, "purchase",
      true);
  EXPECT_EQ(nested.size(), 1u);
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{16007});

  // Text that is not UTF-8 is written so that it reads back.
  auto event = VUZEvent::initWithOrigin("app", false, "level_up", 10, 0, {{"s", "a\xFF"}});
  // The byte 0xFF cannot occur in UTF-8. Written as it is, it would cost the whole parameter on
  // reading, so the writer puts U+FFFD (EF BF BD) in its place and keeps the "a" before it.
  auto back = readBack(encoded(event->protoEvent()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->parameters().at("s"), valued(ns::Value("a\xEF\xBF\xBD")));

  // Clearing drops the 16007 from above. One code for the two calls that follow shows that a match
  // reports and a miss stays silent.
  reports.clear();
  EXPECT_TRUE(VUZHasProtoParameter(params, "ok"));
  EXPECT_FALSE(VUZHasProtoParameter(params, "missing"));
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{23156});
}

// Stored events as other writers may have left them.
TEST_F(VUZRecordWireTest, ReadingBackSkipsWhatItCannotRead) {
  // Builds an EventParam by hand: tag 1 is the name, 2 a string, 3 an int, 4 a float, 5 a double
  // and 6 a nested param. An empty name leaves tag 1 out altogether instead of writing an empty
  // string, which is how the unnamed cases are made.
  auto param = [](const std::string& name, auto&& fill) {
    Wire p;
    if (!name.empty()) p.string(1, name);
    fill(p);
    return p;
  };
  auto origin = param("_o", [](Wire& p) { p.string(2, "app"); });
  struct Case {
    std::string label;
    Wire event;
    // False when the whole event is refused. A bad parameter costs just that parameter, but a
    // missing or unusable origin costs the event.
    bool read;
    ns::Dictionary expected;  // plain, without "_o"
    std::vector<std::int64_t> reports;
  };
  // An absent origin refuses the event silently, while one that is present but not readable text
  // reports 15001. For the other parameters a missing name reports 15000 and an unreadable value
  // 15002, and the event is still read.
  const std::vector<Case> cases = {
      {"no origin", Wire().string(2, "e").message(1, param("x", [](Wire& p) { p.varint(3, 1); })), false, {}, {}},
      {"origin not a string", Wire().string(2, "e").message(1, param("_o", [](Wire& p) { p.varint(3, 1); })), false,
       {}, {15001}},
      {"origin not UTF-8", Wire().string(2, "e").message(1, param("_o", [](Wire& p) { p.string(2, "\xFF"); })), false,
       {}, {15001}},
      {"a parameter without a name", Wire().string(2, "e").message(1, origin).message(1, param("", [](Wire& p) {
         p.varint(3, 1);
       })),
       true, {}, {15000}},
      {"a float-only parameter", Wire().string(2, "e").message(1, origin).message(1, param("f", [](Wire& p) {
         p.fixed32(4, 0x3f800000);
       })),
       true, {}, {15002}},
      {"a text that is not UTF-8", Wire().string(2, "e").message(1, origin).message(1, param("s", [](Wire& p) {
         // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing. The message itself
         // still decodes, and it is the parameter reader that turns the text down.
         p.string(2, "\xC3");
       })),
       true, {}, {15002}},
      {"the first value field wins", Wire().string(2, "e").message(1, origin).message(1, param("v", [](Wire& p) {
         // The wire order is double, int, string, the reverse of the reader's preference. The
         // answer "t" shows that the choice goes by field and not by position.
         p.fixed64(5, 0).varint(3, 7).string(2, "t");
       })),
       true, {{"v", "t"}}, {}},
      {"a later duplicate wins", Wire().string(2, "e").message(1, origin).message(1, param("v", [](Wire& p) {
         p.varint(3, 1);
       })).message(1, param("v", [](Wire& p) { p.varint(3, 2); })),
       true, {{"v", 2}}, {}},
      {"a name alone is an empty array", Wire().string(2, "e").message(1, origin).message(1, param("items", [](Wire&) {})),
       true, {{"items", ns::Array{}}}, {}},
      {"items keep their named values only",
       Wire().string(2, "e").message(1, origin).message(1, param("items", [&](Wire& p) {
         // Of the three entries just "id" survives: the second has no name, and "deeper" holds
         // items of its own but no value. Neither is reported.
         Wire element;
         element.message(6, param("id", [](Wire& q) { q.string(2, "a"); }));
         element.message(6, param("", [](Wire& q) { q.varint(3, 1); }));
         element.message(6, param("deeper", [&](Wire& q) { q.message(6, param("z", [](Wire& r) { r.varint(3, 1); })); }));
         p.message(6, element);
         // Read as an item, this param has no named entries, so it yields nothing and is left out
         // of the array instead of becoming an empty dictionary.
         p.message(6, param("", [](Wire& q) { q.varint(3, 5); }));  // a value where an item belongs
       })),
       true, {{"items", ns::Array{ns::Dictionary{{"id", "a"}}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case and ahead of the read, so codes from an earlier case cannot leak in.
    // The codes are compared before the null check, so refused events have theirs checked as well.
    MonitorReports reports;
    auto event = readBack(c.event.data());
    EXPECT_EQ(reports.codes(), c.reports);
    if (!c.read) {
      EXPECT_EQ(event, nullptr);
      continue;
    }
    ASSERT_NE(event, nullptr);
    // The table leaves out the origin and uses bare values; both are made good here, since a read
    // event holds "_o" among its parameters and wraps its values as VUZValue.
    ns::Dictionary expected = c.expected;
    expected["_o"] = "app";
    EXPECT_EQ(event->parameters(), valued(expected));
  }
}

TEST_F(VUZRecordWireTest, ParameterDictionaryErrors) {
  // One error object serves the three failing calls, so each call has to overwrite what the last
  // one left in it.
  ns::Error error;
  EXPECT_FALSE(VUZParamDictionaryFromEventParam(nullptr, false, &error).has_value());
  EXPECT_EQ(error.domain, "com.rarure.ziv.measurement.ErrorDomain");
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.localizedDescription(), "Failed to parse empty event params data");
  auto unnamed = ANMPBEventParam::initWithMessageInfo();
  NANOSetInt64(unnamed, ANMPBEventParamField::int_value, 1);
  EXPECT_FALSE(VUZParamDictionaryFromEventParam(unnamed, false, &error).has_value());
  EXPECT_EQ(error.localizedDescription(), "Event parameter name is empty");
  // Built from bytes because the writers do not produce float_value. Its value is zero, so the
  // error has to come from which field is present and not from the number.
  const auto floatOnly = ANMPBEventParam::initWithBuffer(Wire().string(1, "f").fixed32(4, 0).data());
  ASSERT_NE(floatOnly, nullptr);
  EXPECT_FALSE(VUZParamDictionaryFromEventParam(floatOnly, false, &error).has_value());
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to parse invalid event params data");
}

// The reference compiler reads our bytes with the schema's names, and its
// own encoding of that text reads back as the same event.
TEST_F(VUZRecordWireTest, TheReferenceCompilerReadsAnEvent) {
  const ns::Dictionary parameters{
      {"affiliation", "store"}, {"coupon", "SAVE"},   {"currency", "EUR"}, {"discount", 1.5},
      {"level", 3},             {"method", "card"},   {"shipping", 4.25},  {"tax", 0.75},
      {"transaction_id", "t-1"}, {"value", 19.5},
      {"items", ns::Array{ns::Dictionary{{"item_id", "a"}, {"quantity", 1}},
                          ns::Dictionary{{"item_id", "b"}, {"price", 2.5}}}},
  };
  auto event = VUZEvent::initWithOrigin("app", true, "purchase", 1700000000.25, 1699999999.5, parameters);
  ASSERT_NE(event, nullptr);
  // Eleven parameters were given; the twelfth is "_o", which the event adds from its origin.
  ASSERT_EQ(event->parameters().size(), 12u);
  // Lays out one parameter as the compiler's text output does, with two spaces of indent per
  // level. The string comparison below is exact, so whitespace matters here.
  auto scalar = [](const std::string& name, const std::string& field) {
    return "params {\n  name: \"" + name + "\"\n  " + field + "\n}\n";
  };
  auto entry = [](const std::string& name, const std::string& field) {
    return "    param_value {\n      name: \"" + name + "\"\n      " + field + "\n    }\n";
  };
  // Fields appear in tag order, with params ahead of the name and the times last. Within params
  // the order is by key: "_o" comes first because '_' sorts before lowercase letters, and "items"
  // falls between "discount" and "level" although it was given last.
  const std::string expected =
      scalar("_o", "string_value: \"app\"") + scalar("affiliation", "string_value: \"store\"") +
      scalar("coupon", "string_value: \"SAVE\"") + scalar("currency", "string_value: \"EUR\"") +
      scalar("discount", "double_value: 1.5") + "params {\n  name: \"items\"\n  param_value {\n" +
      entry("item_id", "string_value: \"a\"") + entry("quantity", "int_value: 1") + "  }\n  param_value {\n" +
      entry("item_id", "string_value: \"b\"") + entry("price", "double_value: 2.5") + "  }\n}\n" +
      scalar("level", "int_value: 3") + scalar("method", "string_value: \"card\"") +
      scalar("shipping", "double_value: 4.25") + scalar("tax", "double_value: 0.75") +
      scalar("transaction_id", "string_value: \"t-1\"") + scalar("value", "double_value: 19.5") +
      "name: \"purchase\"\ntimestamp_millis: 1700000000250\nprevious_timestamp_millis: 1699999999500\n";

  prototest::Protoc protoc;
  std::string text;
  ASSERT_TRUE(protoc.run("decode", "zadivuredozuro.Event", prototest::stringOf(encoded(event->protoEvent())), text))
      << text;
  EXPECT_EQ(text, expected);

  std::string bytes;
  // Encodes the expected text and not the one decoded above, so the way back is tested on known
  // input even when the comparison before it has failed.
  ASSERT_TRUE(protoc.run("encode", "zadivuredozuro.Event", expected, bytes)) << bytes;
  auto back = readBack(prototest::bytesOf(bytes));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "purchase");
  // Exact equality holds because .25 and .5 are exact in binary and are whole numbers of
  // milliseconds, so nothing is rounded on either way.
  EXPECT_EQ(back->timestamp(), 1700000000.25);
  EXPECT_EQ(back->previousTimestamp(), 1699999999.5);
  EXPECT_EQ(back->parameters(), event->parameters());
}

// Random events survive bytes: name, origin, timestamps to the millisecond,
// every parameter kind and items.
TEST_F(VUZRecordWireTest, RandomEventsRoundTrip) {
  // The fixed seed gives the same events on each run of a build, so a failing round can be
  // repeated from its traced number.
  std::mt19937_64 random(20240611);
  // Gives a number from 0 to n - 1; n must not be zero, as it is the divisor.
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(random() % n); };
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // All valid UTF-8, since text the writer had to repair would not compare equal afterwards. The
  // set has an empty string, two-byte and four-byte characters, and a 500-byte text whose length
  // needs two bytes on the wire.
  const std::vector<std::string> texts = {"", "x", "caf\xC3\xA9", "\xF0\x9F\x98\x80 emoji", std::string(500, 'l'),
                                          "tab\tnew\nline", "quote\"back\\slash"};
  // Gives 1 to maxLength characters, for example up to 39 for name(39). The first is a letter and
  // underscores come later, so a random name cannot collide with "_o".
  auto name = [&](std::size_t maxLength) {
    std::string out(1, letters[pick(letters.size())]);
    const std::size_t length = pick(maxLength);
    for (std::size_t i = 0; i < length; ++i) out += i % 5 == 4 ? '_' : letters[pick(letters.size())];
    return out;
  };
  // Integers use all 64 random bits, negatives included. Doubles are a whole number from -500000
  // to 499999 scaled by a power of two from -20 to 19, so they are finite and exact; a NaN would
  // break the equality checks below, as it does not equal itself.
  auto value = [&]() -> ns::Value {
    switch (pick(4)) {
      case 0: return static_cast<std::int64_t>(random());
      case 1: return std::ldexp(static_cast<double>(random() % 1000000) - 500000, static_cast<int>(pick(40)) - 20);
      case 2: return texts[pick(texts.size())];
      default: return name(30);
    }
  };
  const std::vector<std::string> origins = {"app", "auto", "fa", "am", "app+sst"};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ns::Dictionary parameters;
    const std::size_t count = pick(25);
    // A repeated name overwrites the earlier value, so count is an upper limit on the number of
    // parameters.
    for (std::size_t i = 0; i < count; ++i) parameters[name(39)] = value();
    if (pick(2) == 0) {
      ns::Array items;
      const std::size_t itemCount = pick(6);
      for (std::size_t i = 0; i < itemCount; ++i) {
        ns::Dictionary item;
        // At least one entry per item: the reader leaves out an item that yields no entries, so an
        // empty one would not come back and the comparison would fail.
        const std::size_t entries = 1 + pick(8);
        for (std::size_t j = 0; j < entries; ++j) item[name(20)] = value();
        items.emplace_back(std::move(item));
      }
      parameters["items"] = std::move(items);
    }
    // Whole milliseconds, as stored times are.
    const auto millis = 1600000000000 + static_cast<std::int64_t>(pick(200000000000));
    const double timestamp = static_cast<double>(millis) / 1000.0;
    // About a third of the rounds have no previous time, which must read back as 0 from an absent
    // field. The others lie up to 99.999 s before the event.
    const double previous =
        pick(3) == 0 ? 0 : static_cast<double>(millis - static_cast<std::int64_t>(pick(100000))) / 1000.0;
    auto event = VUZEvent::initWithOrigin(origins[pick(origins.size())], true, "purchase", timestamp, previous,
                                          parameters);
    ASSERT_NE(event, nullptr);
    const auto bytes = encoded(event->protoEvent());
    auto back = readBack(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name(), event->name());
    EXPECT_EQ(back->origin(), event->origin());
    EXPECT_EQ(back->timestamp(), timestamp);
    EXPECT_EQ(back->previousTimestamp(), previous);
    EXPECT_EQ(back->parameters(), event->parameters());
    // Encoding what was read gives the same bytes, so a stored event does not change by being
    // loaded and saved again.
    EXPECT_EQ(encoded(back->protoEvent()), bytes);
    EXPECT_EQ(event->protoEventDataWithoutName(), withoutName(*event)) << "the raw-event form";
  }
}

// The raw-event form is written without building the message: it must come
// out as the message would encode, reports included, whatever the parameters.
TEST_F(VUZRecordWireTest, TheDirectlyWrittenFormIsTheMessagesEncoding) {
  // The two encodings are compared as bytes, which lets NaN take part although it does not equal
  // itself, and makes the sign of -0.0 count.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto item = [](ns::Dictionary entries) { return ns::Value(std::move(entries)); };
  // Wraps the array in a VUZValue by hand, because the writers skip values that are not one. The
  // elements are left unwrapped, as an item is a plain dictionary.
  const auto items = [](ns::Array elements) { return ns::Value(VUZValue::initWithArray(ns::Value(std::move(elements)))); };
  // A varint length holds up to 127 in one byte and up to 16383 in two. Texts of 200 and 20000
  // bytes cross both limits, and they lengthen the enclosing messages too, whose own lengths must
  // be counted to match.
  const std::string longText(200, 'l');      // a length of two bytes
  const std::string longerText(20000, 'm');  // three
  // No expected bytes or codes are listed, because the message route supplies them. A new case
  // needs nothing but its parameters.
  struct Case {
    const char* name;
    ns::Dictionary parameters;
  } cases[] = {
      {"none", {}},
      {"one of each kind",
       valued(ns::Dictionary{{"s", "text"}, {"i", 7}, {"d", 0.25}, {"neg", -1}, {"max", kWireMax}, {"min", kWireMin}})},
      {"special doubles", valued(ns::Dictionary{{"nan", nan}, {"inf", inf}, {"ninf", -inf}, {"nzero", -0.0}})},
      {"text that is not UTF-8", valued(ns::Dictionary{{"bad\xFF", "a\xFF\xC3"}, {"empty", ""}})},
      {"long texts", valued(ns::Dictionary{{"long", longText}, {longText, "key"}, {"longer", longerText}})},
      {"values that are no VUZValue", {{"plain", 1}, {"ok", valued(ns::Value(2))}}},
      {"items",
       {{"items", items({item(valued(ns::Dictionary{{"a", 1}, {"b", "x"}})), item({}), ns::Value("not an item"),
                          item({{"nested", items({item(valued(ns::Dictionary{{"c", 1}}))})}, {"d", valued(ns::Value(2.5))}}),
                          item({{"plain", 3}}), item(valued(ns::Dictionary{{"long", longerText}}))})},
        {"empty", items({})}}},
  };
  const std::string names[] = {"level_up", "", "n\xFF"};
  for (const Case& c : cases) {
    for (const std::optional<std::int64_t> previous : {std::optional<std::int64_t>(), std::optional<std::int64_t>(-5)}) {
      // A null pointer leaves the name field out, while an empty name is still handed to the
      // message. The last name is not valid UTF-8 and checks that the direct writer repairs it as
      // VUZWireString does.
      for (const std::string* name : {static_cast<const std::string*>(nullptr), &names[0], &names[1], &names[2]}) {
        SCOPED_TRACE(std::string(c.name) + (name ? " named " + *name : ""));
        MonitorReports reports;
        auto proto = ANMPBEvent::initWithMessageInfo();
        NANOSetArray(proto, ANMPBEventField::params,
                     ns::Value(VUZEventParamProtoFromDictionary(c.parameters, "e", false)));
        if (name) NANOSetString(proto, ANMPBEventField::name, VUZWireString(*name));
        NANOSetInt64(proto, ANMPBEventField::timestamp_millis, kWireMin);
        if (previous) NANOSetInt64(proto, ANMPBEventField::previous_timestamp_millis, *previous);
        // Copied before the clear, so the codes raised while building the message can be held
        // against those of the direct writer. Both routes have to report the same codes in the
        // same order.
        const auto messageReports = reports.codes();
        reports.clear();
        EXPECT_EQ(VUZEventWireData(c.parameters, "e", kWireMin, previous, name), encoded(proto));
        EXPECT_EQ(reports.codes(), messageReports);
      }
    }
  }
}

// The stored form read straight into parameters answers what the message
// would give, and only for the plain form; everything else is left to the
// message decoder.
TEST_F(VUZRecordWireTest, ThePlainStoredFormReadsAsTheMessage) {
  // Writes the raw-event form: no name is passed, and the time is fixed at 1000.
  const auto event = [](ns::Dictionary parameters, std::optional<std::int64_t> previous = std::nullopt) {
    return VUZEventWireData(valued(std::move(parameters)), "e", 1000, previous).value();
  };
  // Takes the bytes by value, so the shared plain encoding stays as it is for the next case.
  const auto withField = [](ns::Data bytes, std::vector<std::uint8_t> field) {
    bytes.insert(bytes.end(), field.begin(), field.end());
    return bytes;
  };
  // "_r" is here to show that a leading underscore alone does not set a parameter apart; "_o" is
  // the one taken out, as the origin.
  const ns::Data plain = event({{"_o", "app"}, {"s", "text"}, {"i", kWireMin}, {"d", -0.5}, {"_r", 1}}, 7);
  // Read through the message, the same bytes give the same parameters.
  const auto proto = ANMPBEvent::initWithBuffer(plain);
  ASSERT_TRUE(proto);
  ns::Dictionary fromMessage;
  for (const auto& param : paramsOf(proto, ANMPBEventField::params)) {
    const auto entry = VUZParamDictionaryFromEventParam(param.get(), false, nullptr);
    ASSERT_TRUE(entry);
    for (const auto& [key, value] : *entry) {
      // The direct reader returns the origin apart from the other parameters, so it is left out
      // here to make the two dictionaries comparable.
      if (key != "_o") fromMessage.insert_or_assign(key, value);
    }
  }
  const auto read = VUZReadPlainEventWireData(plain);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->origin, "app");
  EXPECT_EQ(read->previousMillis, 7);
  EXPECT_EQ(read->parameters, fromMessage);
  // Checks against the values that went in as well, since the comparison above would still hold if
  // both readers went wrong in the same way.
  EXPECT_EQ(read->parameters, valued(ns::Dictionary{{"s", "text"}, {"i", kWireMin}, {"d", -0.5}, {"_r", 1}}));

  const std::string eventName = "e";
  const auto items = ns::Value(VUZValue::initWithArray(ns::Value(ns::Array{ns::Value(valued(ns::Dictionary{{"a", 1}}))})));
  // Most byte cases add one field to a good encoding. A key is tag x 8 + wire type: 0x0A is a
  // param (tag 1, with a length), 0x18 inside it an int value, and 0x18 at the top the event's
  // time. So 0A 02 18 01 is a param of two bytes that holds the int 1 and no name.
  struct Case {
    const char* name;
    ns::Data bytes;
  } others[] = {
      {"no origin", event({{"s", "text"}})},
      {"an origin that is no string", event({{"_o", 1}})},
      {"an empty origin", event({{"_o", ""}})},
      {"an empty string value", event({{"_o", "app"}, {"s", ""}})},
      {"text that is not UTF-8", withField(plain, {0x0A, 0x06, 0x0A, 0x01, 'x', 0x12, 0x01, 0xFF})},
      {"a name that is not UTF-8", withField(plain, {0x0A, 0x06, 0x0A, 0x01, 0xFF, 0x12, 0x01, 'x'})},
      {"an array", VUZEventWireData({{"_o", valued(ns::Value("app"))}, {"items", items}}, "e", 1000, std::nullopt).value()},
      {"a name", VUZEventWireData(valued(ns::Dictionary{{"_o", "app"}}), "e", 1000, std::nullopt, &eventName).value()},
      {"another field", withField(plain, {0x30, 0x01})},
      {"a time twice", withField(plain, {0x18, 0x01})},
      {"a param with two values", withField(plain, {0x0A, 0x07, 0x0A, 0x01, 'x', 0x18, 0x01, 0x18, 0x02})},
      {"a param without a name", withField(plain, {0x0A, 0x02, 0x18, 0x01})},
      {"a param without a value", withField(plain, {0x0A, 0x03, 0x0A, 0x01, 'x'})},
      {"a float value", withField(plain, {0x0A, 0x08, 0x0A, 0x01, 'x', 0x25, 0, 0, 0, 0})},
      {"cut short", ns::Data(plain.begin(), plain.end() - 1)},
      {"a length past the end", withField(plain, {0x0A, 0x7F})},
      {"a varint of eleven bytes", withField(plain, {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"empty", {}},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    // A refusal means no more than that the message decoder has to read the bytes. The array and
    // the named event, for instance, are sound encodings that just lie outside the plain form.
    EXPECT_FALSE(VUZReadPlainEventWireData(c.bytes));
  }
}

// Events encoded on their own and placed into a message's encoding give the
// bytes of the message holding them.
TEST_F(VUZRecordWireTest, EncodedEventsSpliceIntoTheBundlesEncoding) {
  namespace Bundle = ANMPBMeasurementBundleField;
  // Bundle::events is an index into the schema's field table, whereas the functions that work on
  // encodings take the wire tag, so it is looked up.
  const std::uint32_t eventsTag = nano::kSchemaMeasurementBundle.fields[Bundle::events].tag;
  std::vector<std::shared_ptr<VUZEvent>> events;
  for (int i = 0; i < 3; ++i) {
    // The texts are 0, 150 and 300 bytes long and just the middle event has a previous time, so
    // the bodies differ in their fields and in how many bytes their lengths take.
    events.push_back(VUZEvent::initWithOrigin("app", false, "level_" + std::to_string(i), 1700000000.5 + i,
                                              i == 1 ? 1699999999.25 : 0,
                                              valued(ns::Dictionary{{"v", i}, {"s", std::string(150 * i, 'x')}})));
    ASSERT_TRUE(events.back());
    EXPECT_EQ(events.back()->protoEventData(), events.back()->protoEvent()->protoBuffer());
  }
  // Makes the same bundle with or without its events, so the one without can be spliced and
  // compared with the other. Setting field 0 puts a field ahead of the events, so the splice has
  // to find its place and not just prepend.
  const auto bundleWith = [&](bool holdsEvents, bool lowerField) {
    auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
    if (lowerField) NANOSetInt32(bundle, 0, 1);
    NANOSetString(bundle, Bundle::app_id, ns::Value("app.id"));
    NANOSetInt64(bundle, Bundle::end_timestamp_millis, 1700000001000);
    if (holdsEvents) {
      ns::Array list;
      for (const auto& event : events) list.emplace_back(event->protoEvent());
      NANOSetArray(bundle, Bundle::events, ns::Value(std::move(list)));
    }
    return bundle;
  };
  ns::Data fields;
  for (const auto& event : events) VUZAppendMessageField(fields, eventsTag, event->protoEventData().value());
  for (const bool lowerField : {false, true}) {
    SCOPED_TRACE(lowerField);
    const auto spliced = VUZSpliceEncodedFields(bundleWith(false, lowerField)->protoBuffer().value(), eventsTag, fields);
    EXPECT_EQ(spliced, bundleWith(true, lowerField)->protoBuffer());
  }
  EXPECT_EQ(VUZSpliceEncodedFields({}, eventsTag, fields), fields);
  const std::vector<std::uint8_t> damaged = {0x08};
  // 0x08 is the key of a varint field with no value after it. The 0x0B below is tag 1 with wire
  // type 3, the start of a group, which the walk refuses as well.
  EXPECT_FALSE(VUZSpliceEncodedFields(damaged, eventsTag, fields));
  const std::vector<std::uint8_t> group = {0x0B};
  EXPECT_FALSE(VUZSpliceEncodedFields(group, eventsTag, fields));
}

// A bundle's events parted from its encoding and put back give its
// encoding again; events the plain check takes are the encoder's own bytes
// for what the decoder reads of them, and anything else is left to the decoder.
TEST_F(VUZRecordWireTest, PartedPlainEventsAreWhatTheEncoderWritesOfThem) {
  namespace Bundle = ANMPBMeasurementBundleField;
  const std::uint32_t eventsTag = nano::kSchemaMeasurementBundle.fields[Bundle::events].tag;
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(bundle, 0, 1);
  NANOSetString(bundle, Bundle::app_id, ns::Value("app.id"));
  ns::Array list;
  for (int i = 0; i < 3; ++i) {
    ns::Dictionary parameters{{"v", -i}, {"s", std::string(150 * i, 'x')}};
    // Added to one event so that the plain check also has to go down into nested params.
    if (i == 2) parameters.emplace("items", ns::Array{ns::Dictionary{{"item_id", "a"}, {"price", 1.5}}});
    // The sought name sits in the middle event, so the search has to get past one that does not
    // match.
    const auto event = VUZEvent::initWithOrigin("app", false, i == 1 ? "_f" : "level_" + std::to_string(i),
                                                1700000000.5 + i, i == 1 ? 1699999999.25 : 0, valued(parameters));
    ASSERT_TRUE(event);
    list.emplace_back(event->protoEvent());
  }
  NANOSetArray(bundle, Bundle::events, ns::Value(std::move(list)));
  const ns::Data encoding = bundle->protoBuffer().value();

  const auto parted = VUZPartEncodedFields(encoding, eventsTag);
  ASSERT_TRUE(parted);
  EXPECT_EQ(parted->count, 3);
  EXPECT_TRUE(VUZArePlainEncodedEvents(parted->fields));
  EXPECT_TRUE(VUZEncodedEventsHoldName(parted->fields, "_f"));
  // "_" is the beginning of "_f", so this holds only if whole names are compared.
  EXPECT_FALSE(VUZEncodedEventsHoldName(parted->fields, "_"));
  // The rest is decoded and encoded again before the events go back in, as a reader that changes
  // other fields would do it. The events themselves are not decoded at all.
  EXPECT_EQ(VUZSpliceEncodedFields(ANMPBMeasurementBundle::initWithBuffer(parted->rest)->protoBuffer().value(),
                                   eventsTag, parted->fields),
            encoding);
  // The field announces five bytes and one follows, so the walk cannot reach its end.
  const std::vector<std::uint8_t> damaged = {0x12, 0x05, 0x00};
  EXPECT_FALSE(VUZPartEncodedFields(damaged, eventsTag));

  // Events named "e" with one more field, as whole events fields: the name
  // follows params (tag 1) and goes ahead of the rest, as the encoder writes it.
  const auto event = [&](std::vector<std::uint8_t> body) {
    const std::vector<std::uint8_t> name = {0x12, 0x01, 'e'};
    // The empty check has to come before body[0], as one case passes no bytes. In the damaged case
    // the name lands inside the param: its length of 5 covers 0A 09 and the three name bytes, and
    // the inner length of 9 then runs past the end.
    body.insert(!body.empty() && body[0] == 0x0A ? body.end() : body.begin(), name.begin(), name.end());
    ns::Data field;
    VUZAppendMessageField(field, eventsTag, body);
    return field;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    bool plain;
  };
  // Plain here means that the encoder would write the same bytes again, so a param with both a
  // string and an int passes, although VUZReadPlainEventWireData wants exactly one value. The time
  // 81 00 is the number 1 in two bytes; the encoder would use one, so it does not pass.
  const std::vector<Case> cases = {
      {"a time", {0x18, 0x01}, true},
      {"a param with a string and an int", {0x0A, 0x08, 0x0A, 0x01, 'p', 0x12, 0x01, 's', 0x18, 0x7F}, true},
      {"a param with a double", {0x0A, 0x0C, 0x0A, 0x01, 'p', 0x29, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, true},
      {"a float value", {0x0A, 0x08, 0x0A, 0x01, 'p', 0x25, 0, 0, 0x80, 0x3F}, false},
      {"an unnamed field", {0x28, 0x01}, false},
      {"a time of the wrong wire type", {0x19, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"a time written long", {0x18, 0x81, 0x00}, false},
      {"a name twice", {0x12, 0x01, 'f'}, false},
      {"a name only", {}, true},
      {"a damaged param", {0x0A, 0x05, 0x0A, 0x09}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ns::Data field = event(c.body);
    EXPECT_EQ(VUZArePlainEncodedEvents(field), c.plain);
    if (!c.plain) continue;
    // What the decoder reads of a plain event, encoded again, is the same bytes.
    ns::Data body(field.begin() + 2, field.end());
    // The two bytes cut off ahead of the body are its key and its length. One byte is enough for
    // the length because these bodies are far shorter than 128 bytes.
    EXPECT_EQ(ANMPBEvent::initWithBuffer(body)->protoBuffer(), body);
  }
  // Out of order: the time ahead of the name.
  ns::Data outOfOrder;
  // The time has tag 3 and the name tag 2. The encoder writes tags in ascending order, so these
  // bytes would not come back unchanged.
  VUZAppendMessageField(outOfOrder, eventsTag, std::vector<std::uint8_t>{0x18, 0x01, 0x12, 0x01, 'e'});
  EXPECT_FALSE(VUZArePlainEncodedEvents(outOfOrder));
  // This is the events tag with a varint in place of a length-delimited body, so it is no event at
  // all.
  EXPECT_FALSE(VUZArePlainEncodedEvents(std::vector<std::uint8_t>{0x10, 0x01}));
}

// A bundle's fields parted into those kept as stored and those the decoder
// reads: kept are only the singular strings, numbers and bools the reader
// leaves alone (here: all but the app ID) whose bytes the encoder writes
// again as they are; merged back with the rest as decoded and encoded, they
// are the bytes of the whole bundle decoded and encoded. An encoding whose
// tags do not ascend is not parted.
TEST_F(VUZRecordWireTest, KeptFieldsAreThoseTheEncoderWritesAgainAsStored) {
  const std::uint32_t appIDTag = nano::kSchemaMeasurementBundle.fields[ANMPBMeasurementBundleField::app_id].tag;
  const auto keep = [&](std::uint32_t tag) { return tag != appIDTag; };
  // A negative int32 goes on the wire extended to 64 bits. The same -60 cut to 32 bits,
  // 0xFFFFFFC4, is shorter than what the encoder writes, so the case that uses it expects the
  // field to go to the decoder.
  const std::uint64_t minus60 = static_cast<std::uint64_t>(std::int64_t{-60});
  struct Case {
    const char* name;
    Wire wire;
    bool parted;
    std::vector<std::uint32_t> kept;  // tags, in order
  };
  // Tag 23 with the value 7 is the control in the parted cases: it must be kept whatever happens
  // to the field under test. Where 83 00 stands for the length 3, or a bool holds 2, the encoder
  // would write other bytes, so that field goes to the rest. Tag 14 is the app ID, which keep
  // turns down.
  const std::vector<Case> cases = {
      {"as the encoder writes them",
       Wire().varint(5, 1700000000000).string(8, "ios").varint(12, minus60).string(14, "app").varint(23, 7).varint(72, 1),
       true,
       {5, 8, 12, 23, 72}},
      {"a length written long", Wire().raw(8 << 3 | 2).append({0x83, 0x00, 'i', 'o', 's'}).varint(23, 7), true, {23}},
      {"a number written long", Wire().raw(5 << 3).append({0x81, 0x00}).varint(23, 7), true, {23}},
      {"an int32 written in 32 bits", Wire().varint(12, 0xFFFFFFC4u).varint(23, 7), true, {23}},
      {"a bool of 2", Wire().varint(23, 7).varint(72, 2), true, {23}},
      {"a string of the wrong wire type", Wire().varint(8, 1).varint(23, 7), true, {23}},
      {"a list's elements and a message",
       Wire().message(3, Wire().string(2, "_a")).message(3, Wire().string(2, "_b")).varint(23, 7).varint(45, 1)
           .varint(45, 2).message(79, Wire().string(1, "c")),
       true,
       {23}},
      {"an unknown field", Wire().varint(23, 7).string(36, "x"), true, {23}},
      {"out of order", Wire().string(8, "ios").varint(5, 1), false, {}},
      {"a singular field twice", Wire().string(8, "ios").string(8, "mac"), false, {}},
      {"damaged", Wire().raw(8 << 3 | 2).append({0x05, 'i'}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& whole = c.wire.data();
    const auto parted = VUZPartKeptFields(whole, nano::kSchemaMeasurementBundle, keep);
    ASSERT_EQ(parted.has_value(), c.parted);
    if (!parted) continue;
    // The kept fields' tags, in order (each key here is one varint).
    std::vector<std::uint32_t> kept;
    for (std::size_t at = 0; at < parted->fields.size();) {
      std::uint64_t key = 0;
      // A varint carries seven bits per byte, lowest first, and a clear top bit ends it. Tag 23 as
      // a varint has the key 184, stored as B8 01: 56 + 128 = 184, and 184 >> 3 is 23.
      for (int shift = 0;; shift += 7) {
        key |= std::uint64_t{parted->fields[at] & 0x7Fu} << shift;
        if ((parted->fields[at++] & 0x80) == 0) break;
      }
      kept.push_back(static_cast<std::uint32_t>(key >> 3));
      std::uint64_t value = 0;
      for (int shift = 0;; shift += 7) {
        value |= std::uint64_t{parted->fields[at] & 0x7Fu} << shift;
        if ((parted->fields[at++] & 0x80) == 0) break;
      }
      // For wire type 2 the varint just read is a length, and the body is stepped over. For the
      // other kept fields it was the value itself, so the next key follows at once.
      if ((key & 7) == 2) at += value;
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(parted->count, static_cast<std::int64_t>(c.kept.size()));
    const auto decodedWhole = ANMPBMeasurementBundle::initWithBuffer(whole);
    const auto decodedRest = ANMPBMeasurementBundle::initWithBuffer(parted->rest);
    // Parting must not change the verdict: whatever makes the decoder refuse the whole has to be
    // in the rest, so both decode or neither does.
    ASSERT_EQ(static_cast<bool>(decodedWhole), static_cast<bool>(decodedRest));
    if (!decodedWhole) continue;
    const auto merged = VUZMergeEncodedFields(decodedRest->protoBuffer().value(), parted->fields);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, decodedWhole->protoBuffer().value());
  }
  const std::vector<std::uint8_t> damaged = {0x42, 0x05, 'i'};
  EXPECT_FALSE(VUZMergeEncodedFields(damaged, Wire().varint(5, 1).data()));
  // Tag 8 belongs between 5 and 24, so the merge has to interleave the two inputs; joining them
  // end to end would give a different order.
  EXPECT_EQ(VUZMergeEncodedFields(Wire().varint(5, 1).varint(24, 2).data(), Wire().string(8, "a").data()),
            Wire().varint(5, 1).string(8, "a").varint(24, 2).data());
}

// The time follows the rule for events: 12.3456 s is 12345.6 ms and is stored as 12345, and NaN is
// stored as 0. The value goes into the field of its own kind, and the tested fields of other kinds
// stay absent.
TEST_F(VUZRecordWireTest, UserAttributeWireForm) {
  auto text = VUZUserAttribute::initWithOrigin("app", "color", VUZValue::initWithString("red"), 12.3456);
  auto proto = text->protoUserAttribute();
  EXPECT_EQ(NANOGetString(proto, ANMPBUserAttributeField::name), "color");
  EXPECT_EQ(NANOGetString(proto, ANMPBUserAttributeField::string_value), "red");
  EXPECT_FALSE(NANOHasField(proto, ANMPBUserAttributeField::int_value));
  EXPECT_EQ(NANOGetInt64(proto, ANMPBUserAttributeField::set_timestamp_millis), 12345);
  auto number = VUZUserAttribute::initWithOrigin("app", "score", VUZValue::initWithInt64(-4),
                                                 std::numeric_limits<double>::quiet_NaN());
  proto = number->protoUserAttribute();
  EXPECT_EQ(NANOGetInt64(proto, ANMPBUserAttributeField::int_value), -4);
  EXPECT_EQ(NANOGetInt64(proto, ANMPBUserAttributeField::set_timestamp_millis), 0);
  proto = VUZUserAttribute::initWithOrigin("app", "ratio", VUZValue::initWithDouble(0.5), 1)->protoUserAttribute();
  EXPECT_EQ(NANOGetDouble(proto, ANMPBUserAttributeField::double_value), 0.5);
  EXPECT_FALSE(NANOHasField(proto, ANMPBUserAttributeField::string_value));
}

}  // namespace
