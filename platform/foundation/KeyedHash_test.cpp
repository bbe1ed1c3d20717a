#include "foundation/KeyedHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

// The key 00 01 .. 0f of the paper's examples.
constexpr ns::HashKey kPaperKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// SipHash-2-4 of the bytes 00 01 .. (n - 1) under that key, as the paper
// publishes them: its worked example (15 bytes) and the first and last of
// its vectors.
TEST(KeyedHashTest, SipHashGivesThePublishedVectors) {
  const struct {
    std::size_t bytes;
    std::uint64_t hash;
  } vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL},  {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  std::vector<unsigned char> message(64);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.bytes);
    ns::SipHash<2, 4> h(kPaperKey);
    h.addBytes(message.data(), v.bytes);
    EXPECT_EQ(h.finish(), v.hash);
  }
}

// Bytes hash alike however they are fed: at once, split anywhere, or partly
// as words; finish() leaves the state to go on from.
TEST(KeyedHashTest, PartsHashAsTheirBytesInOrder) {
  std::string text;
  for (int i = 0; i < 41; ++i) text += static_cast<char>('a' + i % 26);
  for (std::size_t length = 0; length <= text.size(); ++length) {
    ns::SipHash<1, 3> whole(kPaperKey);
    whole.addBytes(text.data(), length);
    const std::uint64_t expected = whole.finish();
    for (std::size_t split = 0; split <= length; ++split) {
      ns::SipHash<1, 3> parts(kPaperKey);
      parts.addBytes(text.data(), split);
      parts.finish();
      parts.addBytes(text.data() + split, length - split);
      ASSERT_EQ(parts.finish(), expected) << length << " split at " << split;
      if (length - split >= 8) {
        std::uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(text[split + i]);
        ns::SipHash<1, 3> withWord(kPaperKey);
        withWord.addBytes(text.data(), split);
        withWord.addWord(word);
        withWord.addBytes(text.data() + split + 8, length - split - 8);
        ASSERT_EQ(withWord.finish(), expected) << length << " word at " << split;
      }
    }
  }
}

// Parts that leave bytes waiting, any number of them in a row: the waiting
// bytes join the next part's. Three parts that never make a whole word
// alone; a byte or a word after waiting bytes.
TEST(KeyedHashTest, BytesWaitAcrossAnyNumberOfParts) {
  auto whole = [](std::string_view bytes) {
    ns::SipHash<1, 3> h(kPaperKey);
    h.addBytes(bytes.data(), bytes.size());
    return h.finish();
  };
  auto inParts = [](std::initializer_list<std::string_view> parts) {
    ns::SipHash<1, 3> h(kPaperKey);
    for (auto part : parts) h.addBytes(part.data(), part.size());
    return h.finish();
  };
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::initializer_list<std::string_view> parts;
    std::string_view bytes;
  } cases[] = {
      {"a|b|c", {"a", "b", "c"}, "abc"},
      {"ff|00|01", {"\xff"sv, "\x00"sv, "\x01"sv}, "\xff\x00\x01"sv},
      {"ff|00|7e", {"\xff"sv, "\x00"sv, "\x7e"sv}, "\xff\x00\x7e"sv},
      {"seven single bytes, then a word's worth", {"a", "b", "c", "d", "e", "f", "g", "hijklmno"}, "abcdefghijklmno"},
      {"3|3|3|3 across two words", {"abc", "def", "ghi", "jkl"}, "abcdefghijkl"},
      {"7|1|7|1", {"abcdefg", "h", "ijklmno", "p"}, "abcdefghijklmnop"},
      {"empty parts between", {"ab", "", "c", "", "", "defghij"}, "abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inParts(c.parts), whole(c.bytes));
  }
  EXPECT_NE(inParts({"\xff"sv, "\x00"sv, "\x01"sv}), inParts({"\xff"sv, "\x00"sv, "\x7e"sv}));
  // Single bytes and words after waiting bytes.
  ns::SipHash<1, 3> mixed(kPaperKey);
  mixed.addBytes("ab", 2);
  mixed.addByte('c');
  mixed.addWord(0x6b6a696867666564ULL);  // "defghijk"
  mixed.addByte('l');
  EXPECT_EQ(mixed.finish(), whole("abcdefghijkl"));
}

// Random inputs cut at random places into random kinds of parts (runs of
// bytes, single bytes, little-endian words) hash as the whole input does,
// under both variants.
TEST(KeyedHashTest, RandomSplitsHashAsTheWhole) {
  std::mt19937_64 random(92);
  for (int input = 0; input < 2000; ++input) {
    std::string bytes(random() % 80, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    ns::SipHash<1, 3> whole13(kPaperKey);
    ns::SipHash<2, 4> whole24(kPaperKey);
    whole13.addBytes(bytes.data(), bytes.size());
    whole24.addBytes(bytes.data(), bytes.size());
    ns::SipHash<1, 3> parts13(kPaperKey);
    ns::SipHash<2, 4> parts24(kPaperKey);
    std::string trace;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t left = bytes.size() - at;
      switch (random() % 3) {
        case 0: {
          const std::size_t size = random() % (left + 1);
          parts13.addBytes(bytes.data() + at, size);
          parts24.addBytes(bytes.data() + at, size);
          trace += std::to_string(size) + " ";
          at += size;
          break;
        }
        case 1:
          parts13.addByte(static_cast<std::uint8_t>(bytes[at]));
          parts24.addByte(static_cast<std::uint8_t>(bytes[at]));
          trace += "b ";
          at += 1;
          break;
        default: {
          if (left < 8) break;
          std::uint64_t word = 0;
          for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[at + i]);
          parts13.addWord(word);
          parts24.addWord(word);
          trace += "w ";
          at += 8;
          break;
        }
      }
    }
    ASSERT_EQ(parts13.finish(), whole13.finish()) << bytes.size() << " bytes as: " << trace;
    ASSERT_EQ(parts24.finish(), whole24.finish()) << bytes.size() << " bytes as: " << trace;
  }
}

constexpr char kHashOutVariable[] = "TV_KEYED_HASH_OUT";
constexpr std::string_view kSomeText = "a key from outside";

// Runs only as the child of the test below: writes the hash of the text to
// the file the variable names.
TEST(KeyedHashChild, WritesAHash) {
  const char* out = std::getenv(kHashOutVariable);
  if (!out) GTEST_SKIP() << "runs only as the child of another test";
  std::ofstream(out) << ns::keyedHash(kSomeText);
}

// The key is this process's own: the same text hashes alike here, and
// otherwise in each of two fresh processes.
TEST(KeyedHashTest, EachProcessHasItsOwnKey) {
  EXPECT_EQ(ns::keyedHash(kSomeText), ns::keyedHash(kSomeText));
  EXPECT_EQ(ns::KeyedTextHash()(kSomeText), ns::KeyedTextHash()(std::string(kSomeText)));
  testsupport::TempDir dir;
  std::vector<std::string> hashes;
  for (int child = 0; child < 2; ++child) {
    const std::string path = dir.path() + "/hash" + std::to_string(child);
    testsupport::SpawnOptions options;
    options.environment = {{kHashOutVariable, path}};
    ASSERT_EQ(testsupport::runTestProgram("KeyedHashChild.WritesAHash", {}, options), 0);
    std::string hash;
    std::ifstream(path) >> hash;
    ASSERT_FALSE(hash.empty());
    hashes.push_back(hash);
  }
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_NE(hashes[0], std::to_string(ns::keyedHash(kSomeText)));
}

}  // namespace
