/*
 * Checks the nanopb codec by round trips: wire bytes built by hand are decoded into a message
 * record, the record's cells and lists are inspected, and the record is encoded again and compared
 * with the bytes expected. A table of rows covers ordinary and malformed decodes, while separate
 * tests take the memory budget, failed decodes, encode failures, deep copies, freeing and the cell
 * setters. The tests read a record in one way: an absent singular field is a null slot, whereas a
 * list keeps its ArrayInfo even when empty, and list elements sit behind an array of pointers.
 * Printed lines are compared as exact text, and taking the output also clears it, so the order of
 * calls and checks within a test matters.
 */
#include "measurement/proto/NanoCodec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/ProtoTestSupport.h"

namespace {

using prototest::Captured;
using prototest::Record;
using prototest::Wire;

// Reads the full 64 bits of a cell whatever width the field declares, so a check also notices high
// bits that a 32-bit or bool value should not have.
std::uint64_t word(const void* cell) { return nano::cellWord(cell); }

// List elements are pointers to separate cells, not values side by side, hence the cast to void**
// and the read through each pointer. The loop goes by size and not by filled, because a copied
// list has filled at 0. Use it only on lists without null slots.
std::vector<std::uint64_t> integers(const ArrayInfo* list) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t i = 0; i < list->size; ++i) out.push_back(word(static_cast<void**>(list->data)[i]));
  return out;
}

// A string element is itself an ArrayInfo holding bytes and a length. The result is built from
// that length, so it doesn't depend on a terminating zero. The index must be below size and the
// element must not be null.
std::string elementString(const ArrayInfo* list, std::uint32_t i) {
  auto* a = static_cast<const ArrayInfo*>(static_cast<void**>(list->data)[i]);
  return std::string(static_cast<const char*>(a->data), a->size);
}

// A RuntimeEntity whose `value` list nests `levels` entities deep (the outer one included).
Wire nestedEntities(int levels) {
  // Built from the inside out: the innermost entity holds only tag 1 with the value 3, and each
  // round wraps what exists so far into tag 2 of a new entity. With levels at 3 the loop runs
  // twice and gives {1: 1, 2: {1: 1, 2: {1: 3}}}; with 1 it doesn't run and the innermost entity
  // comes back alone.
  Wire inner;
  inner.varint(1, 3);
  for (int i = 1; i < levels; ++i) {
    Wire outer;
    outer.varint(1, 1).message(2, inner);
    inner = outer;
  }
  return inner;
}

// One row of the decode table. The answer of the decode is compared with ok and the printed text
// with output, before the record itself is looked at.
struct DecodeCase {
  const char* name;
  const nano::MessageSchema* schema;
  std::vector<std::uint8_t> input;
  bool ok;
  std::string output;
  // Also runs after a decode that was meant to fail, which lets a row look at what was captured up
  // to the failure. Null skips it.
  std::function<void(const Record&)> check;
  // When set, what the decoded message encodes to.
  std::optional<std::vector<std::uint8_t>> reencoded;
};

// The checks run after this function has returned, so they must not depend on its locals by
// reference. Naming top in them is fine because it is a constant integer whose value is used
// directly; longest or goodBundle would have to be captured by value.
std::vector<DecodeCase> decodeCases() {
  // Bit 63 is set and the low bits are 5, so the value takes a ten-byte varint and would come back
  // changed from any step that narrows it to 32 bits.
  const std::uint64_t top = (1ULL << 63) | 5;
  // Exactly at the string limit of 1048576 bytes; the rows that append one more "x" reach 1048577
  // and must fail.
  std::string longest(nano::kMaxStringLength, 'x');
  Wire goodBundle = Wire().varint(1, 1).message(2, Wire().string(2, "e"));
  return {
      {"empty input", &nano::kSchemaEvent, {}, true, "",
       [](const Record& r) {
         // Event has the field indices 0 to 6. The singular ones, 1 to 6, must be null, while the
         // list at index 0 has its record with no elements and no array.
         for (std::uint32_t i = 1; i < 7; ++i) EXPECT_EQ(nullptr, r.cell(i)) << i;
         EXPECT_EQ(0u, r.list(ANMPBEventField::params)->size);
         EXPECT_EQ(nullptr, r.list(ANMPBEventField::params)->data);
       },
       std::vector<std::uint8_t>{}},
      {"a string twice keeps the first", &nano::kSchemaEvent, Wire().string(2, "first").string(2, "second").data(),
       true, "", [](const Record& r) { EXPECT_EQ("first", r.string(ANMPBEventField::name)); },
       Wire().string(2, "first").data()},
      {"an int64 twice keeps the last", &nano::kSchemaEvent, Wire().varint(3, 5).varint(3, 7).data(), true, "",
       [](const Record& r) { EXPECT_EQ(7u, word(r.cell(ANMPBEventField::timestamp_millis))); },
       Wire().varint(3, 7).data()},
      {"a packed list", &nano::kSchemaResultData, Wire().packed(1, {1, top, 300}).data(), true, "",
       [&](const Record& r) {
         // Packed input ends up in the same separate cells as the unpacked form of the next row.
         // Encoding writes a key before each element in both cases, so a packed list does not come
         // back packed.
         EXPECT_EQ((std::vector<std::uint64_t>{1, top, 300}), integers(r.list(ANMPBResultDataField::status)));
         EXPECT_EQ(3u, r.list(ANMPBResultDataField::status)->filled);
       },
       Wire().varint(1, 1).varint(1, top).varint(1, 300).data()},
      {"the same list unpacked", &nano::kSchemaResultData, Wire().varint(1, 1).varint(1, top).varint(1, 300).data(),
       true, "",
       [&](const Record& r) {
         EXPECT_EQ((std::vector<std::uint64_t>{1, top, 300}), integers(r.list(ANMPBResultDataField::status)));
       },
       Wire().varint(1, 1).varint(1, top).varint(1, 300).data()},
      {"an empty packed list", &nano::kSchemaResultData, Wire().packed(1, {}).data(), true, "",
       [](const Record& r) { EXPECT_EQ(0u, r.list(ANMPBResultDataField::status)->size); }, std::vector<std::uint8_t>{}},
      {"an unknown tag is dropped", &nano::kSchemaEvent, Wire().varint(99, 1).string(2, "n").string(98, "?").data(),
       true, "", [](const Record& r) { EXPECT_EQ("n", r.string(ANMPBEventField::name)); },
       Wire().string(2, "n").data()},
      {"a string of 1048576 bytes", &nano::kSchemaSetting, Wire().string(2, longest).data(), true, "",
       [](const Record& r) { EXPECT_EQ(nano::kMaxStringLength, r.list(ANMPBSettingField::value)->size); },
       std::nullopt},
      {"a string of 1048577 bytes", &nano::kSchemaSetting, Wire().string(2, longest + "x").data(), false,
       "Unable to process proto stream. Buffer is too big. 1048577 > 1048576"
       "<ERROR> Setting decoder failed: callback failed\n",
       nullptr, std::nullopt},
      {"a batch whose second bundle is malformed", &nano::kSchemaMeasurementBatch,
       Wire().message(1, goodBundle).bytes(1, {0x08}).string(8, "sub").data(), false,
       "<ERROR> MeasurementBundle decoder failed: end-of-stream\n"
       "<ERROR> MeasurementBundle decoder failed: Unable to decode repeated MeasurementBundle\n"
       "<ERROR> MeasurementBatch decoder failed: callback failed\n",
       [](const Record& r) {
         // The bundles are counted before they are decoded, so size is 2 even though the second
         // one fails and filled stops at 1. Its single byte 0x08 is the key of tag 1 as a varint
         // with no value behind it, hence "end-of-stream", and the enclosing levels then add their
         // own lines, innermost first.
         EXPECT_EQ(2u, r.list(ANMPBMeasurementBatchField::bundles)->size);
         EXPECT_EQ(1u, r.list(ANMPBMeasurementBatchField::bundles)->filled);
       },
       std::nullopt},
      {"a too long string in a list element", &nano::kSchemaEvent,
       Wire().message(1, Wire().string(1, longest + "x")).data(), false,
       "Unable to process proto stream. Buffer is too big. 1048577 > 1048576"
       "<ERROR> EventParam decoder failed: callback failed\n"
       "<ERROR> EventParam decoder failed: Unable to decode repeated EventParam\n"
       "<ERROR> Event decoder failed: callback failed\n",
       nullptr, std::nullopt},
      {"100 levels of nesting", &nano::kSchemaRuntimeEntity, nestedEntities(100).data(), true, "",
       [](const Record& r) {
         // Follows slot 0 of each value list, starting at depth 1 for the outer record. The
         // innermost entity has an empty list, whose size of 0 ends the walk.
         const MessageInfo* level = r.get();
         int depth = 1;
         while (static_cast<ArrayInfo*>(level->fields[ANMPBRuntimeEntityField::value])->size == 1) {
           level = static_cast<const MessageInfo*>(
               static_cast<void**>(static_cast<ArrayInfo*>(level->fields[ANMPBRuntimeEntityField::value])->data)[0]);
           ++depth;
         }
         // The limit counts from the top record. Here 100 entities pass and the next row's 101
         // fail; the row after that puts 99 entities below two enclosing messages, which makes 101
         // again.
         EXPECT_EQ(100, depth);
       },
       nestedEntities(100).data()},
      {"nesting beyond the limit", &nano::kSchemaRuntimeEntity, nestedEntities(101).data(), false,
       "<ERROR> RuntimeEntity decoder failed: Messages nest deeper than 100 levels\n", nullptr, std::nullopt},
      {"nesting beyond the limit inside a configuration", &nano::kSchemaMeasurementConfig,
       Wire().message(9, Wire().message(1, nestedEntities(99))).data(), false,
       "<ERROR> RuntimeEntity decoder failed: Messages nest deeper than 100 levels\n", nullptr, std::nullopt},
      {"a truncated string", &nano::kSchemaEvent, std::vector<std::uint8_t>{0x12, 0x05, 'a', 'b'}, false,
       "<ERROR> Event decoder failed: parent stream too short\n", nullptr, std::nullopt},
      {"a scalar with the wrong wire type", &nano::kSchemaEvent, Wire().string(3, "x").data(), false,
       "<ERROR> Event decoder failed: wrong wire type\n", nullptr, std::nullopt},
      {"an int32 wider than 32 bits keeps its low bits", &nano::kSchemaEvent, Wire().varint(5, (1ULL << 40) | 7).data(),
       true, "", [](const Record& r) { EXPECT_EQ(7u, word(r.cell(4))); }, Wire().varint(5, 7).data()},
      {"an enum that does not fit", &nano::kSchemaMeasurementBatch, Wire().varint(9, 1ULL << 40).data(), false,
       "<ERROR> MeasurementBatch decoder failed: integer too large\n", nullptr, std::nullopt},
      {"a float the accessors do not reach is kept", &nano::kSchemaEventParam,
       Wire().string(1, "p").fixed32(4, 0x3fc00000).data(), true, "",
       [](const Record& r) { EXPECT_EQ(1.5f, nano::cellFloat(r.cell(ANMPBEventParamField::float_value))); },
       Wire().string(1, "p").fixed32(4, 0x3fc00000).data()},
      {"tag 5 of a diagnostic signal is dropped", &nano::kSchemaDiagnosticSignal,
       Wire().string(1, "s").varint(4, 2).varint(5, 9).data(), true, "", nullptr,
       Wire().string(1, "s").varint(4, 2).data()},
      {"a declared default is never applied", &nano::kSchemaPsmSetting, Wire().varint(1, 3).data(), true, "",
       [](const Record& r) {
         // Only tag 1 was sent. The other cells must stay null, so that a caller can still tell an
         // absent field from one that was sent with its default value.
         EXPECT_EQ(3u, word(r.cell(0)));
         for (std::uint32_t i = 1; i < 5; ++i) EXPECT_EQ(nullptr, r.cell(i)) << i;
       },
       Wire().varint(1, 3).data()},
      {"a batch without its upload source", &nano::kSchemaMeasurementBatch, Wire().string(8, "x").data(), true, "",
       [](const Record& r) { EXPECT_EQ(nullptr, r.cell(ANMPBMeasurementBatchField::upload_source)); },
       Wire().string(8, "x").data()},
      {"an embedded message met twice is merged", &nano::kSchemaMeasurementBundle,
       Wire()
           .message(79, Wire().string(1, "a").varint(4, 1).message(9, Wire().string(1, "k1")))
           .message(79, Wire().string(1, "b").varint(4, 2).message(9, Wire().string(1, "k2")))
           .data(),
       true, "",
       [](const Record& r) {
         // The second occurrence of tag 79 decodes into the record the first one made, and each
         // field then follows its own rule for repeats: the string keeps "a", the integer takes
         // the later 2, and the list gathers both k1 and k2.
         MessageInfo* campaign = r.child(ANMPBMeasurementBundleField::ad_campaign_info);
         ASSERT_NE(nullptr, campaign);
         auto* rclid = static_cast<ArrayInfo*>(campaign->fields[ANMPBAdCampaignInfoField::rclid]);
         EXPECT_EQ("a", std::string(static_cast<const char*>(rclid->data), rclid->size));
         EXPECT_EQ(2u, word(campaign->fields[ANMPBAdCampaignInfoField::click_timestamp_millis]));
         EXPECT_EQ(2u, static_cast<ArrayInfo*>(campaign->fields[ANMPBAdCampaignInfoField::deep_link_rad_params])->size);
         EXPECT_EQ(nullptr, r.child(53)) << "an embedded message that did not occur stays absent";
       },
       Wire()
           .message(
               79,
               Wire().string(1, "a").varint(4, 2).message(9, Wire().string(1, "k1")).message(9, Wire().string(1, "k2")))
           .data()},
      {"an integer list keeps full 64-bit values", &nano::kSchemaMeasurementBundle,
       Wire().varint(45, 1ULL << 40).varint(45, 7).data(), true, "",
       [](const Record& r) {
         // If list elements went through 32 bits, the first would come back as 0. The int32 row
         // above shows that narrowing on a singular field, where (1 << 40) | 7 becomes 7.
         EXPECT_EQ((std::vector<std::uint64_t>{1ULL << 40, 7}),
                   integers(r.list(ANMPBMeasurementBundleField::experiment_ids)));
       },
       Wire().varint(45, 1ULL << 40).varint(45, 7).data()},
  };
}

TEST(NanoCodecTest, DecodeCases) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, and before the record is used, so that the lines of one case are
    // neither missed nor counted towards the next.
    Captured captured;
    Record record(*c.schema);
    EXPECT_EQ(c.ok, record.decode(c.input));
    EXPECT_EQ(c.output, captured.takeOutput());
    if (c.check) c.check(record);
    // Tests whether an expectation was given, not whether it is empty: nullopt skips the encode,
    // while an empty vector demands that the record encode to no bytes at all.
    if (c.reencoded) {
      std::int32_t length = 0;
      EXPECT_EQ(*c.reencoded, record.encode(&length));
      // Checked apart from the bytes, because for an empty message the length must be 0 and not
      // the -1 of a failed encode.
      EXPECT_EQ(static_cast<std::int32_t>(c.reencoded->size()), length);
    }
    EXPECT_TRUE(captured.takeLog().empty());
  }
}

TEST(NanoCodecTest, DecodeRefusesWhatCannotBeRead) {
  Captured captured;
  // An input of length 0 is a valid empty message, so it is the null record alone that ends this
  // decode.
  EXPECT_FALSE(anmpb_decode_event(nullptr, 0, nullptr));
  EXPECT_EQ("<ERROR> Event decoder failed: message_info is NULL\n", captured.takeOutput());

  Record record(nano::kSchemaEvent);
  const std::uint8_t byte = 0;
  // Longer than 2 GiB: refused before a byte is read.
  EXPECT_FALSE(anmpb_decode_event(&byte, std::size_t{3} << 30, record.get()));
  // The figure in the line is the length passed in: 3 shifted left by 30 is 3 * 1073741824 =
  // 3221225472.
  EXPECT_EQ("<ERROR> Event decoder failed: Input of 3221225472 bytes is not readable\n", captured.takeOutput());
  EXPECT_FALSE(anmpb_decode_event(nullptr, 4, record.get()));
  EXPECT_EQ("<ERROR> Event decoder failed: Input of 4 bytes is not readable\n", captured.takeOutput());

  // A record of another message type.
  Record other(nano::kSchemaSetting);
  // With length 0 the input cannot be at fault, so the refusal comes from the record's type. The
  // line names Event, the message asked for, and not the type the record was made for.
  EXPECT_FALSE(anmpb_decode_event(&byte, 0, other.get()));
  EXPECT_EQ("<ERROR> Event decoder failed: Unable to set decoders\n", captured.takeOutput());
}

// A budget bounds what a decode makes, not what it reads: 2,000 parameters
// of a few wire bytes each take far more once decoded. Within the budget the
// decode is the one without; past it, it stops with one line and the record
// still frees completely (the leak checker watches).
TEST(NanoCodecTest, DecodeStopsAtItsBudget) {
  // A parameter takes 7 wire bytes for i below 128 and 8 from there on: two for its key and
  // length, three for the string, and two or three for the integer. That is 128 * 7 + 1872 * 8 =
  // 15872 bytes for the whole input.
  Wire event;
  for (int i = 0; i < 2000; ++i) event.message(1, Wire().string(1, "p").varint(3, i));
  const std::vector<std::uint8_t> input = event.data();
  Captured captured;
  // Decoded without a budget, as the reference that the budgeted decodes which succeed must match
  // byte for byte.
  Record unbounded(nano::kSchemaEvent);
  ASSERT_TRUE(unbounded.decode(input));

  struct Case {
    std::size_t budget;
    bool decodes;
  };
  // Zero means no bound and 16 MiB is ample. Four times the input is 63488 bytes, about 31 for
  // each parameter, which cannot hold a child record with its slots, a string and an integer cell.
  for (const Case c : {Case{0, true}, Case{std::size_t{16} << 20, true}, Case{input.size() * 4, false}}) {
    SCOPED_TRACE(c.budget);
    Record record(nano::kSchemaEvent);
    nano::DecodeBudget budget{c.budget};
    EXPECT_EQ(nano::decodeMessage(nano::kSchemaEvent, input.data(), input.size(), record.get(), &budget), c.decodes);
    // The flag separates a stop at the bound from other failures, so it has to stay false when the
    // decode succeeds.
    EXPECT_EQ(budget.exceeded, !c.decodes);
    if (c.decodes) {
      EXPECT_EQ(record.encode(), unbounded.encode());
      EXPECT_EQ("", captured.takeOutput());
    } else {
      EXPECT_EQ("<ERROR> Event decoder failed: Decoded message larger than " + std::to_string(c.budget) + " bytes\n",
                captured.takeOutput());
    }
  }
}

TEST(NanoCodecTest, FailedDecodeLeavesARecordThatFreesCompletely) {
  Captured captured;
  // Three bundles counted, the second one fails in the second pass: the third slot stays empty.
  Wire bundle = Wire().message(2, Wire().string(2, "e").message(1, Wire().string(1, "p")));
  // In the second bundle 0x0a is the key of tag 1 as a length-delimited field and 0x05 announces
  // five bytes, but the parameter ends there. The failure therefore lies three messages below the
  // batch, with partly built records on every level above it.
  std::vector<std::uint8_t> input =
      Wire().message(1, bundle).message(1, Wire().message(2, Wire().bytes(1, {0x0a, 0x05}))).message(1, bundle).string(8, "sub").data();
  // Made by hand instead of through Record, because the free at the end is what is being tested.
  // It must be zeroed, as init requires, and come from the C allocator, since freeing the message
  // releases this block too.
  auto* info = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  ASSERT_TRUE(anmpb_init_measurement_batch(info));
  EXPECT_FALSE(anmpb_decode_measurement_batch(input.data(), input.size(), info));
  auto* bundles = static_cast<ArrayInfo*>(info->fields[ANMPBMeasurementBatchField::bundles]);
  ASSERT_EQ(3u, bundles->size);
  EXPECT_EQ(1u, bundles->filled);
  EXPECT_NE(nullptr, static_cast<void**>(bundles->data)[0]);
  // The bundle that failed part way is already attached to its slot although filled does not count
  // it. Freeing must therefore go through the slots up to size; stopping at filled would leak this
  // one.
  EXPECT_NE(nullptr, static_cast<void**>(bundles->data)[1]);
  EXPECT_EQ(nullptr, static_cast<void**>(bundles->data)[2]);
  // Freeing skips the empty slot and frees everything else (the leak checker watches).
  EXPECT_TRUE(anmpb_free_measurement_batch(info));
  EXPECT_FALSE(captured.takeOutput().empty());
}

TEST(NanoCodecTest, DecodingAgainResetsListsAndFreesTheirElements) {
  Record record(nano::kSchemaEvent);
  ASSERT_TRUE(record.decode(Wire().message(1, Wire().string(1, "a")).message(1, Wire().string(1, "b")).data()));
  ASSERT_EQ(2u, record.list(ANMPBEventField::params)->size);
  // Decodes into the same record with no free in between. The list starts over instead of growing
  // to three elements; only repeats within a single input add up.
  ASSERT_TRUE(record.decode(Wire().message(1, Wire().string(1, "c")).data()));
  ASSERT_EQ(1u, record.list(ANMPBEventField::params)->size);
  auto* param = static_cast<MessageInfo*>(static_cast<void**>(record.list(ANMPBEventField::params)->data)[0]);
  auto* name = static_cast<ArrayInfo*>(param->fields[ANMPBEventParamField::name]);
  EXPECT_EQ("c", std::string(static_cast<const char*>(name->data), name->size));
}

TEST(NanoCodecTest, EncodeWritesPresentFieldsInTagOrder) {
  Captured captured;
  Record bundle(nano::kSchemaMeasurementBundle);
  // The cells are set out of tag order, and slot indices do not follow tags either: index 20 is
  // tag 27 while index 26 is tag 25. An encoder that simply walked the slots would write "vendor"
  // before "app"; the bytes expected below run 1, 8, 25, 26, 27, 28.
  nano_set_string(&bundle->fields[20], prototest::bytesOf("vendor").data(), 6);  // tag 27
  nano_set_uint64(&bundle->fields[6], 26);                                      // tag 26
  nano_set_string(&bundle->fields[26], prototest::bytesOf("app").data(), 3);    // tag 25
  // Presence depends on the cell existing and not on its value, so this zero, the false and the
  // empty string below all reach the wire.
  nano_set_uint32(&bundle->fields[0], 0);                                       // tag 1, present and zero
  nano_set_bool(&bundle->fields[27], false);                                    // tag 28, present and false
  nano_set_string(&bundle->fields[8], nullptr, 0);                              // tag 8, present and empty
  EXPECT_EQ(Wire().varint(1, 0).string(8, "").string(25, "app").varint(26, 26).string(27, "vendor").varint(28, 0).data(),
            bundle.encode());

  Record event(nano::kSchemaEvent);
  // The cell holds the 32-bit pattern 0xfffffffb, zero-extended. Protobuf writes a negative int32
  // as a sign-extended 64-bit varint, so the encoder has to widen it to 0xfffffffffffffffb, which
  // takes ten bytes.
  nano_set_uint32(&event->fields[4], static_cast<std::uint32_t>(-5));  // a negative int32
  EXPECT_EQ(Wire().varint(5, static_cast<std::uint64_t>(-5)).data(), event.encode());
  EXPECT_EQ("", captured.takeOutput());
}

TEST(NanoCodecTest, EmptyMessageEncodesToAValidEmptyBuffer) {
  Record batch(nano::kSchemaMeasurementBatch);
  std::uint8_t* out = nullptr;
  EXPECT_EQ(0, anmpb_encode_measurement_batch(batch.get(), &out));
  // The C library may answer null for an allocation of 0 bytes, which a caller could not tell from
  // a failed encode, so the pointer is checked as well as the length.
  EXPECT_NE(nullptr, out);
  std::free(out);
}

TEST(NanoCodecTest, EncodeFailures) {
  Captured captured;
  Record batch(nano::kSchemaMeasurementBatch);
  EXPECT_EQ(-1, anmpb_encode_measurement_batch(batch.get(), nullptr));
  // Starts as a non-null address that is no heap block, so that the null check after the call
  // proves the failure cleared the pointer and did not just leave it alone.
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(&batch);
  EXPECT_EQ(-1, anmpb_encode_measurement_batch(nullptr, &out));
  EXPECT_EQ(nullptr, out);

  // A list without its record cannot be written.
  void* list = batch->fields[ANMPBMeasurementBatchField::bundles];
  batch->fields[ANMPBMeasurementBatchField::bundles] = nullptr;
  EXPECT_EQ(-1, anmpb_encode_measurement_batch(batch.get(), &out));
  EXPECT_EQ(nullptr, out);
  // This is all the output since the test began, so the two refused calls above, with a null
  // output pointer and a null record, printed nothing.
  EXPECT_EQ("<ERROR> MeasurementBatch Encoder: 'bundles' should have been allocated\n", captured.takeOutput());
  // Only detached above, not freed. It goes back so that the record is whole when it is released
  // and the list does not leak.
  batch->fields[ANMPBMeasurementBatchField::bundles] = list;

  // A string record without bytes (a failed capture) fails the encode, and no buffer is handed out.
  Record event(nano::kSchemaEvent);
  // A size of 0 is not what fails here: a string set with length 0 encodes as an empty field. The
  // null data pointer marks the string as unusable.
  event->fields[ANMPBEventField::name] = std::calloc(1, sizeof(ArrayInfo));
  EXPECT_EQ(-1, anmpb_encode_event(event.get(), &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ("<ERROR> Event encoder failed: callback error\n", captured.takeOutput());
}

// Failures below the top: what setting up the encode checks (the record and
// its embedded children) is reported before any field is written; a list
// element is checked as it is reached, then its fields are written; the first
// failure in tag order ends the encode.
TEST(NanoCodecTest, EncodeFailuresBelowTheTop) {
  // A bundle with two events (the first with a parameter) and an ad campaign.
  const std::vector<std::uint8_t> input =
      Wire()
          .message(2, Wire().message(1, Wire().string(1, "p")).string(2, "first"))
          .message(2, Wire().string(2, "second"))
          .string(14, "app")
          .message(79, Wire().string(1, "rc"))
          .data();
  // Returns a reference to the slot itself, so that a case can swap the element pointer and later
  // put it back.
  auto element = [](const Record& r, std::uint32_t list, std::uint32_t i) -> void*& {
    return static_cast<void**>(static_cast<ArrayInfo*>(r->fields[list])->data)[i];
  };
  auto child = [](void* record) { return static_cast<MessageInfo*>(record); };
  // Each case breaks the record and answers how to mend it again, so that it frees completely.
  struct Case {
    const char* name;
    std::function<std::function<void()>(const Record&)> breakRecord;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"an element without its list",
       [&](const Record& r) {
         MessageInfo* second = child(element(r, ANMPBMeasurementBundleField::events, 1));
         void* list = std::exchange(second->fields[ANMPBEventField::params], nullptr);
         // Copies the two pointers, because this runs after breakRecord has returned and its
         // locals are gone.
         return std::function<void()>([=] { second->fields[ANMPBEventField::params] = list; });
       },
       "<ERROR> Event Encoder: 'params' should have been allocated\n"
       "<ERROR> MeasurementBundle encoder failed: callback error\n"},
      {"a null element",
       [&](const Record& r) {
         void* second = std::exchange(element(r, ANMPBMeasurementBundleField::events, 1), nullptr);
         // Only the old pointer is copied. The slot is looked up again through r, which refers to
         // the bundle that is still alive when the mend runs. A null element gives no line of its
         // own, so only the bundle reports.
         return std::function<void()>([&, second] { element(r, ANMPBMeasurementBundleField::events, 1) = second; });
       },
       "<ERROR> MeasurementBundle encoder failed: callback error\n"},
      {"an element of another message",
       [&](const Record& r) {
         MessageInfo* second = child(element(r, ANMPBMeasurementBundleField::events, 1));
         // Only the schema pointer changes and the element keeps the fields of an Event, so the
         // refusal has to come from comparing that pointer with the list's element type.
         const nano::MessageSchema* own = std::exchange(second->schema, &nano::kSchemaSetting);
         return std::function<void()>([=] { second->schema = own; });
       },
       "<ERROR> MeasurementBundle encoder failed: callback error\n"},
      {"a string without bytes two levels down",
       [&](const Record& r) {
         // The path is events[0], then params[0], then its name. Unlike a decode, which adds a
         // line at each enclosing list element, the encode prints a single line at the top for a
         // failure this deep.
         auto* params = static_cast<ArrayInfo*>(
             child(element(r, ANMPBMeasurementBundleField::events, 0))->fields[ANMPBEventField::params]);
         auto* param = child(static_cast<void**>(params->data)[0]);
         auto* text = static_cast<ArrayInfo*>(param->fields[ANMPBEventParamField::name]);
         void* bytes = std::exchange(text->data, nullptr);
         return std::function<void()>([=] { text->data = bytes; });
       },
       "<ERROR> MeasurementBundle encoder failed: callback error\n"},
      {"elements counted without their array",
       [&](const Record& r) {
         // The size stays at 2 while the array is gone. Such a list must fail the encode and not
         // pass for an empty one.
         auto* list = static_cast<ArrayInfo*>(r->fields[ANMPBMeasurementBundleField::events]);
         void* data = std::exchange(list->data, nullptr);
         return std::function<void()>([=] { list->data = data; });
       },
       "<ERROR> MeasurementBundle encoder failed: callback error\n"},
      {"a string without bytes before an embedded child without its list",
       [&](const Record& r) {
         // Two breaks at once show which is found first. The string at tag 14 precedes the
         // campaign at tag 79 on the wire, yet only the campaign's missing list is reported,
         // because embedded children are checked during setup, before tag 14 is written.
         auto* app = static_cast<ArrayInfo*>(r->fields[ANMPBMeasurementBundleField::app_id]);
         void* bytes = std::exchange(app->data, nullptr);
         MessageInfo* campaign = child(r->fields[ANMPBMeasurementBundleField::ad_campaign_info]);
         void* list = std::exchange(campaign->fields[ANMPBAdCampaignInfoField::deep_link_rad_params], nullptr);
         return std::function<void()>([=] {
           app->data = bytes;
           campaign->fields[ANMPBAdCampaignInfoField::deep_link_rad_params] = list;
         });
       },
       "<ERROR> AdCampaignInfo Encoder: 'deep_link_rad_params' should have been allocated\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured captured;
    Record bundle(nano::kSchemaMeasurementBundle);
    ASSERT_TRUE(bundle.decode(input));
    // The input is laid out in tag order, so an intact record gives back the same bytes. This
    // makes sure that the failure further down is due to the break alone.
    ASSERT_EQ(input, bundle.encode());
    std::function<void()> mend = c.breakRecord(bundle);
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(&bundle);
    EXPECT_EQ(-1, anmpb_encode_measurement_bundle(bundle.get(), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(c.output, captured.takeOutput());
    // Must run before the bundle goes out of scope, or the detached parts would leak. The encode
    // after it also shows that the failed attempt changed nothing in the record.
    mend();
    EXPECT_EQ(input, bundle.encode());
  }
}

TEST(NanoCodecTest, CopyIsDeepAndKeepsFullWords) {
  // Mixes the shapes a deep copy has to handle: an integer list with a value beyond 32 bits, a
  // string list, a parameter nested in a parameter, an embedded message with a list of its own,
  // and at tag 91 a zero that must remain present.
  std::vector<std::uint8_t> input =
      Wire()
          .varint(45, 1ULL << 40)
          .varint(45, 3)
          .string(64, "device_model")
          .message(2, Wire().string(2, "ev").message(1, Wire().string(1, "p").varint(3, 1).message(6, Wire().string(1, "q"))))
          .message(79, Wire().string(1, "rc").message(9, Wire().string(1, "k")))
          .message(86, Wire().message(1, Wire().varint(1, 2).varint(2, 3)))
          .varint(91, 0)
          .data();
  auto* source = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  ASSERT_TRUE(anmpb_init_measurement_bundle(source));
  ASSERT_TRUE(anmpb_decode_measurement_bundle(input.data(), input.size(), source));
  std::uint8_t* before = nullptr;
  std::int32_t length = anmpb_encode_measurement_bundle(source, &before);
  ASSERT_GT(length, 0);

  MessageInfo* copy = nullptr;
  ASSERT_TRUE(anmpb_copy_measurement_bundle(&copy, source));
  // Freed before the copy is examined, so a pointer still shared between the two would lead the
  // checks below into released memory.
  EXPECT_TRUE(anmpb_free_measurement_bundle(source));

  EXPECT_EQ((std::vector<std::uint64_t>{1ULL << 40, 3}),
            integers(static_cast<ArrayInfo*>(copy->fields[ANMPBMeasurementBundleField::experiment_ids])));
  // The decode maintains filled and a copy does not carry it over: this list has size 2 and filled
  // 0. Code that reads a record must go by size.
  EXPECT_EQ(0u, static_cast<ArrayInfo*>(copy->fields[ANMPBMeasurementBundleField::experiment_ids])->filled);
  auto* fields = static_cast<ArrayInfo*>(copy->fields[44]);
  EXPECT_EQ("device_model", elementString(fields, 0));
  // "device_model" has 12 characters, so index 12 is one past the string's size, where the
  // terminator sits.
  EXPECT_EQ('\0', static_cast<const char*>(static_cast<ArrayInfo*>(static_cast<void**>(fields->data)[0])->data)[12])
      << "a copied string carries a terminating zero";
  std::uint8_t* after = nullptr;
  // Has to be an ASSERT, since memcmp below reads this many bytes from both buffers.
  ASSERT_EQ(length, anmpb_encode_measurement_bundle(copy, &after));
  EXPECT_EQ(0, std::memcmp(before, after, static_cast<std::size_t>(length)));
  std::free(before);
  std::free(after);

  // Copying over a destination that holds a message frees the old one first.
  MessageInfo* again = copy;
  MessageInfo* fresh = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  ASSERT_TRUE(anmpb_init_measurement_bundle(fresh));
  // The destination holds two experiment ids and the source none, so a size of 0 afterwards shows
  // that the contents were replaced and not merged.
  ASSERT_TRUE(anmpb_copy_measurement_bundle(&again, fresh));
  EXPECT_EQ(0u, static_cast<ArrayInfo*>(again->fields[ANMPBMeasurementBundleField::experiment_ids])->size);
  anmpb_free_measurement_bundle(fresh);
  anmpb_free_measurement_bundle(again);

  EXPECT_FALSE(anmpb_copy_measurement_bundle(nullptr, copy));
  MessageInfo* none = nullptr;
  EXPECT_FALSE(anmpb_copy_measurement_bundle(&none, nullptr));
  Record setting(nano::kSchemaSetting);
  EXPECT_FALSE(anmpb_copy_measurement_bundle(&none, setting.get())) << "no copy across message types";
  // A refused copy leaves the null destination as it was, so there is nothing to free here.
  EXPECT_EQ(nullptr, none);
}

TEST(NanoCodecTest, FreeFieldAndCellSetterFailures) {
  Captured captured;
  Record event(nano::kSchemaEvent);
  EXPECT_FALSE(anmpb_free_event_field(event.get(), 7));
  EXPECT_FALSE(anmpb_free_event_field(nullptr, 0));
  EXPECT_FALSE(anmpb_free_event(nullptr));
  // Only the unknown index prints a line. The two calls with a null record answer false silently.
  EXPECT_EQ("<ERROR> Event: Cannot deallocate field 7: Unknown field\n", captured.takeOutput());

  // Here, unlike the calls above, a null pointer is reported once per call. The texts are compared
  // as one block, so their order counts too.
  EXPECT_FALSE(nano_set_bool(nullptr, true));
  EXPECT_FALSE(nano_set_uint32(nullptr, 1));
  EXPECT_FALSE(nano_set_uint64(nullptr, 1));
  EXPECT_FALSE(nano_set_float(nullptr, 1));
  EXPECT_FALSE(nano_set_double(nullptr, 1));
  EXPECT_FALSE(nano_set_string(nullptr, nullptr, 0));
  nano_free_string(nullptr);
  nano_init_array_info(nullptr);
  EXPECT_EQ(
      "<ERROR> Unable to set bool. Destination pointer is NULL\n"
      "<ERROR> Unable to set uint32. Destination pointer is NULL\n"
      "<ERROR> Unable to set uint64. Destination pointer is NULL\n"
      "<ERROR> Unable to set float. Destination pointer is NULL\n"
      "<ERROR> Unable to set double. Destination pointer is NULL\n"
      "<ERROR> Unable to set string. Destination array is NULL\n"
      "<ERROR> Unable to dealloc string field. String struct is NULL\n"
      "<ERROR> Unable to initialize the array. Array pointer is NULL\n",
      captured.takeOutput());

  // Setters overwrite a cell in place; a 32-bit value is zero-extended.
  void* cell = nullptr;
  // Starts from all ones so that leftover high bits would show: writing the uint32 must clear the
  // upper half, and writing the bool must leave exactly 1.
  ASSERT_TRUE(nano_set_uint64(&cell, ~0ULL));
  void* same = cell;
  ASSERT_TRUE(nano_set_uint32(&cell, 0xffffffffu));
  EXPECT_EQ(same, cell);
  EXPECT_EQ(0xffffffffULL, word(cell));
  ASSERT_TRUE(nano_set_bool(&cell, true));
  EXPECT_EQ(1u, word(cell));
  std::free(cell);
}

TEST(NanoCodecTest, FreeFieldEmptiesAListAndKeepsItsRecord) {
  Record event(nano::kSchemaEvent);
  ASSERT_TRUE(event.decode(Wire().message(1, Wire().string(1, "a")).string(2, "n").varint(3, 1).data()));
  ArrayInfo* params = event.list(ANMPBEventField::params);
  EXPECT_TRUE(anmpb_free_event_field(event.get(), ANMPBEventField::params));
  // The ArrayInfo has to survive at the same address, because the encoder rejects a record whose
  // list slot is null. The encode at the end of this test relies on it.
  EXPECT_EQ(params, event.list(ANMPBEventField::params));
  EXPECT_EQ(0u, params->size);
  EXPECT_EQ(nullptr, params->data);
  EXPECT_TRUE(anmpb_free_event_field(event.get(), ANMPBEventField::name));
  EXPECT_TRUE(anmpb_free_event_field(event.get(), ANMPBEventField::timestamp_millis));
  EXPECT_EQ(nullptr, event.cell(ANMPBEventField::name));
  EXPECT_EQ(nullptr, event.cell(ANMPBEventField::timestamp_millis));
  EXPECT_TRUE(event.encode().empty());
}

TEST(NanoCodecTest, NestedParametersSurviveEncodeDecodeAndCopy) {
  Wire nested = Wire().string(1, "inner").varint(3, 4);
  // The outer parameter holds two others, and the second of these holds a further one, so
  // parameters nest three deep within the event and the same tables are entered again at each
  // level.
  Wire param = Wire().string(1, "outer").message(6, nested).message(6, Wire().string(1, "second").message(6, nested));
  std::vector<std::uint8_t> input = Wire().message(1, param).string(2, "ev").data();
  Record event(nano::kSchemaEvent);
  ASSERT_TRUE(event.decode(input));
  EXPECT_EQ(input, event.encode());
  MessageInfo* copy = nullptr;
  ASSERT_TRUE(anmpb_copy_event(&copy, event.get()));
  std::uint8_t* out = nullptr;
  std::int32_t length = anmpb_encode_event(copy, &out);
  EXPECT_EQ(input, std::vector<std::uint8_t>(out, out + length));
  std::free(out);
  auto* outer = static_cast<MessageInfo*>(
      static_cast<void**>(static_cast<ArrayInfo*>(copy->fields[ANMPBEventField::params])->data)[0]);
  EXPECT_EQ(2u, static_cast<ArrayInfo*>(outer->fields[ANMPBEventParamField::param_value])->size);
  // The integer was sent on inner parameters only. A null here shows that a nested value does not
  // end up in the parameter around it.
  EXPECT_EQ(nullptr, outer->fields[ANMPBEventParamField::int_value]);
  anmpb_free_event(copy);
}

// Every prefix and a spread of single-byte changes of valid inputs: a failure
// anywhere (the second pass included) frees completely, and what decodes
// encodes stably.
TEST(NanoCodecTest, MalformedInputsFreeCompletely) {
  Captured captured;
  Wire param = Wire().string(1, "p").varint(3, 7).message(6, Wire().string(1, "q").string(2, "v"));
  Wire event = Wire().message(1, param).message(1, param).string(2, "ev").varint(3, 1000);
  Wire bundle = Wire()
                    .varint(1, 1)
                    .message(2, event)
                    .message(3, Wire().varint(1, 5).string(2, "ua").string(3, "s"))
                    .string(8, "macos")
                    .varint(45, 1)
                    .string(64, "x")
                    .message(79, Wire().string(1, "rc").message(9, Wire().string(1, "k").string(2, "v")))
                    .message(84, Wire().message(1, Wire().varint(1, 3).string(2, "v")))
                    .message(86, Wire().message(1, Wire().varint(1, 1)))
                    .message(89, Wire().string(1, "sig").varint(5, 3));
  struct Input {
    const nano::MessageSchema* schema;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Input> inputs = {
      {&nano::kSchemaMeasurementBatch, Wire().message(1, bundle).message(1, bundle).string(8, "sub").data()},
      {&nano::kSchemaMeasurementConfig,
       Wire()
           .varint(1, 3)
           .message(4, Wire().string(1, "n").string(2, "v"))
           .message(6, Wire().varint(1, 1).message(2, Wire().varint(1, 2).message(3, Wire().message(1, Wire().varint(1, 1).string(2, "e")))))
           .message(9, Wire().message(1, nestedEntities(4)).message(2, Wire().message(1, Wire().string(1, "a"))))
           .message(10, Wire().string(1, "dc").message(2, Wire().string(1, "r")))
           .message(15, Wire().message(1, Wire().varint(1, 1).varint(2, 2)))
           .message(18, Wire().string(1, "r1"))
           .varint(20, 9)
           .data()},
      {&nano::kSchemaAudienceLeafFilterResult,
       Wire().varint(1, 1).message(2, Wire().varint(1, 1).message(4, Wire().varint(1, 2).varint(2, 3))).data()},
  };
  // Counts the variants that decode, so that the test cannot pass without the stability check ever
  // being reached.
  int decoded = 0;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.schema->messageId);
    std::vector<std::vector<std::uint8_t>> variants;
    // The prefixes run from the empty input up to one byte short of the whole.
    for (std::size_t n = 0; n < in.bytes.size(); ++n) variants.emplace_back(in.bytes.begin(), in.bytes.begin() + n);
    for (std::size_t i = 0; i < in.bytes.size(); ++i) {
      // On a key byte, 0x01 alters the wire type, 0x08 the tag number, 0x80 the continuation bit
      // and 0xff all of them. For example the key 0x12, tag 2 with a length, becomes 0x1a, tag 3
      // with a length, under 0x08.
      for (std::uint8_t flip : {0x01, 0x08, 0x80, 0xff}) {
        variants.push_back(in.bytes);
        variants.back()[i] ^= flip;
      }
    }
    for (const auto& bytes : variants) {
      Record record(*in.schema);
      // Failing is an acceptable outcome for a variant. Leaving the iteration destroys the record,
      // which is where a partly decoded one has to free completely.
      if (!record.decode(bytes)) continue;
      ++decoded;
      std::int32_t length = 0;
      std::vector<std::uint8_t> first = record.encode(&length);
      ASSERT_GE(length, 0);
      Record again(*in.schema);
      ASSERT_TRUE(again.decode(first));
      // The comparison is with the first encoding and not with the variant's own bytes, which may
      // hold unknown tags, repeated singular fields or another field order that encoding does not
      // reproduce.
      EXPECT_EQ(first, again.encode());
    }
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
