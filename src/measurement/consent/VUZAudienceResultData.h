#pragma once
// The bit lists of an audience's results (ResultData): one status word list
// (bit set = the filter has a definite result) and one result word list (bit
// set = the filter evaluated true). Filter ID f lives in word f / 64, bit
// f % 64, of both lists.
//
// Words are unsigned 64-bit values and are only ever handled as such: the
// message accessors hand them over as 64-bit integers with their bits kept,
// never through a double, so bit 63 survives.
//
// Lists grow only when a filter beyond their end is written (zero words are
// appended). Each list grows on its own: a stored status list longer than
// its result list (or the reverse) reads as unset beyond the shorter one and
// is padded when written, never indexed past its end.
//
// Stateless: any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "measurement/proto/ANMPBMessages.h"

// Filter IDs are below the per-audience filter limit, which the settings cap
// at 100: a stored ID outside 0..99 cannot come from an accepted definition
// and is skipped rather than used to size or shift the bit lists.
inline constexpr std::int32_t VUZAudienceFilterIDLimit = 100;

// f / 64 and f % 64 (truncating toward zero, as the definitions fix them;
// callers pass only usable IDs).
std::int32_t VUZIndexFromFilterID(std::int32_t filterID);
std::int32_t VUZBitShiftFromFilterID(std::int32_t filterID);
// 0 <= filterID < VUZAudienceFilterIDLimit.
bool VUZIsUsableFilterID(std::int32_t filterID);

// Any status word non-zero.
bool VUZIsAudienceEvaluated(const std::vector<std::uint64_t>& statusWords);

// The filter's bit; false beyond the list's end and for an unusable ID.
bool VUZIsFilterBitSet(const std::vector<std::uint64_t>& words, std::int32_t filterID);
// Sets or clears the filter's bit, appending zero words first when the list
// is too short. An unusable ID changes nothing.
void VUZSetFilterBit(std::vector<std::uint64_t>& words, std::int32_t filterID, bool set);

// A word list (ANMPBResultDataField::status or ANMPBResultDataField::results) of a
// ResultData message; empty when the message is null or the list missing.
std::vector<std::uint64_t> VUZResultDataWords(const std::shared_ptr<ANMPBResultData>& resultData, std::int32_t field);
void VUZSetResultDataWords(const std::shared_ptr<ANMPBResultData>& resultData, std::int32_t field,
                           const std::vector<std::uint64_t>& words);

// The two word lists read straight from an encoded ResultData, the
// timestamps skipped unread: what evaluating an event needs of each stored
// result, without building the rest. It reads as the message decoder does
// (either encoding of a list, one value per field or packed), so that every
// input the decoder reads gives the same words. False, with both lists
// empty, for bytes that are not a well-formed message.
bool VUZResultDataWordsFromBuffer(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& status,
                                  std::vector<std::uint64_t>& results);

// Writing a ResultData without building the message: what every evaluated
// event does for each audience it changes. The bytes are those the message
// encoder gives for the same content: fields in tag order, each list element
// as its own field (not packed), int32 values sign-extended to 64 bits.
// The field key and varint of a scalar field, appended.
void VUZAppendVarintField(ns::Data& out, std::uint32_t tag, std::uint64_t value);
// The encoded size of the same.
std::size_t VUZVarintFieldSize(std::uint32_t tag, std::uint64_t value);
// The key and length of a message field whose content of `length` bytes follows.
void VUZAppendMessageFieldHead(ns::Data& out, std::uint32_t tag, std::size_t length);
// An int32 as the encoder writes it: sign-extended to 64 bits.
inline std::uint64_t VUZInt32FieldValue(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}
// The status (tag 1) and results (tag 2) words of a ResultData, appended.
void VUZAppendResultDataWords(ns::Data& out, const std::vector<std::uint64_t>& status,
                              const std::vector<std::uint64_t>& results);

// A time in seconds as the whole seconds written into results: truncated
// toward zero, NaN as 0, saturating at the int64 range.
std::int64_t VUZWholeSecondsFromTimestamp(double timestamp);
