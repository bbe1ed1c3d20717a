#include "security/SecTestHooks.h"

#include <pthread.h>

#include <array>
#include <deque>
#include <mutex>

namespace {

struct HookState {
  std::mutex mutex;
  std::array<std::deque<OSStatus>, 4> next;
  std::array<OSStatus, 4> persistent{};
  bool enclaveAvailable = true;
  OSStatus authenticationResult = errSecSuccess;
  int prompts = 0;
};

HookState& state() {
  // Never destroyed: hooks may be read during exit. A fork never copies the lock held.
  static HookState* s = [] {
    auto* created = new HookState;
    pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); }, [] { state().mutex.unlock(); });
    return created;
  }();
  return *s;
}

std::size_t index(SecItemOperation op) { return static_cast<std::size_t>(op); }

}  // namespace

void SecTestHooks::failNext(SecItemOperation operation, OSStatus status) {
  std::lock_guard lock(state().mutex);
  state().next[index(operation)].push_back(status);
}

void SecTestHooks::setFailure(SecItemOperation operation, OSStatus status) {
  std::lock_guard lock(state().mutex);
  state().persistent[index(operation)] = status;
}

void SecTestHooks::failWrites(OSStatus status) {
  setFailure(SecItemOperation::Add, status);
  setFailure(SecItemOperation::Update, status);
  setFailure(SecItemOperation::Delete, status);
}

void SecTestHooks::failReads(OSStatus status) { setFailure(SecItemOperation::CopyMatching, status); }

void SecTestHooks::setSecureEnclaveAvailable(bool available) {
  std::lock_guard lock(state().mutex);
  state().enclaveAvailable = available;
}

bool SecTestHooks::secureEnclaveAvailable() {
  std::lock_guard lock(state().mutex);
  return state().enclaveAvailable;
}

void SecTestHooks::setUserAuthenticationResult(OSStatus status) {
  std::lock_guard lock(state().mutex);
  state().authenticationResult = status;
}

int SecTestHooks::userAuthenticationPromptCount() {
  std::lock_guard lock(state().mutex);
  return state().prompts;
}

void SecTestHooks::reset() {
  std::lock_guard lock(state().mutex);
  for (auto& q : state().next) q.clear();
  state().persistent.fill(errSecSuccess);
  state().enclaveAvailable = true;
  state().authenticationResult = errSecSuccess;
  state().prompts = 0;
}

OSStatus SecTestHooks::takeInjectedFailure(SecItemOperation operation) {
  std::lock_guard lock(state().mutex);
  auto& queue = state().next[index(operation)];
  if (!queue.empty()) {
    OSStatus s = queue.front();
    queue.pop_front();
    return s;
  }
  return state().persistent[index(operation)];
}

OSStatus SecTestHooks::askUserAuthentication() {
  std::lock_guard lock(state().mutex);
  ++state().prompts;
  return state().authenticationResult;
}
