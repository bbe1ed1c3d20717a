// Wire messages: the first byte selects one of the 47 messages, the rest is
// its encoding. Whatever decodes must encode, decode again and encode to the
// same bytes; a deep copy encodes the same; failures free completely.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "measurement/proto/MessageSchema.h"
#include "measurement/proto/NanoCodec.h"

namespace {

struct Owned {
  const nano::MessageSchema& schema;
  MessageInfo* info;
  explicit Owned(const nano::MessageSchema& s) : schema(s), info(static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)))) {
    if (info == nullptr || !schema.init(info)) std::abort();
  }
  ~Owned() { schema.free(info); }
};

struct Encoding {
  std::uint8_t* bytes = nullptr;
  std::int32_t length = -1;
  ~Encoding() { std::free(bytes); }
  bool operator==(const Encoding& other) const {
    return length == other.length && (length == 0 || std::memcmp(bytes, other.bytes, static_cast<std::size_t>(length)) == 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    nano::setOutputHandler([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const nano::MessageSchema& schema = *nano::kAllSchemas[data[0] % nano::kSchemaCount];
  Owned first(schema);
  if (!nano::decodeMessage(schema, data + 1, size - 1, first.info)) return 0;

  Encoding one;
  one.length = nano::encodeMessage(schema, first.info, &one.bytes);
  if (one.length < 0 || one.bytes == nullptr) std::abort();

  Owned second(schema);
  if (!nano::decodeMessage(schema, one.bytes, static_cast<std::size_t>(one.length), second.info)) std::abort();
  Encoding two;
  two.length = nano::encodeMessage(schema, second.info, &two.bytes);
  if (!(one == two)) std::abort();

  MessageInfo* copy = nullptr;
  if (!schema.copy(&copy, first.info)) std::abort();
  Encoding three;
  three.length = nano::encodeMessage(schema, copy, &three.bytes);
  schema.free(copy);
  if (!(one == three)) std::abort();
  return 0;
}
