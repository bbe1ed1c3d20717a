#pragma once
// Named properties of maps, functions and arrays, and the bindings of scopes:
// name -> runtime value, with names that can be made constant and a switch
// that makes the whole map read-only. Writes that the guards refuse are
// ignored without an error. Names keep the order of their first insertion
// (a stable order is allowed by every caller; none relies on another).
//
// Each new name is charged to the owner's heap; a write that would go over the
// heap's cap is refused with SetResult::OverHeap and stores nothing.

#include <cstdint>
#include <vector>

#include "measurement/pixie/ANMPRuntimeValue.h"

struct ANMPGarbage;

class ANMPPropertyMap {
 public:
  enum class SetResult { Stored, Ignored, OverHeap };
  // What one name costs on the heap, beside its string.
  static constexpr std::uint64_t kEntryBytes = 48;

  explicit ANMPPropertyMap(ANMPHeapObject* owner = nullptr) : owner_(owner) {}
  ANMPPropertyMap(const ANMPPropertyMap&) = delete;
  ANMPPropertyMap& operator=(const ANMPPropertyMap&) = delete;

  bool hasName(const ANMPStringValue& name) const { return find(name) != nullptr; }
  bool hasName(std::u16string_view name) const { return find(name) != nullptr; }
  // The stored value, or null when the name is absent.
  const ANMPRuntimeValue* find(const ANMPStringValue& name) const;
  const ANMPRuntimeValue* find(std::u16string_view name) const;
  // The stored value, or undefined.
  ANMPRuntimeValue valueForName(const ANMPStringValue& name) const {
    const ANMPRuntimeValue* v = find(name);
    return v ? *v : ANMPRuntimeValue::undefined();
  }

  // Stores unless the map is immutable or the name is constant (Ignored).
  SetResult setValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value) {
    return store(name, std::move(value), false);
  }
  // The same guards; stores and makes the name constant for good.
  SetResult setImmutableValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value) {
    return store(name, std::move(value), true);
  }
  // Replaces the value of a name that is present and mutable in a mutable map;
  // false (nothing changed) otherwise. Costs one lookup and never allocates.
  bool replaceExisting(const ANMPStringValue& name, ANMPRuntimeValue value);
  // Whether the name is present; when it is and `write` holds, the value is
  // stored unless the map is immutable or the name constant. Never allocates.
  bool assignIfPresent(const ANMPStringValue& name, const ANMPRuntimeValue& value, bool write);
  // Removes the name, with the guards of setValue; true when it was removed.
  bool removeValueForName(const ANMPStringValue& name);

  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  bool isImmutableName(const ANMPStringValue& name) const;

  // The names in insertion order.
  std::vector<ANMPRef<ANMPStringValue>> allNames() const;
  std::uint32_t count() const { return live_; }

  template <class F>
  void forEachValue(F&& f) const {
    for (const Entry& e : entries_) {
      if (!e.removed) f(e.value);
    }
  }
  template <class F>
  void forEach(F&& f) const {
    for (const Entry& e : entries_) {
      if (!e.removed) f(*e.key, e.value);
    }
  }
  // Empties the map for good (an unreachable owner after a collection): what
  // it held goes to `garbage`, and later writes are ignored.
  void sweepInto(ANMPGarbage& garbage);

 private:
  struct Entry {
    ANMPRef<ANMPStringValue> key;
    ANMPRuntimeValue value;
    std::uint32_t hash;
    bool immutable;
    bool removed;
  };
  static constexpr std::size_t kLinearLimit = 8;

  std::int32_t indexOf(const char16_t* units, std::uint32_t length, std::uint32_t hash,
                       const ANMPStringValue* identity) const;
  std::int32_t indexOf(const ANMPStringValue& name) const {
    return indexOf(name.units(), name.length(), name.hash(), &name);
  }
  SetResult store(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, bool immutable);
  void rebuildIndex();
  void compact();

  std::vector<Entry> entries_;
  std::vector<std::int32_t> index_;  // open addressing over entries_; empty while the map is small
  std::uint32_t live_ = 0;
  bool immutable_ = false;
  bool swept_ = false;
  ANMPHeapObject* owner_;
};
