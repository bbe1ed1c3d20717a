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

// SipHash-c-d, fed in parts: words of eight bytes (addWord) and bytes
// (addBytes) hash as their bytes one after the other, little-endian.
// Copyable: a copy goes on from the same state.
template <int C, int D>
class SipHash {
 public:
  explicit SipHash(HashKey key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  void addWord(std::uint64_t word) {
    if (pending_ == 0) {
      compress(word);
      length_ += 8;
    } else {
      unsigned char bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
      addBytes(bytes, 8);
    }
  }

  void addBytes(const void* data, std::size_t size) {
    auto p = static_cast<const unsigned char*>(data);
    length_ += size;
    while (size > 0 && pending_ != 0) {
      tail_ |= std::uint64_t{*p++} << (8 * pending_);
      --size;
      if (++pending_ == 8) {
        compress(tail_);
        tail_ = 0;
        pending_ = 0;
      }
    }
    for (; size >= 8; p += 8, size -= 8) compress(littleEndian(p));
    for (std::size_t i = 0; i < size; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
    pending_ = static_cast<unsigned>(size);
  }

  // The hash of what was added so far; the state stays as it was.
  std::uint64_t finish() const {
    SipHash last = *this;
    last.compress(last.tail_ | (last.length_ << 56));
    last.v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) last.round();
    return last.v0_ ^ last.v1_ ^ last.v2_ ^ last.v3_;
  }

 private:
  static std::uint64_t rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }
  static std::uint64_t littleEndian(const unsigned char* p) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
    return word;
  }
  void round() {
    v0_ += v1_;
    v1_ = rotate(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotate(v0_, 32);
    v2_ += v3_;
    v3_ = rotate(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotate(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotate(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotate(v2_, 32);
  }
  void compress(std::uint64_t word) {
    v3_ ^= word;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= word;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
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
