/*
 * Keeps the per-filter bits of an audience's results and moves them between word lists, ResultData
 * messages and encoded bytes. The bit functions share one mapping from filter ID to word and
 * shift, and check the ID before using it. The byte reader walks the fields by shrinking a span
 * from the front, collecting tags 1 and 2 and stepping over the rest. The writers append to a
 * buffer the caller owns; a nested message needs its length before its content, which is why a
 * field's size can be computed without writing it. No state is kept between calls.
 */
#include "measurement/consent/VUZAudienceResultData.h"

#include <algorithm>
#include <optional>

#include "measurement/core/ANMPEvent.h"

std::int32_t VUZIndexFromFilterID(std::int32_t filterID) { return filterID / 64; }

std::int32_t VUZBitShiftFromFilterID(std::int32_t filterID) { return filterID % 64; }

// Has to be asked before the mapping is used: ID -1 would give word 0 but shift -1, which is
// undefined.
bool VUZIsUsableFilterID(std::int32_t filterID) { return filterID >= 0 && filterID < VUZAudienceFilterIDLimit; }

// Looks at the values, not at the length: clearing a bit leaves its word in place, so a list such
// as {0, 0} still means not evaluated.
bool VUZIsAudienceEvaluated(const std::vector<std::uint64_t>& statusWords) {
  return std::any_of(statusWords.begin(), statusWords.end(), [](std::uint64_t word) { return word != 0; });
}

bool VUZIsFilterBitSet(const std::vector<std::uint64_t>& words, std::int32_t filterID) {
  if (!VUZIsUsableFilterID(filterID)) return false;
  const auto index = static_cast<std::size_t>(VUZIndexFromFilterID(filterID));
  if (index >= words.size()) return false;
  return (words[index] >> VUZBitShiftFromFilterID(filterID) & 1u) != 0;
}

void VUZSetFilterBit(std::vector<std::uint64_t>& words, std::int32_t filterID, bool set) {
  if (!VUZIsUsableFilterID(filterID)) return;
  const auto index = static_cast<std::size_t>(VUZIndexFromFilterID(filterID));
  // ID 70 on an empty list gives two words and uses bit 6 of the second. Clearing a bit beyond the
  // end also lengthens the list, with zeros.
  if (words.size() <= index) words.resize(index + 1, 0);
  // The 64-bit one is needed because shifting a plain int by 32 or more is undefined.
  const std::uint64_t bit = std::uint64_t{1} << VUZBitShiftFromFilterID(filterID);
  words[index] = set ? words[index] | bit : words[index] & ~bit;
}

std::vector<std::uint64_t> VUZResultDataWords(const std::shared_ptr<ANMPBResultData>& resultData, std::int32_t field) {
  std::vector<std::uint64_t> words;
  if (!resultData) return words;
  const ns::Value list = NANOGetArray(resultData, field);
  if (const ns::Array* elements = list.ifArray()) {
    words.reserve(elements->size());
    for (const ns::Value& element : *elements) {
      const std::int64_t* word = element.ifInteger();
      // An element that is not an integer becomes 0 instead of being dropped, since dropping it
      // would move every later word to other filter IDs.
      words.push_back(word ? static_cast<std::uint64_t>(*word) : 0);
    }
  }
  return words;
}

void VUZSetResultDataWords(const std::shared_ptr<ANMPBResultData>& resultData, std::int32_t field,
                           const std::vector<std::uint64_t>& words) {
  ns::Array list;
  list.reserve(words.size());
  // The cast keeps the bits; a word with bit 63 set is simply handed over as a negative number.
  for (std::uint64_t word : words) list.emplace_back(static_cast<std::int64_t>(word));
  NANOSetArray(resultData, field, ns::Value(std::move(list)));
}

namespace {

// The reading rules below are the message decoder's, so that the two agree
// on every input the decoder reads.

std::optional<std::uint8_t> nextByte(std::span<const std::uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t byte = bytes.front();
  bytes = bytes.subspan(1);
  return byte;
}

// A base-128 integer of at most ten bytes whose bits past the 64th are zero.
bool readVarint(std::span<const std::uint8_t>& bytes, std::uint64_t& value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = nextByte(bytes);
    // The tenth byte (shift 63) has room for one bit, so it may be only 0 or 1. The mask also
    // covers its continuation bit, which ends the loop at ten bytes.
    if (!byte || (shift >= 63 && (*byte & 0xfe) != 0)) return false;
    value |= static_cast<std::uint64_t>(*byte & 0x7f) << shift;
    if ((*byte & 0x80) == 0) return true;
  }
}

// A field key: a 32-bit base-128 integer, which may be padded to ten bytes
// with zero groups (or, when its top bit is set, with sign-extension groups).
bool readKey(std::span<const std::uint8_t>& bytes, std::uint32_t& key) {
  auto byte = nextByte(bytes);
  if (!byte) return false;
  std::uint32_t result = *byte & 0x7fu;
  for (int shift = 7; (*byte & 0x80) != 0; shift += 7) {
    byte = nextByte(bytes);
    if (!byte) return false;
    // From the sixth byte on, a group can add nothing to a 32-bit key, so only padding is let
    // through. At shift 63 the sign-extension group is 0x01, the one bit left of 64; an eleventh
    // byte is refused.
    if (shift >= 32) {
      const std::uint8_t signExtension = shift < 63 ? 0xff : 0x01;
      const bool padding = (*byte & 0x7f) == 0 || ((result >> 31) != 0 && *byte == signExtension);
      if (shift >= 64 || !padding) return false;
    } else if (shift == 28) {
      // The fifth byte supplies bits 28 to 31 from its low four bits. The three above must be
      // clear, or set along with bit 31 as sign extension: 0x10 is refused, 0x7f accepted.
      if ((*byte & 0x70) != 0 && (*byte & 0x78) != 0x78) return false;
      result |= static_cast<std::uint32_t>(*byte & 0x0f) << shift;
    } else {
      result |= static_cast<std::uint32_t>(*byte & 0x7f) << shift;
    }
  }
  key = result;
  return true;
}

// A varint of a field read past, however long.
bool skipVarint(std::span<const std::uint8_t>& bytes) {
  for (;;) {
    const auto byte = nextByte(bytes);
    if (!byte) return false;
    if ((*byte & 0x80) == 0) return true;
  }
}

bool take(std::span<const std::uint8_t>& bytes, std::uint64_t count, std::span<const std::uint8_t>& taken) {
  // Compared at full 64-bit width before any narrowing, so a huge length is refused rather than
  // cut down to one that fits.
  if (count > bytes.size()) return false;
  taken = bytes.first(static_cast<std::size_t>(count));
  bytes = bytes.subspan(static_cast<std::size_t>(count));
  return true;
}

}  // namespace

bool VUZResultDataWordsFromBuffer(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& status,
                                  std::vector<std::uint64_t>& results) {
  status.clear();
  results.clear();
  // A bad field late in the input also discards the words read before it, so the caller never sees
  // half a result.
  const auto fail = [&] {
    status.clear();
    results.clear();
    return false;
  };
  while (!bytes.empty()) {
    std::uint32_t key = 0;
    if (!readKey(bytes, key)) return fail();
    const std::uint32_t tag = key >> 3;
    if (tag == 0) return fail();
    std::vector<std::uint64_t>* words = tag == 1 ? &status : tag == 2 ? &results : nullptr;
    std::span<const std::uint8_t> value;
    std::uint64_t word = 0;
    switch (key & 7) {
      case 0:  // varint
        // A list value must fit 64 bits, while a varint of another field is passed over whatever
        // its length.
        if (words ? !readVarint(bytes, word) : !skipVarint(bytes)) return fail();
        if (words) words->push_back(word);
        break;
      case 1:  // 64-bit, and 5: 32-bit; a list given one reads a varint from its bytes
      case 5:
        // The fixed-width bytes are cut off first, so the varint is read within them and cannot
        // run into the next field. Bytes left over after it are ignored: 05 06 07 08 gives the
        // word 5.
        if (!take(bytes, (key & 7) == 1 ? 8 : 4, value)) return fail();
        if (words) {
          if (!readVarint(value, word)) return fail();
          words->push_back(word);
        }
        break;
      case 2: {  // length-delimited: a packed list, or a field read past whole
        std::uint64_t length = 0;
        if (!readVarint(bytes, length) || !take(bytes, length, value)) return fail();
        // Packed values go to the end of the same list as single ones, so a list may mix both
        // encodings and keeps its order.
        while (words && !value.empty()) {
          if (!readVarint(value, word)) return fail();
          words->push_back(word);
        }
        break;
      }
      // Wire types 3, 4, 6 and 7, groups included, make the whole input unreadable, even under a
      // tag that would be skipped.
      default: return fail();
    }
  }
  return true;
}

namespace {

// One byte for every seven bits, and one for zero. It must agree with appendVarint, or a length
// computed from it would not match the bytes written.
std::size_t varintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void appendVarint(ns::Data& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The narrowing keeps the low seven bits plus the continuation bit: 300 is written as 0xac
    // 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

void VUZAppendVarintField(ns::Data& out, std::uint32_t tag, std::uint64_t value) {
  // Widened before the shift so that a large tag loses no bits. The low three bits stay 0, the
  // varint wire type; tag 1 gives 0x08.
  appendVarint(out, std::uint64_t{tag} << 3);
  appendVarint(out, value);
}

std::size_t VUZVarintFieldSize(std::uint32_t tag, std::uint64_t value) {
  return varintSize(std::uint64_t{tag} << 3) + varintSize(value);
}

void VUZAppendMessageFieldHead(ns::Data& out, std::uint32_t tag, std::size_t length) {
  appendVarint(out, std::uint64_t{tag} << 3 | 2);
  appendVarint(out, length);
}

void VUZAppendResultDataWords(ns::Data& out, const std::vector<std::uint64_t>& status,
                              const std::vector<std::uint64_t>& results) {
  // Zero words are written too, because a word's position in the list decides which filter IDs it
  // stands for.
  for (std::uint64_t word : status) VUZAppendVarintField(out, 1, word);
  for (std::uint64_t word : results) VUZAppendVarintField(out, 2, word);
}

std::int64_t VUZWholeSecondsFromTimestamp(double timestamp) { return ANMPSaturatedInt64(timestamp); }
