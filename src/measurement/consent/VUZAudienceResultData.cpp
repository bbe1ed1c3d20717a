#include "measurement/consent/VUZAudienceResultData.h"

#include <algorithm>
#include <cmath>

std::int32_t VUZIndexFromFilterID(std::int32_t filterID) { return filterID / 64; }

std::int32_t VUZBitShiftFromFilterID(std::int32_t filterID) { return filterID % 64; }

bool VUZIsUsableFilterID(std::int32_t filterID) { return filterID >= 0 && filterID < VUZAudienceFilterIDLimit; }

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
  if (words.size() <= index) words.resize(index + 1, 0);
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
      words.push_back(word ? static_cast<std::uint64_t>(*word) : 0);
    }
  }
  return words;
}

void VUZSetResultDataWords(const std::shared_ptr<ANMPBResultData>& resultData, std::int32_t field,
                           const std::vector<std::uint64_t>& words) {
  ns::Array list;
  list.reserve(words.size());
  for (std::uint64_t word : words) list.emplace_back(static_cast<std::int64_t>(word));
  NANOSetArray(resultData, field, ns::Value(std::move(list)));
}

std::int64_t VUZWholeSecondsFromTimestamp(double timestamp) {
  if (std::isnan(timestamp)) return 0;
  if (timestamp >= 9223372036854775808.0) return INT64_MAX;
  if (timestamp < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(timestamp);
}
