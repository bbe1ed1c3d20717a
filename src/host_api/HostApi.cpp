#include "host_api/HostApi.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "flutter/FlutterChannels.h"
#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/NoDestroy.h"

namespace host_api {

std::string channelName(std::string_view package, std::string_view api, std::string_view method,
                        std::string_view suffix) {
  std::string name = "dev.flutter.pigeon.";
  name.append(package).append(".").append(api).append(".").append(method);
  if (!suffix.empty()) name.append(".").append(suffix);
  return name;
}

PigeonError::PigeonError(std::string_view code, std::optional<std::string> message, ns::Value details)
    : code_(code), message_(std::move(message)), details_(std::move(details)) {
  what_ = "PigeonError(code: " + code_ + ", message: " + message_.value_or("nil") + ")";
}

namespace {

ns::Value optionalText(const std::optional<std::string>& s) { return s ? ns::Value(*s) : ns::Value(); }

std::string stackTraceLiteral() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += symbols ? symbols[i] : "?";
    out += '"';
  }
  out += "]";
  std::free(symbols);
  return out;
}

// The type's name without namespace qualification ("std::runtime_error" -> "runtime_error").
std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  // Strip the qualification of the outermost name only, leaving template arguments alone.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

ns::Value otherError(std::string text, std::string typeName) {
  return ns::Value(ns::Array{std::move(text), std::move(typeName), "Stacktrace: " + stackTraceLiteral()});
}

}  // namespace

ns::Value wrapError(const PigeonError& error) {
  return ns::Value(ns::Array{error.code(), optionalText(error.message()), error.details()});
}

ns::Value wrapError(const FlutterError& error) {
  return ns::Value(ns::Array{error.code(), optionalText(error.message()), error.details()});
}

ns::Value wrapError(const ns::Error& error) { return otherError(error.description(), "NSError"); }

ns::Value wrapError(const std::exception& error) {
  if (auto p = dynamic_cast<const PigeonError*>(&error)) return wrapError(*p);
  return otherError(error.what(), unqualifiedTypeName(typeid(error)));
}

ns::Value wrapCurrentException() {
  try {
    throw;
  } catch (const PigeonError& e) {
    return wrapError(e);
  } catch (const FlutterError& e) {
    return wrapError(e);
  } catch (const std::shared_ptr<FlutterError>& e) {
    if (e) return wrapError(*e);
    return otherError("null error", "FlutterError");
  } catch (const ns::Error& e) {
    return wrapError(e);
  } catch (const ns::Exception& e) {
    return otherError(e.name() + ": " + e.reason(), "NSException");
  } catch (const std::exception& e) {
    return wrapError(e);
  } catch (...) {
    return otherError("unknown error", "Error");
  }
}

// ---------------------------------------------------------------------------

namespace {

// A map of either form, read in place: a dictionary (its keys are strings)
// or a FlutterStandardMap (its pairs in their order).
class MapView {
 public:
  static std::optional<MapView> of(const ns::Value& v) {
    if (auto d = v.ifDictionary()) return MapView(d, nullptr);
    if (auto m = v.ifObject<FlutterStandardMap>()) return MapView(nullptr, &m->entries());
    return std::nullopt;
  }
  std::size_t size() const { return dictionary_ ? dictionary_->size() : pairs_->size(); }
  const ns::Dictionary* dictionary() const { return dictionary_; }
  const std::vector<FlutterStandardMap::Entry>* pairs() const { return pairs_; }
  // Calls f(key, value) for each entry in order until f answers false; a
  // dictionary's key comes as a string value made for the call, a value as
  // it lies in its map. False when f stopped.
  template <class F>
  bool each(F&& f) const {
    if (dictionary_) {
      for (auto& [k, v] : *dictionary_) {
        if (!f(ns::Value(k), v)) return false;
      }
      return true;
    }
    for (auto& [k, v] : *pairs_) {
      if (!f(k, v)) return false;
    }
    return true;
  }

  // An entry as it lies in its map: a dictionary's key as its text, a
  // key of a FlutterStandardMap as a value (and its text when a string).
  struct Entry {
    const std::string* text;
    const ns::Value* key;  // null for a dictionary's key
    const ns::Value* value;
  };
  // Calls f(entry) for each entry in order until f answers false; false when f stopped.
  template <class F>
  bool eachEntry(F&& f) const {
    if (dictionary_) {
      for (auto& [k, v] : *dictionary_) {
        if (!f(Entry{&k, nullptr, &v})) return false;
      }
      return true;
    }
    for (auto& [k, v] : *pairs_) {
      if (!f(Entry{k.ifString(), &k, &v})) return false;
    }
    return true;
  }

 private:
  MapView(const ns::Dictionary* d, const std::vector<FlutterStandardMap::Entry>* p) : dictionary_(d), pairs_(p) {}
  const ns::Dictionary* dictionary_;
  const std::vector<FlutterStandardMap::Entry>* pairs_;
};

// The walks below recurse while they are at most this many levels deep, and
// go on with a stack of their own below that.
using ns::limits::kRecursiveLevels;

// What a key shows of itself in its first two levels, hashed: keys that
// deepEquals finds equal share it, so a key's match is among the keys of
// the other map that share its sketch. Its cost is bounded whatever the
// key holds, so that keys nested in keys a million levels deep cost what
// their levels cost. A list shows its size and its first elements, whose
// lists and maps show their size alone; a map shows its size alone (two
// maps deepEquals finds equal may hold different entries, when one holds
// two keys it finds equal to each other); an object that holds values its
// class; every other value, itself (doubles as deepHash takes them).
constexpr std::size_t kSketchedElements = 8;
enum class SketchTag : std::uint64_t { Null, Double, String, List, Map, Holder, Other };

void sketchInto(Hasher& h, const ns::Value& v, bool outermost) {
  if (v.isNull()) {
    h.combine(static_cast<std::uint64_t>(SketchTag::Null));
  } else if (auto d = v.ifDouble()) {
    h.combine(static_cast<std::uint64_t>(SketchTag::Double));
    h.combine(std::isnan(*d) ? 0x7FF8000000000000ULL : *d == 0 ? 0 : std::bit_cast<std::uint64_t>(*d));
  } else if (auto text = v.ifString()) {
    h.combine(static_cast<std::uint64_t>(SketchTag::String));
    h.combine(*text);
  } else if (auto list = v.ifArray()) {
    h.combine(static_cast<std::uint64_t>(SketchTag::List));
    h.combine(list->size());
    if (outermost) {
      for (std::size_t i = 0; i < list->size() && i < kSketchedElements; ++i) sketchInto(h, (*list)[i], false);
    }
  } else if (auto map = MapView::of(v)) {
    h.combine(static_cast<std::uint64_t>(SketchTag::Map));
    h.combine(map->size());
  } else if (v.isObject() && dynamic_cast<const ns::ValueHolder*>(v.asObject().get())) {
    h.combine(static_cast<std::uint64_t>(SketchTag::Holder));
    h.combine(v.asObject()->className());
  } else {
    h.combine(static_cast<std::uint64_t>(SketchTag::Other));
    h.combine(static_cast<std::uint64_t>(v.hash()));
  }
}

std::uint64_t sketchOf(const MapView::Entry& entry) {
  Hasher h;
  if (entry.key) {
    sketchInto(h, *entry.key, true);
  } else {
    h.combine(static_cast<std::uint64_t>(SketchTag::String));
    h.combine(*entry.text);
  }
  return h.finalize();
}

// The entries of `right` by the sketches of their keys.
class SketchIndex {
 public:
  explicit SketchIndex(const MapView& right) {
    right.eachEntry([&](const MapView::Entry& e) {
      entries_.push_back(e);
      return true;
    });
    sketches_.reserve(entries_.size());
    for (const auto& e : entries_) sketches_.push_back(sketchOf(e));
    if (entries_.size() <= kScanned) return;
    order_.resize(entries_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return sketches_[a] != sketches_[b] ? sketches_[a] < sketches_[b] : a < b;
    });
  }
  // Calls f(entry) for each entry whose key's sketch is `sketch`, in the
  // map's order, until f answers false.
  template <class F>
  void withSketch(std::uint64_t sketch, F&& f) const {
    if (order_.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (sketches_[i] == sketch && !f(entries_[i])) return;
      }
      return;
    }
    auto at = std::lower_bound(order_.begin(), order_.end(), sketch,
                               [&](std::size_t i, std::uint64_t s) { return sketches_[i] < s; });
    for (; at != order_.end() && sketches_[*at] == sketch; ++at) {
      if (!f(entries_[*at])) return;
    }
  }

 private:
  static constexpr std::size_t kScanned = 8;  // maps up to this size are scanned
  std::vector<MapView::Entry> entries_;
  std::vector<std::uint64_t> sketches_;
  std::vector<std::size_t> order_;  // positions by sketch, then position; empty for a small map
};

// Compares `lhs` and `rhs` as far as one level tells: false when they differ
// there; else the pairs of their elements and entries go to `compare`,
// which answers whether that pair is equal (or takes it for later and
// answers true). A map's entry is matched as deepEquals says: the first key
// of the other map that equals its key, found among those that share its
// sketch; a string key at once, any other through `compare` when one key
// shares the sketch, and through `firstMatch` (key, value, the candidate
// entries in order) when several do. The values handed over lie in `lhs`
// and `rhs`, and last as long as they do. Values that are neither lists,
// maps nor doubles go to `valueEqual`, ns::Value's equality (which may take
// two objects for later as well). An object is equal to itself unless
// `sameObjectIsEqual` is false (see ns::equalToACopy).
template <class Compare, class FirstMatch, class ValueEqual>
bool equalAtThisLevel(const ns::Value& lhs, const ns::Value& rhs, bool sameObjectIsEqual, Compare&& compare,
                      FirstMatch&& firstMatch, ValueEqual&& valueEqual) {
  if (lhs.isNull() && rhs.isNull()) return true;
  if (lhs.isNull() || rhs.isNull()) return false;
  if (sameObjectIsEqual && lhs.isObject() && rhs.isObject() && lhs.asObject() == rhs.asObject()) return true;
  if (auto a = lhs.ifArray()) {
    if (auto b = rhs.ifArray()) {
      if (a->size() != b->size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (!compare((*a)[i], (*b)[i])) return false;
      }
      return true;
    }
  }
  auto left = MapView::of(lhs);
  auto right = left ? MapView::of(rhs) : std::nullopt;
  if (left && right) {
    if (left->size() != right->size()) return false;
    if (left->dictionary() && right->dictionary()) {
      // Unique keys in one order on both sides: a key's match is the entry
      // in the same place, or there is none.
      for (auto i = left->dictionary()->begin(), j = right->dictionary()->begin(); i != left->dictionary()->end();
           ++i, ++j) {
        if (i->first != j->first || !compare(i->second, j->second)) return false;
      }
      return true;
    }
    const SketchIndex index(*right);
    return left->eachEntry([&](const MapView::Entry& l) {
      const ns::Value* matchedValue = nullptr;
      std::vector<ns::EqualityWalk::Entry> candidates;
      index.withSketch(sketchOf(l), [&](const MapView::Entry& r) {
        if (l.text) {
          // A string equals a string of the same text, and nothing else.
          if (!r.text || *r.text != *l.text) return true;
          matchedValue = r.value;
          return false;
        }
        if (!r.text) candidates.emplace_back(r.key, r.value);
        return true;
      });
      if (l.text) return matchedValue && compare(*l.value, *matchedValue);
      if (candidates.empty()) return false;
      if (candidates.size() == 1) return compare(*l.key, *candidates[0].first) && compare(*l.value, *candidates[0].second);
      return firstMatch(*l.key, *l.value, std::move(candidates));
    });
  }
  if (auto a = lhs.ifDouble()) {
    if (auto b = rhs.ifDouble()) return *a == *b || (std::isnan(*a) && std::isnan(*b));
  }
  return valueEqual(lhs, rhs);
}

// deepEquals one level at a time, for the walks without recursion, keys
// included: records compare their fields with it, objects of other kinds
// go on with ns::Value's equality.
class DeepEqualsRule final : public ns::EqualityRule {
 public:
  bool equalAtThisLevel(const ns::Value& lhs, const ns::Value& rhs, ns::EqualityWalk& walk) const override {
    return host_api::equalAtThisLevel(
        lhs, rhs, walk.sameObjectIsEqual(), [&](const ns::Value& a, const ns::Value& b) { return walk.equal(a, b, this); },
        [&](const ns::Value& key, const ns::Value& value, std::vector<ns::EqualityWalk::Entry> candidates) {
          return walk.equalToFirstMatch(key, value, std::move(candidates), this);
        },
        [&](const ns::Value& a, const ns::Value& b) { return a.isObject() && b.isObject() ? walk.equal(a, b) : a == b; });
  }
};

const DeepEqualsRule& deepEqualsRule() {
  static constexpr DeepEqualsRule rule;
  return rule;
}

bool deepEqualsAt(const ns::Value& lhs, const ns::Value& rhs, int depth) {
  if (depth >= kRecursiveLevels) [[unlikely]] return ns::equalWithoutRecursion(lhs, rhs, &deepEqualsRule());
  return equalAtThisLevel(
      lhs, rhs, true, [depth](const ns::Value& a, const ns::Value& b) { return deepEqualsAt(a, b, depth + 1); },
      [depth](const ns::Value& key, const ns::Value& value, const std::vector<ns::EqualityWalk::Entry>& candidates) {
        for (const auto& [k, v] : candidates) {
          if (deepEqualsAt(key, *k, depth + 1)) return deepEqualsAt(value, *v, depth + 1);
        }
        return false;
      },
      [](const ns::Value& a, const ns::Value& b) { return a == b; });
}

}  // namespace

bool deepEquals(const ns::Value& lhs, const ns::Value& rhs) { return deepEqualsAt(lhs, rhs, 0); }

void Hasher::combine(std::uint64_t word) { state_.addWord(word); }

void Hasher::combine(std::string_view text) { state_.addWord(ns::keyedHash(text)); }

std::uint64_t Hasher::finalize() const { return state_.finish(); }

namespace {

// What a map entry adds to its map's sum, from the hashes of its key and value.
std::uint64_t entryHash(std::uint64_t key, std::uint64_t value) {
  return value ^ (key * 31);  // unsigned: wraps around by definition
}

// What a map's entries add to its hash: the sum of their distinct words
// (entryHash), whatever their order. deepEquals finds two maps equal when
// each entry of either finds an equal entry in the other, so a map holding
// keys equal to each other (NaNs of other bits, maps of either form) with
// equal values equals one of the same size that holds such entries another
// number of times: {NaN1: 1, NaN2: 1, m: 3} equals {NaN1: 1, m: 3, n: 3},
// where n is the map m in the other form. Only the distinct words count.
class DistinctSum {
 public:
  // `entries`: how many words will come (more may, at some cost).
  explicit DistinctSum(std::size_t entries) {
    if (entries > kInline) slots_.assign(std::bit_ceil(2 * entries), 0);
  }
  void add(std::uint64_t word) {
    if (isNew(word)) total_ += word;  // unsigned: wraps around by definition
  }
  std::uint64_t sum() const { return total_; }

 private:
  static constexpr std::size_t kInline = 8;

  // A small map's words are compared with each other; a larger one's are
  // kept in a table by their own bits (hashes under the process's key, which
  // no one can choose to collide), at most half full.
  bool isNew(std::uint64_t word) {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (inline_[i] == word) return false;
      }
      if (count_ < kInline) {
        inline_[count_++] = word;
        return true;
      }
      grow(std::vector<std::uint64_t>(inline_, inline_ + count_), true);
    }
    if (word == 0) return !std::exchange(sawZero_, true);  // 0 marks an empty slot
    if (2 * (count_ + 1) > slots_.size()) grow(std::move(slots_), false);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(word) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == word) return false;
      if (slots_[i] == 0) {
        slots_[i] = word;
        ++count_;
        return true;
      }
    }
  }
  // Moves the words kept (the small map's, or the table's with 0 for an
  // empty slot) to a larger table.
  void grow(std::vector<std::uint64_t> kept, bool fromInline) {
    slots_.assign(std::max<std::size_t>(4 * kInline, 2 * kept.size()), 0);
    const std::size_t mask = slots_.size() - 1;
    count_ = 0;
    for (std::uint64_t word : kept) {
      if (word == 0) {
        if (fromInline) sawZero_ = true;  // in the table, 0 is an empty slot
        continue;
      }
      std::size_t i = static_cast<std::size_t>(word) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = word;
      ++count_;
    }
  }

  std::uint64_t total_ = 0;
  std::size_t count_ = 0;  // words kept, but for 0
  bool sawZero_ = false;
  std::uint64_t inline_[kInline];
  std::vector<std::uint64_t> slots_;
};

// deepHash spells a value's shape out in the words it feeds, so that values
// deepEquals finds different cannot be chosen to share a hash (null is not
// 0.0, [[a], b] is not [a, [b]]):
// - null: a word of its own;
// - a double: a word of its kind, then its bits (one word for every NaN, and
//   for either zero, which deepEquals finds equal);
// - a list: a word of its kind and size, then its elements;
// - a map: a word of its kind and size, then the sum of the distinct words
//   its entries add (entryHash, DistinctSum), whatever their order;
// - any other value (an object included): its hash, which is keyed and
//   spells its own kind, so that no one can make it equal another word here.
enum class HashKind : std::uint64_t { Null = 1, Double, List, Map };

std::uint64_t kindWord(HashKind kind, std::uint64_t size = 0) {
  return size << 3 | static_cast<std::uint64_t>(kind);  // sizes of values in memory leave the 3 bits free
}

// The word of a value's kind, where it has one before its content.
void feedKind(const ns::Value& value, Hasher& hasher) {
  if (value.isDouble()) return hasher.combine(kindWord(HashKind::Double));
  if (auto list = value.ifArray()) return hasher.combine(kindWord(HashKind::List, list->size()));
  if (auto map = MapView::of(value)) return hasher.combine(kindWord(HashKind::Map, map->size()));
}

// The last word of a value that holds no other value (or of an object,
// through its own hash).
std::uint64_t scalarWord(const ns::Value& value) {
  if (value.isNull()) return kindWord(HashKind::Null);
  if (auto d = value.ifDouble()) {
    if (std::isnan(*d)) return 0x7FF8000000000000ULL;
    if (*d == 0) return 0;
    return std::bit_cast<std::uint64_t>(*d);
  }
  return static_cast<std::uint64_t>(value.hash());
}

// A value that holds no other value (or an object), whole.
void hashScalar(const ns::Value& value, Hasher& hasher) {
  if (value.isDouble()) hasher.combine(kindWord(HashKind::Double));
  hasher.combine(scalarWord(value));
}

// deepHash without recursion, as frames of ns::hashWithoutRecursion. Every
// frame here feeds a hasher, and what it is given (take) goes into it: a
// list's elements go into the hasher the list itself feeds, a map's keys and
// values each into a fresh one, a record's fields into its own. A list has
// nothing to do after its last element, so it makes way for that element's
// frame: a chain of lists takes no room. Each frame feeds a part's kind
// before handing the part out.
class DeepHashFrame : public ns::HashFrame {
 public:
  // What this frame's parts are fed to.
  virtual Hasher& hasher() = 0;
  void take(std::uint64_t hash) override { hasher().combine(hash); }

 protected:
  // `part`, once its kind is fed.
  const ns::Value* handOut(const ns::Value& part) {
    feedKind(part, hasher());
    return &part;
  }
};

class DeepHashRule final : public ns::HashRule {
 public:
  std::unique_ptr<ns::HashFrame> open(const ns::Value& value, ns::HashFrame& above,
                                      std::uint64_t& hash) const override;
};

const DeepHashRule& deepHashRule() {
  static constexpr DeepHashRule rule;
  return rule;
}

// One value hashed into the caller's hasher, or into one of its own.
class HasherFrame final : public DeepHashFrame {
 public:
  HasherFrame(const ns::Value& value, Hasher& into) : value_(&value), into_(into) {}
  explicit HasherFrame(const ns::Value& value) : value_(&value), into_(own_) {}
  Hasher& hasher() override { return into_; }
  const ns::Value* next(const ns::HashRule*& rule) override {
    rule = &deepHashRule();
    return value_ ? handOut(*std::exchange(value_, nullptr)) : nullptr;
  }
  std::optional<std::uint64_t> result() override {
    if (&into_ == &own_) return own_.finalize();
    return std::nullopt;
  }

 private:
  const ns::Value* value_;
  Hasher own_;
  Hasher& into_;
};

// A list's elements, into the hasher the list feeds.
class ListFrame final : public DeepHashFrame {
 public:
  ListFrame(const ns::Array& list, Hasher& into) : list_(list), into_(into) {}
  Hasher& hasher() override { return into_; }
  const ns::Value* next(const ns::HashRule*& rule) override {
    rule = &deepHashRule();
    return at_ < list_.size() ? handOut(list_[at_++]) : nullptr;
  }
  bool finishedByLastPart() const override { return at_ == list_.size(); }
  std::optional<std::uint64_t> result() override { return std::nullopt; }

 private:
  const ns::Array& list_;
  Hasher& into_;
  std::size_t at_ = 0;
};

// A map's entries in three steps each: the key into a fresh hasher, then the
// value into another, then what the two add to the map's sum, which is the
// map's hash once all entries are done.
class MapFrame final : public DeepHashFrame {
 public:
  explicit MapFrame(const MapView& map) : map_(map) {
    if (map.dictionary()) entry_ = map.dictionary()->begin();
  }
  Hasher& hasher() override { return current_; }
  const ns::Value* next(const ns::HashRule*& rule) override {
    rule = &deepHashRule();
    const ns::Dictionary* dictionary = map_.dictionary();
    for (;;) {
      if (dictionary ? entry_ == dictionary->end() : pair_ == map_.pairs()->size()) return nullptr;
      switch (step_) {
        case Step::Key:
          current_ = Hasher();
          step_ = Step::Value;
          if (!dictionary) return handOut((*map_.pairs())[pair_].first);
          hashScalar(ns::Value(entry_->first), current_);
          continue;
        case Step::Value:
          key_ = current_.finalize();
          current_ = Hasher();
          step_ = Step::Sum;
          return handOut(dictionary ? entry_->second : (*map_.pairs())[pair_].second);
        case Step::Sum:
          sum_.add(entryHash(key_, current_.finalize()));
          step_ = Step::Key;
          if (dictionary) ++entry_;
          else ++pair_;
          continue;
      }
    }
  }
  std::optional<std::uint64_t> result() override { return sum_.sum(); }

 private:
  enum class Step : std::uint8_t { Key, Value, Sum };
  MapView map_;
  ns::Dictionary::const_iterator entry_{};
  std::size_t pair_ = 0;
  Hasher current_;
  std::uint64_t key_ = 0;
  DistinctSum sum_{map_.size()};
  Step step_ = Step::Key;
};

std::unique_ptr<ns::HashFrame> DeepHashRule::open(const ns::Value& value, ns::HashFrame& above,
                                                  std::uint64_t& hash) const {
  if (const ns::Array* list = value.ifArray()) {
    if (auto deep = dynamic_cast<DeepHashFrame*>(&above)) return std::make_unique<ListFrame>(*list, deep->hasher());
    return std::make_unique<HasherFrame>(value);
  }
  if (auto map = MapView::of(value)) return std::make_unique<MapFrame>(*map);
  if (value.isObject()) return ns::valueHashRule().open(value, above, hash);  // its own hash
  hash = scalarWord(value);
  return nullptr;
}

// A record's hash: its type name, then its fields through deepHash, into a
// hasher of its own.
class RecordFrame final : public DeepHashFrame {
 public:
  explicit RecordFrame(const PigeonRecord& record) : fields_(record.toList()) { own_.combine(record.typeName()); }
  Hasher& hasher() override { return own_; }
  const ns::Value* next(const ns::HashRule*& rule) override {
    rule = &deepHashRule();
    return at_ < fields_.size() ? handOut(fields_[at_++]) : nullptr;
  }
  std::optional<std::uint64_t> result() override { return own_.finalize(); }

 private:
  Hasher own_;
  ns::Array fields_;
  std::size_t at_ = 0;
};

[[gnu::noinline]] void deepHashWithStack(const ns::Value& root, Hasher& hasher) {
  HasherFrame frame(root, hasher);
  ns::hashWithoutRecursion(frame);
}

void deepHashAt(const ns::Value& value, Hasher& hasher, int depth) {
  if (auto a = value.ifArray()) {
    if (depth >= kRecursiveLevels) [[unlikely]] return deepHashWithStack(value, hasher);
    hasher.combine(kindWord(HashKind::List, a->size()));
    for (auto& e : *a) deepHashAt(e, hasher, depth + 1);
    return;
  }
  if (auto map = MapView::of(value)) {
    if (depth >= kRecursiveLevels) [[unlikely]] return deepHashWithStack(value, hasher);
    hasher.combine(kindWord(HashKind::Map, map->size()));
    DistinctSum sum(map->size());
    map->each([&](const ns::Value& k, const ns::Value& v) {
      Hasher kh, vh;
      deepHashAt(k, kh, depth + 1);
      deepHashAt(v, vh, depth + 1);
      sum.add(entryHash(kh.finalize(), vh.finalize()));
      return true;
    });
    hasher.combine(sum.sum());
    return;
  }
  hashScalar(value, hasher);
}

}  // namespace

void deepHash(const ns::Value& value, Hasher& hasher) { deepHashAt(value, hasher, 0); }

// ---------------------------------------------------------------------------

bool PigeonRecord::isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const {
  auto o = dynamic_cast<const PigeonRecord*>(&other);
  if (!o || o->typeName() != typeName()) return false;
  // deepEquals of the two lists of fields: as long, and equal field by field.
  ns::Array mine = toList();
  ns::Array theirs = o->toList();
  if (mine.size() != theirs.size()) return false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (!walk.equalMade(std::move(mine[i]), std::move(theirs[i]), &deepEqualsRule())) return false;
  }
  return true;
}

std::unique_ptr<ns::HashFrame> PigeonRecord::hashFrame() const { return std::make_unique<RecordFrame>(*this); }

bool PigeonRecord::describeAtThisLevel(ns::DescriptionWalk& walk) const {
  auto names = fieldNames();
  auto values = toList();
  walk.text(typeName() + "(");
  for (std::size_t i = 0; i < names.size(); ++i) {
    walk.text((i > 0 ? ", " : "") + names[i] + ": ");
    // A field's text: nil for none, a string as it is, anything else described.
    const ns::Value field = i < values.size() ? values[i] : ns::Value();
    if (field.isNull()) walk.text("nil");
    else if (auto text = field.ifString()) walk.text(*text);
    else walk.valueMade(field);
  }
  walk.text(")");
  return true;
}

bool PigeonEnumValue::isEqual(const ns::Object& other) const {
  auto o = dynamic_cast<const PigeonEnumValue*>(&other);
  return o && o->typeName_ == typeName_ && o->number_ == number_;
}

std::size_t PigeonEnumValue::hash() const {
  Hasher h;
  h.combine(typeName_);
  h.combine(static_cast<std::uint64_t>(number_));
  return static_cast<std::size_t>(h.finalize());
}

// ---------------------------------------------------------------------------

Arguments::Arguments(const ns::Value& message, std::size_t count, std::string method)
    : message_(message), method_(std::move(method)) {
  list_ = message_.ifArray();
  if (!list_) {
    throw PigeonError(kInvalidArgumentsCode, method_ + ": the message is not a list of arguments (" +
                                                 ns::Value::kindName(message.kind()) + ")");
  }
  if (list_->size() < count) {
    throw PigeonError(kInvalidArgumentsCode, method_ + ": expected " + std::to_string(count) + " arguments, got " +
                                                 std::to_string(list_->size()));
  }
}

std::string describeKind(const ns::Value& value) {
  if (!value.isObject()) return ns::Value::kindName(value.kind());
  if (auto record = value.ifObject<PigeonRecord>()) return "a " + record->typeName() + " record";
  if (auto e = value.ifObject<PigeonEnumValue>()) return "a " + e->typeName() + " enum value";
  return "an object of class " + value.asObject()->className();
}

void Arguments::mismatch(std::size_t index, std::string_view expected) const {
  const ns::Value& v = index < list_->size() ? (*list_)[index] : ns::Value();
  throw PigeonError(kInvalidArgumentsCode, method_ + ": argument " + std::to_string(index) + " must be " +
                                               std::string(expected) + ", not " + describeKind(v));
}

const ns::Value& Arguments::at(std::size_t index) const {
  static const ns::NoDestroy<ns::Value> null;  // answered by reference, read until the end
  return index < list_->size() ? (*list_)[index] : *null;
}

std::string Arguments::string(std::size_t index) const {
  if (auto s = at(index).ifString()) return *s;
  mismatch(index, "a string");
}
std::optional<std::string> Arguments::optionalString(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return string(index);
}
bool Arguments::boolean(std::size_t index) const {
  if (auto b = at(index).ifBool()) return *b;
  mismatch(index, "a boolean");
}
std::optional<bool> Arguments::optionalBoolean(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return boolean(index);
}
std::int64_t Arguments::integer(std::size_t index) const {
  if (auto i = at(index).ifInteger()) return *i;
  mismatch(index, "an integer");
}
std::optional<std::int64_t> Arguments::optionalInteger(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return integer(index);
}
double Arguments::number(std::size_t index) const {
  if (auto d = at(index).ifDouble()) return *d;
  if (auto i = at(index).ifInteger()) return static_cast<double>(*i);
  mismatch(index, "a number");
}
std::optional<double> Arguments::optionalNumber(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return number(index);
}
const ns::Array& Arguments::list(std::size_t index) const {
  if (auto a = at(index).ifArray()) return *a;
  mismatch(index, "a list");
}
std::optional<ns::Array> Arguments::optionalList(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return list(index);
}
std::vector<std::string> Arguments::stringList(std::size_t index) const {
  std::vector<std::string> out;
  for (auto& e : list(index)) {
    auto s = e.ifString();
    if (!s) mismatch(index, "a list of strings");
    out.push_back(*s);
  }
  return out;
}
std::optional<std::vector<std::string>> Arguments::optionalStringList(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return stringList(index);
}
const ns::Dictionary& Arguments::dictionary(std::size_t index) const {
  if (auto d = at(index).ifDictionary()) return *d;
  mismatch(index, "a map with string keys");
}
std::optional<ns::Dictionary> Arguments::optionalDictionary(std::size_t index) const {
  if (at(index).isNull()) return std::nullopt;
  return dictionary(index);
}
const ns::Value& Arguments::value(std::size_t index) const {
  if (at(index).isNull()) mismatch(index, "a value");
  return at(index);
}

// ---------------------------------------------------------------------------

void Completion::success(const ns::Value& result) const { reply_(ns::Value(ns::Array{result})); }
void Completion::failure(const PigeonError& error) const { reply_(wrapError(error)); }
void Completion::failure(const FlutterError& error) const { reply_(wrapError(error)); }
void Completion::failure(const ns::Error& error) const { reply_(wrapError(error)); }

std::function<void(const ns::Value&, Reply)> synchronous(SyncBody body) {
  return [body = std::move(body)](const ns::Value& message, Reply reply) {
    ns::Value answer;
    try {
      answer = ns::Value(ns::Array{body(message)});
    } catch (...) {
      answer = wrapCurrentException();
    }
    reply(answer);
  };
}

std::function<void(const ns::Value&, Reply)> asynchronous(std::function<void(const ns::Value&, Completion)> body) {
  return [body = std::move(body)](const ns::Value& message, Reply reply) {
    // The body may answer and then raise; only the first answer counts. The
    // completion may be called on another thread while the body raises here.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply once = [reply, answered](const ns::Value& v) {
      if (answered->exchange(true)) return;
      reply(v);
    };
    try {
      body(message, Completion(once));
    } catch (...) {
      once(wrapCurrentException());
    }
  };
}

namespace {

// The one reply a message owes, shared by every copy of its reply callback.
// Work that would have answered can be dropped unrun (a queue closed while
// the host ends releases what it still holds): when the last copy goes
// unanswered, the Dart side gets the error triple instead of waiting forever.
class PendingAnswer {
 public:
  PendingAnswer(std::string method, FlutterReply callback)
      : method_(std::move(method)), callback_(std::move(callback)) {}
  ~PendingAnswer() {
    if (answered_.exchange(true)) return;
    callback_(wrapError(PigeonError(kUnansweredCode, method_ + ": the call ended without an answer; the work that "
                                                               "would have answered it was dropped (as when the "
                                                               "host is ending)")));
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  void answer(const ns::Value& reply) {
    if (answered_.exchange(true)) return;
    callback_(reply);
  }

 private:
  std::string method_;
  FlutterReply callback_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void setUpMethods(const std::shared_ptr<FlutterBinaryMessenger>& messenger,
                  const std::shared_ptr<const FlutterMessageCodec>& codec, std::string_view package,
                  std::string_view api, std::string_view suffix, bool hasApi, const std::vector<Method>& methods) {
  for (const auto& method : methods) {
    FlutterBasicMessageChannel channel(channelName(package, api, method.name, suffix), messenger, codec);
    if (!hasApi || !method.handler) {
      channel.setMessageHandler(nullptr);
      continue;
    }
    auto handler = method.handler;
    std::string name = method.name;
    channel.setMessageHandler(
        [handler, name](const ns::Value& message, FlutterReply callback) {
          auto pending = std::make_shared<PendingAnswer>(name, std::move(callback));
          handler(message, [pending](const ns::Value& reply) { pending->answer(reply); });
        },
        [name](const ns::Error& error, FlutterReply callback) {
          callback(wrapError(PigeonError(kInvalidArgumentsCode, name + ": the message cannot be decoded: " +
                                                                    error.localizedDescription())));
        });
  }
}

}  // namespace host_api
