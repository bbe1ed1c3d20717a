/*
 * Runs values and objects through the archiver and back, and feeds the reader byte sequences built
 * by hand that it must accept or refuse. A value becomes bytes in archive(), then comes back
 * through an unarchiver that is given the set of class names it may produce. Objects write their
 * fields in encodeWithCoder and are rebuilt by the initWithCoder found under their name in a
 * registry that the fixture fills before its first test. The tests share that registry, so one
 * that replaces an entry has to put it back. An unarchiver holds on to its first error and answers
 * nothing from then on, which makes the order of reads within a test matter.
 */
#include "foundation/KeyedArchiver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using ns::Data;
using ns::Error;
using ns::KeyedArchiver;
using ns::KeyedUnarchiver;
using ns::Value;

// A small archivable class with fields of every coder kind.
class TestPoint : public ns::SecureCoding {
 public:
  std::int64_t x = 0;
  double y = 0;
  bool visible = false;
  std::string label;

  std::string className() const override { return "TestPoint"; }
  bool isEqual(const ns::Object& other) const override {
    auto o = dynamic_cast<const TestPoint*>(&other);
    // The comparison of y is exact, with no tolerance, because the archive holds all eight bytes
    // of a double. A NaN in y would make a point unequal even to itself.
    return o && o->x == x && o->y == y && o->visible == visible && o->label == label;
  }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // Each key here must match the one read in initWithCoder. A mismatch would not raise an error:
    // the reader takes an absent key as a default, and only the equality check would notice.
    coder.encodeInteger(x, "x");
    coder.encodeDouble(y, "y");
    coder.encodeBool(visible, "visible");
    coder.encodeObject(label, "label");
  }
  static std::shared_ptr<TestPoint> initWithCoder(KeyedUnarchiver& coder) {
    auto p = std::make_shared<TestPoint>();
    p->x = coder.decodeIntegerForKey("x");
    p->y = coder.decodeDoubleForKey("y");
    p->visible = coder.decodeBoolForKey("visible");
    const Value label = coder.decodeObjectOfClass(ns::CodingClass::String, "label");
    // An absent or null label gives no string, and the field then keeps its empty default. The
    // numeric reads above answer zero or false in the same situation.
    if (auto s = label.ifString()) p->label = *s;
    return p;
  }
  static std::shared_ptr<TestPoint> make(std::int64_t x, double y, std::string label) {
    auto p = std::make_shared<TestPoint>();
    p->x = x;
    p->y = y;
    // Visibility follows from the parity of x, so callers choose it through x: -2 gives true, 7
    // gives false, and -3 gives false because -3 % 2 is -1.
    p->visible = x % 2 == 0;
    p->label = std::move(label);
    return p;
  }
};

// Holds other objects, directly and inside collections.
class TestShape : public ns::SecureCoding {
 public:
  std::shared_ptr<TestPoint> origin;
  Value points;      // array of TestPoint
  Value attributes;  // dictionary of plain values
  Value created;     // date
  Value blob;        // data

  std::string className() const override { return "TestShape"; }
  bool isEqual(const ns::Object& other) const override {
    auto o = dynamic_cast<const TestShape*>(&other);
    // The origins are wrapped in Value so that they compare by content. Comparing the two shared
    // pointers directly would compare addresses, and a decoded shape could not equal its source.
    return o && Value(o->origin) == Value(origin) && o->points == points && o->attributes == attributes &&
           o->created == created && o->blob == blob;
  }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(origin, "origin");
    coder.encodeObject(points, "points");
    coder.encodeObject(attributes, "attributes");
    coder.encodeObject(created, "created");
    coder.encodeObject(blob, "blob");
  }
  static std::shared_ptr<TestShape> initWithCoder(KeyedUnarchiver& coder) {
    auto s = std::make_shared<TestShape>();
    s->origin = coder.decodeObjectOfClass("TestPoint", "origin").ifObject<TestPoint>();
    // The set covers the container and its elements alike: Array admits the list and TestPoint
    // admits what is in it. Leaving out either one fails the decode.
    s->points = coder.decodeObjectOfClasses({ns::CodingClass::Array, "TestPoint"}, "points");
    // The set has to name every kind found at any depth of the dictionary. For the sample shape,
    // Number admits both the 4 and the boolean, while Array and String admit the list of tags.
    s->attributes = coder.decodeObjectOfClasses(
        {ns::CodingClass::Dictionary, ns::CodingClass::String, ns::CodingClass::Number, ns::CodingClass::Array},
        "attributes");
    s->created = coder.decodeObjectOfClass(ns::CodingClass::Date, "created");
    s->blob = coder.decodeObjectOfClass(ns::CodingClass::Data, "blob");
    return s;
  }
};

// Encodes a copy of itself inside itself, without end.
class SelfNesting : public ns::SecureCoding {
 public:
  std::string className() const override { return "SelfNesting"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // Each call makes a new object, so no address ever repeats and a search for cycles by identity
    // would find none. The archiver has to stop the descent itself.
    coder.encodeObject(std::make_shared<SelfNesting>(), "again");
  }
};

// Decodes its child twice: a chain of these doubles the work at every level.
class Doubler : public ns::SecureCoding {
 public:
  std::shared_ptr<Doubler> child;
  std::string className() const override { return "Doubler"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(child, "child"); }
  static std::shared_ptr<Doubler> initWithCoder(KeyedUnarchiver& coder) {
    auto d = std::make_shared<Doubler>();
    // The first result is dropped on purpose: decoding the same key again builds the whole subtree
    // a second time.
    coder.decodeObjectOfClass("Doubler", "child");
    d->child = coder.decodeObjectOfClass("Doubler", "child").ifObject<Doubler>();
    return d;
  }
};

// Null has no entry because it needs none: an array holding a null round-trips under this set.
// Booleans come under Number.
const std::set<std::string> kPlainClasses = {
    ns::CodingClass::Number, ns::CodingClass::String, ns::CodingClass::Data,
    ns::CodingClass::Date,   ns::CodingClass::Array,  ns::CodingClass::Dictionary,
};

// A failure to archive is recorded against the running test, which then goes on with empty data,
// so later checks in that test may fail as a consequence.
Data archive(const Value& root) {
  Error e;
  auto data = KeyedArchiver::archivedDataWithRootObject(root, &e);
  EXPECT_TRUE(data) << e.description();
  return data.value_or(Data());
}

Data bytesOf(std::initializer_list<int> list) {
  Data d;
  for (int b : list) d.push_back(static_cast<std::uint8_t>(b));
  return d;
}

// The archive header and a top container with the single key "root".
Data rootHeader() { return bytesOf({'T', 'V', 'K', 'A', 1, 0, 0, 0, 1, 0, 0, 0, 4, 'r', 'o', 'o', 't'}); }

// The header announces one top entry, so `node` must be exactly one encoded value: a kind byte,
// then its content. Lengths and counts take four bytes, high byte first. Passing {5, 0, 0, 0, 1,
// 'a'} gives the root the text "a".
Data withRoot(std::initializer_list<int> node) {
  Data d = rootHeader();
  for (int b : node) d.push_back(static_cast<std::uint8_t>(b));
  return d;
}

// Between them the fields cover a nested object, objects in an array, a nested collection, a date
// with a fraction and raw bytes, so one round trip reaches each decode call of TestShape.
std::shared_ptr<TestShape> sampleShape() {
  auto s = std::make_shared<TestShape>();
  s->origin = TestPoint::make(-3, 0.25, "origin");
  s->points = ns::Array{TestPoint::make(1, 1.5, "a"), TestPoint::make(2, -2.5, "b")};
  s->attributes = ns::Dictionary{{"name", "square"}, {"sides", 4}, {"tags", ns::Array{"x", "y"}}, {"filled", true}};
  s->created = ns::Date{1700000000.5};
  s->blob = Data{0, 1, 2, 255};
  return s;
}

class KeyedArchiverTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. SelfNesting is not registered because it is
  // only ever written; a lookup by name happens on reading.
  static void SetUpTestSuite() {
    ns::registerCodingClass<TestPoint>("TestPoint");
    ns::registerCodingClass<TestShape>("TestShape");
    ns::registerCodingClass<Doubler>("Doubler");
  }
};

TEST_F(KeyedArchiverTest, PlainValuesKeepTheirKinds) {
  // Mostly edge values: the ends of the integer range, empty text and empty collections, a null
  // inside containers, an empty dictionary key. The text with a zero byte is given its length of
  // 10, since a plain literal would stop after "nul".
  const Value cases[] = {
      Value(),
      Value(true),
      Value(false),
      Value(0),
      Value(INT64_MIN),
      Value(INT64_MAX),
      Value(-0.5),
      Value(1e300),
      Value(""),
      Value("grüße \xF0\x9F\x98\x80"),
      Value(std::string("nul\0inside", 10)),
      Value(Data{}),
      Value(Data{0, 0x80, 0xff}),
      Value(ns::Date{-1.25}),
      Value(ns::Array{}),
      Value(ns::Array{1, 1.0, true, "1", Value()}),
      Value(ns::Dictionary{}),
      Value(ns::Dictionary{{"", 1}, {"b", ns::Dictionary{{"c", ns::Array{Data{7}}}}}, {"z", Value()}}),
  };
  for (const auto& v : cases) {
    Error e;
    Value back = KeyedUnarchiver::unarchivedObjectOfClasses(kPlainClasses, archive(v), &e);
    EXPECT_EQ(back, v) << e.description();
    // The kind is checked on its own so that an integer coming back as a real, or a boolean as a
    // number, fails here however equality treats numbers.
    EXPECT_EQ(back.kind(), v.kind());
  }
  // These are kept out of the table because NaN is not equal to itself, so the equality check
  // above could not pass for it.
  Value nonFinite = ns::Array{std::nan(""), INFINITY, -INFINITY};
  Value back = KeyedUnarchiver::unarchivedObjectOfClasses(kPlainClasses, archive(nonFinite), nullptr);
  ASSERT_TRUE(back.isArray());
  EXPECT_TRUE(std::isnan(back.asArray()[0].asDouble()));
  EXPECT_EQ(back.asArray()[1].asDouble(), INFINITY);
  EXPECT_EQ(back.asArray()[2].asDouble(), -INFINITY);
}

TEST_F(KeyedArchiverTest, ObjectsRoundTripWithNestedObjectsAndCollections) {
  auto shape = sampleShape();
  Error e;
  Value back = KeyedUnarchiver::unarchivedObjectOfClass("TestShape", archive(shape), &e);
  ASSERT_TRUE(back.ifObject<TestShape>()) << e.description();
  // The result must be another object; otherwise the equality below would prove nothing about the
  // decoded fields.
  EXPECT_NE(back.asObject(), shape);
  EXPECT_EQ(back, Value(shape));
}

// The bytes are kept across runs: this archive must always read, and an
// equal object must always write to it.
TEST_F(KeyedArchiverTest, FormatIsStable) {
  // clang-format off
  const Data golden = bytesOf({
      'T', 'V', 'K', 'A', 1, 0, 0, 0, 1,                                 // magic, version, one top entry
      0, 0, 0, 4, 'r', 'o', 'o', 't',                                    // "root"
      10, 0, 0, 0, 9, 'T', 'e', 's', 't', 'P', 'o', 'i', 'n', 't',      // object "TestPoint"
      0, 0, 0, 4,                                                        // four fields, in key order
      0, 0, 0, 5, 'l', 'a', 'b', 'e', 'l', 5, 0, 0, 0, 2, 'h', 'i',     // "label": "hi"
      0, 0, 0, 7, 'v', 'i', 's', 'i', 'b', 'l', 'e', 2,                  // "visible": true
      0, 0, 0, 1, 'x', 3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,  // "x": -2
      0, 0, 0, 1, 'y', 4, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0,                  // "y": 1.5
  });
  // clang-format on
  auto point = TestPoint::make(-2, 1.5, "hi");
  // The fields are encoded as x, y, visible, label but stand in the bytes sorted by key, so
  // reordering the calls in encodeWithCoder leaves the archive unchanged. Renaming a key or
  // changing a field's kind does not.
  EXPECT_EQ(archive(point), golden);
  Error e;
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClass("TestPoint", golden, &e), Value(point)) << e.description();
}

TEST_F(KeyedArchiverTest, OnlyAllowedClassesDecode) {
  struct Case {
    const char* name;
    Value root;
    std::set<std::string> classes;
  };
  // Each of these archives is well formed, so the refusal comes from the class check alone. In the
  // third case the first element is allowed and the second is not, and still nothing of the array
  // is returned.
  const Case cases[] = {
      {"object of another class", TestPoint::make(1, 2, "p"), {"TestShape"}},
      {"plain value for an object", Value("text"), {"TestPoint"}},
      {"array element not allowed",
       ns::Array{TestPoint::make(1, 2, "p"), "text"},
       {ns::CodingClass::Array, "TestPoint"}},
      {"dictionary value not allowed",
       ns::Dictionary{{"k", 1}},
       {ns::CodingClass::Dictionary, ns::CodingClass::String}},
      {"collection itself not allowed", ns::Array{"a"}, {ns::CodingClass::String}},
  };
  for (const auto& c : cases) {
    Error e;
    Value v = KeyedUnarchiver::unarchivedObjectOfClasses(c.classes, archive(c.root), &e);
    EXPECT_TRUE(v.isNull()) << c.name;
    EXPECT_EQ(e.domain, ns::NSCocoaErrorDomain) << c.name;
    EXPECT_EQ(e.code, ns::NSCoderReadCorruptError) << c.name;
    // The same rule applied to the live value, with no archive involved, must agree with what the
    // decoder decided.
    EXPECT_FALSE(valueMatchesCodingClasses(c.root, c.classes)) << c.name;
  }
  // A field of the wrong class inside an object fails the whole decode.
  auto shape = sampleShape();
  // The dictionary is not in the set that initWithCoder allows for this key. The initializer still
  // runs to its end and returns a shape, but the recorded error makes the overall result null, and
  // its message names the key.
  shape->points = ns::Array{TestPoint::make(1, 2, "p"), ns::Dictionary{}};
  Error e;
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("TestShape", archive(shape), &e).isNull());
  EXPECT_NE(e.localizedDescription().find("'points'"), std::string::npos) << e.description();
}

TEST_F(KeyedArchiverTest, RenamedClassesReadThroughTheMapping) {
  KeyedArchiver archiver;
  // The archived name comes first here and the class's own name second. On the reading side below,
  // setClassForClassName takes them the other way round.
  archiver.setClassNameForClass("LegacyPoint", "TestPoint");
  archiver.encodeObject(TestPoint::make(7, 0, "old"), ns::NSKeyedArchiveRootObjectKey);
  Error e;
  auto data = archiver.encodedData(&e);
  ASSERT_TRUE(data) << e.description();

  // Without the mapping the archived name is what is checked, and it is not allowed.
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("TestPoint", *data, &e).isNull());
  EXPECT_EQ(e.code, ns::NSCoderReadCorruptError);
  // Allowing the old name does not help: no class is registered under it.
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("LegacyPoint", *data, &e).isNull());
  EXPECT_NE(e.localizedDescription().find("registered"), std::string::npos);

  // The mapping belongs to one unarchiver, so this read needs an instance instead of the static
  // call used above.
  auto unarchiver = KeyedUnarchiver::initForReadingFromData(*data, &e);
  ASSERT_TRUE(unarchiver);
  unarchiver->setClassForClassName("TestPoint", "LegacyPoint");
  // With the mapping set, the allowed class is given by its current name: the archived name is
  // translated before it is checked.
  Value v = unarchiver->decodeObjectOfClass("TestPoint", ns::NSKeyedArchiveRootObjectKey);
  EXPECT_EQ(v, Value(TestPoint::make(7, 0, "old")));
  EXPECT_FALSE(unarchiver->error());
}

TEST_F(KeyedArchiverTest, AbsentKeysAndNullGiveNothingWithoutError) {
  auto unarchiver = KeyedUnarchiver::initForReadingFromData(archive(Value()), nullptr);
  ASSERT_TRUE(unarchiver);
  // A stored null and a missing key both decode to null; only containsValueForKey tells them
  // apart.
  EXPECT_TRUE(unarchiver->containsValueForKey(ns::NSKeyedArchiveRootObjectKey));
  EXPECT_TRUE(unarchiver->decodeObjectOfClass("TestPoint", ns::NSKeyedArchiveRootObjectKey).isNull());
  EXPECT_FALSE(unarchiver->containsValueForKey("other"));
  EXPECT_TRUE(unarchiver->decodeObjectOfClass("TestPoint", "other").isNull());
  EXPECT_EQ(unarchiver->decodeIntegerForKey("other"), 0);
  EXPECT_EQ(unarchiver->decodeDoubleForKey("other"), 0);
  EXPECT_FALSE(unarchiver->decodeBoolForKey("other"));
  // This check gives the zeros above their meaning, since an unarchiver that had failed would have
  // answered the same.
  EXPECT_FALSE(unarchiver->error());

  // An object archived without some of its fields decodes with their defaults.
  Data partial = withRoot({10, 0, 0, 0, 9, 'T', 'e', 's', 't', 'P', 'o', 'i', 'n', 't', 0, 0,
                           0,  1, 0, 0, 0, 1,   'x', 3,   0,   0,   0,   0,   0,   0,   0, 4});
  Error e;
  auto point = KeyedUnarchiver::unarchivedObjectOfClass("TestPoint", partial, &e).ifObject<TestPoint>();
  ASSERT_TRUE(point) << e.description();
  EXPECT_EQ(point->x, 4);
  EXPECT_EQ(point->label, "");
  // An even x does not make the point visible here: the parity rule belongs to make(), which
  // decoding does not go through.
  EXPECT_FALSE(point->visible);
}

TEST_F(KeyedArchiverTest, NumbersConvertOnlyWhereMeaningful) {
  KeyedArchiver archiver;
  archiver.encodeDouble(2.9, "real");
  archiver.encodeDouble(-2.9, "negative");
  archiver.encodeDouble(1e300, "huge");
  archiver.encodeInteger(5, "five");
  archiver.encodeBool(true, "yes");
  archiver.encodeObject("12", "text");
  auto data = archiver.encodedData(nullptr);
  ASSERT_TRUE(data);

  auto u = KeyedUnarchiver::initForReadingFromData(*data, nullptr);
  // Reals are cut toward zero, not rounded: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(u->decodeIntegerForKey("real"), 2);
  EXPECT_EQ(u->decodeIntegerForKey("negative"), -2);
  EXPECT_EQ(u->decodeIntegerForKey("yes"), 1);
  EXPECT_EQ(u->decodeDoubleForKey("five"), 5.0);
  EXPECT_TRUE(u->decodeBoolForKey("five"));
  // Has to come before the read of "huge", because an error stays set once it has occurred.
  EXPECT_FALSE(u->error());
  // 1e300 lies far beyond the 64-bit integer range, which ends near 9.2e18, so it is refused with
  // an error instead of being clamped.
  EXPECT_EQ(u->decodeIntegerForKey("huge"), 0);
  EXPECT_TRUE(u->error());
  // After the first error everything answers nothing.
  EXPECT_EQ(u->decodeIntegerForKey("five"), 0);

  for (const char* key : {"text"}) {
    auto v = KeyedUnarchiver::initForReadingFromData(*data, nullptr);
    EXPECT_EQ(v->decodeIntegerForKey(key), 0);
    EXPECT_EQ(v->error()->code, ns::NSCoderReadCorruptError);
    // A second unarchiver is needed because the first has already failed, and would answer false
    // here whatever the text held.
    auto w = KeyedUnarchiver::initForReadingFromData(*data, nullptr);
    EXPECT_FALSE(w->decodeBoolForKey(key));
    EXPECT_TRUE(w->error());
  }
}

TEST_F(KeyedArchiverTest, DecoderOutcomes) {
  const Data data = archive(TestPoint::make(1, 1, "p"));
  Error e;

  // Each registration replaces the previous one under the same name, so the same bytes meet a
  // different decoder at each step.
  ns::registerCodingClass("TestPoint", [](KeyedUnarchiver&) { return std::shared_ptr<ns::SecureCoding>(); });
  // Cleared first, so that the comparison below shows the call left no error behind.
  e = Error();
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("TestPoint", data, &e).isNull());
  EXPECT_EQ(e, Error()) << "a decoder that answers nothing is not an error";

  // The decoder reports a failure and still returns a point. The failure wins: the result is null,
  // and the caller receives the decoder's own domain and code unchanged.
  ns::registerCodingClass("TestPoint", [](KeyedUnarchiver& coder) {
    coder.failWithError(Error("test.domain", 9));
    return std::make_shared<TestPoint>();
  });
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("TestPoint", data, &e).isNull());
  EXPECT_EQ(e, Error("test.domain", 9));

  // An exception thrown by a decoder reaches the caller as it is, and is not turned into an Error.
  ns::registerCodingClass("TestPoint", [](KeyedUnarchiver&) -> std::shared_ptr<ns::SecureCoding> {
    throw ns::Exception(ns::NSInvalidArgumentException, "bad field");
  });
  EXPECT_THROW(KeyedUnarchiver::unarchivedObjectOfClass("TestPoint", data, &e), ns::Exception);

  // Restores the real decoder for the tests that run after this one. The checks above are EXPECT
  // and not ASSERT, so a failed one does not return early and skip this line.
  ns::registerCodingClass<TestPoint>("TestPoint");
  EXPECT_TRUE(ns::isCodingClassRegistered("TestPoint"));
  EXPECT_FALSE(ns::isCodingClassRegistered("NoSuchClass"));
}

TEST_F(KeyedArchiverTest, ValuesThatCannotBeArchived) {
  // In "\xC3\x28" the first byte opens a two-byte UTF-8 sequence that 0x28 cannot continue, and
  // 0xFF never occurs in UTF-8. Keys are held to the same rule as values, and an unsupported
  // object is refused inside an array as well as at the top.
  const Value cases[] = {
      Value(std::make_shared<ns::ErrorObject>(Error("d", 1))),
      Value(ns::Array{1, Value(std::make_shared<ns::ErrorObject>(Error("d", 1)))}),
      Value("\xC3\x28"),
      Value(ns::Dictionary{{"\xFF", 1}}),
      Value(std::make_shared<SelfNesting>()),
  };
  for (const auto& v : cases) {
    Error e;
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(v, &e)) << v.description();
    EXPECT_EQ(e.code, ns::NSCoderInvalidValueError) << v.description();
  }
}

// An archive is never larger than what reading accepts: the largest one
// reads back, one byte more is refused when writing, not at every read.
TEST_F(KeyedArchiverTest, SizeLimitHoldsForWritingToo) {
  Data empty = archive(Value(Data{}));
  // Everything around the payload: 17 bytes of header and root key, one kind byte and a four-byte
  // length, 22 in all. The length field has a fixed width, so this stays the same for a payload of
  // any size.
  const std::size_t overhead = empty.size();
  Error e;
  const Value largest = Data(KeyedUnarchiver::kMaxBytes - overhead, 0x5a);
  Data bytes = archive(largest);
  EXPECT_EQ(bytes.size(), KeyedUnarchiver::kMaxBytes);
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClass(ns::CodingClass::Data, bytes, &e), largest) << e.description();

  // One payload byte more makes the archive kMaxBytes + 1 bytes long.
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Data(KeyedUnarchiver::kMaxBytes - overhead + 1), &e));
  EXPECT_EQ(e.code, ns::NSCoderInvalidValueError);
}

// Nesting up to the limit writes and reads; one level more is refused on both sides.
TEST_F(KeyedArchiverTest, DepthLimit) {
  Value deepest = 1;
  // The number sits inside exactly kMaxDepth arrays; the number itself does not count as a level.
  for (std::size_t i = 0; i < KeyedArchiver::kMaxDepth; ++i) deepest = ns::Array{deepest};
  Error e;
  Data ok = archive(deepest);
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClasses(kPlainClasses, ok, &e), deepest) << e.description();

  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(ns::Array{deepest}, &e));
  EXPECT_EQ(e.code, ns::NSCoderInvalidValueError);

  // Built by hand, since the archiver refuses to write such a value.
  Data tooDeep = rootHeader();
  // The `<=` adds the one level too many: with a limit of 3 this would open four arrays. Each
  // level is five bytes, the array kind and a count of one.
  for (std::size_t i = 0; i <= KeyedArchiver::kMaxDepth; ++i) {
    for (int b : {8, 0, 0, 0, 1}) tooDeep.push_back(static_cast<std::uint8_t>(b));
  }
  // A null fills the innermost array, so the archive is complete and its depth is the only thing
  // to refuse.
  tooDeep.push_back(0);
  // The refusal comes on opening, before any value has been asked for.
  EXPECT_FALSE(KeyedUnarchiver::initForReadingFromData(tooDeep, &e));
  EXPECT_EQ(e.code, ns::NSCoderReadCorruptError);
}

TEST_F(KeyedArchiverTest, MalformedBytesAreErrors) {
  const Data valid = archive(sampleShape());
  struct Case {
    const char* name;
    Data bytes;
  };
  // Nearly every entry breaks a single rule. The lengths and counts promise more than follows:
  // 0xffffffff elements with one byte left, or nine characters with one present. Dictionary keys
  // must strictly ascend, so a repeated key is refused just like a pair out of order.
  std::vector<Case> cases = {
      {"empty", Data{}},
      {"header only", bytesOf({'T', 'V', 'K', 'A'})},
      {"other magic", bytesOf({'b', 'p', 'l', 'i', 1, 0, 0, 0, 0})},
      {"later version", bytesOf({'T', 'V', 'K', 'A', 2, 0, 0, 0, 0})},
      {"byte after the end",
       [] {
         // A null root already completes the archive, so the extra byte belongs to nothing.
         Data d = withRoot({0});
         d.push_back(0);
         return d;
       }()},
      {"unknown tag", withRoot({11})},
      {"array count past the end", withRoot({8, 0xff, 0xff, 0xff, 0xff, 0})},
      {"string length past the end", withRoot({5, 0, 0, 0, 9, 'a'})},
      {"data length past the end", withRoot({6, 0x7f, 0xff, 0xff, 0xff})},
      {"text not UTF-8", withRoot({5, 0, 0, 0, 2, 0xc3, 0x28})},
      {"object without class name", withRoot({10, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"keys out of order", withRoot({9, 0, 0, 0, 2, 0, 0, 0, 1, 'b', 0, 0, 0, 0, 1, 'a', 0})},
      {"repeated key", withRoot({9, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 1, 'a', 0})},
      {"key not UTF-8", withRoot({9, 0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0})},
  };
  // Takes every proper prefix, from no bytes up to all but the last. The full length is left out
  // because it is valid.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    cases.push_back({"truncated", Data(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n))});
  }
  Data huge = withRoot({6, 0x00, 0x40, 0x00, 0x01});
  // Appends exactly the 0x400001 bytes that the length field announces, so the archive is
  // consistent and only its size can be refused.
  huge.resize(huge.size() + 0x400001);
  cases.push_back({"larger than the limit", huge});

  for (const auto& c : cases) {
    Error e;
    EXPECT_FALSE(KeyedUnarchiver::initForReadingFromData(c.bytes, &e)) << c.name << " " << c.bytes.size();
    EXPECT_EQ(e.code, ns::NSCoderReadCorruptError) << c.name;
    // Reset so that the checks below see what the second call reports, not what was left by
    // opening.
    e = Error();
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClasses(kPlainClasses, c.bytes, &e).isNull()) << c.name;
    EXPECT_EQ(e.domain, ns::NSCocoaErrorDomain) << c.name;
  }
}

// Decoders that read a field twice cannot make the work grow without bound.
TEST_F(KeyedArchiverTest, DecodedValuesAreBounded) {
  auto chain = std::make_shared<Doubler>();
  // Gives 31 objects in a line. Each level decodes its child twice, so the innermost would be
  // built 2^30 times, over a billion, from an archive that grows only linearly.
  for (int i = 0; i < 30; ++i) {
    auto outer = std::make_shared<Doubler>();
    outer->child = chain;
    chain = outer;
  }
  Error e;
  EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass("Doubler", archive(chain), &e).isNull());
  EXPECT_EQ(e.code, ns::NSCoderReadCorruptError);
  // Checks the message as well as the code, because other kinds of corrupt input share that code
  // and could hide a limit that never took effect.
  EXPECT_NE(e.localizedDescription().find("values decoded"), std::string::npos) << e.description();
}

}  // namespace
