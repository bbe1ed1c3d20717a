#pragma once
// Property lists made to break readers, generated where a test needs them
// (they are large, and nothing is gained by keeping them in the tree).

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// `unit` `times` over, by doubling (a few copies, not one append a unit).
inline std::string repeatedText(std::string_view unit, std::size_t times) {
  const std::size_t size = unit.size() * times;
  std::string out;
  out.reserve(size);
  if (times > 0) out = unit;
  while (out.size() < size) out.append(out, 0, std::min(out.size(), size - out.size()));
  return out;
}

// An XML property list of `levels` nested <array> tags, none closed: 175,000
// levels make 1.2 MB, past what a reader that frees the partial tree by
// recursion survives on a thread's stack.
inline std::string unclosedNestedArraysXML(std::size_t levels = 175000) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + repeatedText("<array>", levels);
}

// `tags` <dict> tags in a row, nothing else: 10 million make 60 MB.
inline std::string manyDictTagsXML(std::size_t tags = 10'000'000) { return repeatedText("<dict>", tags); }

// XML never holds a NUL character; a reader that ends a tag's name at one
// reads <array\0> as an array. `levels` of them, none closed: 175,000 make
// 1.4 MB.
inline std::string nulEndedArrayTagsXML(std::size_t levels = 175000) {
  return repeatedText(std::string_view("<array\0>", 8), levels);
}

// `levels` <dict\0> tags, each followed by a key, none closed: 300,000 make 5.7 MB.
inline std::string nulEndedDictTagsXML(std::size_t levels = 300000) {
  return repeatedText(std::string_view("<dict\0><key>a</key>", 19), levels);
}

// A binary property list of 3,585 bytes that stands for 65 MB: a dictionary
// whose one key "k" holds an array of 24 references to one array of 1,190
// references to one string of 2,305 bytes. It stays within a budget of 8
// objects per byte of the file and of 64 MB of strings; a reader that copies
// what each reference stands for holds the string 28,560 times.
inline std::string expandingBinaryPlist() {
  constexpr std::size_t kOuter = 24, kInner = 1190, kLength = 2305;
  auto big16 = [](std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; };
  std::string out = "bplist00";
  std::string offsets;
  auto object = [&](const std::string& bytes) {
    offsets += big16(out.size());
    out += bytes;
  };
  object("\xD1\x01\x02");                                                    // 0: {1: 2}
  object("\x51k");                                                             // 1: "k"
  object("\xAF\x10" + std::string(1, static_cast<char>(kOuter)) + std::string(kOuter, '\x03'));  // 2: [3, 3, ...]
  object("\xAF\x11" + big16(kInner) + std::string(kInner, '\x04'));           // 3: [4, 4, ...]
  object("\x5F\x11" + big16(kLength) + std::string(kLength, 's'));            // 4: "sss..."
  const std::size_t table = out.size();
  out += offsets;
  std::string trailer(32, '\0');
  trailer[6] = 2;    // offset size
  trailer[7] = 1;    // reference size
  trailer[15] = 5;   // objects
  trailer[23] = 0;   // the top object
  trailer[30] = static_cast<char>(table >> 8);
  trailer[31] = static_cast<char>(table & 0xFF);
  return out + trailer;
}

}  // namespace testsupport
