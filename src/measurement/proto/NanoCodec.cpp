#include "measurement/proto/NanoCodec.h"

#include <pb.h>
#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// ---------------------------------------------------------------- output

struct Output {
  std::mutex mutex;
  std::function<void(const std::string&)> handler;
};

Output& output() {
  static Output* o = new Output();  // never destroyed: codecs may run during exit
  return *o;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char small[256];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  va_end(args);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// ---------------------------------------------------------------- helpers

constexpr std::uint32_t kKindMask = ~(nano::kSingular | nano::kRepeated);

bool isRepeated(const nano::FieldSchema& f) { return (f.flags & nano::kRepeated) != 0; }
bool isBytesLike(const nano::FieldSchema& f) { return (f.flags & (nano::kString | nano::kBytes)) != 0; }
bool isMessage(const nano::FieldSchema& f) { return (f.flags & nano::kMessage) != 0; }

// The generated structure of one message, zeroed: on the stack when small
// (list elements of the recursive messages), on the heap otherwise.
class StructBuffer {
 public:
  explicit StructBuffer(std::size_t size) {
    if (size <= sizeof local_) {
      std::memset(local_, 0, sizeof local_);
      ptr_ = local_;
    } else {
      heap_.reset(new (std::nothrow) unsigned char[size]());
      ptr_ = heap_.get();
    }
  }
  void* get() const { return ptr_; }

 private:
  alignas(std::max_align_t) unsigned char local_[192];
  std::unique_ptr<unsigned char[]> heap_;
  void* ptr_ = nullptr;
};

// Shared by one top-level decode and every nested decode it starts.
struct DecodeRun {
  bool silent = false;  // the one line of a failure has been printed; the enclosing levels stay quiet
};

// One decode of one message (both passes).
struct DecodeState {
  int pass = 1;
  int depth = 1;
  DecodeRun* run = nullptr;
};

// What the decode callbacks of one message level (a message or an embedded child) receive as argument.
struct Level {
  MessageInfo* info = nullptr;
  const nano::MessageSchema* schema = nullptr;
  DecodeState* decode = nullptr;
};

// Room for the levels of one message and its embedded children.
class Levels {
 public:
  explicit Levels(std::uint32_t count) {
    if (count <= 4) {
      ptr_ = local_;
      capacity_ = 4;
    } else {
      heap_.reset(new (std::nothrow) Level[count]);
      ptr_ = heap_.get();
      capacity_ = heap_ ? count : 0;
    }
  }
  Level* add() { return used_ < capacity_ ? &ptr_[used_++] : nullptr; }

 private:
  Level local_[4];
  std::unique_ptr<Level[]> heap_;
  Level* ptr_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t used_ = 0;
};

void report(const DecodeState* d, const std::string& text) {
  if (d != nullptr && d->run != nullptr && d->run->silent) return;
  nano::print(text);
}

// nanopb's reader of streams over memory.
using StreamReader = bool (*)(pb_istream_t*, pb_byte_t*, std::size_t);
StreamReader memoryStreamReader() {
  static const StreamReader reader = pb_istream_from_buffer(nullptr, 0).callback;
  return reader;
}

const char* streamError(const pb_istream_t* stream) { return stream->errmsg ? stream->errmsg : "(none)"; }

// Calls f(iterator, field index) for every field of the generated descriptor.
template <class F>
bool forEachWireField(const nano::MessageSchema& schema, void* structure, F&& f) {
  pb_field_iter_t it;
  if (!pb_field_iter_begin(&it, schema.descriptor, structure)) return true;
  do {
    if (it.index >= schema.wireFieldCount) return false;
    if (!f(it, schema.indexForWireField[it.index])) return false;
  } while (pb_field_iter_next(&it));
  return true;
}

const Level* levelOf(void* const* arg) { return arg ? static_cast<const Level*>(*arg) : nullptr; }

// The field index a callback of this level serves; -1 when the level or the field is unknown.
int indexOf(const Level* level, const pb_field_t* field) {
  if (level == nullptr || field == nullptr || field->index >= level->schema->wireFieldCount) return -1;
  return level->schema->indexForWireField[field->index];
}

void freeElement(const nano::FieldSchema& f, void* element) {
  if (element == nullptr) return;
  if (isMessage(f)) {
    auto* child = static_cast<MessageInfo*>(element);
    nano::freeMessage(child->schema ? *child->schema : *f.message, child);
  } else if (isBytesLike(f)) {
    nano_free_string(static_cast<ArrayInfo*>(element));
    std::free(element);
  } else {
    std::free(element);
  }
}

// Frees every element of a list (null elements of a failed decode are skipped) and empties it.
void emptyList(const nano::FieldSchema& f, ArrayInfo* list) {
  if (list->data != nullptr) {
    void** elements = static_cast<void**>(list->data);
    for (std::uint32_t i = 0; i < list->size; ++i) freeElement(f, elements[i]);
  }
  nano_init_array_info(list);
}

// ---------------------------------------------------------------- decode

bool decodeLevel(const nano::MessageSchema& schema, const std::uint8_t* bytes, std::size_t length, MessageInfo* info,
                 int depth, DecodeRun* run);

bool decodeStringInto(pb_istream_t* stream, void** slot, const DecodeState* d) {
  if (slot == nullptr) return false;
  std::size_t length = stream->bytes_left;
  if (*slot != nullptr) {
    auto* existing = static_cast<ArrayInfo*>(*slot);
    if (existing->data != nullptr) return pb_read(stream, nullptr, length);  // the first occurrence stays
    report(d, "<ERROR> String decoder failed: string data is NULL\n");
    return false;
  }
  auto* array = static_cast<ArrayInfo*>(std::calloc(1, sizeof(ArrayInfo)));
  if (array == nullptr) return false;
  *slot = array;
  if (length > nano::kMaxStringLength) {
    report(d, format("Unable to process proto stream. Buffer is too big. %zu > %d", length,
                     static_cast<int>(nano::kMaxStringLength)));
    return false;
  }
  // Not zeroed: the read fills every byte, and a failed read frees them.
  array->data = std::malloc(length > 0 ? length : 1);
  if (array->data == nullptr) return false;
  array->size = static_cast<std::uint32_t>(length);
  if (!pb_read(stream, static_cast<pb_byte_t*>(array->data), length)) {
    std::free(array->data);
    array->data = nullptr;
    array->size = 0;
    return false;
  }
  return true;
}

// The list a list callback serves, or null.
ArrayInfo* listOf(const Level* level, int index) {
  if (level == nullptr || index < 0) return nullptr;
  return static_cast<ArrayInfo*>(level->info->fields[index]);
}

// Pass 2: the next free element slot of a list, or null (with a line) when
// the list already holds as many elements as pass 1 counted.
void** nextElementSlot(const Level* level, ArrayInfo* list, const char* name) {
  if (list->data == nullptr || list->filled >= list->size) {
    report(level->decode, format("<ERROR> %s decoder failed: More elements than counted\n", name));
    return nullptr;
  }
  return &static_cast<void**>(list->data)[list->filled];
}

bool countElement(ArrayInfo* list) {
  if (list->size == UINT32_MAX) return false;
  ++list->size;
  return true;
}

}  // namespace

bool nano_decode_string(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  const Level* level = levelOf(arg);
  int index = indexOf(level, field);
  if (index < 0) return false;
  return decodeStringInto(stream, &level->info->fields[index], level->decode);
}

bool nano_decode_repeated_string(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  const Level* level = levelOf(arg);
  ArrayInfo* list = listOf(level, indexOf(level, field));
  if (list == nullptr) return false;
  if (level->decode->pass == 1) {
    if (!pb_read(stream, nullptr, stream->bytes_left)) return false;
    return countElement(list);
  }
  void** slot = nextElementSlot(level, list, level->schema->messageId);
  if (slot == nullptr) return false;
  ++list->filled;
  return decodeStringInto(stream, slot, level->decode);
}

bool nano_decode_repeated_uint64(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  const Level* level = levelOf(arg);
  ArrayInfo* list = listOf(level, indexOf(level, field));
  if (list == nullptr) return false;
  if (stream->bytes_left == 0) return true;  // an empty packed list
  std::uint64_t value = 0;
  if (!pb_decode_varint(stream, &value)) return false;
  if (level->decode->pass == 1) return countElement(list);
  void** slot = nextElementSlot(level, list, level->schema->messageId);
  if (slot == nullptr || !nano_set_uint64(slot, value)) return false;
  ++list->filled;
  return true;
}

// The element decoder of every list of messages.
bool nano_decode_repeated_message(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  const Level* level = levelOf(arg);
  int index = indexOf(level, field);
  ArrayInfo* list = listOf(level, index);
  if (list == nullptr) {
    const nano::MessageSchema* element = nullptr;
    for (std::size_t i = 0; field != nullptr && i < nano::kSchemaCount; ++i) {
      if (nano::kAllSchemas[i]->descriptor == field->submsg_desc) element = nano::kAllSchemas[i];
    }
    report(level ? level->decode : nullptr, format("<ERROR> %s decoder failed: Invalid arg parameter\n",
                                                   element ? element->messageId : "(unknown)"));
    return false;
  }
  const nano::MessageSchema& element = *level->schema->fields[index].message;
  DecodeState* d = level->decode;
  if (d->pass == 1) {
    if (!pb_read(stream, nullptr, stream->bytes_left)) {
      report(d, format("<ERROR> %s decoder failed: %s\n", element.messageId, streamError(stream)));
      return false;
    }
    return countElement(list);
  }
  if (d->depth >= nano::kMaxNestingDepth) {
    report(d, format("<ERROR> %s decoder failed: Messages nest deeper than %d levels\n", element.messageId,
                     nano::kMaxNestingDepth));
    d->run->silent = true;
    return false;
  }
  void** slot = nextElementSlot(level, list, element.messageId);
  if (slot == nullptr) return false;
  // The element's bytes: read in place when the stream runs over memory (every
  // stream of a decode does), so nested elements cost no copies; else copied out.
  std::size_t length = stream->bytes_left;
  const pb_byte_t* bytes = nullptr;
  std::unique_ptr<pb_byte_t, decltype(&std::free)> copied(nullptr, &std::free);
  if (stream->callback == memoryStreamReader() && stream->state != nullptr) {
    bytes = static_cast<const pb_byte_t*>(stream->state);
    if (!pb_read(stream, nullptr, length)) bytes = nullptr;
  } else {
    copied.reset(static_cast<pb_byte_t*>(std::malloc(length > 0 ? length : 1)));
    if (copied != nullptr && pb_read(stream, copied.get(), length)) bytes = copied.get();
  }
  if (bytes == nullptr) {
    report(d, format("<ERROR> %s decoder failed: Unable to extract buffer from stream\n", element.messageId));
    return false;
  }
  auto* child = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  if (child == nullptr || !element.init(child)) {
    if (child != nullptr) nano::freeMessage(element, child);
    report(d, format("<ERROR> %s decoder failed: Unable to initialize MessageInfo\n", element.messageId));
    return false;
  }
  *slot = child;
  bool ok = decodeLevel(element, bytes, length, child, d->depth + 1, d->run);
  if (!ok) {
    report(d, format("<ERROR> %s decoder failed: Unable to decode repeated %s\n", element.messageId, element.messageId));
    return false;
  }
  ++list->filled;
  return true;
}

namespace {

using DecodeCallback = bool (*)(pb_istream_t*, const pb_field_t*, void**);

DecodeCallback listDecoder(const nano::FieldSchema& f) {
  if (isMessage(f)) return &nano_decode_repeated_message;
  if (isBytesLike(f)) return &nano_decode_repeated_string;
  return &nano_decode_repeated_uint64;
}

bool setDecoders(const nano::MessageSchema& schema, MessageInfo* info, void* structure, DecodeState* d,
                 Levels& levels) {
  if (info == nullptr || structure == nullptr || info->schema != &schema || info->fields == nullptr) return false;
  Level* level = levels.add();
  if (level == nullptr) return false;
  *level = Level{info, &schema, d};
  return forEachWireField(schema, structure, [&](pb_field_iter_t& it, int index) {
    if (index < 0) return true;
    const nano::FieldSchema& f = schema.fields[index];
    void** slot = &info->fields[index];
    if (isRepeated(f)) {
      auto* list = static_cast<ArrayInfo*>(*slot);
      if (list == nullptr) return false;
      emptyList(f, list);
      auto* callback = static_cast<pb_callback_t*>(it.pData);
      callback->funcs.decode = listDecoder(f);
      callback->arg = level;
    } else if (isBytesLike(f)) {
      auto* callback = static_cast<pb_callback_t*>(it.pData);
      callback->funcs.decode = &nano_decode_string;
      callback->arg = level;
    } else if (isMessage(f)) {
      nano::freeField(schema, info, static_cast<std::uint32_t>(index));
      auto* child = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
      if (child == nullptr) return false;
      if (!f.message->init(child)) {
        nano::freeMessage(*f.message, child);
        return false;
      }
      *slot = child;
      return setDecoders(*f.message, child, it.pData, d, levels);
    }
    return true;
  });
}

// Between the passes: room for every element that pass 1 counted. `counted`
// becomes true when any list of the level holds an element.
bool allocArrays(const nano::MessageSchema& schema, MessageInfo* info, const DecodeState* d, bool& counted) {
  for (std::uint32_t i = 0; i < schema.fieldCount; ++i) {
    const nano::FieldSchema& f = schema.fields[i];
    if (isRepeated(f)) {
      auto* list = static_cast<ArrayInfo*>(info->fields[i]);
      if (list == nullptr) {
        report(d, format("<ERROR> Cannot allocate %s arrays. Missing params field (%s)\n", schema.messageId, f.name));
        return false;
      }
      if (list->size > 0 && list->data == nullptr) {
        list->data = std::calloc(list->size, sizeof(void*));
        if (list->data == nullptr) return false;
      }
      if (list->size > 0) counted = true;
      list->filled = 0;
    } else if (isMessage(f) && info->fields[i] != nullptr) {
      if (!allocArrays(*f.message, static_cast<MessageInfo*>(info->fields[i]), d, counted)) return false;
    }
  }
  return true;
}

void storeScalar(std::uint32_t flags, void** slot, const void* value) {
  switch (flags & kKindMask) {
    case nano::kBool: {
      bool b;
      std::memcpy(&b, value, sizeof b);
      nano_set_bool(slot, b);
      break;
    }
    case nano::kInt32: {
      std::int32_t v;
      std::memcpy(&v, value, sizeof v);
      nano_set_uint32(slot, static_cast<std::uint32_t>(v));
      break;
    }
    case nano::kEnum:
    case nano::kUInt32: {
      std::uint32_t v;
      std::memcpy(&v, value, sizeof v);
      nano_set_uint32(slot, v);
      break;
    }
    case nano::kInt64:
    case nano::kUInt64: {
      std::uint64_t v;
      std::memcpy(&v, value, sizeof v);
      nano_set_uint64(slot, v);
      break;
    }
    case nano::kFloat: {
      float v;
      std::memcpy(&v, value, sizeof v);
      nano_set_float(slot, v);
      break;
    }
    case nano::kDouble: {
      double v;
      std::memcpy(&v, value, sizeof v);
      nano_set_double(slot, v);
      break;
    }
    default:
      break;
  }
}

bool hasFlag(const pb_field_iter_t& it) {
  bool has = false;
  if (it.pSize != nullptr) std::memcpy(&has, it.pSize, sizeof has);
  return has;
}

// After decoding: scalars move from the structure into cells; embedded
// children that did not occur are freed again.
void populate(const nano::MessageSchema& schema, MessageInfo* info, void* structure) {
  forEachWireField(schema, structure, [&](pb_field_iter_t& it, int index) {
    if (index < 0) return true;  // a field without a cell is dropped
    const nano::FieldSchema& f = schema.fields[index];
    if (isRepeated(f) || isBytesLike(f)) return true;
    if (isMessage(f)) {
      if (hasFlag(it) && info->fields[index] != nullptr) {
        populate(*f.message, static_cast<MessageInfo*>(info->fields[index]), it.pData);
      } else {
        nano::freeField(schema, info, static_cast<std::uint32_t>(index));
      }
    } else if (hasFlag(it)) {
      storeScalar(f.flags, &info->fields[index], it.pData);
    }
    return true;
  });
}

bool decodeLevel(const nano::MessageSchema& schema, const std::uint8_t* bytes, std::size_t length, MessageInfo* info,
                 int depth, DecodeRun* run) {
  DecodeState d;
  d.depth = depth;
  d.run = run;
  if (info == nullptr) {
    report(&d, format("<ERROR> %s decoder failed: message_info is NULL\n", schema.messageId));
    return false;
  }
  if (length > INT32_MAX || (bytes == nullptr && length > 0)) {
    report(&d, format("<ERROR> %s decoder failed: Input of %zu bytes is not readable\n", schema.messageId, length));
    return false;
  }
  StructBuffer structure(schema.structSize);
  Levels levels(schema.embeddedCount);
  if (structure.get() == nullptr || !setDecoders(schema, info, structure.get(), &d, levels)) {
    report(&d, format("<ERROR> %s decoder failed: Unable to set decoders\n", schema.messageId));
    return false;
  }
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* input = bytes ? bytes : &kNothing;
  pb_istream_t stream = pb_istream_from_buffer(input, length);
  if (!pb_decode(&stream, schema.descriptor, structure.get())) {
    report(&d, format("<ERROR> %s decoder failed: %s\n", schema.messageId, streamError(&stream)));
    return false;
  }
  bool counted = false;
  if (schema.hasRepeated) {
    if (!allocArrays(schema, info, &d, counted)) {
      report(&d, format("<ERROR> %s decoder failed: Unable to allocate arrays\n", schema.messageId));
      return false;
    }
  }
  // Pass 2 only places list elements: when pass 1 counted none, it would
  // decode the same scalars again and skip the strings it already holds.
  if (counted) {
    d.pass = 2;
    stream = pb_istream_from_buffer(input, length);
    if (!pb_decode(&stream, schema.descriptor, structure.get())) {
      report(&d, format("<ERROR> %s decoder failed: %s\n", schema.messageId, streamError(&stream)));
      return false;
    }
  }
  populate(schema, info, structure.get());
  return true;
}

// ---------------------------------------------------------------- encode
//
// Two passes over the record. The first checks it and notes the length of
// every sub-message, in the order the second pass meets them; the second
// writes through a nanopb stream into memory of exactly the total length.
// Each sub-message is sized once, however deep it sits, so the cost follows
// the length of the output. A record that cannot be written is looked at
// again, step by step, to report it exactly as setting up the encode and
// writing its fields in order would.

// The text nanopb gives a field that cannot be written; callers read it.
constexpr const char* kFieldWriteError = "callback error";

std::size_t varintSize(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::size_t keySize(std::uint32_t tag) { return varintSize(std::uint64_t{tag} << 3); }

std::size_t delimitedSize(std::uint32_t tag, std::size_t length) {
  return keySize(tag) + varintSize(length) + length;
}

// A singular scalar as its nanopb member holds it: bool from the cell's low
// byte, 32-bit kinds from its low 32 bits (int32 sign-extended on the wire),
// 64-bit kinds, float and double as stored.
struct Scalar {
  pb_wire_type_t wireType;
  std::uint64_t value;  // the varint's value, or the fixed bytes
};

Scalar scalarOf(std::uint32_t flags, const void* cell) {
  std::uint64_t word = nano::cellWord(cell);
  switch (flags & kKindMask) {
    case nano::kBool: return {PB_WT_VARINT, (word & 0xff) != 0 ? 1u : 0u};
    case nano::kInt32:
      return {PB_WT_VARINT, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(word)))};
    case nano::kEnum:
    case nano::kUInt32: return {PB_WT_VARINT, static_cast<std::uint32_t>(word)};
    case nano::kFloat: return {PB_WT_32BIT, static_cast<std::uint32_t>(word)};
    case nano::kDouble: return {PB_WT_64BIT, word};
    default: return {PB_WT_VARINT, word};  // int64, uint64
  }
}

std::size_t scalarSize(const Scalar& scalar) {
  switch (scalar.wireType) {
    case PB_WT_32BIT: return 4;
    case PB_WT_64BIT: return 8;
    default: return varintSize(scalar.value);
  }
}

bool isRecordOf(const nano::MessageSchema& schema, const MessageInfo* info) {
  return info != nullptr && info->schema == &schema && info->fields != nullptr;
}

bool hasBytes(const void* string) {
  return string != nullptr && static_cast<const ArrayInfo*>(string)->data != nullptr;
}

// Calls f(field, slot) for every field with a cell, in ascending tag order.
template <class F>
bool forEachCell(const nano::MessageSchema& schema, const MessageInfo* info, F&& f) {
  for (std::uint32_t w = 0; w < schema.wireFieldCount; ++w) {
    int index = schema.indexForWireField[w];
    if (index < 0) continue;  // a field without a cell is never written
    if (!f(schema.fields[index], info->fields[index])) return false;
  }
  return true;
}

// What setting up the encode of a record checks, for the record and its
// embedded children: a null or foreign record fails quietly, a missing list
// with its line.
bool checkRecord(const nano::MessageSchema& schema, const MessageInfo* info) {
  if (!isRecordOf(schema, info)) return false;
  return forEachCell(schema, info, [&](const nano::FieldSchema& f, const void* slot) {
    if (isRepeated(f)) {
      if (slot != nullptr) return true;
      nano::print(format("<ERROR> %s Encoder: '%s' should have been allocated\n", schema.messageId, f.name));
      return false;
    }
    if (slot != nullptr && isMessage(f)) return checkRecord(*f.message, static_cast<const MessageInfo*>(slot));
    return true;
  });
}

// The sub-message lengths pass 1 notes: a few in place, more on the heap.
class Lengths {
 public:
  Lengths() = default;
  Lengths(const Lengths&) = delete;
  Lengths& operator=(const Lengths&) = delete;
  ~Lengths() {
    if (ptr_ != local_) std::free(ptr_);
  }

  // A new entry's position; false when memory runs out.
  bool add(std::size_t& at) {
    if (count_ == capacity_ && !grow()) return false;
    at = count_++;
    return true;
  }
  void set(std::size_t at, std::size_t length) { ptr_[at] = length; }
  const std::size_t* data() const { return ptr_; }
  void clear() { count_ = 0; }
  bool outOfMemory() const { return outOfMemory_; }

 private:
  bool grow() {
    std::size_t capacity = capacity_ * 4;
    void* bigger = ptr_ == local_ ? std::malloc(capacity * sizeof(std::size_t))
                                  : std::realloc(ptr_, capacity * sizeof(std::size_t));
    if (bigger == nullptr) {
      outOfMemory_ = true;
      return false;
    }
    if (ptr_ == local_) std::memcpy(bigger, local_, sizeof local_);
    ptr_ = static_cast<std::size_t*>(bigger);
    capacity_ = capacity;
    return true;
  }

  std::size_t local_[64];
  std::size_t* ptr_ = local_;
  std::size_t capacity_ = 64;
  std::size_t count_ = 0;
  bool outOfMemory_ = false;
};

// Pass 1: the record's encoded length, and in `lengths` the length of every
// sub-message below it. False, without a line, when the record or anything
// in it cannot be written. Reporting (true) checks every list element as
// setting it up for writing would, with that step's line, before sizing it.
template <bool Reporting>
bool measure(const nano::MessageSchema& schema, const MessageInfo* info, Lengths& lengths, std::size_t& length);

template <bool Reporting>
bool measureChild(const nano::MessageSchema& schema, const MessageInfo* child, std::uint32_t tag, Lengths& lengths,
                  std::size_t& total) {
  std::size_t at = 0;
  std::size_t length = 0;
  if (!lengths.add(at) || !measure<Reporting>(schema, child, lengths, length)) return false;
  lengths.set(at, length);
  total += delimitedSize(tag, length);
  return true;
}

template <bool Reporting>
bool measure(const nano::MessageSchema& schema, const MessageInfo* info, Lengths& lengths, std::size_t& length) {
  if (!isRecordOf(schema, info)) return false;
  std::size_t total = 0;
  bool ok = forEachCell(schema, info, [&](const nano::FieldSchema& f, const void* slot) {
    if (isRepeated(f)) {
      auto* list = static_cast<const ArrayInfo*>(slot);
      if (list == nullptr) return false;
      if (list->size == 0) return true;
      if (list->data == nullptr) return false;
      void* const* elements = static_cast<void* const*>(list->data);
      for (std::uint32_t i = 0; i < list->size; ++i) {
        const void* element = elements[i];
        if (isMessage(f)) {
          auto* child = static_cast<const MessageInfo*>(element);
          if (Reporting && !checkRecord(*f.message, child)) return false;
          if (!measureChild<Reporting>(*f.message, child, f.tag, lengths, total)) return false;
        } else if (isBytesLike(f)) {
          if (!hasBytes(element)) return false;
          total += delimitedSize(f.tag, static_cast<const ArrayInfo*>(element)->size);
        } else {
          if (element == nullptr) return false;
          total += keySize(f.tag) + varintSize(nano::cellWord(element));
        }
      }
      return true;
    }
    if (slot == nullptr) return true;
    if (isBytesLike(f)) {
      if (!hasBytes(slot)) return false;
      total += delimitedSize(f.tag, static_cast<const ArrayInfo*>(slot)->size);
      return true;
    }
    if (isMessage(f)) {
      return measureChild<Reporting>(*f.message, static_cast<const MessageInfo*>(slot), f.tag, lengths, total);
    }
    total += keySize(f.tag) + scalarSize(scalarOf(f.flags, slot));
    return true;
  });
  length = total;
  return ok;
}

// The key of one field and its varint or fixed value (or a length), put
// together so that they go to the stream in one write.
class Head {
 public:
  Head(std::uint32_t tag, pb_wire_type_t wireType) { varint((std::uint64_t{tag} << 3) | wireType); }
  Head& varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_[size_++] = static_cast<pb_byte_t>(value | 0x80);
      value >>= 7;
    }
    bytes_[size_++] = static_cast<pb_byte_t>(value);
    return *this;
  }
  Head& fixed(std::uint64_t value, std::size_t width) {  // little-endian, as nanopb writes fixed fields
    for (std::size_t i = 0; i < width; ++i) bytes_[size_++] = static_cast<pb_byte_t>(value >> (8 * i));
    return *this;
  }
  bool writeTo(pb_ostream_t* stream) const { return pb_write(stream, bytes_, size_); }

 private:
  pb_byte_t bytes_[24];  // a key (at most 5 bytes) and a varint (at most 10)
  std::size_t size_ = 0;
};

bool writeString(pb_ostream_t* stream, std::uint32_t tag, const void* string) {
  auto* array = static_cast<const ArrayInfo*>(string);
  return Head(tag, PB_WT_STRING).varint(array->size).writeTo(stream) &&
         pb_write(stream, static_cast<const pb_byte_t*>(array->data), array->size);
}

bool writeScalar(pb_ostream_t* stream, std::uint32_t tag, const Scalar& scalar) {
  Head head(tag, scalar.wireType);
  switch (scalar.wireType) {
    case PB_WT_32BIT: head.fixed(scalar.value, 4); break;
    case PB_WT_64BIT: head.fixed(scalar.value, 8); break;
    default: head.varint(scalar.value); break;
  }
  return head.writeTo(stream);
}

// Pass 2: writes a record that pass 1 measured, taking the sub-messages'
// lengths from `next` in the order pass 1 noted them.
bool write(pb_ostream_t* stream, const nano::MessageSchema& schema, const MessageInfo* info,
           const std::size_t*& next);

bool writeChild(pb_ostream_t* stream, const nano::MessageSchema& schema, const MessageInfo* child, std::uint32_t tag,
                const std::size_t*& next) {
  std::size_t length = *next++;
  if (!Head(tag, PB_WT_STRING).varint(length).writeTo(stream)) return false;
  std::size_t start = stream->bytes_written;
  if (!write(stream, schema, child, next)) return false;
  if (stream->bytes_written - start != length) PB_RETURN_ERROR(stream, "submsg size changed");
  return true;
}

bool write(pb_ostream_t* stream, const nano::MessageSchema& schema, const MessageInfo* info,
           const std::size_t*& next) {
  return forEachCell(schema, info, [&](const nano::FieldSchema& f, const void* slot) {
    if (isRepeated(f)) {
      auto* list = static_cast<const ArrayInfo*>(slot);
      void* const* elements = static_cast<void* const*>(list->data);
      for (std::uint32_t i = 0; i < list->size; ++i) {
        const void* element = elements[i];
        bool ok;
        if (isMessage(f)) {
          ok = writeChild(stream, *f.message, static_cast<const MessageInfo*>(element), f.tag, next);
        } else if (isBytesLike(f)) {
          ok = writeString(stream, f.tag, element);
        } else {
          ok = Head(f.tag, PB_WT_VARINT).varint(nano::cellWord(element)).writeTo(stream);
        }
        if (!ok) return false;
      }
      return true;
    }
    if (slot == nullptr) return true;
    if (isBytesLike(f)) return writeString(stream, f.tag, slot);
    if (isMessage(f)) return writeChild(stream, *f.message, static_cast<const MessageInfo*>(slot), f.tag, next);
    return writeScalar(stream, f.tag, scalarOf(f.flags, slot));
  });
}

}  // namespace

// Sizes the record, then writes it into memory of exactly that size.
std::int32_t nano_two_pass_encoding(const nano::MessageSchema& schema, const MessageInfo* info,
                                    const std::function<std::uint8_t*(std::size_t)>& allocate,
                                    const std::function<void()>& release) {
  Lengths lengths;
  std::size_t length = 0;
  if (!measure<false>(schema, info, lengths, length)) {
    if (lengths.outOfMemory() || !checkRecord(schema, info)) return -1;
    // The record is sound at its top: a field below it cannot be written.
    lengths.clear();
    if (!measure<true>(schema, info, lengths, length) && lengths.outOfMemory()) return -1;
    nano::print(format("<ERROR> %s encoder failed: %s\n", schema.messageId, kFieldWriteError));
    return -1;
  }
  if (length > INT32_MAX) {
    nano::print(format("<ERROR> %s encoder failed: %zu bytes exceed the 2147483647-byte limit\n", schema.messageId,
                       length));
    return -1;
  }
  std::uint8_t* buffer = allocate(length);
  if (length == 0) return 0;
  if (buffer == nullptr) return -1;
  pb_ostream_t out = pb_ostream_from_buffer(buffer, length);
  const std::size_t* next = lengths.data();
  if (!write(&out, schema, info, next) || out.bytes_written != length) {
    nano::print(format("<ERROR> %s encoder failed: %s\n", schema.messageId, PB_GET_ERROR(&out)));
    release();
    return -1;
  }
  return static_cast<std::int32_t>(length);
}

namespace nano {

void setOutputHandler(std::function<void(const std::string&)> handler) {
  Output& o = output();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.handler = std::move(handler);
}

void print(const std::string& text) {
  Output& o = output();
  std::lock_guard<std::mutex> lock(o.mutex);
  if (o.handler) {
    o.handler(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool initMessage(const MessageSchema& schema, MessageInfo* info) {
  if (info == nullptr) return false;
  info->messageId = schema.messageId;
  info->fieldTypes = schema.fieldTypes;
  info->schema = &schema;
  info->fields = static_cast<void**>(std::calloc(schema.fieldCount > 0 ? schema.fieldCount : 1, sizeof(void*)));
  if (info->fields == nullptr) return false;
  for (std::uint32_t i = 0; i < schema.fieldCount; ++i) {
    if (!isRepeated(schema.fields[i])) continue;
    info->fields[i] = std::calloc(1, sizeof(ArrayInfo));
    if (info->fields[i] == nullptr) return false;  // the caller frees the half-made record
  }
  return true;
}

bool freeField(const MessageSchema& schema, MessageInfo* info, std::uint32_t index) {
  if (info == nullptr) return false;
  if (index >= schema.fieldCount) {
    print(format("<ERROR> %s: Cannot deallocate field %d: Unknown field\n", schema.messageId, static_cast<int>(index)));
    return false;
  }
  if (info->fields == nullptr) return true;
  const FieldSchema& f = schema.fields[index];
  void** slot = &info->fields[index];
  if (isRepeated(f)) {
    if (*slot != nullptr) emptyList(f, static_cast<ArrayInfo*>(*slot));
    return true;
  }
  freeElement(f, *slot);
  *slot = nullptr;
  return true;
}

bool freeMessage(const MessageSchema& schema, MessageInfo* info) {
  if (info == nullptr) return false;
  // A record always goes with the tables it was made with.
  const MessageSchema& own = info->schema ? *info->schema : schema;
  if (info->fields != nullptr) {
    for (std::uint32_t i = 0; i < own.fieldCount; ++i) {
      freeField(own, info, i);
      if (isRepeated(own.fields[i])) std::free(info->fields[i]);
    }
    std::free(info->fields);
  }
  std::free(info);
  return true;
}

bool copyMessage(const MessageSchema& schema, MessageInfo** destination, const MessageInfo* source) {
  if (destination == nullptr || source == nullptr || source->schema != &schema || source->fields == nullptr) return false;
  if (*destination == source) return true;  // already a copy of itself
  if (*destination != nullptr) {
    freeMessage(schema, *destination);
    *destination = nullptr;
  }
  auto* copy = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  if (copy == nullptr) return false;
  *destination = copy;
  if (!initMessage(schema, copy)) return false;
  for (std::uint32_t i = 0; i < schema.fieldCount; ++i) {
    const FieldSchema& f = schema.fields[i];
    const void* from = source->fields[i];
    if (from == nullptr) continue;
    void** to = &copy->fields[i];
    if (isRepeated(f)) {
      auto* sourceList = static_cast<const ArrayInfo*>(from);
      auto* list = static_cast<ArrayInfo*>(*to);
      if (sourceList->size == 0 || sourceList->data == nullptr) continue;
      list->data = std::calloc(sourceList->size, sizeof(void*));
      if (list->data == nullptr) return false;
      void* const* elements = static_cast<void* const*>(sourceList->data);
      void** targets = static_cast<void**>(list->data);
      // Elements a failed decode left empty are not carried over.
      for (std::uint32_t e = 0; e < sourceList->size; ++e) {
        const void* element = elements[e];
        if (element == nullptr) continue;
        void** target = &targets[list->size];
        bool ok;
        if (isMessage(f)) {
          ok = f.message->copy(reinterpret_cast<MessageInfo**>(target), static_cast<const MessageInfo*>(element));
        } else if (isBytesLike(f)) {
          auto* s = static_cast<const ArrayInfo*>(element);
          ok = s->data != nullptr && nano_set_string(target, static_cast<const std::uint8_t*>(s->data), s->size);
        } else {
          ok = nano_set_uint64(target, cellWord(element));
        }
        if (*target != nullptr) ++list->size;
        if (!ok) return false;
      }
    } else if (isMessage(f)) {
      if (!f.message->copy(reinterpret_cast<MessageInfo**>(to), static_cast<const MessageInfo*>(from))) return false;
    } else if (isBytesLike(f)) {
      auto* s = static_cast<const ArrayInfo*>(from);
      if (s->data == nullptr) continue;  // a capture that failed: nothing to carry over
      if (!nano_set_string(to, static_cast<const std::uint8_t*>(s->data), s->size)) return false;
    } else if (!nano_set_uint64(to, cellWord(from))) {
      return false;
    }
  }
  return true;
}

bool decodeMessage(const MessageSchema& schema, const std::uint8_t* bytes, std::size_t length, MessageInfo* info) {
  DecodeRun run;
  return decodeLevel(schema, bytes, length, info, 1, &run);
}

std::int32_t encodeMessageWith(const MessageSchema& schema, const MessageInfo* info,
                               const std::function<std::uint8_t*(std::size_t)>& allocate) {
  return nano_two_pass_encoding(schema, info, allocate, [] {});
}

std::int32_t encodeMessage(const MessageSchema& schema, const MessageInfo* info, std::uint8_t** output) {
  if (output == nullptr) return -1;
  *output = nullptr;
  std::uint8_t* buffer = nullptr;
  std::int32_t length = nano_two_pass_encoding(
      schema, info,
      [&](std::size_t size) {
        // At least one byte, so that an empty encoding still hands out a valid buffer.
        buffer = static_cast<std::uint8_t*>(std::calloc(size > 0 ? size : 1, 1));
        return buffer;
      },
      [&] {
        std::free(buffer);
        buffer = nullptr;
      });
  if (length < 0) {
    std::free(buffer);
    return -1;
  }
  *output = buffer;
  return length;
}

const MessageSchema* schemaForMessageId(const std::string& messageId) {
  for (std::size_t i = 0; i < kSchemaCount; ++i) {
    if (messageId == kAllSchemas[i]->messageId) return kAllSchemas[i];
  }
  return nullptr;
}

}  // namespace nano
