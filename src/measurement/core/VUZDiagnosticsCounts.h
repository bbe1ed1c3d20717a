#pragma once
// A table of integer counters by name that travels with each event: parameter
// normalisation counts the problems it repairs ("too_many_params" with the
// number trimmed), the raw-event writer reads them out. An absent name counts 0.
//
// Thread-safe: every operation holds the table's lock for its whole
// read-modify-write, so increments from several threads never lose counts.
// A count saturates at the 64-bit limits instead of overflowing.

#include <cstdint>
#include <memory>
#include <string>

#include "RarureUtilities/DUVMutableDictionary.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"

class VUZDiagnosticsCounts : public ns::Object {
 public:
  VUZDiagnosticsCounts() = default;

  void incrementCountBy(std::int64_t increment, const std::string& name);
  std::int64_t countForName(const std::string& name) const;
  // Stores 0: the name stays listed.
  void resetCountForName(const std::string& name);
  // A copy of the table: name -> integer.
  ns::Dictionary allCounts() const;
  // A new, independent table with the same counts.
  std::shared_ptr<VUZDiagnosticsCounts> copy() const;

  std::string className() const override { return "VUZDiagnosticsCounts"; }
  std::string description() const override;
  // The same object, or a table of this class with equal counts.
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

 private:
  // Makes each change one step (a read and a write of the table).
  mutable dispatch::Mutex mutex_;
  DUVMutableDictionary counts_ TV_GUARDED_BY(mutex_);
};
