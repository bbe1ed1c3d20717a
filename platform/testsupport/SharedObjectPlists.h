#pragma once
// Binary property lists as a standard writer stores them: every distinct
// object once, referred to from every place it occurs, so that a small file
// stands for a large value. Generated where a test needs them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The marker and length of an object of `kind` (the high nibble of its
// marker) holding `count` elements, characters or bytes, the length in as
// few bytes as it fits.
inline std::string binaryObjectHeader(unsigned kind, std::size_t count) {
  if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
  const int width = count < 256 ? 0 : count < 65536 ? 1 : 2;  // 1, 2 or 4 bytes
  std::string header{static_cast<char>(kind << 4 | 0xF), static_cast<char>(0x10 | width)};
  for (int i = (1 << width) - 1; i >= 0; --i) header += static_cast<char>(count >> (8 * i));
  return header;
}

// A binary property list of `objects` (raw bytes; references inside them
// `refSize` bytes wide), the first the top one, with offsets as wide as the
// file needs.
inline std::string standardBinaryPlist(const std::vector<std::string>& objects, std::size_t refSize = 1) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::size_t table = out.size();
  const std::size_t offsetSize = table < 256 ? 1 : table < 65536 ? 2 : 4;
  for (auto offset : offsets) {
    for (std::size_t i = offsetSize; i-- > 0;) out += static_cast<char>(offset >> (8 * i));
  }
  std::string trailer(32, '\0');
  trailer[6] = static_cast<char>(offsetSize);
  trailer[7] = static_cast<char>(refSize);
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<char>(static_cast<std::uint64_t>(objects.size()) >> (56 - 8 * i));
    trailer[24 + i] = static_cast<char>(static_cast<std::uint64_t>(table) >> (56 - 8 * i));
  }
  return out + trailer;
}

// A preferences domain of 4,591 bytes standing for 1.6 MB:
// {"flutter.keep": "kept", "flutter.rep": 400 references to one string of
// 4,096 "r"}.
inline std::string sharedStringPlist() {
  return standardBinaryPlist({binaryObjectHeader(0xD, 2) + "\x01\x02\x03\x04",  // {1: 3, 2: 4}
                              binaryObjectHeader(0x5, 12) + "flutter.keep", binaryObjectHeader(0x5, 11) + "flutter.rep",
                              binaryObjectHeader(0x5, 4) + "kept",
                              binaryObjectHeader(0xA, 400) + std::string(400, '\x05'),  // [5, 5, ...]
                              binaryObjectHeader(0x5, 4096) + std::string(4096, 'r')});
}

// `outer` references to one array of `inner` references to one true: 8 and
// 520,000 make 520 KB standing for 4.16 million objects.
inline std::string sharedContainersPlist(std::size_t outer, std::size_t inner) {
  return standardBinaryPlist({binaryObjectHeader(0xA, outer) + std::string(outer, '\x01'),
                              binaryObjectHeader(0xA, inner) + std::string(inner, '\x02'), "\x09"});
}

}  // namespace testsupport
