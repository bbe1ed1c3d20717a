#pragma once
// A mutable dictionary that any thread may use. Reads and writes are
// serialised per instance: a read sees every write issued before it from the
// same thread (or made visible to that thread), and writes from one thread
// apply in the order issued. Readers share the guard; a writer holds it alone.
//
// Keys are strings; values are ns::Value, where a null value stands for nil.

#include <cstddef>
#include <string>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"

class DUVMutableDictionary {
 public:
  DUVMutableDictionary() = default;
  DUVMutableDictionary(const DUVMutableDictionary&) = delete;
  DUVMutableDictionary& operator=(const DUVMutableDictionary&) = delete;

  // The stored value, or null.
  ns::Value objectForKey(const std::string& key) const;
  ns::Value objectForKeyedSubscript(const std::string& key) const { return objectForKey(key); }
  // Stores or replaces. A null value is ignored with a warning line and leaves
  // an existing entry untouched.
  void setObject(ns::Value object, const std::string& key);
  // Stores or replaces; a null value removes the key's entry, silently.
  void setObjectForKeyedSubscript(ns::Value object, const std::string& key);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  std::size_t count() const;
  // A copy of every entry; later writes do not change it.
  ns::Dictionary dictionary() const;
  // The entries' description.
  std::string description() const;

 private:
  mutable dispatch::SharedMutex mutex_;
  ns::Dictionary objects_ TV_GUARDED_BY(mutex_);
};
