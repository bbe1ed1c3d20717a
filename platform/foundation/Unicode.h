#pragma once
// Small UTF-8 / UTF-16 helpers. Invalid UTF-8 (stray continuation bytes,
// overlong forms, surrogate code points, truncated sequences, values past
// U+10FFFF) counts and converts as U+FFFD, one replacement per maximal bad
// subsequence start byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

// Number of UTF-16 code units the text takes (what a platform string's length counts).
std::size_t utf16Length(std::string_view utf8);

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view bytes);

std::u16string utf8ToUTF16(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string utf16ToUTF8(std::u16string_view utf16);

// Appends the UTF-8 form of a code point (surrogates and values past U+10FFFF become U+FFFD).
void appendUTF8(std::string& out, char32_t codePoint);

// Decodes one code point at `pos`, advancing it; an invalid sequence yields
// U+FFFD and advances by one byte. `pos` must be below utf8.size().
char32_t decodeUTF8(std::string_view utf8, std::size_t& pos, bool* valid = nullptr);

}  // namespace ns
