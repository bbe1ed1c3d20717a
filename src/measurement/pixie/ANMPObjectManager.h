#pragma once
// The collector of one runtime, and the meter of its heap.
//
// Values are owned by whoever refers to them (scopes, other values, the
// host); the manager owns nothing. It tracks every map, array and function a
// program makes, and a collection breaks the cycles that closures and
// self-referring structures create: everything reachable from the roots is
// marked, and every tracked object left unmarked drops what it holds, so
// that reference counting frees it. A swept object that something still
// refers to behaves as empty (no properties, no slots, no body) from then on.
//
// Marking is iterative (a work list, not recursion): a scope marks its
// bindings and its parent chain, a function its properties, its defining
// scope and (for `require`) the modules it cached, a map its properties, an
// array its properties and slots, a return signal its data.
//
// The heap meter counts the live bytes of the values charged to it; a
// charge that would go over the cap fails, and the operation that needed the
// memory reports error 18.
//
// The manager also keeps a few freed blocks of long strings for the next
// string of their size (see ANMPStringValue). Kept blocks count as live
// bytes; they are let go at every collection, before a charge would fail,
// and with the manager, so they never raise what a run may hold.
//
// Collections run between evaluations only (after a load, after an event):
// values held on the native stack of a running evaluation are not roots.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "measurement/pixie/ANMPRuntimeValue.h"

class ANMPArrayValue;
class ANMPFunctionValue;
class ANMPMapValue;
class ANMPScope;

// What a sweep takes out of unreachable objects, released in one go after the sweep.
struct ANMPGarbage {
  std::vector<ANMPRuntimeValue> values;
  std::vector<ANMPRef<ANMPHeapObject>> objects;
};

// One collection's mark phase.
class ANMPMarker {
 public:
  ANMPMarker() = default;
  ANMPMarker(const ANMPMarker&) = delete;
  ANMPMarker& operator=(const ANMPMarker&) = delete;
  // Clears every flag this marker set.
  ~ANMPMarker();

  void mark(const ANMPRuntimeValue& value) {
    if (value.isHeap()) mark(value.heapObject());
  }
  void mark(ANMPHeapObject* object);
  // Visits until everything reachable from what was marked is marked.
  void drain();

 private:
  std::vector<ANMPHeapObject*> work_;
  std::vector<ANMPHeapObject*> marked_;
};

// A root of the collector outside the runtime's scopes (the event editor's
// callback handler): marks what it holds when asked.
class ANMPMarkable {
 public:
  virtual ~ANMPMarkable();
  virtual void mark(ANMPMarker& marker) = 0;
};

// Base of the objects a collection can sweep: maps, arrays and functions.
class ANMPTrackedObject : public ANMPHeapObject {
 public:
  // True once a collection found this object unreachable and emptied it.
  bool isSwept() const { return swept_; }

 protected:
  explicit ANMPTrackedObject(Kind kind) : ANMPHeapObject(kind) {}
  ~ANMPTrackedObject() override;
  // Drops everything the object holds into `garbage`; from then on it is empty for good.
  virtual void sweepContents(ANMPGarbage& garbage) = 0;

 private:
  friend class ANMPObjectManager;
  ANMPObjectManager* tracker_ = nullptr;
  ANMPTrackedObject* previous_ = nullptr;
  ANMPTrackedObject* next_ = nullptr;

 protected:
  bool swept_ = false;
};

// Native memory an operation holds while the program runs on inside it (a
// loop's snapshot of its subject, a switch's lists, a method call's
// arguments, a sort's working copy), charged to the context's heap for as
// long as it is held. Each level of a recursion holds its own such copy, so
// uncharged they would add up to the evaluation depth times the largest
// array, far past the heap cap. Copies below a few kilobytes are not
// charged: the depth limit bounds what they add up to.
class ANMPHeldBytes {
 public:
  static constexpr std::uint64_t kUncharged = 4096;
  ANMPHeldBytes() = default;
  ANMPHeldBytes(const ANMPHeldBytes&) = delete;
  ANMPHeldBytes& operator=(const ANMPHeldBytes&) = delete;
  ~ANMPHeldBytes() {
    if (heap_ != nullptr) letGo();
  }
  // Holds `bytes` more until destruction; false with error 18 when the heap
  // cannot take them (nothing is charged then). Without a heap, nothing is charged.
  bool hold(std::uint64_t bytes, ANMPContext& cx) { return bytes < kUncharged || charge(bytes, cx); }

 private:
  bool charge(std::uint64_t bytes, ANMPContext& cx);
  void letGo();

  ANMPObjectManager* heap_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class ANMPObjectManager {
 public:
  static ANMPObjectManager* create(std::uint64_t heapLimit);
  ANMPObjectManager(const ANMPObjectManager&) = delete;
  ANMPObjectManager& operator=(const ANMPObjectManager&) = delete;

  // The manager lives while its runtime or any value charged to it does.
  void retain() { ++refs_; }
  void release() {
    if (--refs_ == 0) delete this;
  }

  // Factories for every map, array and function a program makes: the value
  // is tracked by the manager of `scope` (untracked when the scope chain has
  // none) and charged to it; null with error 18 when the heap is full.
  static ANMPRef<ANMPFunctionValue> functionValueWithFunctionName(ANMPRef<ANMPStringValue> name,
                                                                  std::vector<ANMPRef<ANMPStringValue>> parameterNames,
                                                                  std::vector<ANMPRuntimeValue> statements,
                                                                  ANMPRef<ANMPScope> definingScope, ANMPContext& cx);
  static ANMPRef<ANMPMapValue> mapValueWithScope(ANMPScope& scope, ANMPContext& cx);
  static ANMPRef<ANMPArrayValue> arrayValueWithScope(ANMPScope& scope, ANMPContext& cx);
  // Holes in the list stay holes. Null with error 11 when the list is longer than the limit.
  static ANMPRef<ANMPArrayValue> arrayValueWithArray(std::span<const ANMPRuntimeValue> values, ANMPScope& scope,
                                                     ANMPContext& cx);
  static ANMPRef<ANMPArrayValue> subarrayWithArray(const ANMPArrayValue& array, std::size_t location,
                                                   std::size_t length, ANMPScope& scope, ANMPContext& cx);

  // Brings a map, array or function that was made outside any runtime (a
  // module's value, a native function) under the manager of `scope` before a
  // program writes into it: tracked, so that a cycle the program makes
  // through it is collected, and charged for what is added to it from then
  // on. Anything else, or an object that already has a manager, is left alone.
  static void adopt(const ANMPRuntimeValue& value, ANMPScope& scope);

  // Roots: scopes of the runtime (held weakly: the runtime removes them before
  // it lets them go) and host objects (weak references; a root that is gone is skipped).
  void addRoot(ANMPScope* scope);
  void addRoot(std::weak_ptr<ANMPMarkable> root);
  void removeAllRoots();
  // Starts tracking a map, array or function (one that a factory did not make).
  void addObject(ANMPTrackedObject* object);

  // Marks from the roots, then sweeps.
  void collectGarbage();
  // Sweeps everything tracked, as a collection without roots would: the
  // runtime's tear-down, which frees every cycle.
  void sweepAll();

  std::size_t trackedObjectCount() const { return tracked_; }
  std::vector<ANMPTrackedObject*> trackedObjects() const;
  std::size_t rootCount() const;

  // The heap meter.
  bool charge(std::uint64_t bytes) {
    if (bytes > limit_ - std::min(live_, limit_) && !dropStringBlocksFor(bytes)) return false;
    live_ += bytes;
    return true;
  }
  void credit(std::uint64_t bytes) { live_ -= std::min(bytes, live_); }
  std::uint64_t liveBytes() const { return live_; }
  std::uint64_t heapLimit() const { return limit_; }

  // A kept string block of exactly `bytes` (the caller charges it anew), or null.
  void* takeStringBlock(std::size_t bytes);
  // Keeps a freed string block of `bytes` (charged while kept); false when
  // there is no room for it, and the caller frees it.
  bool keepStringBlock(void* block, std::size_t bytes);
  // Frees every kept block.
  void dropStringBlocks();
  std::size_t keptStringBlockCount() const { return keptCount_; }

 private:
  friend class ANMPTrackedObject;
  explicit ANMPObjectManager(std::uint64_t heapLimit) : limit_(heapLimit) {}
  ~ANMPObjectManager();
  void unlink(ANMPTrackedObject* object);
  void sweep(bool everything);
  // Frees the kept blocks when that makes room for a charge of `bytes`.
  bool dropStringBlocksFor(std::uint64_t bytes);

  // Two blocks serve a string grown one append at a time (the new string and
  // the one it was made from); two more serve a second such string.
  static constexpr std::size_t kKeptBlocks = 4;
  struct KeptBlock {
    void* memory;
    std::size_t bytes;
  };

  std::uint32_t refs_ = 0;
  std::uint64_t live_ = 0;
  std::uint64_t limit_;
  ANMPTrackedObject* head_ = nullptr;
  std::size_t tracked_ = 0;
  std::vector<ANMPScope*> scopeRoots_;
  std::vector<std::weak_ptr<ANMPMarkable>> hostRoots_;
  KeptBlock kept_[kKeptBlocks] = {};
  std::size_t keptCount_ = 0;  // the first keptCount_ entries, oldest first
  std::uint64_t keptBytes_ = 0;
};
