#pragma once

#include <memory>
#include <new>
#include <utility>

namespace ns {

// Holds a T built in place and never destroyed. The measurement SDK ends
// through one ordered shutdown before any static is destroyed, so constants
// and shared state need no such care; this is for the few objects that work
// the shutdown cannot stop (a thread it does not own, a facility ordered by
// atexit) may still use while the process exits. Every use says why in one
// line beside it. What T owns stays reachable from static storage, so the
// leak checker does not report it.
template <typename T>
class NoDestroy {
 public:
  template <typename... Args>
  explicit NoDestroy(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace ns
