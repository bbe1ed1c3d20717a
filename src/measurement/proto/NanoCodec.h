#pragma once
// The codec engine under every message: init, decode, encode, copy and free
// of message records, driven by the message tables and running on nanopb.
// The operations named after each message (anmpb_decode_event, ...) call
// these with their message's tables.
//
// Failures never raise: each prints one line on the codec output (standard
// output unless redirected), beginning "<ERROR>" for codec failures, and the
// operation answers false or -1.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "measurement/proto/MessageSchema.h"

namespace nano {

// Fills a zeroed record as an empty message of this type: every singular
// field absent, every list present and empty. False only for a null record
// or when memory runs out.
bool initMessage(const MessageSchema& schema, MessageInfo* info);

// Frees the whole record (cells, lists, children) and the record itself.
bool freeMessage(const MessageSchema& schema, MessageInfo* info);

// Frees one field: a singular field becomes absent, a list becomes empty.
bool freeField(const MessageSchema& schema, MessageInfo* info, std::uint32_t index);

// Frees what the destination slot holds and puts there a deep copy of the source.
bool copyMessage(const MessageSchema& schema, MessageInfo** destination, const MessageInfo* source);

// A bound on the memory one decode makes for the record: its child records
// with their slots, its cells, list arrays and strings, each allocation
// counted with the allocator's overhead. A few wire bytes can become a
// record of a few hundred bytes, so the length of the input alone does not
// bound it.
struct DecodeBudget {
  std::size_t bytes = 0;  // 0: no bound
  bool exceeded = false;  // set by a decode that stopped at the bound
};

// Decodes bytes into an initialised record of this type. After a failure the
// record holds what was captured; the caller frees it. With a budget, a decode
// that would make more than it allows stops there and fails ("<ERROR> ...
// Decoded message larger than N bytes").
bool decodeMessage(const MessageSchema& schema, const std::uint8_t* bytes, std::size_t length, MessageInfo* info,
                   DecodeBudget* budget = nullptr);

// Encodes into a new buffer (free it with free()): the length, or -1 with a
// null buffer. An empty message gives length 0 and a valid buffer.
std::int32_t encodeMessage(const MessageSchema& schema, const MessageInfo* info, std::uint8_t** output);

// Encodes into memory that `allocate` gives for the exact length; a null
// answer fails the encode unless the length is 0. The length, or -1.
std::int32_t encodeMessageWith(const MessageSchema& schema, const MessageInfo* info,
                               const std::function<std::uint8_t*(std::size_t)>& allocate);

// The tables of the message with this identifier ("ConsentDefaultEntry"), or null.
const MessageSchema* schemaForMessageId(const std::string& messageId);

// The length the record encodes to, without encoding it: the first pass of
// an encoding, with its lines on failure; -1 when it cannot be encoded.
std::int32_t encodedLength(const MessageSchema& schema, const MessageInfo* info);

// Where codec lines go: standard output by default; a handler receives each
// text exactly as printed. An empty handler restores standard output.
void setOutputHandler(std::function<void(const std::string&)> handler);
void print(const std::string& text);

}  // namespace nano
