#pragma once
// The message classes: one per message of the protocol that other code
// handles as a value (43 of the 47). An instance owns one record alone; its
// fields are read and written through the NANO* accessors. Every hand-over
// (an initialiser given a record, a sub-message set or read) is a deep copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "measurement/proto/MessageSchema.h"
#include "measurement/proto/NANOAccessors.h"

namespace nano {
struct DecodeBudget;  // NanoCodec.h
}

// What every message class shares; the classes differ only in their tables.
class ANMPBMessageObject : public NANOMessageBase {
 public:
  ~ANMPBMessageObject() override;
  ANMPBMessageObject(const ANMPBMessageObject&) = delete;
  ANMPBMessageObject& operator=(const ANMPBMessageObject&) = delete;

  const char* messageID() const override { return schema_.messageId; }
  MessageInfo* messageInfo() const override { return info_; }
  NANOInitMessageInfoFn initMessageInfoFn() const override { return schema_.init; }
  NANODeallocMessageFieldFn deallocMessageFieldFn() const override { return schema_.freeField; }
  NANOCopyMessageInfoFn copyMessageInfoFn() const override { return schema_.copy; }
  std::optional<ns::Data> protoBuffer() const override;
  // The length protoBuffer() would give, without encoding; none when it cannot encode.
  std::optional<std::size_t> encodedLength() const;
  // The record goes to the caller; this object keeps a new empty message.
  MessageInfo* releaseMessageInfo() override;
  std::string className() const override { return schema_.className; }

 protected:
  ANMPBMessageObject(const nano::MessageSchema& schema, MessageInfo* info) : schema_(schema), info_(info) {}
  // A new record for an instance: a deep copy of `info`, or an empty message
  // when it is null. Null for a record of another message type or on failure.
  static MessageInfo* recordFrom(const nano::MessageSchema& schema, const MessageInfo* info);
  // A record decoded from bytes (empty bytes: an empty message); null when they do not decode.
  static MessageInfo* recordFromBytes(const nano::MessageSchema& schema, std::span<const std::uint8_t> bytes,
                                      nano::DecodeBudget* budget);

 private:
  const nano::MessageSchema& schema_;
  MessageInfo* info_;
};

template <const nano::MessageSchema& Schema>
class ANMPBMessage final : public ANMPBMessageObject {
  struct Token {};

 public:
  ANMPBMessage(Token, MessageInfo* info) : ANMPBMessageObject(Schema, info) {}

  // A deep copy of a record of this message type, or a new empty message for
  // null; null for a record of another type.
  static std::shared_ptr<ANMPBMessage> initWithMessageInfo(const MessageInfo* info = nullptr) {
    MessageInfo* record = recordFrom(Schema, info);
    return record ? std::make_shared<ANMPBMessage>(Token{}, record) : nullptr;
  }
  // The message decoded from bytes (no bytes: an empty message); null when
  // they do not decode, or when the decoded message would take more memory
  // than the budget allows (nano::decodeMessage).
  static std::shared_ptr<ANMPBMessage> initWithBuffer(std::span<const std::uint8_t> bytes,
                                                      nano::DecodeBudget* budget = nullptr) {
    MessageInfo* record = recordFromBytes(Schema, bytes, budget);
    return record ? std::make_shared<ANMPBMessage>(Token{}, record) : nullptr;
  }
  // The class object the accessors take to make objects of this class.
  static const NANOMessageClass& messageClass() {
    static const NANOMessageClass c{Schema.className, [](const MessageInfo* info) -> std::shared_ptr<NANOMessageBase> {
                                      return initWithMessageInfo(info);
                                    }};
    return c;
  }
  static const nano::MessageSchema& schema() { return Schema; }
};

#define ANMPB_DECLARE_CLASS(Id, snake)                                   \
  extern template class ANMPBMessage<nano::kSchema##Id>;                 \
  using ANMPB##Id = ANMPBMessage<nano::kSchema##Id>;
NANO_CLASS_MESSAGES(ANMPB_DECLARE_CLASS)
#undef ANMPB_DECLARE_CLASS
