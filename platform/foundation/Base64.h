#pragma once
// Base64, standard ("+", "/") and URL-safe ("-", "_"), with or without "="
// padding. Decoding reads outside input: anything that is not base64 under
// the rules asked for is nullopt, never a guess.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace ns {

enum class Base64Alphabet { Standard, URLSafe };

// The text of `data`, padded with "=" to a multiple of four characters when `padded`.
std::string base64Encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         bool padded = true);

// What a decoder accepts beyond the strict form. Padding may always be left
// out; when present it must complete the last group of four characters, and
// the bits below the last whole byte must be zero, so that every text has
// one meaning.
struct Base64Reading {
  bool standardAlphabet = true;  // "+" and "/"
  bool urlSafeAlphabet = false;  // "-" and "_"
  // Padding that stops short of the group's end ("QQ=" for "QQ==").
  bool partialPadding = false;
  // Bits below the last whole byte that are not zero ("Zh==" reads as "f").
  bool nonZeroTrailingBits = false;
};

std::optional<Data> base64Decode(std::string_view text, const Base64Reading& reading = {});

}  // namespace ns
