/*
 * Stores properties by name in a vector, in the order they were added. Small maps are scanned;
 * past kLinearLimit entries a table of positions, probed linearly from the name's hash, finds
 * them. Removal marks an entry and leaves it in place until compact rewrites the vector, so
 * positions in the table stay right. New entries are charged to the owner, when there is one, and
 * removed ones credited. After sweepInto the map stays empty and refuses writes.
 */
#include "measurement/pixie/ANMPPropertyMap.h"

#include <cstring>

#include "measurement/pixie/ANMPObjectManager.h"

namespace {

bool sameText(const ANMPStringValue& key, const char16_t* units, std::uint32_t length) {
  // The length test comes first and keeps memcmp inside both texts.
  return key.length() == length && std::memcmp(key.units(), units, length * sizeof(char16_t)) == 0;
}

}  // namespace

std::int32_t ANMPPropertyMap::indexOf(const char16_t* units, std::uint32_t length, std::uint32_t hash,
                                      const ANMPStringValue* identity) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.removed || e.hash != hash) continue;
      if (e.key.get() == identity || sameText(*e.key, units, length)) return static_cast<std::int32_t>(i);
    }
    return -1;
  }
  // The table size is a power of two, so the mask gives the hash modulo the size. The probe ends
  // because store and rebuildIndex leave at least half the slots at -1.
  std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    std::int32_t i = index_[slot];
    if (i < 0) return -1;
    const Entry& e = entries_[static_cast<std::size_t>(i)];
    if (e.removed || e.hash != hash) continue;
    if (e.key.get() == identity || sameText(*e.key, units, length)) return i;
  }
}

// The pointer leads into entries_, so a later store or removal may invalidate it.
const ANMPRuntimeValue* ANMPPropertyMap::find(const ANMPStringValue& name) const {
  std::int32_t i = indexOf(name);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].value;
}

const ANMPRuntimeValue* ANMPPropertyMap::find(std::u16string_view name) const {
  std::int32_t i = indexOf(name.data(), static_cast<std::uint32_t>(name.size()), ANMPHashText(name), nullptr);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].value;
}

bool ANMPPropertyMap::isImmutableName(const ANMPStringValue& name) const {
  std::int32_t i = indexOf(name);
  return i >= 0 && entries_[static_cast<std::size_t>(i)].immutable;
}

bool ANMPPropertyMap::replaceExisting(const ANMPStringValue& name, ANMPRuntimeValue value) {
  if (immutable_) return false;
  std::int32_t i = indexOf(name);
  if (i < 0) return false;
  Entry& e = entries_[static_cast<std::size_t>(i)];
  if (e.immutable) return false;
  e.value = std::move(value);
  return true;
}

// True means the name is present, even when immutability kept the write from happening;
// replaceExisting answers false for a missing and an immutable name alike.
bool ANMPPropertyMap::assignIfPresent(const ANMPStringValue& name, const ANMPRuntimeValue& value, bool write) {
  std::int32_t i = indexOf(name);
  if (i < 0) return false;
  Entry& e = entries_[static_cast<std::size_t>(i)];
  if (write && !immutable_ && !e.immutable) e.value = value;
  return true;
}

ANMPPropertyMap::SetResult ANMPPropertyMap::store(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value,
                                                  bool immutable) {
  if (immutable_ || swept_) return SetResult::Ignored;
  std::int32_t i = indexOf(*name);
  if (i >= 0) {
    Entry& e = entries_[static_cast<std::size_t>(i)];
    if (e.immutable) return SetResult::Ignored;
    e.value = std::move(value);
    e.immutable = immutable;
    return SetResult::Stored;
  }
  // Charged before anything changes, so OverHeap leaves the map as it was. Overwriting an existing
  // entry is not charged.
  if (owner_ != nullptr && !owner_->charge(kEntryBytes)) return SetResult::OverHeap;
  entries_.push_back(Entry{name, std::move(value), name->hash(), immutable, false});
  ++live_;
  // A 64-slot table takes entries up to the 32nd; the 33rd rebuilds it with 256 slots, the first
  // power of two not below 33 * 4. Removed entries still in the vector count too.
  if (!index_.empty() && entries_.size() * 2 <= index_.size()) {
    std::size_t mask = index_.size() - 1;
    std::size_t slot = entries_.back().hash & mask;
    while (index_[slot] >= 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::int32_t>(entries_.size() - 1);
  } else if (entries_.size() > kLinearLimit) {
    rebuildIndex();
  }
  return SetResult::Stored;
}

bool ANMPPropertyMap::removeValueForName(const ANMPStringValue& name) {
  if (immutable_ || swept_) return false;
  std::int32_t i = indexOf(name);
  if (i < 0) return false;
  Entry& e = entries_[static_cast<std::size_t>(i)];
  if (e.immutable) return false;
  e.removed = true;
  // The value is let go at once; the key stays until compact.
  e.value = ANMPRuntimeValue();
  --live_;
  if (owner_ != nullptr) owner_->credit(kEntryBytes);
  // Removed entries stay in place (they keep the probe chains intact) until
  // they outnumber the live ones.
  if (entries_.size() > kLinearLimit && entries_.size() - live_ > live_) compact();
  return true;
}

// Shifts positions while keeping the order, so the table must be rebuilt, or dropped if few enough
// entries remain to scan.
void ANMPPropertyMap::compact() {
  std::vector<Entry> kept;
  kept.reserve(live_);
  for (Entry& e : entries_) {
    if (!e.removed) kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  rebuildIndex();
}

void ANMPPropertyMap::rebuildIndex() {
  if (entries_.size() <= kLinearLimit) {
    index_.clear();
    return;
  }
  std::size_t capacity = 16;
  while (capacity < entries_.size() * 4) capacity *= 2;
  // -1 marks a free slot, which is what ends a probe in indexOf.
  index_.assign(capacity, -1);
  std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].removed) continue;
    std::size_t slot = entries_[i].hash & mask;
    while (index_[slot] >= 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::int32_t>(i);
  }
}

std::vector<ANMPRef<ANMPStringValue>> ANMPPropertyMap::allNames() const {
  std::vector<ANMPRef<ANMPStringValue>> names;
  names.reserve(live_);
  for (const Entry& e : entries_) {
    if (!e.removed) names.push_back(e.key);
  }
  return names;
}

// Moves the keys and heap values into the garbage, so that nothing they refer to is released while
// the entries are being walked. Later stores and removals are refused through swept_.
void ANMPPropertyMap::sweepInto(ANMPGarbage& garbage) {
  for (Entry& e : entries_) {
    if (e.value.isHeap()) garbage.values.push_back(std::move(e.value));
    garbage.objects.push_back(ANMPRef<ANMPHeapObject>(std::move(e.key)));
  }
  entries_.clear();
  entries_.shrink_to_fit();
  index_.clear();
  index_.shrink_to_fit();
  live_ = 0;
  swept_ = true;
}
