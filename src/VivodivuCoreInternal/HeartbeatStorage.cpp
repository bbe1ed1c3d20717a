#include "VivodivuCoreInternal/HeartbeatStorage.h"

#include <exception>
#include <map>
#include <utility>

#include "RarureUtilities/DUVLogger.h"
#include "VivodivuCoreInternal/UnfairLock.h"
#include "dispatch/Shutdown.h"
#include "foundation/AtomicWriteLeftovers.h"

namespace {

constexpr std::string_view kLogSubsystem = "com.rarure.vivodivu";
constexpr std::string_view kLogService = "[VivodivuCore]";

using InstanceMap = std::map<std::string, WeakContainer<HeartbeatStorage>>;

// Keyed by the stored file's path, so that every id naming one file shares one
// instance and one queue. Never destroyed: an instance may go away during exit.
UnfairLock<InstanceMap>& cachedInstances() {
  static auto* instances = new UnfairLock<InstanceMap>(InstanceMap{});
  return *instances;
}

// Test hook, in a box of its own: instances may go away on any thread.
UnfairLock<std::function<void()>>& beforeUnregisterHook() {
  static auto* hook = new UnfairLock<std::function<void()>>(nullptr);
  return *hook;
}

enum class LoadOutcome { loaded, notABundle, unreadable };

struct Loaded {
  LoadOutcome outcome = LoadOutcome::loaded;
  std::optional<HeartbeatsBundle> bundle;
};

Loaded load(Storage& storage) {
  ns::Data bytes;
  try {
    bytes = storage.read();
  } catch (const StorageError& error) {
    if (error.kind() == StorageError::Kind::dataTooLarge) return {LoadOutcome::notABundle, std::nullopt};
    return {LoadOutcome::unreadable, std::nullopt};
  }
  if (bytes.empty()) return {};
  try {
    return {LoadOutcome::loaded, HeartbeatsBundle::fromJSONData(bytes)};
  } catch (const HeartbeatCodingError&) {
    return {LoadOutcome::notABundle, std::nullopt};
  }
}

void save(const std::optional<HeartbeatsBundle>& bundle, Storage& storage) {
  std::optional<ns::Data> bytes;
  if (bundle) {
    try {
      bytes = bundle->jsonData();
    } catch (const HeartbeatCodingError&) {
      throw StorageError(StorageError::Kind::writeError);
    }
  }
  storage.write(bytes);
}

}  // namespace

std::shared_ptr<HeartbeatStorage> HeartbeatStorage::getInstance(const std::string& id) {
  auto storage = FileStorage::makeStorage(id);
  const std::string key = storage->path();
  return cachedInstances().withLock([&](InstanceMap& instances) {
    auto& entry = instances[key];
    if (auto live = entry.object.lock()) return live;
    // A write killed half way leaves its temporary file. Nothing keeps
    // another process over the same home from writing the file right now:
    // only what no write could still be using goes.
    ns::removeAtomicWriteLeftovers(key, ns::kAtomicWriteLeftoverAge);
    auto instance = std::make_shared<HeartbeatStorage>(id, std::move(storage));
    instance->cacheKey_ = key;
    entry.object = instance;
    // One step per file, taken over by the next instance for it: the steps
    // stay as many as the files, however often instances come and go.
    dispatch::shutdown::addQueue(dispatch::shutdown::rank::kHeartbeatStorage, "HeartbeatStorage:" + key,
                                 instance->queue_);
    return instance;
  });
}

HeartbeatStorage::HeartbeatStorage(std::string id, std::shared_ptr<Storage> storage)
    : id_(std::move(id)), storage_(std::move(storage)), queue_(dispatch::Queue::serial("com.heartbeat.storage." + id_)) {}

void HeartbeatStorage::setBeforeUnregisterHookForTest(std::function<void()> hook) {
  beforeUnregisterHook().withLock([&](std::function<void()>& current) { current = std::move(hook); });
}

HeartbeatStorage::~HeartbeatStorage() {
  if (cacheKey_.empty()) return;
  if (auto hook = beforeUnregisterHook().value()) hook();
  // Still reachable here (expired, but it names this instance's control block).
  const std::weak_ptr<HeartbeatStorage> self = weak_from_this();
  cachedInstances().withLock([&](InstanceMap& instances) {
    auto found = instances.find(cacheKey_);
    if (found == instances.end()) return;
    // A newer instance may have been registered under the same key after this
    // one expired; its entry stays.
    const auto& registered = found->second.object;
    if (!registered.owner_before(self) && !self.owner_before(registered)) instances.erase(found);
  });
}

std::optional<HeartbeatsBundle> HeartbeatStorage::readTransformWrite(const HeartbeatsBundleTransform& transform) {
  Loaded loaded = load(*storage_);
  if (loaded.outcome == LoadOutcome::unreadable) {
    DUVOSLogWarning(kLogSubsystem, kLogService, false, "I-COR000039",
                    "Heartbeat storage for %@ cannot be read; the stored heartbeats are left as they are.", id_);
    throw StorageError(StorageError::Kind::readError);
  }
  auto next = transform(loaded.bundle);
  if (loaded.outcome == LoadOutcome::notABundle) {
    try {
      storage_->keepBackup();
    } catch (const StorageError&) {
      DUVOSLogWarning(kLogSubsystem, kLogService, false, "I-COR000038",
                      "Heartbeat storage for %@ holds no valid bundle and cannot keep a copy of it; it is left as "
                      "it is.",
                      id_);
      throw;
    }
    DUVOSLogWarning(kLogSubsystem, kLogService, false, "I-COR000037",
                    "Heartbeat storage for %@ held no valid bundle; it is replaced and a copy is kept.", id_);
  }
  // Most logs find the day already taken and change nothing; rewriting the
  // same bytes would cost two flushes to disk for every one of them.
  const bool unchanged = loaded.outcome == LoadOutcome::loaded && loaded.bundle && next == loaded.bundle;
  if (!unchanged) save(next, *storage_);
  return std::move(loaded.bundle);
}

void HeartbeatStorage::readAndWriteSync(HeartbeatsBundleTransform transform) {
  queue_->sync([&] {
    try {
      readTransformWrite(transform);
    } catch (const StorageError&) {
    }
  });
}

void HeartbeatStorage::readAndWriteAsync(HeartbeatsBundleTransform transform) {
  queue_->async([self = shared_from_this(), transform = std::move(transform)] {
    try {
      self->readTransformWrite(transform);
    } catch (const StorageError&) {
    }
  });
}

std::optional<HeartbeatsBundle> HeartbeatStorage::getAndSet(HeartbeatsBundleTransform transform) {
  std::optional<HeartbeatsBundle> old;
  std::optional<StorageError> failure;
  queue_->sync([&] {
    try {
      old = readTransformWrite(transform);
    } catch (const StorageError& error) {
      failure = error;
    }
  });
  if (failure) throw *failure;
  return old;
}

void HeartbeatStorage::getAndSetAsync(HeartbeatsBundleTransform transform,
                                      std::function<void(HeartbeatStorageResult)> completion) {
  queue_->async([self = shared_from_this(), transform = std::move(transform), completion = std::move(completion)] {
    HeartbeatStorageResult result;
    try {
      result.bundle = self->readTransformWrite(transform);
    } catch (const StorageError& error) {
      result.error = error;
    }
    completion(std::move(result));
  });
}
