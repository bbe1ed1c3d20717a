#pragma once
// Key-value observing of runtime objects: an observer asks to hear about one
// key of one object and gets the old and the new value, as it asked, in a
// change dictionary. The observed class announces its changes itself, from
// its setters (didChangeValueForKey), after storing the new value.
//
// Observers are called on the thread that made the change, over a snapshot
// taken when the announcement starts: an observer may add or remove
// observers (itself included) while it is called; one removed during an
// announcement is not called afterwards.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "objc/Runtime.h"

namespace objc {

using NSKeyValueObservingOptions = std::uint32_t;
inline constexpr NSKeyValueObservingOptions NSKeyValueObservingOptionNew = 0x01;
inline constexpr NSKeyValueObservingOptions NSKeyValueObservingOptionOld = 0x02;

// Keys of the change dictionary. The values are null where the key's value
// was nil.
inline constexpr char NSKeyValueChangeKindKey[] = "kind";
inline constexpr char NSKeyValueChangeNewKey[] = "new";
inline constexpr char NSKeyValueChangeOldKey[] = "old";
// The kind of every change announced here: the value was set.
inline constexpr std::int64_t NSKeyValueChangeSetting = 1;

using KeyValueObserverToken = std::uint64_t;
// (key path, observed object, change dictionary)
using KeyValueObserverBlock = std::function<void(const std::string&, const Id&, const ns::Dictionary&)>;

// Starts observing; answers a token for removeObserver (0 for a null object
// or an empty key path, which observe nothing). The object keeps the block
// until the observer is removed or the object goes.
KeyValueObserverToken addObserver(const Id& object, const std::string& keyPath, NSKeyValueObservingOptions options,
                                  KeyValueObserverBlock block);
// False when the token does not name an observer of the object.
bool removeObserver(const Id& object, KeyValueObserverToken token);

// Announces that the key's value changed from `oldValue` to `newValue`.
void didChangeValueForKey(const Id& object, const std::string& key, const ns::Value& oldValue,
                          const ns::Value& newValue);

}  // namespace objc
