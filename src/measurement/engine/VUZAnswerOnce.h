#pragma once
// A completion called exactly once: by the work that answers it, or, when
// every copy of it goes unanswered (its work item dropped unrun: a queue
// closed at the end, an engine gone), with the answer given at its making,
// on the thread that lets the last copy go. Copies share the one call; a
// second answer does nothing.
//
// Thread-safety: copies may be called and let go on any threads.

#include <atomic>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

template <class... Args>
class VUZAnswerOnce {
 public:
  VUZAnswerOnce(std::function<void(Args...)> completion, std::decay_t<Args>... unanswered)
      : state_(std::make_shared<State>(std::move(completion), std::move(unanswered)...)) {}

  void operator()(Args... args) const {
    if (state_->answered.exchange(true)) return;
    state_->completion(std::forward<Args>(args)...);
  }

 private:
  struct State {
    State(std::function<void(Args...)> given, std::decay_t<Args>... fallback)
        : completion(std::move(given)), unanswered(std::move(fallback)...) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (!answered.load() && completion) std::apply(completion, std::move(unanswered));
    }
    std::function<void(Args...)> completion;
    std::tuple<std::decay_t<Args>...> unanswered;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};
