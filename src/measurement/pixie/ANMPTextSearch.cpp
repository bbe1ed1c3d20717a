#include "measurement/pixie/ANMPTextSearch.h"

#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>

namespace {

const UNormalizer2* decomposition() {
  static const UNormalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// A character that decomposition neither changes nor moves.
bool inert(UChar32 c) { return c < 0xC0 || unorm2_isInert(decomposition(), c); }

bool allInert(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < 0xC0) {
      ++i;
      continue;
    }
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    if (!inert(c)) return false;
  }
  return true;
}

// A canonical segment longer than this (a base character with more marks
// than any real text carries) is kept as it is: putting thousands of marks
// into canonical order costs time that grows with the square of their number.
constexpr std::size_t kLongestSegment = 32;

// Appends the canonical decomposition of `text` to `out`; with `original`,
// records for every position of `out` (and one past its end) the original
// position where a segment starts there, or `inside`.
void decompose(std::u16string_view text, std::u16string& out, std::vector<std::uint32_t>* original,
               std::vector<std::uint32_t>* starts, std::uint32_t inside) {
  const UNormalizer2* n = decomposition();
  std::u16string scratch;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    std::size_t codePoints = 1;
    while (i < text.size()) {
      std::size_t next = i;
      UChar32 d;
      U16_NEXT(text.data(), next, text.size(), d);
      if (unorm2_hasBoundaryBefore(n, d)) break;
      i = next;
      ++codePoints;
    }
    std::u16string_view segment = text.substr(start, i - start);
    std::size_t at = out.size();
    bool normalised = false;
    if ((codePoints > 1 || !inert(c)) && codePoints <= kLongestSegment && n != nullptr) {
      scratch.resize(segment.size() * 4 + 8);  // one code point decomposes into at most 4 (and 18 units)
      UErrorCode status = U_ZERO_ERROR;
      int32_t length = unorm2_normalize(n, segment.data(), static_cast<int32_t>(segment.size()), scratch.data(),
                                        static_cast<int32_t>(scratch.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        scratch.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = unorm2_normalize(n, segment.data(), static_cast<int32_t>(segment.size()), scratch.data(),
                                  static_cast<int32_t>(scratch.size()), &status);
      }
      if (U_SUCCESS(status)) {
        out.append(scratch.data(), static_cast<std::size_t>(length));
        normalised = true;
      }
    }
    if (!normalised) out.append(segment);
    if (original != nullptr) {
      original->resize(out.size(), inside);
      (*original)[at] = static_cast<std::uint32_t>(start);
      starts->push_back(static_cast<std::uint32_t>(at));
    }
  }
  if (original != nullptr) {
    original->push_back(static_cast<std::uint32_t>(text.size()));
    starts->push_back(static_cast<std::uint32_t>(out.size()));
  }
}

}  // namespace

ANMPTextSearch::ANMPTextSearch(std::u16string_view haystack, std::u16string_view needle)
    : text_(haystack), pattern_(needle) {
  if (decomposition() != nullptr && !(allInert(needle) && allInert(haystack))) {
    plain_ = false;
    decompose(haystack, decomposedText_, &original_, &starts_, kInside);
    decompose(needle, decomposedPattern_, nullptr, nullptr, kInside);
    text_ = decomposedText_;
    pattern_ = decomposedPattern_;
  }
  failure_.assign(pattern_.size(), 0);
  for (std::size_t i = 1, k = 0; i < pattern_.size(); ++i) {
    while (k > 0 && pattern_[i] != pattern_[k]) k = failure_[k - 1];
    if (pattern_[i] == pattern_[k]) ++k;
    failure_[i] = k;
  }
}

template <class Found>
void ANMPTextSearch::scan(std::size_t from, Found&& found) const {
  if (pattern_.empty()) return;
  std::size_t k = 0;
  for (std::size_t i = from; i < text_.size(); ++i) {
    while (k > 0 && text_[i] != pattern_[k]) k = failure_[k - 1];
    if (text_[i] == pattern_[k]) ++k;
    if (k == pattern_.size()) {
      if (!found(i + 1 - k, i + 1)) return;
      k = failure_[k - 1];
    }
  }
}

bool ANMPTextSearch::first(std::size_t from, Match& match) const {
  std::size_t start = from;
  if (!plain_) {
    // The first segment that starts at or after `from`.
    auto at = std::lower_bound(starts_.begin(), starts_.end(), from,
                               [&](std::uint32_t position, std::size_t f) { return original_[position] < f; });
    start = at == starts_.end() ? text_.size() : *at;
  }
  bool any = false;
  scan(start, [&](std::size_t s, std::size_t e) {
    if (!boundary(s) || !boundary(e)) return true;
    match = {original(s), original(e)};
    any = true;
    return false;
  });
  return any;
}

bool ANMPTextSearch::last(std::size_t end, Match& match) const {
  bool any = false;
  scan(0, [&](std::size_t s, std::size_t e) {
    if (!boundary(s) || !boundary(e)) return true;
    if (original(e) > end) return false;  // every later match ends later still
    match = {original(s), original(e)};
    any = true;
    return true;
  });
  return any;
}
