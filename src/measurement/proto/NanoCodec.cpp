#include "measurement/proto/NanoCodec.h"

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "dispatch/ThreadSafety.h"
#include "foundation/Format.h"

namespace {

// ---------------------------------------------------------------- output

struct Output {
  dispatch::Mutex mutex;
  std::function<void(const std::string&)> handler TV_GUARDED_BY(mutex);
};

Output& output() {
  static Output* o = new Output();  // never destroyed: codecs may run during exit
  return *o;
}

// Lines of any length.
using ns::format;

// ---------------------------------------------------------------- helpers

constexpr std::uint32_t kKindMask = ~(nano::kSingular | nano::kRepeated);

bool isRepeated(const nano::FieldSchema& f) { return (f.flags & nano::kRepeated) != 0; }
bool isBytesLike(const nano::FieldSchema& f) { return (f.flags & (nano::kString | nano::kBytes)) != 0; }
bool isMessage(const nano::FieldSchema& f) { return (f.flags & nano::kMessage) != 0; }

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

// The block of a record's slots, followed by the records of its lists.
static_assert(sizeof(void*) % alignof(ArrayInfo) == 0, "list records follow the slots without padding");
class SlotBlock {
 public:
  explicit SlotBlock(const nano::MessageSchema& schema) : slots_(schema.fieldCount > 0 ? schema.fieldCount : 1) {
    for (std::uint32_t i = 0; i < schema.fieldCount; ++i) {
      if (isRepeated(schema.fields[i])) ++lists_;
    }
  }
  std::size_t slotCount() const { return slots_; }
  std::size_t bytes() const { return slots_ * sizeof(void*) + lists_ * sizeof(ArrayInfo); }
  bool holds(void* const* start, const void* p) const {
    auto begin = reinterpret_cast<std::uintptr_t>(start);
    auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= begin && at < begin + bytes();
  }

 private:
  std::size_t slots_;
  std::size_t lists_ = 0;
};

// Puts the slots and list records into the zeroed block that starts at `slots`.
void attachSlots(const nano::MessageSchema& schema, const SlotBlock& block, MessageInfo* info, void** slots) {
  info->messageId = schema.messageId;
  info->fieldTypes = schema.fieldTypes;
  info->schema = &schema;
  info->fields = slots;
  auto* lists = reinterpret_cast<ArrayInfo*>(slots + block.slotCount());
  for (std::uint32_t i = 0; i < schema.fieldCount; ++i) {
    if (isRepeated(schema.fields[i])) slots[i] = lists++;
  }
}

// A new empty record of this type in one allocation with its slots and list
// records; null when memory runs out.
MessageInfo* newMessage(const nano::MessageSchema& schema) {
  static_assert(sizeof(MessageInfo) % alignof(void*) == 0, "the slots follow the record without padding");
  SlotBlock block(schema);
  auto* info = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo) + block.bytes()));
  if (info == nullptr) return nullptr;
  attachSlots(schema, block, info, reinterpret_cast<void**>(info + 1));
  info->slotsInline = true;
  return info;
}

// The size of the allocation newMessage makes.
std::size_t recordBytes(const nano::MessageSchema& schema) { return sizeof(MessageInfo) + SlotBlock(schema).bytes(); }

// ---------------------------------------------------------------- decode
//
// The decode reads through nanopb's input streams with nanopb's readers of
// tags, varints, fixed values and sub-streams, and follows the generated wire
// tables rather than walking nanopb's descriptors: the same rules as nanopb's
// own decode of these messages (its checks, its error texts), without the
// walk. What nanopb kept in its structure (the scalars and has-flags of a
// message and its embedded children) lives in a tree of slots until the
// decode succeeds, then moves into the record's cells.
//
// Every message level takes two passes over its bytes: the first counts the
// elements of each list (and captures strings and scalars), the second, when
// there is an element, places them.

// Shared by one top-level decode and every nested decode it starts.
struct DecodeRun {
  bool silent = false;  // the one line of a failure has been printed; the enclosing levels stay quiet
  nano::DecodeBudget* budget = nullptr;
  std::size_t charged = 0;         // what the decode made so far, as the budget counts it
  const char* messageId = nullptr;  // the top-level message's, for the budget's line
};

// One decode of one message (both passes).
struct DecodeState {
  int pass = 1;
  int depth = 1;
  DecodeRun* run = nullptr;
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

// What the allocator adds to every block it hands out, about.
constexpr std::size_t kAllocationOverhead = 16;

// Counts an allocation of `bytes` against the run's budget, before it is
// made; false (with the run's one line) when the budget would be exceeded.
bool charge(const DecodeState* d, std::size_t bytes) {
  DecodeRun* run = d != nullptr ? d->run : nullptr;
  if (run == nullptr || run->budget == nullptr || run->budget->bytes == 0) return true;
  run->charged += bytes + kAllocationOverhead;
  if (run->charged <= run->budget->bytes) return true;
  report(d, format("<ERROR> %s decoder failed: Decoded message larger than %zu bytes\n", run->messageId,
                   run->budget->bytes));
  run->budget->exceeded = true;
  run->silent = true;
  return false;
}

// One field of one level while it decodes.
struct Slot {
  std::uint64_t value;  // a singular scalar, as nanopb's structure member would hold it
  std::uint32_t child;  // a singular sub-message: the position of its level in the tree
  bool seen;            // met on the wire (nanopb's has-flag)
};

// One message level: the message being decoded, or one of its embedded children.
struct Level {
  const nano::MessageSchema* schema;
  MessageInfo* info;
  Slot* slots;           // by field index
  std::uint32_t cursor;  // wire position of the field met last: fields mostly come in tag order
};

// The levels of one message and its embedded children, with their slots: on
// the stack for most messages, on the heap for the largest.
class Tree {
 public:
  explicit Tree(const nano::MessageSchema& schema) {
    if (schema.embeddedCount > kLocalLevels) {
      heapLevels_.reset(new (std::nothrow) Level[schema.embeddedCount]);
      levels_ = heapLevels_.get();
    }
    if (schema.treeFieldCount > kLocalSlots) {
      heapSlots_.reset(new (std::nothrow) Slot[schema.treeFieldCount]);
      slots_ = heapSlots_.get();
    }
  }
  bool ready() const { return levels_ != nullptr && slots_ != nullptr; }

  // A new level with zeroed slots; its position in `position`.
  void add(const nano::MessageSchema& schema, MessageInfo* info, std::uint32_t& position) {
    position = levelCount_++;
    Slot* slots = slots_ + slotCount_;
    slotCount_ += schema.fieldCount;
    std::memset(static_cast<void*>(slots), 0, schema.fieldCount * sizeof(Slot));
    levels_[position] = Level{&schema, info, slots, 0};
  }
  Level& level(std::uint32_t position) { return levels_[position]; }
  std::uint32_t size() const { return levelCount_; }

 private:
  static constexpr std::uint32_t kLocalLevels = 16;
  static constexpr std::uint32_t kLocalSlots = 128;
  Level localLevels_[kLocalLevels];
  Slot localSlots_[kLocalSlots];
  std::unique_ptr<Level[]> heapLevels_;
  std::unique_ptr<Slot[]> heapSlots_;
  Level* levels_ = localLevels_;
  Slot* slots_ = localSlots_;
  std::uint32_t levelCount_ = 0;
  std::uint32_t slotCount_ = 0;
};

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
  if (!charge(d, sizeof(ArrayInfo))) return false;
  auto* array = static_cast<ArrayInfo*>(std::calloc(1, sizeof(ArrayInfo)));
  if (array == nullptr) return false;
  *slot = array;
  if (length > nano::kMaxStringLength) {
    report(d, format("Unable to process proto stream. Buffer is too big. %zu > %d", length,
                     static_cast<int>(nano::kMaxStringLength)));
    return false;
  }
  if (!charge(d, length > 0 ? length : 1)) return false;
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

// Pass 2: the next free element slot of a list, or null (with a line) when
// the list already holds as many elements as pass 1 counted.
void** nextElementSlot(const DecodeState* d, ArrayInfo* list, const char* name) {
  if (list->data == nullptr || list->filled >= list->size) {
    report(d, format("<ERROR> %s decoder failed: More elements than counted\n", name));
    return nullptr;
  }
  return &static_cast<void**>(list->data)[list->filled];
}

bool countElement(ArrayInfo* list) {
  if (list->size == UINT32_MAX) return false;
  ++list->size;
  return true;
}

// The element readers of lists, and the reader of singular strings: each
// reads one value from a stream that holds it (or, for a packed list of
// integers, the values that remain).

bool readStringElement(pb_istream_t* stream, ArrayInfo* list, const nano::MessageSchema& schema,
                       const DecodeState* d) {
  if (d->pass == 1) {
    if (!pb_read(stream, nullptr, stream->bytes_left)) return false;
    return countElement(list);
  }
  void** slot = nextElementSlot(d, list, schema.messageId);
  if (slot == nullptr) return false;
  ++list->filled;
  return decodeStringInto(stream, slot, d);
}

bool readIntegerElement(pb_istream_t* stream, ArrayInfo* list, const nano::MessageSchema& schema,
                        const DecodeState* d) {
  if (stream->bytes_left == 0) return true;  // an empty packed list
  std::uint64_t value = 0;
  if (!pb_decode_varint(stream, &value)) return false;
  if (d->pass == 1) return countElement(list);
  void** slot = nextElementSlot(d, list, schema.messageId);
  if (slot == nullptr || !charge(d, sizeof(std::uint64_t)) || !nano_set_uint64(slot, value)) {
    return false;
  }
  ++list->filled;
  return true;
}

bool readMessageElement(pb_istream_t* stream, ArrayInfo* list, const nano::MessageSchema& element, DecodeState* d) {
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
  void** slot = nextElementSlot(d, list, element.messageId);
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
  if (!charge(d, recordBytes(element))) return false;
  MessageInfo* child = newMessage(element);
  if (child == nullptr) {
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

// One value of a string or list field, from a stream that holds just it.
bool readValue(pb_istream_t* stream, const Level& level, std::int32_t index, DecodeState* d) {
  const nano::FieldSchema& f = level.schema->fields[index];
  void** slot = &level.info->fields[index];
  if (!isRepeated(f)) return decodeStringInto(stream, slot, d);
  auto* list = static_cast<ArrayInfo*>(*slot);
  if (isMessage(f)) {
    if (list == nullptr) {
      report(d, format("<ERROR> %s decoder failed: Invalid arg parameter\n", f.message->messageId));
      return false;
    }
    return readMessageElement(stream, list, *f.message, d);
  }
  if (list == nullptr) return false;
  if (isBytesLike(f)) return readStringElement(stream, list, *level.schema, d);
  return readIntegerElement(stream, list, *level.schema, d);
}

// The bytes of a value that is not length-delimited, as they stand on the
// wire (at most `*size` bytes), so that a string or list field given one
// reads it like a length-delimited value.
bool readRawValue(pb_istream_t* stream, pb_wire_type_t wireType, pb_byte_t* buffer, std::size_t* size) {
  const std::size_t room = *size;
  switch (wireType) {
    case PB_WT_VARINT:
      *size = 0;
      do {
        if (++*size > room) PB_RETURN_ERROR(stream, "varint overflow");
        if (!pb_read(stream, buffer, 1)) return false;
      } while (*buffer++ & 0x80);
      return true;
    case PB_WT_64BIT:
      *size = 8;
      return pb_read(stream, buffer, 8);
    case PB_WT_32BIT:
      *size = 4;
      return pb_read(stream, buffer, 4);
    default:
      PB_RETURN_ERROR(stream, "invalid wire_type");
  }
}

// A string or list field: its reader runs on a sub-stream of the value, again
// while it consumes bytes and some remain (a packed list of integers).
bool decodeValueField(pb_istream_t* stream, pb_wire_type_t wireType, const Level& level, std::int32_t index,
                      DecodeState* d) {
  if (wireType != PB_WT_STRING) {
    pb_byte_t buffer[10];
    std::size_t size = sizeof buffer;
    if (!readRawValue(stream, wireType, buffer, &size)) return false;
    pb_istream_t raw = pb_istream_from_buffer(buffer, size);
    return readValue(&raw, level, index, d);
  }
  pb_istream_t value;
  if (!pb_make_string_substream(stream, &value)) return false;
  std::size_t before;
  do {
    before = value.bytes_left;
    if (!readValue(&value, level, index, d)) PB_RETURN_ERROR(stream, value.errmsg ? value.errmsg : "callback failed");
  } while (value.bytes_left > 0 && value.bytes_left < before);
  return pb_close_string_substream(stream, &value);
}

bool decodeFields(pb_istream_t* stream, Tree& tree, std::uint32_t position, DecodeState* d);

// A singular scalar, or a field without a cell (read, checked and dropped).
bool decodeScalar(pb_istream_t* stream, pb_wire_type_t wireType, std::uint32_t flags, Slot* slot,
                  const DecodeState* d) {
  if (slot != nullptr && !slot->seen) {
    if (!charge(d, sizeof(std::uint64_t))) return false;  // its cell, made once the decode succeeds
    slot->seen = true;
  }
  std::uint64_t value = 0;
  switch (flags & kKindMask) {
    case nano::kBool: {
      if (wireType != PB_WT_VARINT) PB_RETURN_ERROR(stream, "wrong wire type");
      bool b = false;
      if (!pb_decode_bool(stream, &b)) return false;
      value = b ? 1 : 0;
      break;
    }
    case nano::kEnum:
    case nano::kUInt32: {
      if (wireType != PB_WT_VARINT) PB_RETURN_ERROR(stream, "wrong wire type");
      std::uint64_t read = 0;
      if (!pb_decode_varint(stream, &read)) return false;
      value = static_cast<std::uint32_t>(read);
      if (value != read) PB_RETURN_ERROR(stream, "integer too large");
      break;
    }
    case nano::kInt32: {  // a wider value keeps its low 32 bits
      if (wireType != PB_WT_VARINT) PB_RETURN_ERROR(stream, "wrong wire type");
      std::uint64_t read = 0;
      if (!pb_decode_varint(stream, &read)) return false;
      value = static_cast<std::uint32_t>(read);
      break;
    }
    case nano::kFloat: {
      if (wireType != PB_WT_32BIT) PB_RETURN_ERROR(stream, "wrong wire type");
      std::uint32_t bits = 0;
      if (!pb_decode_fixed32(stream, &bits)) return false;
      value = bits;
      break;
    }
    case nano::kDouble: {
      if (wireType != PB_WT_64BIT) PB_RETURN_ERROR(stream, "wrong wire type");
      if (!pb_decode_fixed64(stream, &value)) return false;
      break;
    }
    default: {  // int64, uint64
      if (wireType != PB_WT_VARINT) PB_RETURN_ERROR(stream, "wrong wire type");
      if (!pb_decode_varint(stream, &value)) return false;
      break;
    }
  }
  if (slot != nullptr) slot->value = value;
  return true;
}

// A singular sub-message: decoded into its level, merging with what an
// earlier occurrence left there.
bool decodeEmbedded(pb_istream_t* stream, pb_wire_type_t wireType, Tree& tree, Slot& slot, DecodeState* d) {
  slot.seen = true;
  if (wireType != PB_WT_STRING) PB_RETURN_ERROR(stream, "wrong wire type");
  pb_istream_t inner;
  if (!pb_make_string_substream(stream, &inner)) return false;
  bool ok = decodeFields(&inner, tree, slot.child, d);
  if (!pb_close_string_substream(stream, &inner)) return false;
  return ok;
}

// The wire field of a tag, looked for from the field met last; null for a tag the message does not know.
const nano::WireFieldSchema* findField(Level& level, std::uint32_t tag) {
  const nano::MessageSchema& schema = *level.schema;
  std::uint32_t count = schema.wireFieldCount;
  for (std::uint32_t n = 0, w = level.cursor; n < count; ++n, w = w + 1 < count ? w + 1 : 0) {
    if (schema.wireFields[w].tag == tag) {
      level.cursor = w;
      return &schema.wireFields[w];
    }
  }
  return nullptr;
}

// One pass over the fields of a level's bytes. Unknown fields are skipped.
bool decodeFields(pb_istream_t* stream, Tree& tree, std::uint32_t position, DecodeState* d) {
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    std::uint32_t tag = 0;
    bool eof = false;
    if (!pb_decode_tag(stream, &wireType, &tag, &eof)) {
      if (eof) break;
      return false;
    }
    if (tag == 0) PB_RETURN_ERROR(stream, "zero tag");
    Level& level = tree.level(position);
    const nano::WireFieldSchema* field = findField(level, tag);
    if (field == nullptr) {
      if (!pb_skip_field(stream, wireType)) return false;
      continue;
    }
    bool ok;
    if (field->index < 0) {
      ok = decodeScalar(stream, wireType, field->flags, nullptr, d);
    } else if ((field->flags & (nano::kRepeated | nano::kString | nano::kBytes)) != 0) {
      ok = decodeValueField(stream, wireType, level, field->index, d);
    } else if ((field->flags & nano::kMessage) != 0) {
      ok = decodeEmbedded(stream, wireType, tree, level.slots[field->index], d);
    } else {
      ok = decodeScalar(stream, wireType, field->flags, &level.slots[field->index], d);
    }
    if (!ok) return false;
  }
  return true;
}

// Before the first pass: a level for the record and for each embedded child
// (made afresh), every list emptied. Strings stay: a decode keeps a string the
// record already holds.
bool setUp(const nano::MessageSchema& schema, MessageInfo* info, Tree& tree, const DecodeState* d) {
  if (info == nullptr || info->schema != &schema || info->fields == nullptr) return false;
  std::uint32_t position = 0;
  tree.add(schema, info, position);
  for (std::uint32_t w = 0; w < schema.wireFieldCount; ++w) {
    int index = schema.indexForWireField[w];
    if (index < 0) continue;
    const nano::FieldSchema& f = schema.fields[index];
    void** slot = &info->fields[index];
    if (isRepeated(f)) {
      auto* list = static_cast<ArrayInfo*>(*slot);
      if (list == nullptr) return false;
      emptyList(f, list);
    } else if (isMessage(f)) {
      nano::freeField(schema, info, static_cast<std::uint32_t>(index));
      if (!charge(d, recordBytes(*f.message))) return false;
      MessageInfo* child = newMessage(*f.message);
      if (child == nullptr) return false;
      *slot = child;
      tree.level(position).slots[index].child = tree.size();
      if (!setUp(*f.message, child, tree, d)) return false;
    }
  }
  return true;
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
        if (!charge(d, list->size * sizeof(void*))) return false;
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

// A scalar into its cell, with the setter of its kind.
void storeScalar(std::uint32_t flags, void** cell, std::uint64_t value) {
  switch (flags & kKindMask) {
    case nano::kBool: nano_set_bool(cell, value != 0); break;
    case nano::kInt32:
    case nano::kEnum:
    case nano::kUInt32: nano_set_uint32(cell, static_cast<std::uint32_t>(value)); break;
    case nano::kFloat: {
      auto bits = static_cast<std::uint32_t>(value);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      nano_set_float(cell, f);
      break;
    }
    case nano::kDouble: {
      double v;
      std::memcpy(&v, &value, sizeof v);
      nano_set_double(cell, v);
      break;
    }
    default: nano_set_uint64(cell, value); break;  // int64, uint64
  }
}

// After decoding: scalars move into cells; embedded children that did not
// occur are freed again.
void populate(Tree& tree, std::uint32_t position) {
  Level& level = tree.level(position);
  const nano::MessageSchema& schema = *level.schema;
  MessageInfo* info = level.info;
  for (std::uint32_t w = 0; w < schema.wireFieldCount; ++w) {
    int index = schema.indexForWireField[w];
    if (index < 0) continue;  // a field without a cell is dropped
    const nano::FieldSchema& f = schema.fields[index];
    if (isRepeated(f) || isBytesLike(f)) continue;
    const Slot& slot = level.slots[index];
    if (isMessage(f)) {
      if (slot.seen && info->fields[index] != nullptr) {
        populate(tree, slot.child);
      } else {
        nano::freeField(schema, info, static_cast<std::uint32_t>(index));
      }
    } else if (slot.seen) {
      storeScalar(f.flags, &info->fields[index], slot.value);
    }
  }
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
  Tree tree(schema);
  if (!tree.ready() || !setUp(schema, info, tree, &d)) {
    report(&d, format("<ERROR> %s decoder failed: Unable to set decoders\n", schema.messageId));
    return false;
  }
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* input = bytes ? bytes : &kNothing;
  pb_istream_t stream = pb_istream_from_buffer(input, length);
  if (!decodeFields(&stream, tree, 0, &d)) {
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
    if (!decodeFields(&stream, tree, 0, &d)) {
      report(&d, format("<ERROR> %s decoder failed: %s\n", schema.messageId, streamError(&stream)));
      return false;
    }
  }
  populate(tree, 0);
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
  const std::int16_t* indices = schema.indexForWireField;
  void* const* slots = info->fields;
  std::size_t total = 0;
  for (std::uint32_t w = 0; w < schema.wireFieldCount; ++w) {
    int index = indices[w];
    if (index < 0) continue;  // a field without a cell is never written
    const nano::FieldSchema& f = schema.fields[index];
    const void* slot = slots[index];
    if (slot == nullptr) {
      if (isRepeated(f)) return false;  // a list without its record
      continue;
    }
    if (isRepeated(f)) {
      auto* list = static_cast<const ArrayInfo*>(slot);
      if (list->size == 0) continue;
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
    } else if (isBytesLike(f)) {
      if (!hasBytes(slot)) return false;
      total += delimitedSize(f.tag, static_cast<const ArrayInfo*>(slot)->size);
    } else if (isMessage(f)) {
      if (!measureChild<Reporting>(*f.message, static_cast<const MessageInfo*>(slot), f.tag, lengths, total)) return false;
    } else {
      total += keySize(f.tag) + scalarSize(scalarOf(f.flags, slot));
    }
  }
  length = total;
  return true;
}

// The nanopb stream pass 2 writes to, with small writes (keys, lengths,
// values, short strings) gathered into one write of up to a few hundred
// bytes; long strings go to the stream directly.
class Writer {
 public:
  explicit Writer(pb_ostream_t* stream) : stream_(stream) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A key and room for the value after it; false when the stream refuses.
  bool key(std::uint32_t tag, pb_wire_type_t wireType) {
    if (sizeof buffer_ - used_ < kLongestHead && !flush()) return false;
    varint((std::uint64_t{tag} << 3) | wireType);
    return true;
  }
  // After key(): a varint, or a fixed value of `width` bytes, little-endian as nanopb writes them.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      buffer_[used_++] = static_cast<pb_byte_t>(value | 0x80);
      value >>= 7;
    }
    buffer_[used_++] = static_cast<pb_byte_t>(value);
  }
  void fixed(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) buffer_[used_++] = static_cast<pb_byte_t>(value >> (8 * i));
  }
  bool bytes(const pb_byte_t* bytes, std::size_t length) {
    if (length <= sizeof buffer_ - used_) {
      if (length > 0) std::memcpy(buffer_ + used_, bytes, length);
      used_ += length;
      return true;
    }
    return flush() && pb_write(stream_, bytes, length);
  }
  bool flush() {
    bool ok = used_ == 0 || pb_write(stream_, buffer_, used_);
    used_ = 0;
    return ok;
  }
  std::size_t written() const { return stream_->bytes_written + used_; }
  void fail(const char* message) { PB_SET_ERROR(stream_, message); }

 private:
  static constexpr std::size_t kLongestHead = 5 + 10;  // a key and a 64-bit varint
  pb_ostream_t* stream_;
  pb_byte_t buffer_[512];
  std::size_t used_ = 0;
};

bool writeString(Writer& out, std::uint32_t tag, const void* string) {
  auto* array = static_cast<const ArrayInfo*>(string);
  if (!out.key(tag, PB_WT_STRING)) return false;
  out.varint(array->size);
  return out.bytes(static_cast<const pb_byte_t*>(array->data), array->size);
}

bool writeScalar(Writer& out, std::uint32_t tag, const Scalar& scalar) {
  if (!out.key(tag, scalar.wireType)) return false;
  switch (scalar.wireType) {
    case PB_WT_32BIT: out.fixed(scalar.value, 4); break;
    case PB_WT_64BIT: out.fixed(scalar.value, 8); break;
    default: out.varint(scalar.value); break;
  }
  return true;
}

// Pass 2: writes a record that pass 1 measured, taking the sub-messages'
// lengths from `next` in the order pass 1 noted them.
bool write(Writer& out, const nano::MessageSchema& schema, const MessageInfo* info, const std::size_t*& next);

bool writeChild(Writer& out, const nano::MessageSchema& schema, const MessageInfo* child, std::uint32_t tag,
                const std::size_t*& next) {
  std::size_t length = *next++;
  if (!out.key(tag, PB_WT_STRING)) return false;
  out.varint(length);
  std::size_t start = out.written();
  if (!write(out, schema, child, next)) return false;
  if (out.written() - start != length) {
    out.fail("submsg size changed");
    return false;
  }
  return true;
}

bool write(Writer& out, const nano::MessageSchema& schema, const MessageInfo* info, const std::size_t*& next) {
  const std::int16_t* indices = schema.indexForWireField;
  void* const* slots = info->fields;
  for (std::uint32_t w = 0; w < schema.wireFieldCount; ++w) {
    int index = indices[w];
    if (index < 0) continue;
    const void* slot = slots[index];
    if (slot == nullptr) continue;
    const nano::FieldSchema& f = schema.fields[index];
    bool ok = true;
    if (isRepeated(f)) {
      auto* list = static_cast<const ArrayInfo*>(slot);
      void* const* elements = static_cast<void* const*>(list->data);
      for (std::uint32_t i = 0; ok && i < list->size; ++i) {
        const void* element = elements[i];
        if (isMessage(f)) {
          ok = writeChild(out, *f.message, static_cast<const MessageInfo*>(element), f.tag, next);
        } else if (isBytesLike(f)) {
          ok = writeString(out, f.tag, element);
        } else if ((ok = out.key(f.tag, PB_WT_VARINT))) {
          out.varint(nano::cellWord(element));
        }
      }
    } else if (isBytesLike(f)) {
      ok = writeString(out, f.tag, slot);
    } else if (isMessage(f)) {
      ok = writeChild(out, *f.message, static_cast<const MessageInfo*>(slot), f.tag, next);
    } else {
      ok = writeScalar(out, f.tag, scalarOf(f.flags, slot));
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace {

// The first pass of an encoding: the length the record encodes to, or -1
// after the line the encoder prints.
std::int64_t measuredLength(const nano::MessageSchema& schema, const MessageInfo* info, Lengths& lengths) {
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
  return static_cast<std::int64_t>(length);
}

}  // namespace

// Sizes the record, then writes it into memory of exactly that size.
std::int32_t nano_two_pass_encoding(const nano::MessageSchema& schema, const MessageInfo* info,
                                    const std::function<std::uint8_t*(std::size_t)>& allocate,
                                    const std::function<void()>& release) {
  Lengths lengths;
  const std::int64_t measured = measuredLength(schema, info, lengths);
  if (measured < 0) return -1;
  const auto length = static_cast<std::size_t>(measured);
  std::uint8_t* buffer = allocate(length);
  if (length == 0) return 0;
  if (buffer == nullptr) return -1;
  pb_ostream_t stream = pb_ostream_from_buffer(buffer, length);
  const std::size_t* next = lengths.data();
  bool ok;
  {
    Writer out(&stream);
    ok = write(out, schema, info, next) && out.flush();
  }
  if (!ok || stream.bytes_written != length) {
    nano::print(format("<ERROR> %s encoder failed: %s\n", schema.messageId, PB_GET_ERROR(&stream)));
    release();
    return -1;
  }
  return static_cast<std::int32_t>(length);
}

namespace nano {

void setOutputHandler(std::function<void(const std::string&)> handler) {
  Output& o = output();
  dispatch::MutexLock lock(o.mutex);
  o.handler = std::move(handler);
}

void print(const std::string& text) {
  Output& o = output();
  dispatch::MutexLock lock(o.mutex);
  if (o.handler) {
    o.handler(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool initMessage(const MessageSchema& schema, MessageInfo* info) {
  if (info == nullptr) return false;
  // The slots and the records of the lists, which live as long as the
  // record, in one block of their own.
  SlotBlock block(schema);
  auto* slots = static_cast<void**>(std::calloc(block.bytes(), 1));
  info->slotsInline = false;
  if (slots == nullptr) {
    info->messageId = schema.messageId;
    info->fieldTypes = schema.fieldTypes;
    info->schema = &schema;
    info->fields = nullptr;
    return false;
  }
  attachSlots(schema, block, info, slots);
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
    SlotBlock block(own);
    for (std::uint32_t i = 0; i < own.fieldCount; ++i) {
      freeField(own, info, i);
      // A list record put in place of the record's own goes on its own.
      if (isRepeated(own.fields[i]) && !block.holds(info->fields, info->fields[i])) std::free(info->fields[i]);
    }
    if (!info->slotsInline) std::free(info->fields);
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
  MessageInfo* copy = newMessage(schema);
  if (copy == nullptr) return false;
  *destination = copy;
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

bool decodeMessage(const MessageSchema& schema, const std::uint8_t* bytes, std::size_t length, MessageInfo* info,
                   DecodeBudget* budget) {
  DecodeRun run;
  run.budget = budget;
  run.messageId = schema.messageId;
  return decodeLevel(schema, bytes, length, info, 1, &run);
}

std::int32_t encodeMessageWith(const MessageSchema& schema, const MessageInfo* info,
                               const std::function<std::uint8_t*(std::size_t)>& allocate) {
  return nano_two_pass_encoding(schema, info, allocate, [] {});
}

std::int32_t encodedLength(const MessageSchema& schema, const MessageInfo* info) {
  Lengths lengths;
  return static_cast<std::int32_t>(measuredLength(schema, info, lengths));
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
