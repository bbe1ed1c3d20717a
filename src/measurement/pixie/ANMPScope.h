#pragma once
// A scope binds names to runtime values; lookups go outwards through the
// parent chain. The initial scope of a runtime holds its object manager, and
// every scope below it reaches that manager.

#include "measurement/pixie/ANMPPropertyMap.h"

class ANMPScope final : public ANMPHeapObject {
 public:
  static ANMPRef<ANMPScope> initWithParentScope(ANMPScope* parent);
  ANMPRef<ANMPScope> createChildScope() { return initWithParentScope(this); }

  // Whether this scope or an ancestor declares the name.
  bool hasName(const ANMPStringValue& name) const;
  // Declares in this scope (replacing a mutable binding of the name here);
  // nothing when this scope is immutable or the name is constant here. False
  // with error 18 when the heap is full.
  bool addValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx);
  bool addImmutableValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx);
  // Assigns where the name is declared (the nearest scope outwards), else
  // declares it here; constants and immutable scopes ignore the write.
  bool setValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx);
  // The assignment command's write: setValue for a name some scope in the
  // chain declares, in one walk; false (nothing written) when none does.
  bool assignDeclared(const ANMPStringValue& name, const ANMPRuntimeValue& value);
  // The nearest binding outwards, else undefined.
  ANMPRuntimeValue valueForName(const ANMPStringValue& name) const;
  // The same without a copy; null when no scope declares the name.
  const ANMPRuntimeValue* findName(const ANMPStringValue& name) const;
  void makeImmutable() { contents_.makeImmutable(); }

  // Sets the manager of this scope (a root scope with none yet); children made later reach it.
  void setObjectManager(ANMPObjectManager* manager);
  ANMPObjectManager* objectManager() const { return heap(); }
  ANMPScope* parentScope() const { return parent_.get(); }
  const ANMPPropertyMap& contents() const { return contents_; }

 protected:
  void markChildren(ANMPMarker& marker) override;

 private:
  explicit ANMPScope(ANMPScope* parent) : ANMPHeapObject(Kind::Scope), parent_(parent) {}
  bool check(ANMPPropertyMap::SetResult result, ANMPContext& cx);

  ANMPRef<ANMPScope> parent_;
  ANMPPropertyMap contents_{this};
};
