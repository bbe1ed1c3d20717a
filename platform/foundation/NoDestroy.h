#pragma once

#include <memory>
#include <new>
#include <utility>

namespace ns {

// Holds a T built in place and never destroyed. exit() destroys statics in
// the reverse order of their making, and a plain exit() (from any thread,
// with no will-terminate notification) may come before the ordered end has
// run or while threads it does not own (a caller still logging, a global
// queue, a facility ordered by atexit) go on: whatever they read then must
// not have been destroyed, constants included. So no static of the project
// has a destructor (the libraries build with -Wexit-time-destructors): a
// constant is constexpr, a std::string_view or a constant table; what cannot
// be one (a std::string many callers take as const std::string&, a mutex
// guarded state, a shared instance) is a NoDestroy or neverDestroyed (below),
// with one line beside it saying why. What T owns stays reachable from static
// storage, so the leak checker does not report it.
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

// A constant of a type with a destructor, made once and never destroyed, for
// a namespace-scope constant that callers name as a plain object:
//   inline const std::string& kFooKey = ns::neverDestroyed<std::string>("foo");
// The reference is in static storage, so the object stays reachable.
template <typename T>
const T& neverDestroyed(T value) {
  return *new T(std::move(value));
}

}  // namespace ns
