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
#include <unordered_map>
#include <utility>
#include <vector>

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
// or a FlutterStandardMap (its pairs in their order, and the reference of
// the value that holds it).
class MapView {
 public:
  static std::optional<MapView> of(const ns::Value& v) {
    if (auto d = v.ifDictionary()) return MapView(d, nullptr, nullptr);
    if (!v.isObject()) return std::nullopt;
    if (auto m = dynamic_cast<const FlutterStandardMap*>(v.asObject().get())) return MapView(nullptr, m, &v.asObject());
    return std::nullopt;
  }
  std::size_t size() const { return dictionary_ ? dictionary_->size() : map_->size(); }
  const ns::Dictionary* dictionary() const { return dictionary_; }
  // Null for a dictionary.
  const FlutterStandardMap* map() const { return map_; }
  const std::vector<FlutterStandardMap::Entry>& pairs() const { return map_->entries(); }
  // The reference that holds the map (which lives as long as the value read).
  const std::shared_ptr<ns::Object>& holder() const { return *holder_; }

 private:
  MapView(const ns::Dictionary* d, const FlutterStandardMap* m, const std::shared_ptr<ns::Object>* holder)
      : dictionary_(d), map_(m), holder_(holder) {}
  const ns::Dictionary* dictionary_;
  const FlutterStandardMap* map_;
  const std::shared_ptr<ns::Object>* holder_;
};

// The walks below recurse while they are at most this many levels deep, and
// go on with a stack of their own below that.
using ns::limits::kRecursiveLevels;

// What one comparison learns of the maps of the other form whose keys it
// matches, each worked out once however often the comparison meets the
// map: the hash of every key (deepHash), taken where the map is first
// hashed as part of a key that holds it; and which keys equal a copy of
// themselves, as far as a search needed to know. It holds each map as long
// as the comparison runs, so that no other map takes its address meanwhile
// (a record may make its fields anew each time they are read). Maps of one
// entry are never looked up: their one key is the only candidate.
class KeyMemo {
 public:
  struct Known {
    std::shared_ptr<const ns::Object> holds;
    std::vector<std::uint64_t> keyHashes;  // empty until known
    std::vector<std::int8_t> copyEqual;    // per key: -1 not known, 0 or 1; empty until one is known
  };

  // The memo of a comparison: null until something was kept.
  static KeyMemo* ifAny(ns::EqualityScratch* scratch) {
    if (!scratch) return nullptr;
    return static_cast<KeyMemo*>(scratch->slot(&kOwner).get());
  }
  static KeyMemo& of(ns::EqualityScratch& scratch) {
    std::shared_ptr<void>& slot = scratch.slot(&kOwner);
    if (!slot) slot = std::make_shared<KeyMemo>();
    return *static_cast<KeyMemo*>(slot.get());
  }

  Known* find(const FlutterStandardMap* map) {
    auto it = known_.find(map);
    return it == known_.end() ? nullptr : &it->second;
  }
  Known& at(const MapView& map) {
    auto [it, added] = known_.try_emplace(map.map());
    if (added) it->second.holds = map.holder();
    return it->second;
  }

 private:
  static constexpr char kOwner = 0;  // its address names the scratch's slot
  // Addresses of maps this comparison holds: nothing from outside chooses them.
  std::unordered_map<const FlutterStandardMap*, Known> known_;
};

}  // namespace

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

// A map of the other form whose keys' hashes a comparison keeps, as it is
// hashed: the hashes it kept already, or where to keep them.
class KeptKeyHashes {
 public:
  KeptKeyHashes(const MapView& map, ns::EqualityScratch* scratch) {
    if (!scratch || !map.map() || map.size() < 2) return;
    known_ = &KeyMemo::of(*scratch).at(map);
    if (known_->keyHashes.empty()) taking_.reserve(map.size());
  }
  // The hash of the key at `position`, when kept already.
  std::optional<std::uint64_t> kept(std::size_t position) const {
    if (!known_ || known_->keyHashes.empty()) return std::nullopt;
    return known_->keyHashes[position];
  }
  void take(std::uint64_t hash) {
    if (known_ && known_->keyHashes.empty()) taking_.push_back(hash);
  }
  // Once every key was hashed.
  void keep() {
    if (known_ && known_->keyHashes.empty()) known_->keyHashes = std::move(taking_);
  }

 private:
  KeyMemo::Known* known_ = nullptr;
  std::vector<std::uint64_t> taking_;
};

// deepHash without recursion, as frames of ns::hashWithoutRecursion. Every
// frame here feeds a hasher, and what it is given (take) goes into it: a
// list's elements go into the hasher the list itself feeds, a map's keys and
// values each into a fresh one, a record's fields into its own. A list has
// nothing to do after its last element, so it makes way for that element's
// frame: a chain of lists takes no room. Each frame feeds a part's kind
// before handing the part out. Frames of a comparison's hash (of a map's
// keys, to match them) carry its scratch, where the maps they meet keep
// their keys' hashes.
class DeepHashFrame : public ns::HashFrame {
 public:
  // What this frame's parts are fed to.
  virtual Hasher& hasher() = 0;
  void take(std::uint64_t hash) override { hasher().combine(hash); }
  ns::EqualityScratch* scratch() const { return scratch_; }
  void setScratch(ns::EqualityScratch* scratch) { scratch_ = scratch; }

 protected:
  explicit DeepHashFrame(ns::EqualityScratch* scratch) : scratch_(scratch) {}
  // `part`, once its kind is fed.
  const ns::Value* handOut(const ns::Value& part) {
    feedKind(part, hasher());
    return &part;
  }

 private:
  ns::EqualityScratch* scratch_;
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
  HasherFrame(const ns::Value& value, Hasher& into, ns::EqualityScratch* scratch)
      : DeepHashFrame(scratch), value_(&value), into_(into) {}
  HasherFrame(const ns::Value& value, ns::EqualityScratch* scratch)
      : DeepHashFrame(scratch), value_(&value), into_(own_) {}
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
  ListFrame(const ns::Array& list, Hasher& into, ns::EqualityScratch* scratch)
      : DeepHashFrame(scratch), list_(list), into_(into) {}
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

// A map's entries in three steps each: the key into a fresh hasher (unless
// its hash is kept already), then the value into another, then what the two
// add to the map's sum, which is the map's hash once all entries are done.
class MapFrame final : public DeepHashFrame {
 public:
  MapFrame(const MapView& map, ns::EqualityScratch* scratch)
      : DeepHashFrame(scratch), map_(map), kept_(map, scratch) {
    if (map.dictionary()) entry_ = map.dictionary()->begin();
  }
  Hasher& hasher() override { return current_; }
  const ns::Value* next(const ns::HashRule*& rule) override {
    rule = &deepHashRule();
    const ns::Dictionary* dictionary = map_.dictionary();
    for (;;) {
      if (dictionary ? entry_ == dictionary->end() : pair_ == map_.size()) return nullptr;
      switch (step_) {
        case Step::Key:
          current_ = Hasher();
          step_ = Step::Value;
          if (dictionary) {
            hashScalar(ns::Value(entry_->first), current_);
            continue;
          }
          if (auto kept = kept_.kept(pair_)) {
            key_ = *kept;
            step_ = Step::KeptValue;
            continue;
          }
          return handOut(map_.pairs()[pair_].first);
        case Step::Value:
          key_ = current_.finalize();
          if (!dictionary) kept_.take(key_);
          [[fallthrough]];
        case Step::KeptValue:
          current_ = Hasher();
          step_ = Step::Sum;
          return handOut(dictionary ? entry_->second : map_.pairs()[pair_].second);
        case Step::Sum:
          sum_.add(entryHash(key_, current_.finalize()));
          step_ = Step::Key;
          if (dictionary) ++entry_;
          else ++pair_;
          continue;
      }
    }
  }
  std::optional<std::uint64_t> result() override {
    kept_.keep();
    return sum_.sum();
  }

 private:
  enum class Step : std::uint8_t { Key, Value, KeptValue, Sum };
  MapView map_;
  KeptKeyHashes kept_;
  ns::Dictionary::const_iterator entry_{};
  std::size_t pair_ = 0;
  Hasher current_;
  std::uint64_t key_ = 0;
  DistinctSum sum_{map_.size()};
  Step step_ = Step::Key;
};

// A record's hash: its type name, then its fields through deepHash, into a
// hasher of its own.
class RecordFrame final : public DeepHashFrame {
 public:
  explicit RecordFrame(const PigeonRecord& record) : DeepHashFrame(nullptr), fields_(record.toList()) {
    own_.combine(record.typeName());
  }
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

// The frame of an object's hash, which hashes the value holding it; a
// record's carries `scratch` on to its fields.
std::unique_ptr<ns::HashFrame> objectFrame(const ns::Value& value, ns::HashFrame& above, std::uint64_t& hash,
                                           ns::EqualityScratch* scratch) {
  auto frame = ns::valueHashRule().open(value, above, hash);
  if (scratch) {
    if (auto record = dynamic_cast<RecordFrame*>(frame.get())) record->setScratch(scratch);
  }
  return frame;
}

std::unique_ptr<ns::HashFrame> DeepHashRule::open(const ns::Value& value, ns::HashFrame& above,
                                                  std::uint64_t& hash) const {
  if (!value.isArray() && !value.isDictionary() && !value.isObject()) {
    hash = scalarWord(value);
    return nullptr;
  }
  auto deep = dynamic_cast<DeepHashFrame*>(&above);
  ns::EqualityScratch* scratch = deep ? deep->scratch() : nullptr;
  if (const ns::Array* list = value.ifArray()) {
    if (deep) return std::make_unique<ListFrame>(*list, deep->hasher(), scratch);
    return std::make_unique<HasherFrame>(value, scratch);
  }
  if (auto map = MapView::of(value)) return std::make_unique<MapFrame>(*map, scratch);
  return objectFrame(value, above, hash, scratch);  // its own hash
}

[[gnu::noinline]] void deepHashWithStack(const ns::Value& root, Hasher& hasher, ns::EqualityScratch* scratch) {
  HasherFrame frame(root, hasher, scratch);
  ns::hashWithoutRecursion(frame);
}

// `scratch`: where a comparison keeps the hashes of the keys of the maps
// of the other form it meets (null for deepHash itself).
void deepHashAt(const ns::Value& value, Hasher& hasher, int depth, ns::EqualityScratch* scratch) {
  if (auto a = value.ifArray()) {
    if (depth >= kRecursiveLevels) [[unlikely]] return deepHashWithStack(value, hasher, scratch);
    hasher.combine(kindWord(HashKind::List, a->size()));
    for (auto& e : *a) deepHashAt(e, hasher, depth + 1, scratch);
    return;
  }
  if (auto map = MapView::of(value)) {
    if (depth >= kRecursiveLevels) [[unlikely]] return deepHashWithStack(value, hasher, scratch);
    hasher.combine(kindWord(HashKind::Map, map->size()));
    DistinctSum sum(map->size());
    auto entry = [&](std::uint64_t keyHash, const ns::Value& v) {
      Hasher vh;
      deepHashAt(v, vh, depth + 1, scratch);
      sum.add(entryHash(keyHash, vh.finalize()));
    };
    if (auto dictionary = map->dictionary()) {
      for (auto& [k, v] : *dictionary) {
        Hasher kh;
        hashScalar(ns::Value(k), kh);
        entry(kh.finalize(), v);
      }
    } else {
      KeptKeyHashes kept(*map, scratch);
      const auto& pairs = map->pairs();
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::optional<std::uint64_t> keyHash = kept.kept(i);
        if (!keyHash) {
          Hasher kh;
          deepHashAt(pairs[i].first, kh, depth + 1, scratch);
          keyHash = kh.finalize();
          kept.take(*keyHash);
        }
        entry(*keyHash, pairs[i].second);
      }
      kept.keep();
    }
    hasher.combine(sum.sum());
    return;
  }
  if (scratch && value.isObject() && dynamic_cast<const PigeonRecord*>(value.asObject().get())) {
    // Through its frame, so that the maps in its fields keep their keys' hashes.
    HasherFrame frame(value, hasher, scratch);
    ns::hashWithoutRecursion(frame);
    return;
  }
  hashScalar(value, hasher);
}

// A key's hash, as its map's hash takes it.
std::uint64_t keyHash(const ns::Value& key, ns::EqualityScratch* scratch) {
  Hasher h;
  deepHashAt(key, h, 0, scratch);
  return h.finalize();
}

// ---------------------------------------------------------------------------
// deepEquals.
//
// A map's entry is matched as the rule says: its key to the first key of
// the other map that it equals, whose value must equal its own. Keys that
// deepEquals finds equal share their hash (deepHash, keyed), so the keys
// that can match one are those of its hash, taken in the other map's
// order. The first of them is the match, unless keys share a hash without
// being equal, which takes a key not equal even to a copy of itself (a
// map, or a record holding one, whose keys equal to each other hold other
// values). For deepEquals is symmetric and transitive, as long as objects'
// own equalities are: a key equal to another is equal to a copy of itself,
// and keys equal to copies of themselves that share a hash are equal (but
// where the keyed 64 bits of two hashes meet by chance). So where the first
// key of its hash differs, a key is compared with a copy of itself: one not
// equal to it matches nothing, one equal to it goes on to the later keys of
// its hash that are equal to copies of themselves (by chance alone, there
// are any). Each key is compared with one key of the other map, and at most
// with itself; each key's comparison with itself is made once in a whole
// comparison; whatever keys the maps hold.
//
// Keys are compared as copies: a key is never equal to another for holding
// the same object where that object is not equal to a copy of itself (as a
// map of the other form never finds such a key again).
//
// Two maps are equal when every entry of each finds its match in the other.
// Where the entries of the left map matched as many of the right one, those
// match back the same way; only where two entries of the left map matched
// one of the right one is the right one matched to the left as well.

// One map of a pair whose entries are matched by their keys: its keys and
// values by position, each key's hash, and the positions of the keys of
// each hash, in order.
class MapSide {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit MapSide(const MapView& view) : view_(view) {
    if (auto d = view.dictionary()) {
      // A dictionary is matched to a map of the other form: its keys as
      // values, its values by position.
      keys_.reserve(d->size());
      values_.reserve(d->size());
      for (const auto& [k, v] : *d) {
        keys_.emplace_back(k);
        values_.push_back(&v);
      }
    }
  }
  std::size_t size() const { return view_.size(); }
  const ns::Value& key(std::size_t i) const { return view_.map() ? view_.pairs()[i].first : keys_[i]; }
  const ns::Value& value(std::size_t i) const { return view_.map() ? view_.pairs()[i].second : *values_[i]; }

  // Takes every key's hash, or those the comparison kept, or the other
  // side's where both are the same map.
  void hashKeys(ns::EqualityScratch& scratch, const MapSide* same) {
    if (same) {
      hashes_ = same->hashes_;
      return;
    }
    if (view_.map()) {
      if (KeyMemo* memo = KeyMemo::ifAny(&scratch)) {
        if (KeyMemo::Known* known = memo->find(view_.map()); known && !known->keyHashes.empty()) {
          hashes_ = &known->keyHashes;
          return;
        }
      }
    }
    own_.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) own_.push_back(keyHash(key(i), &scratch));
    hashes_ = &own_;
  }
  std::uint64_t hash(std::size_t i) const { return (*hashes_)[i]; }

  // The first of the keys whose hash is `hash`, as a cursor; kNone when
  // there is none.
  std::size_t first(std::uint64_t hash) {
    if (size() <= kScanned) return scan(0, hash);
    if (order_.empty()) {
      order_.resize(size());
      for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
      std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
        return this->hash(a) != this->hash(b) ? this->hash(a) < this->hash(b) : a < b;
      });
    }
    auto at = std::lower_bound(order_.begin(), order_.end(), hash,
                               [&](std::size_t i, std::uint64_t h) { return this->hash(i) < h; });
    if (at == order_.end() || this->hash(*at) != hash) return kNone;
    return static_cast<std::size_t>(at - order_.begin());
  }
  // The key after `cursor` of the same hash; kNone past the last.
  std::size_t next(std::size_t cursor) const {
    const std::uint64_t h = hash(position(cursor));
    if (size() <= kScanned) return scan(cursor + 1, h);
    if (cursor + 1 == order_.size() || hash(order_[cursor + 1]) != h) return kNone;
    return cursor + 1;
  }
  std::size_t position(std::size_t cursor) const { return size() <= kScanned ? cursor : order_[cursor]; }

  // Whether the key at `i` equals a copy of itself, when known: always for
  // a key that holds no value (a dictionary's, a string, a number).
  std::optional<bool> copyEqual(std::size_t i, ns::EqualityScratch& scratch) {
    const ns::Value& k = key(i);
    if (!k.isArray() && !k.isDictionary() && !k.isObject()) return true;
    if (!known_) {
      KeyMemo* memo = KeyMemo::ifAny(&scratch);
      known_ = memo ? memo->find(view_.map()) : nullptr;
    }
    if (!known_ || known_->copyEqual.empty() || known_->copyEqual[i] < 0) return std::nullopt;
    return known_->copyEqual[i] != 0;
  }
  void setCopyEqual(std::size_t i, bool equal, ns::EqualityScratch& scratch) {
    if (!view_.map()) return;
    if (!known_) known_ = &KeyMemo::of(scratch).at(view_);
    if (known_->copyEqual.empty()) known_->copyEqual.assign(size(), -1);
    known_->copyEqual[i] = equal ? 1 : 0;
  }
  const FlutterStandardMap* map() const { return view_.map(); }

 private:
  static constexpr std::size_t kScanned = 8;  // maps up to this size are scanned, larger ones sorted by hash

  std::size_t scan(std::size_t from, std::uint64_t h) const {
    for (std::size_t i = from; i < size(); ++i) {
      if (hash(i) == h) return i;
    }
    return kNone;
  }

  MapView view_;
  std::vector<ns::Value> keys_;           // a dictionary's keys, as values
  std::vector<const ns::Value*> values_;  // a dictionary's values
  const std::vector<std::uint64_t>* hashes_ = nullptr;
  std::vector<std::uint64_t> own_;
  std::vector<std::size_t> order_;  // positions by hash, then position (a larger map, once looked up)
  KeyMemo::Known* known_ = nullptr;
};

// Matches the entries of two maps of one size, at least one of the other
// form, as deepEquals says (above): each entry of the left map to the
// first key of its hash in the right one that equals its key, then (where
// needed) each entry of the right map to the left one. It asks about one
// pair at a time: two keys, a key and itself, or two values.
class MapSearch final : public ns::EqualitySearch {
 public:
  MapSearch(const MapView& left, const MapView& right, ns::EqualityScratch& scratch, const ns::EqualityRule* rule)
      : left_(left), right_(right), scratch_(scratch), rule_(rule) {}

  Step next(std::optional<bool> answer) override {
    if (answer && selfSide_) selfSide_->setCopyEqual(selfAt_, *answer, scratch_);
    selfSide_ = nullptr;
    std::optional<bool> known = answer;
    for (;;) {
      switch (phase_) {
        case Phase::Entry:
          if (entry_ == from().size()) {
            if (reverse_ || hits_ == right_.size()) return Step::verdict(true);
            reverse_ = true;
            entry_ = 0;
            continue;
          }
          if (from().size() == 1) {
            cursor_ = 0;  // the one key is the only candidate: nothing to hash
          } else {
            if (!hashed_) {
              hashed_ = true;
              left_.hashKeys(scratch_, nullptr);
              right_.hashKeys(scratch_, right_.map() && right_.map() == left_.map() ? &left_ : nullptr);
            }
            cursor_ = to().first(from().hash(entry_));
            if (cursor_ == MapSide::kNone) return Step::verdict(false);
          }
          phase_ = Phase::FirstKey;
          if (auto q = keys(from(), entry_, to(), to().position(cursor_), known)) return Step::ask(*q);
          continue;
        case Phase::FirstKey:
          if (*known) return matched();
          // The first key of the hash differs: either the key equals no
          // key, not even a copy of itself, or the two keys share their
          // hash by chance.
          if (from().size() == 1 || (cursor_ = to().next(cursor_)) == MapSide::kNone) return Step::verdict(false);
          phase_ = Phase::OwnKey;
          if (auto q = keys(from(), entry_, from(), entry_, known)) return Step::ask(*q);
          continue;
        case Phase::OwnKey:
          if (!*known) return Step::verdict(false);
          phase_ = Phase::Candidate;
          continue;
        case Phase::Candidate:
          if (cursor_ == MapSide::kNone) return Step::verdict(false);
          phase_ = Phase::CandidateOwnKey;
          if (auto q = keys(to(), to().position(cursor_), to(), to().position(cursor_), known)) return Step::ask(*q);
          continue;
        case Phase::CandidateOwnKey:
          phase_ = Phase::CandidateKey;
          if (!*known) continue;  // a key not equal to a copy of itself equals no key: on to the next
          if (auto q = keys(from(), entry_, to(), to().position(cursor_), known)) return Step::ask(*q);
          continue;
        case Phase::CandidateKey:
          if (*known) return matched();
          cursor_ = to().next(cursor_);
          phase_ = Phase::Candidate;
          continue;
        case Phase::Value:
          if (!*known) return Step::verdict(false);
          ++entry_;
          phase_ = Phase::Entry;
          continue;
      }
    }
  }

 private:
  enum class Phase : std::uint8_t { Entry, FirstKey, OwnKey, Candidate, CandidateOwnKey, CandidateKey, Value };

  MapSide& from() { return reverse_ ? right_ : left_; }
  MapSide& to() { return reverse_ ? left_ : right_; }

  // The question whether the key at `i` of `a` equals the key at `j` of
  // `b`, as copies; none when the answer is known (a key compared with
  // itself whose answer was kept), which goes to `known`.
  std::optional<Question> keys(MapSide& a, std::size_t i, MapSide& b, std::size_t j, std::optional<bool>& known) {
    const ns::Value* x = &a.key(i);
    const ns::Value* y = &b.key(j);
    if (x == y) {
      if (auto kept = a.copyEqual(i, scratch_)) {
        known = *kept;
        return std::nullopt;
      }
      selfSide_ = &a;
      selfAt_ = i;
    }
    return Question{x, y, rule_, true};
  }

  // The entry's key matched the one at the cursor: the values must be equal.
  Step matched() {
    const std::size_t match = to().position(cursor_);
    if (!reverse_) {
      if (hit_.empty()) hit_.assign(right_.size(), false);
      if (!hit_[match]) {
        hit_[match] = true;
        ++hits_;
      }
    }
    phase_ = Phase::Value;
    return Step::ask(Question{&from().value(entry_), &to().value(match), rule_, false});
  }

  MapSide left_;
  MapSide right_;
  ns::EqualityScratch& scratch_;
  const ns::EqualityRule* rule_;
  Phase phase_ = Phase::Entry;
  bool reverse_ = false;  // matching the right map's entries to the left one's
  bool hashed_ = false;
  std::size_t entry_ = 0;   // the entry of from() being matched
  std::size_t cursor_ = 0;  // the candidate in to()
  std::vector<bool> hit_;   // the right map's entries some left one matched
  std::size_t hits_ = 0;
  // The key that the question asked compares with itself, whose answer is kept.
  MapSide* selfSide_ = nullptr;
  std::size_t selfAt_ = 0;
};

// Compares `lhs` and `rhs` as far as one level tells: false when they differ
// there; else the pairs of their elements go to `compare`, which answers
// whether that pair is equal (or takes it for later and answers true), and
// two maps to `searchMaps` (which matches their entries) unless both are
// dictionaries (whose unique keys in one order are matched in place). Values
// that are neither lists, maps nor doubles go to `valueEqual`, ns::Value's
// equality (which may take two objects for later as well). An object is
// equal to itself unless compared `asCopies` (see ns::equalToACopy).
template <class Compare, class SearchMaps, class ValueEqual>
bool equalAtThisLevel(const ns::Value& lhs, const ns::Value& rhs, bool asCopies, Compare&& compare,
                      SearchMaps&& searchMaps, ValueEqual&& valueEqual) {
  if (lhs.isNull() && rhs.isNull()) return true;
  if (lhs.isNull() || rhs.isNull()) return false;
  if (!asCopies && lhs.isObject() && rhs.isObject() && lhs.asObject() == rhs.asObject()) return true;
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
    if (left->size() == 0) return true;
    if (left->dictionary() && right->dictionary()) {
      for (auto i = left->dictionary()->begin(), j = right->dictionary()->begin(); i != left->dictionary()->end();
           ++i, ++j) {
        if (i->first != j->first || !compare(i->second, j->second)) return false;
      }
      return true;
    }
    return searchMaps(*left, *right);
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
        lhs, rhs, !walk.sameObjectIsEqual(),
        [&](const ns::Value& a, const ns::Value& b) { return walk.equal(a, b, this); },
        [&](const MapView& left, const MapView& right) {
          return walk.search(std::make_unique<MapSearch>(left, right, walk.scratch(), this));
        },
        [&](const ns::Value& a, const ns::Value& b) {
          return a.isObject() && b.isObject() ? walk.equal(a, b) : a == b;
        });
  }
};

const DeepEqualsRule& deepEqualsRule() {
  static constexpr DeepEqualsRule rule;
  return rule;
}

// `depth`: the levels of recursion above this call; `asCopies`: no object
// is equal for being the same one.
bool deepEqualsAt(const ns::Value& lhs, const ns::Value& rhs, int depth, bool asCopies,
                  ns::EqualityScratch& scratch) {
  if (depth >= kRecursiveLevels) [[unlikely]] {
    return ns::equalWithoutRecursion(lhs, rhs, &deepEqualsRule(), &scratch, asCopies);
  }
  return equalAtThisLevel(
      lhs, rhs, asCopies,
      [&](const ns::Value& a, const ns::Value& b) { return deepEqualsAt(a, b, depth + 1, asCopies, scratch); },
      [&](const MapView& left, const MapView& right) {
        auto search = std::make_unique<MapSearch>(left, right, scratch, &deepEqualsRule());
        std::optional<bool> answer;
        for (;;) {
          const ns::EqualitySearch::Step step = search->next(answer);
          if (!step.question) return step.equal;
          const auto& q = *step.question;
          answer = deepEqualsAt(*q.a, *q.b, depth + 1, asCopies || q.asCopies, scratch);
        }
      },
      [&](const ns::Value& a, const ns::Value& b) {
        // An object that holds values is compared by a walk, which keeps
        // what it works out where this comparison does.
        if (a.isObject() && b.isObject() && dynamic_cast<const ns::ValueHolder*>(a.asObject().get())) {
          return ns::equalWithoutRecursion(a, b, nullptr, &scratch, asCopies);
        }
        return a == b;
      });
}

}  // namespace

bool deepEquals(const ns::Value& lhs, const ns::Value& rhs) {
  ns::EqualityScratch scratch;
  return deepEqualsAt(lhs, rhs, 0, false, scratch);
}

void deepHash(const ns::Value& value, Hasher& hasher) { deepHashAt(value, hasher, 0, nullptr); }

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
