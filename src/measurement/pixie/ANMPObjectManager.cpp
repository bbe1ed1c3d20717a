/*
 * Frees reference cycles among maps, arrays and functions by mark and sweep, and meters the bytes
 * charged to one heap. A factory charges a new object and links it into the manager's list. A
 * collection marks from the scope and host roots, then empties the listed objects left unmarked,
 * so that their reference counts can fall to zero. Blocks kept for reuse by strings are charged to
 * the same meter. Roots must be registered before a collection, since tracked objects they do not
 * reach are emptied.
 */
#include "measurement/pixie/ANMPObjectManager.h"

#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/pixie/ANMPScope.h"

ANMPMarkable::~ANMPMarkable() = default;

// ---------------------------------------------------------------- marking

ANMPMarker::~ANMPMarker() {
  for (ANMPHeapObject* object : marked_) object->marked_ = false;
}

void ANMPMarker::mark(ANMPHeapObject* object) {
  if (object == nullptr || object->marked_) return;
  switch (object->kind_) {
    case ANMPHeapObject::Kind::String:
    case ANMPHeapObject::Kind::Statement: return;  // they reach nothing a collection sweeps
    default: break;
  }
  // Setting the flag before queueing ends cycles: with A holding B and B holding A, the second
  // visit to A returns at the test above.
  object->marked_ = true;
  marked_.push_back(object);
  work_.push_back(object);
}

void ANMPMarker::drain() {
  while (!work_.empty()) {
    ANMPHeapObject* object = work_.back();
    // Popped before its children are marked, because markChildren pushes onto this same list
    // through mark.
    work_.pop_back();
    object->markChildren(*this);
  }
}

// ---------------------------------------------------------------- held native memory

void ANMPHeldBytes::letGo() {
  // Credit comes before release, which may delete the manager.
  heap_->credit(bytes_);
  heap_->release();
}

bool ANMPHeldBytes::charge(std::uint64_t bytes, ANMPContext& cx) {
  // The first successful charge settles the heap, and later ones stay with it, so that letGo
  // returns the whole sum to the meter that took it.
  ANMPObjectManager* heap = heap_ != nullptr ? heap_ : cx.heap();
  if (heap == nullptr) return true;
  if (!heap->charge(bytes)) {
    cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
    return false;
  }
  if (heap_ == nullptr) {
    heap_ = heap;
    heap_->retain();
  }
  bytes_ += bytes;
  return true;
}

// ---------------------------------------------------------------- tracking

ANMPTrackedObject::~ANMPTrackedObject() {
  // Without this the neighbours in the list would keep pointers to freed memory.
  if (tracker_ != nullptr) tracker_->unlink(this);
}

// The count starts at zero, so the caller must retain the manager before anything releases it.
ANMPObjectManager* ANMPObjectManager::create(std::uint64_t heapLimit) { return new ANMPObjectManager(heapLimit); }

ANMPObjectManager::~ANMPObjectManager() {
  // Every tracked object holds a reference to its manager, so none is left.
  for (ANMPTrackedObject* o = head_; o != nullptr; o = o->next_) o->tracker_ = nullptr;
  dropStringBlocks();
}

// ---------------------------------------------------------------- kept string blocks

void* ANMPObjectManager::takeStringBlock(std::size_t bytes) {
  for (std::size_t i = keptCount_; i-- > 0;) {
    if (kept_[i].bytes != bytes) continue;
    void* memory = kept_[i].memory;
    // Closing the gap keeps the oldest first: taking entry 1 of four moves entries 2 and 3 down to
    // 1 and 2.
    for (std::size_t j = i + 1; j < keptCount_; ++j) kept_[j - 1] = kept_[j];
    --keptCount_;
    keptBytes_ -= bytes;
    credit(bytes);
    return memory;
  }
  return nullptr;
}

bool ANMPObjectManager::keepStringBlock(void* block, std::size_t bytes) {
  // Charging may itself drop the kept blocks, so the count is read only afterwards. On success the
  // manager owns the block and frees it with ::operator delete; on failure it stays with the
  // caller.
  if (!charge(bytes)) return false;
  if (keptCount_ == kKeptBlocks) {
    // The oldest goes: the newest are the likeliest to be asked for next.
    ::operator delete(kept_[0].memory);
    credit(kept_[0].bytes);
    keptBytes_ -= kept_[0].bytes;
    for (std::size_t j = 1; j < keptCount_; ++j) kept_[j - 1] = kept_[j];
    --keptCount_;
  }
  kept_[keptCount_++] = {block, bytes};
  keptBytes_ += bytes;
  return true;
}

void ANMPObjectManager::dropStringBlocks() {
  for (std::size_t i = 0; i < keptCount_; ++i) ::operator delete(kept_[i].memory);
  keptCount_ = 0;
  credit(keptBytes_);
  keptBytes_ = 0;
}

// With a limit of 100 and 90 live, 30 of them kept, a charge of 35 does not fit in the 10 left;
// dropping the blocks leaves 60 live and room for 40. The blocks go even when the room is still
// too small.
bool ANMPObjectManager::dropStringBlocksFor(std::uint64_t bytes) {
  if (keptCount_ == 0) return false;
  dropStringBlocks();
  return bytes <= limit_ - std::min(live_, limit_);
}

void ANMPObjectManager::addObject(ANMPTrackedObject* object) {
  if (object == nullptr || object->tracker_ != nullptr) return;
  object->tracker_ = this;
  object->previous_ = nullptr;
  object->next_ = head_;
  if (head_ != nullptr) head_->previous_ = object;
  head_ = object;
  ++tracked_;
}

void ANMPObjectManager::unlink(ANMPTrackedObject* object) {
  if (object->previous_ != nullptr) {
    object->previous_->next_ = object->next_;
  } else {
    head_ = object->next_;
  }
  if (object->next_ != nullptr) object->next_->previous_ = object->previous_;
  // A null tracker keeps the destructor from unlinking the object a second time.
  object->tracker_ = nullptr;
  object->previous_ = object->next_ = nullptr;
  --tracked_;
}

std::vector<ANMPTrackedObject*> ANMPObjectManager::trackedObjects() const {
  std::vector<ANMPTrackedObject*> out;
  out.reserve(tracked_);
  for (ANMPTrackedObject* o = head_; o != nullptr; o = o->next_) out.push_back(o);
  return out;
}

void ANMPObjectManager::addRoot(ANMPScope* scope) {
  if (scope != nullptr) scopeRoots_.push_back(scope);
}

void ANMPObjectManager::addRoot(std::weak_ptr<ANMPMarkable> root) {
  if (!root.expired()) hostRoots_.push_back(std::move(root));
}

void ANMPObjectManager::removeAllRoots() {
  scopeRoots_.clear();
  hostRoots_.clear();
}

std::size_t ANMPObjectManager::rootCount() const {
  std::size_t n = scopeRoots_.size();
  // Expired host roots stay listed until the next collection, so they are left out here. A root
  // added twice counts twice.
  for (const auto& root : hostRoots_) n += root.expired() ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------- collection

void ANMPObjectManager::collectGarbage() {
  ANMPMarker marker;
  for (ANMPScope* scope : scopeRoots_) marker.mark(scope);
  std::vector<std::weak_ptr<ANMPMarkable>> alive;
  for (auto& root : hostRoots_) {
    if (auto held = root.lock()) {
      held->mark(marker);
      alive.push_back(root);
    }
  }
  hostRoots_ = std::move(alive);
  // Marking a root only queues it; sweeping before the queue is empty would take reachable objects
  // for garbage.
  marker.drain();
  sweep(false);
  // A collection ends a load or an event: an idle runtime keeps no spare blocks.
  dropStringBlocks();
  // The marker clears its flags as it goes out of scope, after the sweep read them.
}

void ANMPObjectManager::sweepAll() { sweep(true); }

void ANMPObjectManager::sweep(bool everything) {
  // Emptying an object releases nothing yet: what it held goes to the garbage,
  // so the list is not changed while it is walked. Releasing the garbage then
  // frees whatever was held only by the swept objects (iteratively, see
  // ANMPHeapObject::destroy), and freed objects leave the list on their own.
  ANMPGarbage garbage;
  {
    std::vector<ANMPRef<ANMPTrackedObject>> victims;
    for (ANMPTrackedObject* o = head_; o != nullptr; o = o->next_) {
      if (everything || !o->isMarked()) victims.emplace_back(o);
    }
    for (auto& victim : victims) {
      // An object emptied by an earlier sweep stays tracked while something refers to it, and can
      // turn up here again.
      if (!victim->swept_) victim->sweepContents(garbage);
      victim->swept_ = true;
    }
    garbage.objects.reserve(garbage.objects.size() + victims.size());
    for (auto& victim : victims) garbage.objects.emplace_back(std::move(victim));
  }
  // The values go first, while `objects` still holds each victim, so no victim is freed by them. A
  // map that holds itself loses its own reference here and the last one on the next line.
  garbage.values.clear();
  garbage.objects.clear();
}

void ANMPObjectManager::adopt(const ANMPRuntimeValue& value, ANMPScope& scope) {
  if (!value.isMap() && !value.isArray() && !value.isFunction()) return;
  ANMPObjectManager* manager = scope.objectManager();
  // The cast relies on the test above: maps, arrays and functions are the tracked kinds.
  auto* object = static_cast<ANMPTrackedObject*>(value.heapObject());
  if (manager == nullptr || object->heap() != nullptr || object->tracker_ != nullptr) return;
  object->attachHeap(manager, 0);
  manager->addObject(object);
}

// ---------------------------------------------------------------- factories

namespace {

template <class T>
ANMPRef<T> track(ANMPRef<T> object, ANMPScope* scope, ANMPContext& cx, std::uint64_t bytes) {
  ANMPObjectManager* manager = scope ? scope->objectManager() : nullptr;
  if (manager == nullptr) manager = cx.heap();
  // Charged before it is tracked: on failure the object goes away without having entered the list.
  if (!object->attachHeap(manager, bytes)) {
    cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
    return nullptr;
  }
  if (manager != nullptr) manager->addObject(object.get());
  return object;
}

}  // namespace

ANMPRef<ANMPFunctionValue> ANMPObjectManager::functionValueWithFunctionName(
    ANMPRef<ANMPStringValue> name, std::vector<ANMPRef<ANMPStringValue>> parameterNames,
    std::vector<ANMPRuntimeValue> statements, ANMPRef<ANMPScope> definingScope, ANMPContext& cx) {
  if (cx.failed()) return nullptr;
  ANMPScope* scope = definingScope.get();
  // Sizes are read before the vectors are moved from. Two parameters and three statements add 16 +
  // 48 = 64 bytes to the base.
  std::uint64_t bytes = ANMPFunctionValue::kBaseBytes + parameterNames.size() * 8 + statements.size() * 16;
  return track(ANMPMake<ANMPFunctionValue>(std::move(name), std::move(parameterNames), std::move(statements),
                                           std::move(definingScope)),
               scope, cx, bytes);
}

ANMPRef<ANMPMapValue> ANMPObjectManager::mapValueWithScope(ANMPScope& scope, ANMPContext& cx) {
  if (cx.failed()) return nullptr;
  return track(ANMPMake<ANMPMapValue>(), &scope, cx, ANMPMapValue::kBaseBytes);
}

ANMPRef<ANMPArrayValue> ANMPObjectManager::arrayValueWithScope(ANMPScope& scope, ANMPContext& cx) {
  if (cx.failed()) return nullptr;
  return track(ANMPMake<ANMPArrayValue>(), &scope, cx, ANMPArrayValue::kBaseBytes);
}

ANMPRef<ANMPArrayValue> ANMPObjectManager::arrayValueWithArray(std::span<const ANMPRuntimeValue> values,
                                                               ANMPScope& scope, ANMPContext& cx) {
  ANMPRef<ANMPArrayValue> array = arrayValueWithScope(scope, cx);
  // If filling fails, the array is already tracked; dropping this reference destroys it, and its
  // destructor takes it off the list.
  if (!array || !array->initWithArray(values, cx)) return nullptr;
  return array;
}

ANMPRef<ANMPArrayValue> ANMPObjectManager::subarrayWithArray(const ANMPArrayValue& array, std::size_t location,
                                                             std::size_t length, ANMPScope& scope, ANMPContext& cx) {
  // Clamping the start first keeps the subtraction below from wrapping. Of 5 slots, location 3
  // with length 10 takes 2, and location 9 gives an empty array.
  std::size_t start = std::min<std::size_t>(location, array.count());
  std::size_t taken = std::min<std::size_t>(length, array.count() - start);
  return arrayValueWithArray(array.slots().subspan(start, taken), scope, cx);
}
