#pragma once
// Regular expressions of the string methods (match, search): the ICU
// syntax without options (case-sensitive, "." does not match line breaks,
// "^" and "$" anchor at the ends of the whole text).
//
// Patterns come from programs, which come from a server, so every match runs
// under two limits: ANMPLimits::patternSteps bounds the steps of one match
// (a backtracking pattern such as "(a+)+$" stops there instead of taking
// years) and ANMPLimits::patternStackBytes the memory of its backtracking.
// Either ends the method with error 18, as does the run's work meter, which
// every match is charged to as it goes. Each distinct pattern is compiled
// once per run and kept for the rest of it, up to kCachedPatterns of them
// and kCachedUnits code units of pattern text in all (the compiled forms
// live outside the runtime's heap); past that the least recently used are
// compiled again when used again.
//
// A pattern that does not compile fails with an error outside the runtime's
// domain: ANMPPatternErrorDomain and the regular-expression engine's own code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "measurement/pixie/ANMPContext.h"

inline constexpr std::string_view ANMPPatternErrorDomain = "com.rarure.ziv.measurement.pixie.PatternErrorDomain";

class ANMPPatternCache {
 public:
  static constexpr std::size_t kCachedPatterns = 64;
  static constexpr std::size_t kCachedUnits = std::size_t{1} << 20;

  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
  };
  // The first match of `pattern` anywhere in `text`: true with its range;
  // false without an error when there is none; false with the error when the
  // pattern does not compile or the match passes a limit.
  static bool firstMatch(std::u16string_view pattern, std::u16string_view text, Match& match, ANMPContext& cx);

  ~ANMPPatternCache();

  // How many patterns this cache has compiled.
  std::size_t compiledCountForTesting() const { return compiled_; }

 private:
  struct Entry;
  Entry* find(std::u16string_view pattern);
  // Drops the least recently used until one more pattern of `units` fits.
  void makeRoom(std::size_t units);
  Entry* entries_ = nullptr;  // most recently used first
  std::size_t count_ = 0;
  std::size_t units_ = 0;
  std::size_t compiled_ = 0;
};
