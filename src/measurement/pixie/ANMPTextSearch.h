#pragma once
// Plain-text search as the string methods do it (indexOf, lastIndexOf,
// replace, split): not literal, so canonically equivalent sequences match
// ("é" finds "e" followed by U+0301, and the reverse). Both texts are compared
// in their canonical decomposition, and a match must begin and end where a
// canonical segment of the searched text does (a base character and the
// marks that follow it), so "e" is not found inside "e" + U+0301. Positions
// and lengths are in code units of the original texts; a match may be longer
// or shorter than the text searched for.
//
// Time is linear in the two lengths (no text can make one search slow);
// texts of characters that decomposition leaves alone, the usual case, are
// searched as they are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ANMPTextSearch {
 public:
  // The texts must outlive the search. `needle` must not be empty.
  ANMPTextSearch(std::u16string_view haystack, std::u16string_view needle);

  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last unit
  };
  // The first match that starts at or after `from`; false when there is none.
  bool first(std::size_t from, Match& match) const;
  // The last match that ends at or before `end`; false when there is none.
  bool last(std::size_t end, Match& match) const;

 private:
  // Calls `found(start, end)` (in the searched form) for every match that
  // starts at or after `from` (a position of the searched form) until it
  // answers false.
  template <class Found>
  void scan(std::size_t from, Found&& found) const;
  std::size_t original(std::size_t position) const { return plain_ ? position : original_[position]; }
  bool boundary(std::size_t position) const { return plain_ || original_[position] != kInside; }

  static constexpr std::uint32_t kInside = static_cast<std::uint32_t>(-1);

  bool plain_ = true;
  std::u16string_view text_;    // what is searched: the haystack or its decomposition
  std::u16string_view pattern_;  // the needle or its decomposition
  std::u16string decomposedText_, decomposedPattern_;
  // Per position of the decomposed text (and one past its end): the
  // original position when a segment starts there, else kInside.
  std::vector<std::uint32_t> original_;
  // The positions of the decomposed text where segments start, in order
  // (their original positions rise with them).
  std::vector<std::uint32_t> starts_;
  std::vector<std::size_t> failure_;  // the pattern's border table
};
