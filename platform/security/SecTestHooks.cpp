#include "security/SecTestHooks.h"

#include <pthread.h>

#include <array>
#include <deque>

#include "dispatch/ThreadSafety.h"

namespace {

struct HookState {
  dispatch::Mutex mutex;
  std::array<std::deque<OSStatus>, 4> next TV_GUARDED_BY(mutex);
  std::array<OSStatus, 4> persistent TV_GUARDED_BY(mutex){};
  bool enclaveAvailable TV_GUARDED_BY(mutex) = true;
  OSStatus authenticationResult TV_GUARDED_BY(mutex) = errSecSuccess;
  int prompts TV_GUARDED_BY(mutex) = 0;
};

void lockForFork();
void unlockAfterFork();

HookState& state() {
  // Never destroyed: hooks may be read during exit. A fork never copies the lock held.
  static HookState* s = [] {
    auto* created = new HookState;
    pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
    return created;
  }();
  return *s;
}

// The lock is held across the fork, which the analysis cannot follow: the
// handler after the fork lets go of it on both sides.
void lockForFork() TV_NO_THREAD_SAFETY_ANALYSIS { state().mutex.lock(); }
void unlockAfterFork() TV_NO_THREAD_SAFETY_ANALYSIS { state().mutex.unlock(); }

std::size_t index(SecItemOperation op) { return static_cast<std::size_t>(op); }

}  // namespace

void SecTestHooks::failNext(SecItemOperation operation, OSStatus status) {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  s.next[index(operation)].push_back(status);
}

void SecTestHooks::setFailure(SecItemOperation operation, OSStatus status) {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  s.persistent[index(operation)] = status;
}

void SecTestHooks::failWrites(OSStatus status) {
  setFailure(SecItemOperation::Add, status);
  setFailure(SecItemOperation::Update, status);
  setFailure(SecItemOperation::Delete, status);
}

void SecTestHooks::failReads(OSStatus status) { setFailure(SecItemOperation::CopyMatching, status); }

void SecTestHooks::setSecureEnclaveAvailable(bool available) {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  s.enclaveAvailable = available;
}

bool SecTestHooks::secureEnclaveAvailable() {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  return s.enclaveAvailable;
}

void SecTestHooks::setUserAuthenticationResult(OSStatus status) {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  s.authenticationResult = status;
}

int SecTestHooks::userAuthenticationPromptCount() {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  return s.prompts;
}

void SecTestHooks::reset() {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  for (auto& q : s.next) q.clear();
  s.persistent.fill(errSecSuccess);
  s.enclaveAvailable = true;
  s.authenticationResult = errSecSuccess;
  s.prompts = 0;
}

OSStatus SecTestHooks::takeInjectedFailure(SecItemOperation operation) {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  auto& queue = s.next[index(operation)];
  if (!queue.empty()) {
    const OSStatus status = queue.front();
    queue.pop_front();
    return status;
  }
  return s.persistent[index(operation)];
}

OSStatus SecTestHooks::askUserAuthentication() {
  HookState& s = state();
  dispatch::MutexLock lock(s.mutex);
  ++s.prompts;
  return s.authenticationResult;
}
