#pragma once
// The hash of every table whose keys come from outside (a message, a file, a
// server's reply or program): SipHash, a hash made to be keyed, under a
// 128-bit key of this process drawn from the system's random source at its
// first use. Whoever chooses the keys of such a table
// cannot know which of them share a hash, so none can make a lookup cost
// more than an ordinary one. The tables use SipHash-1-3 (one round per
// eight bytes, three to finish); SipHash-2-4, the published one, shares the
// code and carries its published test vectors.
//
// The key differs from one process to the next: a hash is never stored,
// sent, or compared with one made by another process. Thread-safe; nothing
// is made at start-up and nothing is destroyed at exit.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace ns {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// This process's key, drawn at the first call. Should the system's random
// source fail, it is made from what differs between processes (the time,
// the process and the addresses the system chose for it) rather than fail.
HashKey processHashKey();

// SipHash-c-d, fed in parts: words of eight bytes (addWord), single bytes
// (addByte) and runs of bytes (addBytes) hash as their bytes one after the
// other, little-endian, however they are split: the bytes of a part that does
// not end on a whole word wait for the next part, any number of parts
// later. Copyable: a copy goes on from the same state.
template <int C, int D>
class SipHash {
 public:
  explicit SipHash(HashKey key)
      : v_{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
           key.k1 ^ 0x7465646279746573ULL} {}

  void addWord(std::uint64_t word) {
    length_ += 8;
    if (pending_ == 0) {
      compress(v_, word);
      return;
    }
    // The waiting bytes, then the word's first bytes, make a whole word; the
    // word's last bytes wait in turn.
    const unsigned shift = 8 * pending_;
    compress(v_, tail_ | (word << shift));
    tail_ = word >> (64 - shift);
  }

  void addByte(std::uint8_t byte) { addPartial(byte, 1); }

  void addBytes(const void* data, std::size_t size) {
    auto p = static_cast<const unsigned char*>(data);
    const std::size_t words = size / 8;
    // The state in locals: the bytes read might otherwise be taken for it.
    State v = v_;
    if (pending_ == 0) {
      for (std::size_t i = 0; i < words; ++i) compress(v, littleEndian(p + 8 * i));
    } else {
      const unsigned shift = 8 * pending_;
      std::uint64_t tail = tail_;
      for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t word = littleEndian(p + 8 * i);
        compress(v, tail | (word << shift));
        tail = word >> (64 - shift);
      }
      tail_ = tail;
    }
    v_ = v;
    length_ += 8 * words;
    if (const auto rest = static_cast<unsigned>(size % 8)) addPartial(littleEndianPart(p + 8 * words, rest), rest);
  }

  // The hash of what was added so far; the state stays as it was.
  std::uint64_t finish() const {
    State v = v_;
    compress(v, tail_ | (length_ << 56));
    v.v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round(v);
    return v.v0 ^ v.v1 ^ v.v2 ^ v.v3;
  }

 private:
  struct State {
    std::uint64_t v0, v1, v2, v3;
  };

  static std::uint64_t rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }
  static std::uint64_t swapBytes(std::uint64_t word) {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i, word >>= 8) out = (out << 8) | (word & 0xff);
    return out;
  }
  static std::uint64_t littleEndian(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = swapBytes(word);
    return word;
  }
  static std::uint32_t littleEndian32(const unsigned char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    if constexpr (std::endian::native == std::endian::big) word = static_cast<std::uint32_t>(swapBytes(word) >> 32);
    return word;
  }
  // The `size` bytes at `p` (1 to 7) as the low bytes of a word, the rest
  // zero: two loads that may overlap, whose common bytes agree.
  static std::uint64_t littleEndianPart(const unsigned char* p, unsigned size) {
    if (size >= 4) return littleEndian32(p) | (std::uint64_t{littleEndian32(p + size - 4)} << (8 * (size - 4)));
    return std::uint64_t{p[0]} | (std::uint64_t{p[size / 2]} << (8 * (size / 2))) |
           (std::uint64_t{p[size - 1]} << (8 * (size - 1)));
  }
  static void round(State& v) {
    v.v0 += v.v1;
    v.v1 = rotate(v.v1, 13);
    v.v1 ^= v.v0;
    v.v0 = rotate(v.v0, 32);
    v.v2 += v.v3;
    v.v3 = rotate(v.v3, 16);
    v.v3 ^= v.v2;
    v.v0 += v.v3;
    v.v3 = rotate(v.v3, 21);
    v.v3 ^= v.v0;
    v.v2 += v.v1;
    v.v1 = rotate(v.v1, 17);
    v.v1 ^= v.v2;
    v.v2 = rotate(v.v2, 32);
  }
  static void compress(State& v, std::uint64_t word) {
    v.v3 ^= word;
    for (int i = 0; i < C; ++i) round(v);
    v.v0 ^= word;
  }

  // `size` bytes (1 to 7), the low bytes of `part` (the rest zero).
  void addPartial(std::uint64_t part, unsigned size) {
    length_ += size;
    const unsigned shift = 8 * pending_;
    tail_ |= part << shift;
    pending_ += size;
    if (pending_ < 8) return;
    // A whole word: the bytes that waited came first, so shift is at least 8.
    compress(v_, tail_);
    pending_ -= 8;
    tail_ = part >> (64 - shift);
  }

  State v_;
  std::uint64_t tail_ = 0;    // the bytes after the last whole word
  unsigned pending_ = 0;      // how many
  std::uint64_t length_ = 0;  // every byte added (only its low byte is hashed)
};

// SipHash-1-3 under this process's key.
class KeyedHasher : public SipHash<1, 3> {
 public:
  KeyedHasher() : SipHash<1, 3>(processHashKey()) {}
};

// The keyed hash of some bytes, and of one word.
inline std::uint64_t keyedHash(std::string_view bytes) {
  KeyedHasher h;
  h.addBytes(bytes.data(), bytes.size());
  return h.finish();
}
inline std::uint64_t keyedHashOfWord(std::uint64_t word) {
  KeyedHasher h;
  h.addWord(word);
  return h.finish();
}

// The keyed hash for unordered containers keyed by text from outside:
// std::unordered_map<std::string, T, ns::KeyedTextHash, std::equal_to<>>
// (which also looks a std::string_view up without making a string of it).
struct KeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return static_cast<std::size_t>(keyedHash(text)); }
};

// The same for integer keys from outside (identifiers in a server's reply).
struct KeyedIntegerHash {
  template <class T>
    requires std::is_integral_v<T>
  std::size_t operator()(T value) const {
    return static_cast<std::size_t>(keyedHashOfWord(static_cast<std::uint64_t>(value)));
  }
};

}  // namespace ns
