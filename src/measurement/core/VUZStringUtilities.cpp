/*
 * Steps through UTF-8 text one decoded character at a time to count or copy UTF-32 units, and
 * tests one character of a bit string by its UTF-16 index.
 */
#include "measurement/core/VUZStringUtilities.h"

#include <algorithm>
#include <string>

#include "foundation/Unicode.h"

std::size_t vuz_UTF32Length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ns::decodeUTF8(text, pos);
    ++count;
  }
  return count;
}

std::size_t vuz_getUTF32Bytes(std::string_view text, std::uint8_t* buffer, std::size_t maxBytes) {
  if (!buffer) return 0;
  std::size_t written = 0;
  // A character needs four bytes, so with maxBytes 7 the loop ends after one: 4 + 4 > 7.
  for (std::size_t pos = 0; pos < text.size() && written + 4 <= maxBytes;) {
    const char32_t c = ns::decodeUTF8(text, pos);
    for (int shift = 0; shift < 32; shift += 8) buffer[written++] = static_cast<std::uint8_t>((c >> shift) & 0xff);
  }
  return written;
}

bool isBitEnabledAtIndex(std::string_view bits, std::int64_t index) {
  if (index < 0) return false;
  // In pure ASCII a byte offset equals a UTF-16 index, so the conversion can be skipped.
  const bool ascii = std::all_of(bits.begin(), bits.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return static_cast<std::uint64_t>(index) < bits.size() && bits[static_cast<std::size_t>(index)] == '1';
  const std::u16string units = ns::utf8ToUTF16(bits);
  return static_cast<std::uint64_t>(index) < units.size() && units[static_cast<std::size_t>(index)] == u'1';
}
