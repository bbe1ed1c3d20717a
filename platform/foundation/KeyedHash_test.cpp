#include "foundation/KeyedHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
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
