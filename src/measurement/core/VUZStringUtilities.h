#pragma once
// UTF-32 lengths (the unit of every length limit of the SDK) and the bit
// strings of the remote settings. Stateless; any thread. Invalid UTF-8 counts
// and converts as U+FFFD, one per bad sequence.

#include <cstddef>
#include <cstdint>
#include <string_view>

// The number of Unicode scalar values (a character outside the basic plane counts once).
std::size_t vuz_UTF32Length(std::string_view text);
// Writes the UTF-32 little-endian form of the text from its start into the
// buffer, whole characters only, at most maxBytes bytes; answers the bytes written.
std::size_t vuz_getUTF32Bytes(std::string_view text, std::uint8_t* buffer, std::size_t maxBytes);
// Whether the character at the index (counted in UTF-16 units, as the text's
// length is) is "1"; false for a negative index or one past the end.
bool isBitEnabledAtIndex(std::string_view bits, std::int64_t index);
