#include "measurement/pixie/ANMPScope.h"

#include "measurement/pixie/ANMPObjectManager.h"

ANMPRef<ANMPScope> ANMPScope::initWithParentScope(ANMPScope* parent) {
  ANMPRef<ANMPScope> scope(new ANMPScope(parent));
  // The scope object is not charged (scopes live for one call, or as long as a
  // charged closure keeps them); its bindings are.
  if (parent != nullptr) scope->attachHeap(parent->objectManager(), 0);
  return scope;
}

void ANMPScope::setObjectManager(ANMPObjectManager* manager) {
  if (heap() == nullptr) attachHeap(manager, 0);
}

bool ANMPScope::check(ANMPPropertyMap::SetResult result, ANMPContext& cx) {
  if (result != ANMPPropertyMap::SetResult::OverHeap) return true;
  cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
  return false;
}

bool ANMPScope::hasName(const ANMPStringValue& name) const { return findName(name) != nullptr; }

const ANMPRuntimeValue* ANMPScope::findName(const ANMPStringValue& name) const {
  for (const ANMPScope* s = this; s != nullptr; s = s->parent_.get()) {
    if (const ANMPRuntimeValue* v = s->contents_.find(name)) return v;
  }
  return nullptr;
}

ANMPRuntimeValue ANMPScope::valueForName(const ANMPStringValue& name) const {
  const ANMPRuntimeValue* v = findName(name);
  return v ? *v : ANMPRuntimeValue();
}

bool ANMPScope::addValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx) {
  return check(contents_.setValue(name, std::move(value)), cx);
}

bool ANMPScope::addImmutableValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx) {
  return check(contents_.setImmutableValue(name, std::move(value)), cx);
}

bool ANMPScope::setValue(const ANMPRef<ANMPStringValue>& name, ANMPRuntimeValue value, ANMPContext& cx) {
  // A name no scope declares is declared here (unless this scope is immutable).
  if (!hasName(*name)) return check(contents_.setValue(name, std::move(value)), cx);
  // Else the write lands in the nearest scope that declares the name; each
  // scope on the way applies its own guard (an immutable scope stops the write).
  for (ANMPScope* s = this; s != nullptr; s = s->parent_.get()) {
    if (s->contents_.isImmutable()) return true;
    if (s->contents_.hasName(*name)) return check(s->contents_.setValue(name, std::move(value)), cx);
  }
  return true;
}

bool ANMPScope::assignDeclared(const ANMPStringValue& name, const ANMPRuntimeValue& value) {
  bool blocked = false;  // an immutable scope between here and the declaration stops the write
  for (ANMPScope* s = this; s != nullptr; s = s->parent_.get()) {
    blocked = blocked || s->contents_.isImmutable();
    if (s->contents_.assignIfPresent(name, value, !blocked)) return true;
  }
  return false;
}

void ANMPScope::markChildren(ANMPMarker& marker) {
  contents_.forEachValue([&](const ANMPRuntimeValue& v) { marker.mark(v); });
  // A closure reaches every scope outwards from its defining scope, not only that one.
  marker.mark(parent_.get());
}
