#pragma once

#include <memory>
#include <new>
#include <utility>

namespace ns {

// Holds a T built in place and never destroyed. exit() (from any thread,
// with no will-terminate notification) destroys statics in the reverse order
// of their making, interleaved with the exit hooks: a static made after the
// ordered end's hook was registered is destroyed before that end has stopped
// the workers that use it, and threads the end does not own (a caller still
// logging, a global queue) go on through the whole exit. Whatever they read
// must not have been destroyed, constants included. So no static of the
// libraries has a destructor (they build with -Wexit-time-destructors): a
// constant is constexpr, a std::string_view or a constant table; what cannot
// be one (a std::string callers take as const std::string&, state behind a
// mutex, a shared instance) is a NoDestroy or neverDestroyed (below), with
// its reason beside it, made on first use as a function's static: never at
// namespace scope, where another file's initialiser could read it before it
// is made (the libraries build with -Wglobal-constructors too). What T owns stays reachable from static storage, so
// the leak checker does not report it.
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

// A constant of a type with a destructor, made on first use and never
// destroyed, for a constant that callers name as a plain object (the reason
// is the one above: it is read until the end):
//   const std::set<std::string>& fooNames() {
//     static const auto& names = ns::neverDestroyed<std::set<std::string>>({"a", "b"});
//     return names;
//   }
// The reference is in static storage, so the object stays reachable.
template <typename T>
const T& neverDestroyed(T value) {
  return *new T(std::move(value));
}

}  // namespace ns
