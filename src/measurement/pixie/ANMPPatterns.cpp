/*
 * Finds the first match of a regular expression through ICU and keeps compiled patterns for reuse.
 * firstMatch looks a pattern up in the cache held by the context's meters, compiles and inserts it
 * on a miss, then lends the text and the context to the compiled form for one search. Work is
 * charged before compiling, before searching and, through a callback, during the search. ICU
 * failures end up as errors on the context.
 */
#include "measurement/pixie/ANMPPatterns.h"

#include <unicode/uregex.h>

#include <memory>
#include <utility>

namespace {

// Moves of the matcher per step of its limit (the engine counts in these).
constexpr std::uint64_t kMovesPerStep = 10000;

struct Closer {
  void operator()(URegularExpression* r) const { uregex_close(r); }
};

// Called by the matcher once per step: charges the step to the run's work
// meter and stops the match when that is spent.
UBool chargeStep(const void* context, int32_t) {
  auto* cx = static_cast<ANMPContext*>(const_cast<void*>(context));
  // Answering 0 makes ICU abandon the search with a failure status; firstMatch then finds the
  // context failed by the meter.
  return cx->chargeWork(kMovesPerStep) ? 1 : 0;
}

}  // namespace

struct ANMPPatternCache::Entry {
  std::u16string pattern;
  std::unique_ptr<URegularExpression, Closer> compiled;
  Entry* next = nullptr;
};

ANMPPatternCache::~ANMPPatternCache() {
  while (entries_ != nullptr) delete std::exchange(entries_, entries_->next);
}

// A linear walk over a list that makeRoom keeps to kCachedPatterns entries; a hit moves to the
// front, so the tail is the least recently used.
ANMPPatternCache::Entry* ANMPPatternCache::find(std::u16string_view pattern) {
  Entry* previous = nullptr;
  for (Entry* e = entries_; e != nullptr; previous = e, e = e->next) {
    if (e->pattern != pattern) continue;
    if (previous != nullptr) {  // to the front
      previous->next = e->next;
      e->next = entries_;
      entries_ = e;
    }
    return e;
  }
  return nullptr;
}

void ANMPPatternCache::makeRoom(std::size_t units) {
  // Stops at an empty list, so a pattern longer than kCachedUnits is still cached, alone. With 64
  // short patterns held, one more drops the tail and leaves 63 before the insert.
  while (entries_ != nullptr && (count_ >= kCachedPatterns || units_ + units > kCachedUnits)) {
    Entry** last = &entries_;
    while ((*last)->next != nullptr) last = &(*last)->next;
    units_ -= (*last)->pattern.size();
    --count_;
    delete std::exchange(*last, nullptr);
  }
}

bool ANMPPatternCache::firstMatch(std::u16string_view pattern, std::u16string_view text, Match& match,
                                  ANMPContext& cx) {
  if (cx.failed()) return false;
  std::shared_ptr<ANMPPatternCache>& cache = cx.meters().patterns;
  if (!cache) cache = std::make_shared<ANMPPatternCache>();
  Entry* entry = cache->find(pattern);
  if (entry == nullptr) {
    // Compiling takes time and memory in proportion to the pattern.
    if (!cx.chargeWork(pattern.size() * 16)) return false;
    UParseError where;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<URegularExpression, Closer> compiled(
        uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), 0, &where, &status));
    if (U_FAILURE(status)) {
      cx.failOutside(ANMPPatternErrorDomain, status, u_errorName(status));
      return false;
    }
    uregex_setTimeLimit(compiled.get(), static_cast<int32_t>(cx.limits().patternSteps), &status);
    uregex_setStackLimit(compiled.get(), static_cast<int32_t>(cx.limits().patternStackBytes), &status);
    if (U_FAILURE(status)) {
      cx.failOutside(ANMPPatternErrorDomain, status, u_errorName(status));
      return false;
    }
    cache->makeRoom(pattern.size());
    entry = new Entry{std::u16string(pattern), std::move(compiled), cache->entries_};
    cache->entries_ = entry;
    ++cache->count_;
    cache->units_ += pattern.size();
    ++cache->compiled_;
  }
  URegularExpression* regex = entry->compiled.get();
  if (!cx.chargeWork(text.size())) return false;
  UErrorCode status = U_ZERO_ERROR;
  uregex_setMatchCallback(regex, chargeStep, &cx, &status);
  // ICU does not copy the text, so the view must stay valid through the search.
  uregex_setText(regex, text.data(), static_cast<int32_t>(text.size()), &status);
  bool found = U_SUCCESS(status) && uregex_find(regex, 0, &status);
  if (found) {
    // Group 0 is the whole match, in UTF-16 units with the end exclusive: "b+" in "abbc" gives 1
    // and 3.
    match.start = static_cast<std::size_t>(uregex_start(regex, 0, &status));
    match.end = static_cast<std::size_t>(uregex_end(regex, 0, &status));
  }
  // The compiled pattern is kept; the text and the context it points at are not.
  UErrorCode ignored = U_ZERO_ERROR;
  // Needs a status of its own: ICU calls do nothing when handed a failed status, so a stopped
  // match would leave its pointers in the cached pattern.
  uregex_setText(regex, u"", 0, &ignored);
  uregex_setMatchCallback(regex, nullptr, nullptr, &ignored);
  // Comes before the switch, whose default case would otherwise report the stopped match as a
  // second error.
  if (cx.failed()) return false;  // the work meter stopped the match
  switch (status) {
    case U_ZERO_ERROR: return found;
    case U_REGEX_TIME_OUT: cx.fail(ANMPErrorCode::InstructionLimit, "pattern match took too many steps"); return false;
    case U_REGEX_STACK_OVERFLOW:
      cx.fail(ANMPErrorCode::InstructionLimit, "pattern match backtracked too deep");
      return false;
    default: cx.fail(ANMPErrorCode::InstructionLimit, u_errorName(status)); return false;
  }
}
