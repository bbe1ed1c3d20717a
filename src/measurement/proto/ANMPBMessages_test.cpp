#include "measurement/proto/ANMPBMessages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/ProtoTestSupport.h"

namespace {

using prototest::Captured;
using prototest::Record;
using prototest::Wire;

// What the checks need of one class, gathered without templating the checks themselves.
struct ClassUnderTest {
  const char* id;
  const nano::MessageSchema* schema;
  const NANOMessageClass* messageClass;
  std::shared_ptr<NANOMessageBase> (*initWithMessageInfo)(const MessageInfo*);
  std::shared_ptr<NANOMessageBase> (*initWithBuffer)(std::span<const std::uint8_t>);
  bool (*isInstance)(const NANOMessageBase*);
  NANOInitMessageInfoFn init;
  NANODeallocMessageFieldFn freeField;
  NANOCopyMessageInfoFn copy;
};

template <class T>
ClassUnderTest describe(const char* id, NANOInitMessageInfoFn init, NANODeallocMessageFieldFn freeField,
                        NANOCopyMessageInfoFn copy) {
  return {id,
          &T::schema(),
          &T::messageClass(),
          [](const MessageInfo* info) -> std::shared_ptr<NANOMessageBase> { return T::initWithMessageInfo(info); },
          [](std::span<const std::uint8_t> bytes) -> std::shared_ptr<NANOMessageBase> { return T::initWithBuffer(bytes); },
          [](const NANOMessageBase* m) { return dynamic_cast<const T*>(m) != nullptr; },
          init,
          freeField,
          copy};
}

void checkClass(const ClassUnderTest& c, const nano::MessageSchema& other) {
  SCOPED_TRACE(c.id);
  Captured captured;
  const std::string className = std::string("ANMPB") + c.id;

  // A new empty message: every field absent, every list empty, an empty (not a missing) encoding.
  auto empty = c.initWithMessageInfo(nullptr);
  ASSERT_NE(nullptr, empty);
  EXPECT_TRUE(c.isInstance(empty.get()));
  EXPECT_STREQ(c.id, empty->messageID());
  EXPECT_EQ(c.schema->messageId, empty->messageID()) << "the name constant itself";
  EXPECT_EQ(className, empty->className());
  EXPECT_STREQ(className.c_str(), c.messageClass->name);
  EXPECT_EQ(c.init, empty->initMessageInfoFn());
  EXPECT_EQ(c.freeField, empty->deallocMessageFieldFn());
  EXPECT_EQ(c.copy, empty->copyMessageInfoFn());
  ASSERT_NE(nullptr, empty->messageInfo());
  for (std::uint32_t i = 0; i < c.schema->fieldCount; ++i) {
    bool repeated = (c.schema->fieldTypes[i] & nano::kRepeated) != 0;
    EXPECT_EQ(repeated, NANOHasField(empty.get(), static_cast<std::int32_t>(i))) << i;
  }
  auto bytes = empty->protoBuffer();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());

  // No bytes decode to an empty message, not to nothing.
  auto decoded = c.initWithBuffer({});
  ASSERT_NE(nullptr, decoded);
  EXPECT_TRUE(decoded->protoBuffer()->empty());

  // A record of another message type gives nothing, without a line.
  Record foreign(other);
  EXPECT_EQ(nullptr, c.initWithMessageInfo(foreign.get()));
  EXPECT_EQ(nullptr, c.messageClass->initWithMessageInfo(foreign.get()));

  // Bytes that are no encoding give nothing; the decoder's line is the only report.
  EXPECT_EQ(nullptr, c.initWithBuffer(std::vector<std::uint8_t>{0x0a, 0x05}));
  std::string output = captured.takeOutput();
  EXPECT_EQ(0u, output.rfind(std::string("<ERROR> ") + c.id + " decoder failed: ", 0)) << output;
  EXPECT_TRUE(captured.takeLog().empty());

  // The class object makes instances of this class from a record of this type (a deep copy).
  auto* record = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  ASSERT_TRUE(c.init(record));
  auto made = c.messageClass->initWithMessageInfo(record);
  c.schema->free(record);
  ASSERT_NE(nullptr, made);
  EXPECT_TRUE(c.isInstance(made.get()));
  EXPECT_NE(record, made->messageInfo());
}

TEST(ANMPBMessagesTest, EveryClass) {
  std::vector<ClassUnderTest> classes;
#define DESCRIBE(Id, snake) \
  classes.push_back(describe<ANMPB##Id>(#Id, &anmpb_init_##snake, &anmpb_free_##snake##_field, &anmpb_copy_##snake));
  NANO_CLASS_MESSAGES(DESCRIBE)
#undef DESCRIBE
  ASSERT_EQ(43u, classes.size());
  // Each class against a record of the next message in the list (the last one against the first).
  for (std::size_t i = 0; i < classes.size(); ++i) checkClass(classes[i], *classes[(i + 1) % classes.size()].schema);
}

TEST(ANMPBMessagesTest, NestedMessagesGoByTheirOwnName) {
  EXPECT_STREQ("ConsentDefaultEntry", ANMPBConsentDefaultEntry::initWithMessageInfo()->messageID());
  EXPECT_STREQ("DeepLinkRadParamsEntry", ANMPBDeepLinkRadParamsEntry::initWithMessageInfo()->messageID());
  EXPECT_STREQ("CorePlatformServiceEntry", ANMPBCorePlatformServiceEntry::initWithMessageInfo()->messageID());
}

TEST(ANMPBMessagesTest, SameShapeIsNotSameType) {
  // Setting, CustomProperty and DeepLinkRadParamsEntry all hold two optional strings.
  auto setting = ANMPBSetting::initWithMessageInfo();
  NANOSetString(setting, ANMPBSettingField::name, "n");
  EXPECT_EQ(nullptr, ANMPBCustomProperty::initWithMessageInfo(setting->messageInfo()));
  EXPECT_EQ(nullptr, ANMPBDeepLinkRadParamsEntry::initWithMessageInfo(setting->messageInfo()));
  auto copy = ANMPBSetting::initWithMessageInfo(setting->messageInfo());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ("n", NANOGetString(copy, ANMPBSettingField::name));
}

TEST(ANMPBMessagesTest, InstancesOwnTheirRecordsAlone) {
  auto* record = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  ASSERT_TRUE(anmpb_init_event(record));
  std::vector<std::uint8_t> bytes =
      Wire().message(1, Wire().string(1, "p").message(6, Wire().string(1, "q"))).string(2, "ev").varint(3, 9).data();
  ASSERT_TRUE(anmpb_decode_event(bytes.data(), bytes.size(), record));
  auto event = ANMPBEvent::initWithMessageInfo(record);
  anmpb_free_event(record);  // the caller keeps its record and may free it at once
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(bytes, event->protoBuffer().value());

  // Encoding, decoding and encoding again gives the same bytes.
  auto again = ANMPBEvent::initWithBuffer(event->protoBuffer().value());
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(bytes, again->protoBuffer().value());

  // Objects travel in values as themselves.
  ns::Value value(event);
  EXPECT_EQ(event, value.ifObject<ANMPBEvent>());
  EXPECT_EQ("ANMPBEvent", value.asObject()->className());
}

}  // namespace
