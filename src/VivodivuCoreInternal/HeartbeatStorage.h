#pragma once
// Keeps one app's HeartbeatsBundle as JSON in a Storage, and runs every
// read-change-write of it on one serial queue ("com.heartbeat.storage." + id),
// so that changes never overlap and apply in submission order.
//
// One live instance per stored file: getInstance() hands out the instance that
// is alive for the id's file (ids such as "1:2" and "1_2", which name the same
// file, share it, its queue and its order), or makes one. Making one removes
// the temporary files that writes of its file killed half way left, once
// old enough that no write of another process can still be using them.
//
// Each operation loads the stored bundle, passes it to a transform (on the
// queue) and stores what the transform answers:
// - nothing stored (a missing or empty file): the transform gets no bundle;
// - stored bytes that are not a bundle: the transform gets no bundle, and its
//   result replaces them after they are set aside as one backup copy; if that
//   copy cannot be made, nothing is written;
// - a stored bundle that the transform leaves as it was: nothing is written;
// - the bytes cannot be read: neither the transform nor the write runs (the
//   heartbeats stay for a later, successful read), and a line is logged; the
//   operation then fails with StorageError::readError.
// Failures are thrown as StorageError.
//
// The process's ordered end (dispatch/Shutdown.h) drains the queue of every
// instance getInstance() made, in its DrainQueues stage, after the queues that
// may still log a heartbeat: a heartbeat logged just before the end is written
// before statics go. From then on the queue takes no work: an operation does
// nothing (a blocking one returns at once, an asynchronous one's completion is
// not called).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VivodivuCoreInternal/HeartbeatsBundle.h"
#include "VivodivuCoreInternal/Storage.h"
#include "dispatch/Dispatch.h"

using HeartbeatsBundleTransform = std::function<std::optional<HeartbeatsBundle>(std::optional<HeartbeatsBundle>)>;

// What getAndSetAsync() completes with: the bundle as it was before the
// transform, or the failure.
struct HeartbeatStorageResult {
  std::optional<StorageError> error;
  std::optional<HeartbeatsBundle> bundle;
  bool isSuccess() const { return !error; }
};

// What the controller needs of a store; another implementation may stand in.
class HeartbeatStorageProtocol {
 public:
  virtual ~HeartbeatStorageProtocol() = default;
  // Blocks until done; failures are dropped.
  virtual void readAndWriteSync(HeartbeatsBundleTransform transform) = 0;
  // Returns at once; failures are dropped.
  virtual void readAndWriteAsync(HeartbeatsBundleTransform transform) = 0;
  // Blocks; answers the bundle as it was before the transform. Throws StorageError.
  virtual std::optional<HeartbeatsBundle> getAndSet(HeartbeatsBundleTransform transform) = 0;
  // Returns at once; `completion` runs exactly once, on the storage queue.
  virtual void getAndSetAsync(HeartbeatsBundleTransform transform,
                              std::function<void(HeartbeatStorageResult)> completion) = 0;
};

// A weak reference that does not keep its object alive.
template <class Object>
struct WeakContainer {
  std::weak_ptr<Object> object;
};

class HeartbeatStorage : public HeartbeatStorageProtocol, public std::enable_shared_from_this<HeartbeatStorage> {
 public:
  // The live instance for the id's file, made on first use.
  static std::shared_ptr<HeartbeatStorage> getInstance(const std::string& id);

  // An instance over any storage, outside the cache (getInstance() and tests).
  HeartbeatStorage(std::string id, std::shared_ptr<Storage> storage);
  ~HeartbeatStorage() override;
  HeartbeatStorage(const HeartbeatStorage&) = delete;
  HeartbeatStorage& operator=(const HeartbeatStorage&) = delete;

  // Test hook: runs in the destructor of a cached instance, after it expired
  // and before its cache entry is looked at.
  static void setBeforeUnregisterHookForTest(std::function<void()> hook);

  const std::string& id() const { return id_; }
  const dispatch::QueuePtr& queue() const { return queue_; }

  // Never call the blocking operations from the storage queue (from a
  // transform or an async completion): that stops the process.
  void readAndWriteSync(HeartbeatsBundleTransform transform) override;
  void readAndWriteAsync(HeartbeatsBundleTransform transform) override;
  std::optional<HeartbeatsBundle> getAndSet(HeartbeatsBundleTransform transform) override;
  void getAndSetAsync(HeartbeatsBundleTransform transform,
                      std::function<void(HeartbeatStorageResult)> completion) override;

 private:
  // One load-transform-save, on the queue. Throws StorageError.
  std::optional<HeartbeatsBundle> readTransformWrite(const HeartbeatsBundleTransform& transform);

  std::string id_;
  std::string cacheKey_;  // the file the instance is registered under; empty outside the cache
  std::shared_ptr<Storage> storage_;
  dispatch::QueuePtr queue_;
};
