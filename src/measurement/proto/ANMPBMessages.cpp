/*
 * Builds, encodes and frees the single record behind a message object, going through the schema's
 * function pointers so that one body of code serves every class. recordFrom and recordFromBytes
 * run before an object exists; the template's initialisers wrap their result, and a null record
 * becomes a null object. After that the destructor frees the record, unless releaseMessageInfo has
 * handed it out.
 */
#include "measurement/proto/ANMPBMessages.h"

#include <cstdlib>
#include <cstring>

#include "measurement/proto/NanoCodec.h"

#define ANMPB_DEFINE_CLASS(Id, snake) template class ANMPBMessage<nano::kSchema##Id>;
NANO_CLASS_MESSAGES(ANMPB_DEFINE_CLASS)
#undef ANMPB_DEFINE_CLASS

ANMPBMessageObject::~ANMPBMessageObject() {
  if (info_ != nullptr) schema_.free(info_);
  info_ = nullptr;
}

std::optional<ns::Data> ANMPBMessageObject::protoBuffer() const {
  if (info_ == nullptr) return std::nullopt;
  ns::Data bytes;
  // The encoder asks for its buffer through the callback, so the bytes land directly in the
  // returned Data.
  std::int32_t length = nano::encodeMessageWith(schema_, info_, [&](std::size_t size) {
    bytes.resize(size);
    return bytes.data();
  });
  if (length < 0) return std::nullopt;
  return bytes;
}

std::optional<std::size_t> ANMPBMessageObject::encodedLength() const {
  if (info_ == nullptr) return std::nullopt;
  const std::int32_t length = nano::encodedLength(schema_, info_);
  if (length < 0) return std::nullopt;
  return static_cast<std::size_t>(length);
}

MessageInfo* ANMPBMessageObject::releaseMessageInfo() {
  // The replacement is made before anything is handed over, so when memory runs out the object
  // still holds its old record.
  MessageInfo* empty = recordFrom(schema_, nullptr);
  if (empty == nullptr || info_ == nullptr) {
    if (empty != nullptr) schema_.free(empty);
    return nullptr;
  }
  MessageInfo* record = info_;
  info_ = empty;
  return record;
}

MessageInfo* ANMPBMessageObject::recordFrom(const nano::MessageSchema& schema, const MessageInfo* info) {
  if (info == nullptr) {
    // Zeroed memory lets schema.free run on a record whose init stopped halfway, and leaves
    // slotsInline false, as a separately allocated record needs.
    auto* record = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
    if (record == nullptr) return nullptr;
    if (!schema.init(record)) {
      schema.free(record);
      return nullptr;
    }
    return record;
  }
  // No conversion between message types, also when their fields look alike.
  if (info->messageId == nullptr || std::strcmp(info->messageId, schema.messageId) != 0) return nullptr;
  MessageInfo* record = nullptr;
  if (!schema.copy(&record, info)) {
    // A failed copy may still have produced a partial record.
    if (record != nullptr) schema.free(record);
    return nullptr;
  }
  return record;
}

MessageInfo* ANMPBMessageObject::recordFromBytes(const nano::MessageSchema& schema, std::span<const std::uint8_t> bytes,
                                                 nano::DecodeBudget* budget) {
  MessageInfo* record = recordFrom(schema, nullptr);
  if (record == nullptr) return nullptr;
  // The decoded record is already this instance's own: no second copy.
  if (!nano::decodeMessage(schema, bytes.data(), bytes.size(), record, budget)) {
    schema.free(record);
    return nullptr;
  }
  return record;
}
