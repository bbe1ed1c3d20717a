/*
 * Checks the bit lists at the edges of their words and the byte reader against encodings written
 * out by hand. The first tests set and clear bits through the same functions the evaluation uses,
 * including a trip through the stored form. The reader is then run on a table of inputs, and each
 * one it accepts is also given to the message decoder, which must find the same words. That
 * comparison ties the two readers together: a change to one alone shows up here.
 */
#include "measurement/consent/VUZAudienceResultData.h"

#include <gtest/gtest.h>

#include <limits>

#include "measurement/consent/AudienceTestSupport.h"

using namespace audience_test;

namespace {

std::uint64_t kBit63() { return std::uint64_t{1} << 63; }

TEST(AudienceResultBits, FilterIDsMapToWordsAndBitsThatSurviveEncoding) {
  struct Case {
    std::int32_t filterID;
    std::size_t words;
    std::size_t word;
    std::uint64_t bit;
  };
  // Both sides of the word boundary and the highest usable ID: 99 is bit 99 - 64 = 35 of the
  // second word.
  const Case cases[] = {{0, 1, 0, 1}, {63, 1, 0, std::uint64_t{1} << 63}, {64, 2, 1, 1}, {99, 2, 1, std::uint64_t{1} << 35}};
  for (const auto& c : cases) {
    std::vector<std::uint64_t> words;
    VUZSetFilterBit(words, c.filterID, true);
    ASSERT_EQ(words.size(), c.words) << c.filterID;
    EXPECT_EQ(words[c.word], c.bit) << c.filterID;
    // Through the stored form and back: bit 63 never passes through a double.
    const Results back = readResults(ANMPBResultData::initWithBuffer(encodeResults(words, words)));
    EXPECT_EQ(back.status, words) << c.filterID;
    EXPECT_TRUE(VUZIsFilterBitSet(back.results, c.filterID)) << c.filterID;
    // The cleared words stay in the list as zeros, so this also shows that length alone does not
    // count as evaluated.
    VUZSetFilterBit(words, c.filterID, false);
    EXPECT_FALSE(VUZIsAudienceEvaluated(words)) << c.filterID;
  }
}

TEST(AudienceResultBits, UnusableFilterIDsNeitherGrowNorShiftTheLists) {
  // ID 100 would fit the second word (bit 36), so only the ID limit keeps it out; -64 would map to
  // word -1.
  for (std::int32_t filterID : {-1, -64, 100, std::numeric_limits<std::int32_t>::max()}) {
    // All bits start set and the call clears, so a stray write would show; setting a bit here
    // would change nothing visible.
    std::vector<std::uint64_t> words{~std::uint64_t{0}};
    VUZSetFilterBit(words, filterID, false);
    EXPECT_EQ(words, std::vector<std::uint64_t>{~std::uint64_t{0}}) << filterID;
    EXPECT_FALSE(VUZIsFilterBitSet(words, filterID)) << filterID;
  }
  // Beyond a list's end a bit reads as unset.
  EXPECT_FALSE(VUZIsFilterBitSet({~std::uint64_t{0}}, 64));
}

struct WordsCase {
  const char* name;
  ns::Data bytes;
  bool readable;
  std::vector<std::uint64_t> status;
  std::vector<std::uint64_t> results;
};

TEST(AudienceResultBits, WordsAreReadStraightFromTheStoredBytesOrNotAtAll) {
  // Nine empty groups with the continuation bit, then a 1 at shift 63: the longest form a 64-bit
  // varint can take.
  const ns::Data bit63{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  ns::Data oneValuePerField{0x08};
  oneValuePerField.insert(oneValuePerField.end(), bit63.begin(), bit63.end());
  oneValuePerField.insert(oneValuePerField.end(), {0x08, 0x01, 0x10, 0x02});
  // In the skipped timestamp, the four content bytes look like fields 1 and 2 themselves, so
  // reading into them would add the words 0 and 5. The key with sign-extension groups has a large
  // unknown tag; its value 5 is passed over and the status word 2 after it is still found.
  const WordsCase cases[] = {
      {"one value per field, bit 63 kept", oneValuePerField, true, {kBit63(), 1}, {2}},
      {"packed lists", {0x0a, 0x02, 0x01, 0x03, 0x12, 0x01, 0x01}, true, {1, 3}, {1}},
      {"timestamps skipped unread", {0x1a, 0x04, 0x08, 0x00, 0x10, 0x05, 0x08, 0x04, 0x10, 0x04}, true, {4}, {4}},
      {"no lists", {}, true, {}, {}},
      {"truncated varint", {0x08, 0x80}, false, {}, {}},
      {"varint past 64 bits", {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, {}, {}},
      {"length past the end", {0x08, 0x01, 0x1a, 0x05, 0x00}, false, {}, {}},
      {"packed list cut inside a value", {0x0a, 0x01, 0x80}, false, {}, {}},
      {"tag 0", {0x00, 0x01}, false, {}, {}},
      {"group wire type", {0x0b, 0x0c}, false, {}, {}},
      {"list in a fixed-width wire type reads a varint from it", {0x0d, 0x05, 0x06, 0x07, 0x08}, true, {5}, {}},
      {"fixed-width bytes that hold no varint", {0x0d, 0x81, 0x82, 0x83, 0x84}, false, {}, {}},
      {"key padded with sign-extension groups", {0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x05, 0x08, 0x02},
       true, {2}, {}},
      {"key past 32 bits", {0x88, 0x80, 0x80, 0x80, 0x10, 0x01}, false, {}, {}},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so the lists must be emptied on failure and for an input without fields,
    // not merely left alone.
    std::vector<std::uint64_t> status{9}, results{9};
    EXPECT_EQ(VUZResultDataWordsFromBuffer(c.bytes, status, results), c.readable) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(results, c.results) << c.name;
    if (c.readable) {
      // What the message decoder reads from the same bytes.
      const auto decoded = ANMPBResultData::initWithBuffer(c.bytes);
      ASSERT_TRUE(decoded) << c.name;
      EXPECT_EQ(VUZResultDataWords(decoded, ANMPBResultDataField::status), c.status) << c.name;
      EXPECT_EQ(VUZResultDataWords(decoded, ANMPBResultDataField::results), c.results) << c.name;
    }
  }
}

}  // namespace
