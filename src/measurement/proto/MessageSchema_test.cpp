// Walks every generated nanopb descriptor against the field-index tables.
#include "measurement/proto/MessageSchema.h"

#include <gtest/gtest.h>
#include <pb.h>
#include <pb_common.h>

#include "measurement/proto/ANMPBFields.h"
#include "zadivuredozuro.pb.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Values are copied out of the iterator because pb_field_iter_next overwrites the same
// pb_field_iter_t at each step.
struct WireField {
  std::uint32_t tag;
  pb_type_t type;
  std::size_t dataSize;
  const pb_msgdesc_t* submessage;
};

std::vector<WireField> wireFields(const nano::MessageSchema& schema) {
  // The iterator works out member addresses inside a message structure, so it needs a buffer as
  // large as the real struct. Nothing returned points into the buffer, which dies with this call.
  std::vector<unsigned char> structure(schema.structSize);
  std::vector<WireField> out;
  pb_field_iter_t it;
  // nanopb returns false here for a message without fields, and the result is then an empty list,
  // not an error.
  if (!pb_field_iter_begin(&it, schema.descriptor, structure.data())) return out;
  // The begin call already stands on the first field, so the body runs before the first advance;
  // next returns false once it wraps round to the start.
  do {
    // The position in the returned vector must equal nanopb's own field index, because the callers
    // use it to index wireFields and indexForWireField.
    EXPECT_EQ(out.size(), it.index);
    // The sub-message descriptor has a meaning only for sub-message types, so other fields store
    // null.
    out.push_back({it.tag, it.type, it.data_size, PB_LTYPE_IS_SUBMSG(it.type) ? it.submsg_desc : nullptr});
  } while (pb_field_iter_next(&it));
  return out;
}

// What a field's flag word asks of nanopb: the wire type family and the size of a structure member.
struct Expected {
  pb_type_t ltype;
  // Zero means that the flag word alone does not settle the size, and the caller then skips this
  // comparison.
  std::size_t size;
};

// The cardinality bits are masked off so that one kind remains to switch on. For example 0x202, a
// singular int64, gives VARINT with 8 bytes, while 0x108, a repeated uint32, gives UVARINT with
// the size of a callback.
Expected expectedFor(std::uint32_t flags) {
  bool repeated = (flags & nano::kRepeated) != 0;
  std::size_t callback = sizeof(pb_callback_t);
  switch (flags & ~(nano::kSingular | nano::kRepeated)) {
    case nano::kBool: return {PB_LTYPE_BOOL, repeated ? callback : sizeof(bool)};
    // nanopb uses the unsigned varint type for enums without negative values, so an enum that
    // gains a negative value would fail here.
    case nano::kEnum: return {PB_LTYPE_UVARINT, repeated ? callback : 4};
    case nano::kInt32: return {PB_LTYPE_VARINT, repeated ? callback : 4};
    case nano::kUInt32: return {PB_LTYPE_UVARINT, repeated ? callback : 4};
    case nano::kInt64: return {PB_LTYPE_VARINT, repeated ? callback : 8};
    case nano::kUInt64: return {PB_LTYPE_UVARINT, repeated ? callback : 8};
    case nano::kFloat: return {PB_LTYPE_FIXED32, repeated ? callback : 4};
    case nano::kDouble: return {PB_LTYPE_FIXED64, repeated ? callback : 8};
    // Strings and bytes are callbacks in both cardinalities, so the repeated flag makes no
    // difference to their size.
    case nano::kString: return {PB_LTYPE_STRING, callback};
    case nano::kBytes: return {PB_LTYPE_BYTES, callback};
    // A singular sub-message is embedded by value and its size depends on its type, so it is left
    // at 0 and compared with structSize by the test.
    case nano::kMessage: return {PB_LTYPE_SUBMESSAGE, repeated ? callback : 0};
  }
  // A word with no known kind, or with two kinds at once, matches no case. The failure is not
  // fatal, so the walk goes on to the other fields.
  ADD_FAILURE() << "no kind in flag word " << flags;
  return {0, 0};
}

TEST(MessageSchemaTest, CountsOfMessagesAndFields) {
  ASSERT_EQ(47u, nano::kSchemaCount);
  std::size_t wire = 0, indexed = 0, classes = 0;
  for (std::size_t i = 0; i < nano::kSchemaCount; ++i) {
    const nano::MessageSchema& s = *nano::kAllSchemas[i];
    wire += wireFields(s).size();
    indexed += s.fieldCount;
    if (s.className != nullptr) ++classes;
  }
  // The totals differ by one: DiagnosticSignal has 5 wire fields but only 4 cells.
  EXPECT_EQ(250u, wire);
  EXPECT_EQ(249u, indexed);
  EXPECT_EQ(43u, classes);
}

TEST(MessageSchemaTest, EveryDescriptorMatchesItsTables) {
  std::map<const pb_msgdesc_t*, const nano::MessageSchema*> byDescriptor;
  for (std::size_t i = 0; i < nano::kSchemaCount; ++i) byDescriptor[nano::kAllSchemas[i]->descriptor] = nano::kAllSchemas[i];
  // Two schemas sharing a descriptor would collapse into one map entry, so equal sizes prove that
  // the descriptors are distinct.
  ASSERT_EQ(nano::kSchemaCount, byDescriptor.size());

  for (std::size_t i = 0; i < nano::kSchemaCount; ++i) {
    const nano::MessageSchema& s = *nano::kAllSchemas[i];
    SCOPED_TRACE(s.fullName);
    std::vector<WireField> wire = wireFields(s);
    // This has to be fatal, since the loop below uses positions in wire to read tables of
    // wireFieldCount entries.
    ASSERT_EQ(s.wireFieldCount, wire.size());
    std::set<std::int16_t> seen;
    // Protobuf tags start at 1, so the first field passes the ascending check against 0.
    std::uint32_t previousTag = 0;
    for (std::size_t w = 0; w < wire.size(); ++w) {
      SCOPED_TRACE("tag " + std::to_string(wire[w].tag));
      EXPECT_GT(wire[w].tag, previousTag) << "descriptor fields in ascending tag order";
      previousTag = wire[w].tag;
      // A negative index marks a field that is on the wire but has no cell in the record.
      std::int16_t index = s.indexForWireField[w];
      // The decoder's table of wire fields says what the descriptor says.
      const nano::WireFieldSchema& decoded = s.wireFields[w];
      EXPECT_EQ(wire[w].tag, decoded.tag);
      EXPECT_EQ(index, decoded.index);
      EXPECT_EQ(expectedFor(decoded.flags).ltype, PB_LTYPE(wire[w].type));
      if (index < 0) {
        // Only a singular scalar may go without a cell.
        EXPECT_EQ(PB_ATYPE_STATIC, PB_ATYPE(wire[w].type));
        EXPECT_EQ(PB_HTYPE_OPTIONAL, PB_HTYPE(wire[w].type));
        EXPECT_EQ(nano::kSingular, decoded.flags & (nano::kSingular | nano::kRepeated));
        continue;
      }
      // Negative indices have already left the loop, so the cast keeps the value, and the bound
      // must hold before fields and fieldTypes are read.
      ASSERT_LT(static_cast<std::uint32_t>(index), s.fieldCount);
      EXPECT_TRUE(seen.insert(index).second) << "index " << index << " used twice";
      const nano::FieldSchema& f = s.fields[index];
      EXPECT_EQ(f.tag, wire[w].tag);
      EXPECT_EQ(f.flags, decoded.flags);
      EXPECT_EQ(f.flags, s.fieldTypes[index]);
      bool repeated = (f.flags & nano::kRepeated) != 0;
      // The two booleans must differ, so a word with both cardinality flags fails, and so does a
      // word with neither.
      EXPECT_NE(repeated, (f.flags & nano::kSingular) != 0) << "one cardinality flag";
      Expected e = expectedFor(f.flags);
      EXPECT_EQ(e.ltype, PB_LTYPE(wire[w].type));
      EXPECT_EQ(repeated ? PB_HTYPE_REPEATED : PB_HTYPE_OPTIONAL, PB_HTYPE(wire[w].type));
      bool callback = repeated || (f.flags & (nano::kString | nano::kBytes)) != 0;
      EXPECT_EQ(callback ? PB_ATYPE_CALLBACK : PB_ATYPE_STATIC, PB_ATYPE(wire[w].type));
      if (e.size != 0) EXPECT_EQ(e.size, wire[w].dataSize);
      // The size of an embedded sub-message, skipped above, is checked here against the schema
      // that the field points to.
      if (f.flags & nano::kMessage) {
        ASSERT_NE(nullptr, f.message);
        EXPECT_EQ(f.message->descriptor, wire[w].submessage) << "sub-message type";
        if (!repeated) EXPECT_EQ(f.message->structSize, wire[w].dataSize) << "embedded by value";
      } else {
        EXPECT_EQ(nullptr, f.message);
      }
    }
    // With indices in range and none used twice, an equal count means that wire fields and cells
    // pair up with no cell left over.
    EXPECT_EQ(s.fieldCount, seen.size()) << "every index has a wire field";
  }
}

// Code names the fields it reads by the generated indices: each names, in the
// tables, the field that nanopb's generator gave the same name and tag.
TEST(MessageSchemaTest, EveryNamedIndexIsTheFieldNanopbNamesSo) {
  struct Named {
    const char* messageId;
    const char* name;
    std::int32_t index;
    std::uint32_t nanopbTag;
  };
  const Named named[] = {
#include "FieldChecks.inc"
  };
  std::map<std::string, const nano::MessageSchema*> byId;
  for (std::size_t i = 0; i < nano::kSchemaCount; ++i) byId[nano::kAllSchemas[i]->messageId] = nano::kAllSchemas[i];
  std::map<std::string, std::set<std::int32_t>> indices;
  for (const Named& n : named) {
    SCOPED_TRACE(std::string(n.messageId) + "." + n.name);
    // The count is checked first because operator[] would insert a null schema for an unknown
    // identifier, and the next line dereferences it.
    ASSERT_EQ(byId.count(n.messageId), 1u);
    const nano::MessageSchema& schema = *byId[n.messageId];
    // The sign is tested before the unsigned comparison, and both are fatal because the index is
    // used to read fields right after.
    ASSERT_GE(n.index, 0);
    ASSERT_LT(static_cast<std::uint32_t>(n.index), schema.fieldCount);
    EXPECT_EQ(schema.fields[n.index].tag, n.nanopbTag);
    EXPECT_STREQ(schema.fields[n.index].name, n.name);
    std::vector<unsigned char> structure(schema.structSize);
    pb_field_iter_t it;
    ASSERT_TRUE(pb_field_iter_begin(&it, schema.descriptor, structure.data()));
    EXPECT_TRUE(pb_field_iter_find(&it, n.nanopbTag)) << "the descriptor has the field";
    EXPECT_TRUE(indices[n.messageId].insert(n.index).second) << "one name per index";
  }
  for (const auto& [id, schema] : byId) {
    // Looking up an identifier without rows creates an empty set, so a message that has cells but
    // no named index fails here too.
    EXPECT_EQ(indices[id].size(), schema->fieldCount) << id << ": every field with a cell has its name";
  }
}

TEST(MessageSchemaTest, IndicesThatDifferFromTagOrder) {
  const nano::MessageSchema& bundle = nano::kSchemaMeasurementBundle;
  ASSERT_EQ(58u, bundle.fieldCount);
  std::vector<std::uint32_t> tags;
  for (std::uint32_t i = 0; i < bundle.fieldCount; ++i) tags.push_back(bundle.fields[i].tag);
  // Position in this list is the field index. Tag 26 sits at index 6, between tags 6 and 7, and
  // tag 27 at index 20, so an index cannot be derived from a tag by counting.
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 26, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 27,
                                        20, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 39, 41, 45, 47, 50,
                                        52, 53, 55, 63, 64, 65, 67, 71, 72, 73, 75, 77, 79, 84, 86, 87, 89, 91}),
            tags);
  EXPECT_EQ(0x202u, bundle.fieldTypes[6]);     // tag 26, int64
  EXPECT_EQ(0x2002u, bundle.fieldTypes[20]);   // tag 27, string
  EXPECT_EQ(0x108u, bundle.fieldTypes[37]);    // tag 45, repeated uint32
  EXPECT_EQ(0x2008u, bundle.fieldTypes[44]);   // tag 64, repeated string
  EXPECT_EQ(0x4008u, bundle.fieldTypes[56]);   // tag 89, repeated DiagnosticSignal
  // Index 54 is tag 86 in the list above.
  EXPECT_EQ(&nano::kSchemaConsentInfoExtra, bundle.fields[54].message);

  const nano::MessageSchema& signal = nano::kSchemaDiagnosticSignal;
  EXPECT_EQ(4u, signal.fieldCount);
  EXPECT_EQ(5u, signal.wireFieldCount);
  EXPECT_EQ(-1, signal.indexForWireField[4]);
  EXPECT_EQ((std::vector<std::uint32_t>{0x2002, 0x22, 0x2002, 0x202}),
            std::vector<std::uint32_t>(signal.fieldTypes, signal.fieldTypes + 4));

  const nano::MessageSchema& config = nano::kSchemaMeasurementConfig;
  ASSERT_EQ(17u, config.fieldCount);
  // Indices 11 to 15 hold tags 14 to 18; tag 19 is absent, so index 16 jumps to tag 20.
  for (std::uint32_t index : {11u, 12u, 13u, 14u, 15u}) EXPECT_EQ(index + 3, config.fields[index].tag);
  EXPECT_EQ(20u, config.fields[16].tag);
  EXPECT_EQ(&nano::kSchemaRegion, config.fields[15].message);

  EXPECT_EQ((std::vector<std::uint32_t>{0x4008, 0x2002, 0x2002, 0x42}),
            std::vector<std::uint32_t>(nano::kSchemaMeasurementBatch.fieldTypes,
                                       nano::kSchemaMeasurementBatch.fieldTypes + 4));
  EXPECT_EQ((std::vector<std::uint32_t>{0x42, 0x4008, 0x2002, 0x2002, 0x22, 0x1002}),
            std::vector<std::uint32_t>(nano::kSchemaRuntimeEntity.fieldTypes, nano::kSchemaRuntimeEntity.fieldTypes + 6));
  EXPECT_EQ(0x802u, nano::kSchemaEventParam.fieldTypes[3]);  // float_value
  EXPECT_EQ(0x408u, nano::kSchemaResultData.fieldTypes[0]);
  EXPECT_EQ(0x208u, nano::kSchemaSequenceFilterResultTimestamp.fieldTypes[1]);
}

TEST(MessageSchemaTest, NamesClassesAndOperations) {
  struct Named {
    const nano::MessageSchema* schema;
    const char* messageId;
    const char* constant;
    const char* snake;
  };
  std::vector<Named> classes;
// Each list entry expands to one row, so Region gives &nano::kSchemaRegion, "Region" and
// ANMPBRegionMessageId.
#define NAMED(Id, snake) classes.push_back({&nano::kSchema##Id, #Id, ANMPB##Id##MessageId, #snake});
  NANO_CLASS_MESSAGES(NAMED)
  std::size_t withClass = classes.size();
  NANO_INNER_MESSAGES(NAMED)
#undef NAMED
  ASSERT_EQ(nano::kSchemaCount, classes.size());
  std::set<const nano::MessageSchema*> listed;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const Named& n = classes[i];
    SCOPED_TRACE(n.messageId);
    EXPECT_TRUE(listed.insert(n.schema).second);
    EXPECT_STREQ(n.messageId, n.schema->messageId);
    // Both sides are character pointers, so this compares addresses, not text: the constant and
    // the record's identifier must be the same object.
    EXPECT_EQ(n.constant, n.schema->messageId) << "the name constant is the record's identifier";
    if (i < withClass) {
      EXPECT_EQ(std::string("ANMPB") + n.messageId, n.schema->className);
    } else {
      EXPECT_EQ(nullptr, n.schema->className);
    }
  }
  // A nested message carries its parent in fullName, while its identifier is the short name alone.
  EXPECT_STREQ("ConsentConfig.ConsentDefaultEntry", nano::kSchemaConsentDefaultEntry.fullName);
  EXPECT_STREQ("ConsentDefaultEntry", ANMPBConsentDefaultEntryMessageId);
  EXPECT_EQ(&anmpb_init_consent_default_entry, nano::kSchemaConsentDefaultEntry.init);
  EXPECT_EQ(&anmpb_free_ad_campaign_info_field, nano::kSchemaAdCampaignInfo.freeField);
  EXPECT_EQ(&anmpb_copy_region, nano::kSchemaRegion.copy);
  EXPECT_EQ(&anmpb_free_measurement_batch, nano::kSchemaMeasurementBatch.free);
}

}  // namespace
