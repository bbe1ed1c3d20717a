#pragma once
// dispatch::Work: a work item, a callable taking nothing and answering
// nothing that owns what it captured. It is move-only, so a task may carry a
// move-only payload (a std::unique_ptr, a buffer it hands on) and whatever
// it holds is freed exactly once: when it has run and is dropped, or when it
// is dropped without running (a cancelled timer, a queue that never ran it).
//
// An empty item (default-made, made from nullptr, a null function pointer or
// an empty std::function, or moved from) answers false to operator bool;
// calling it throws std::bad_function_call. Small callables whose move cannot
// throw are kept inline; larger ones live in one allocation.
//
// Thread-safety: as for any value; calling it from two threads at once is the
// callable's own business.

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace dispatch {

class Work {
 public:
  Work() noexcept = default;
  Work(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::function

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Work> && std::is_invocable_v<D&>>>
  Work(F&& callable) {  // NOLINT(google-explicit-constructor): lambdas convert as they do to std::function
    if (isNull(callable)) return;
    if constexpr (fitsInline<D>()) {
      ::new (static_cast<void*>(&storage_)) D(std::forward<F>(callable));
      ops_ = &inlineOps<D>;
    } else {
      *reinterpret_cast<D**>(&storage_) = new D(std::forward<F>(callable));
      ops_ = &heapOps<D>;
    }
  }

  Work(Work&& other) noexcept { takeFrom(other); }
  Work& operator=(Work&& other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  Work& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Runs the callable (it may change its own captures, as a mutable lambda does).
  void operator()() const {
    if (ops_ == nullptr) throw std::bad_function_call();
    ops_->invoke(const_cast<Storage&>(storage_));
  }

 private:
  // Room for a lambda capturing a few pointers or two shared_ptrs.
  struct alignas(std::max_align_t) Storage {
    std::byte bytes[4 * sizeof(void*)];
  };
  struct Ops {
    void (*invoke)(Storage&);
    void (*move)(Storage& from, Storage& to) noexcept;  // leaves `from` destroyed
    void (*destroy)(Storage&) noexcept;
  };

  template <class D>
  static constexpr bool fitsInline() {
    return sizeof(D) <= sizeof(Storage) && alignof(D) <= alignof(Storage) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class T>
  struct IsStdFunction : std::false_type {};
  template <class Signature>
  struct IsStdFunction<std::function<Signature>> : std::true_type {};

  template <class T>
  static bool isNull(const T& callable) {
    if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T>) {
      return callable == nullptr;
    } else if constexpr (IsStdFunction<T>::value) {
      return !callable;
    } else {
      return false;
    }
  }

  template <class D>
  static D& inlineObject(Storage& s) {
    return *std::launder(reinterpret_cast<D*>(&s));
  }
  template <class D>
  static inline constexpr Ops inlineOps{
      [](Storage& s) { std::invoke(inlineObject<D>(s)); },
      [](Storage& from, Storage& to) noexcept {
        ::new (static_cast<void*>(&to)) D(std::move(inlineObject<D>(from)));
        inlineObject<D>(from).~D();
      },
      [](Storage& s) noexcept { inlineObject<D>(s).~D(); },
  };
  template <class D>
  static inline constexpr Ops heapOps{
      [](Storage& s) { std::invoke(**reinterpret_cast<D**>(&s)); },
      [](Storage& from, Storage& to) noexcept { *reinterpret_cast<D**>(&to) = *reinterpret_cast<D**>(&from); },
      [](Storage& s) noexcept { delete *reinterpret_cast<D**>(&s); },
  };

  void takeFrom(Work& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }
  void reset() noexcept {
    if (ops_ == nullptr) return;
    const Ops* ops = ops_;
    ops_ = nullptr;  // a destructor that drops the last reference to this item finds it empty
    ops->destroy(storage_);
  }

  Storage storage_;
  const Ops* ops_ = nullptr;
};

}  // namespace dispatch
