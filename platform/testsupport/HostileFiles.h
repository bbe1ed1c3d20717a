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

// XML never holds a NUL character, but the property-list library ends a tag's
// name at one and reads <array\0> as an array. `levels` of them, none closed:
// 175,000 make 1.4 MB.
inline std::string nulEndedArrayTagsXML(std::size_t levels = 175000) {
  return repeatedText(std::string_view("<array\0>", 8), levels);
}

// `levels` <dict\0> tags, each followed by a key, none closed: 300,000 make 5.7 MB.
inline std::string nulEndedDictTagsXML(std::size_t levels = 300000) {
  return repeatedText(std::string_view("<dict\0><key>a</key>", 19), levels);
}

}  // namespace testsupport
