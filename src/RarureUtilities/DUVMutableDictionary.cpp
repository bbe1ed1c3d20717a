/*
 * Keeps an ns::Dictionary behind a reader-writer lock: lookups, counts and snapshots share it,
 * while changes hold it exclusively. setObject filters out null and then passes the value to
 * setObjectForKeyedSubscript, so storing has a single path. Replacing, removing and clearing each
 * move what they displace into a local declared outside the locked block, so its destructor runs
 * without the lock.
 */
#include "RarureUtilities/DUVMutableDictionary.h"

#include <utility>

#include "RarureUtilities/DUVLogger.h"

namespace {

// Warning lines of ignored writes, coded as the network client's.
void logIgnored(const char* selector, const char* reason, std::int64_t code) {
  const std::string messageCode = DUVStringWithFormatArgs("I-NET%06ld", code);
  DUVOSLogWarning(kDUVLoggerUtilitiesSubsystem, "[DUVNetwork]", false, messageCode,
                  "DUVMutableDictionary ignored -%@ because %@.", selector, reason);
}

}  // namespace

ns::Value DUVMutableDictionary::objectForKey(const std::string& key) const {
  dispatch::ReaderLock lock(mutex_);
  auto it = objects_.find(key);
  return it == objects_.end() ? ns::Value() : it->second;
}

void DUVMutableDictionary::setObject(ns::Value object, const std::string& key) {
  if (object.isNull()) {
    logIgnored("setObject:forKey:", "the object is nil", 903001);
    return;
  }
  setObjectForKeyedSubscript(std::move(object), key);
}

void DUVMutableDictionary::setObjectForKeyedSubscript(ns::Value object, const std::string& key) {
  if (object.isNull()) {
    removeObjectForKey(key);
    return;
  }
  // The replaced value is released after the guard, in case releasing it
  // runs code that uses this dictionary again.
  ns::Value previous;
  {
    dispatch::WriterLock lock(mutex_);
    // try_emplace gives a new key a null value and leaves an existing one alone, so the exchange
    // below serves both cases: previous ends up null or holding the old value.
    auto [it, inserted] = objects_.try_emplace(key);
    previous = std::exchange(it->second, std::move(object));
  }
}

void DUVMutableDictionary::removeObjectForKey(const std::string& key) {
  ns::Dictionary::node_type node;
  {
    dispatch::WriterLock lock(mutex_);
    node = objects_.extract(key);
  }
}

void DUVMutableDictionary::removeAllObjects() {
  ns::Dictionary previous;
  {
    dispatch::WriterLock lock(mutex_);
    previous.swap(objects_);
  }
}

std::size_t DUVMutableDictionary::count() const {
  dispatch::ReaderLock lock(mutex_);
  return objects_.size();
}

ns::Dictionary DUVMutableDictionary::dictionary() const {
  dispatch::ReaderLock lock(mutex_);
  return objects_;
}

// Formats the copy that dictionary() returns, so the lock is already released while the text is
// built and writers need not wait for it.
std::string DUVMutableDictionary::description() const { return ns::Value(dictionary()).description(); }
