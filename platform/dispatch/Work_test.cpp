/*
 * Checks that a work item frees its captures once, whether it keeps them inline or on the heap,
 * and that an empty item throws when called. A weak pointer and a count of live objects show when
 * captures go. One test sends its item through a serial queue, and the last covers runReporting,
 * which answers whether a block returned and calls a handler when it threw.
 */
#include "dispatch/Work.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "dispatch/Dispatch.h"

namespace {

using dispatch::Queue;
using dispatch::Work;

// Counts how many of its copies are alive, so a test sees every capture freed once.
struct Tracked {
  explicit Tracked(int* alive) : alive(alive) { ++*alive; }
  // A moved-from object still counts until its destructor runs, so each construction is matched by
  // one decrement. Without noexcept, Work would put even the small lambda on the heap and the
  // inline case would test nothing of its own.
  Tracked(Tracked&& other) noexcept : alive(other.alive) { ++*alive; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --*alive; }
  int* alive;
};

TEST(WorkTest, AWorkItemOwnsAMoveOnlyPayloadAndFreesItOnce) {
  auto queue = Queue::serial("test.work.payload");
  auto payload = std::make_unique<std::string>("upload body");
  std::weak_ptr<int> watch;
  std::string seen;
  {
    auto owned = std::make_shared<int>(7);
    watch = owned;
    queue->async([payload = std::move(payload), owned = std::move(owned), &seen] { seen = *payload; });
  }
  // The queue is serial, so this empty block runs after the item above, and seen is written before
  // it is read.
  queue->sync([] {});
  EXPECT_EQ(seen, "upload body");
  EXPECT_TRUE(watch.expired());  // the item and its captures went once it ran
}

TEST(WorkTest, CapturesAreFreedWhetherTheItemRanOrNot) {
  struct Case {
    const char* name;
    bool large;  // too large to be kept inline
  };
  for (const Case& c : {Case{"inline", false}, Case{"on the heap", true}}) {
    SCOPED_TRACE(c.name);
    int alive = 0;
    int runs = 0;
    std::array<char, 256> big{};
    {
      Work work;
      if (!c.large) {
        work = [t = Tracked(&alive), &runs] { ++runs; };
      } else {
        // The array's 256 bytes exceed the four pointers' room in Work, which forces the heap. Its
        // elements are zero, so each call adds 1, as in the inline case.
        work = [t = Tracked(&alive), big, &runs] { runs += 1 + big[0]; };
      }
      EXPECT_EQ(alive, 1);
      Work moved = std::move(work);
      EXPECT_FALSE(static_cast<bool>(work));  // NOLINT(bugprone-use-after-move): moved-from is empty
      EXPECT_EQ(alive, 1);
      moved();
      moved();
      EXPECT_EQ(runs, 2);
      Work never = std::move(moved);
      EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
  }
}

TEST(WorkTest, EmptyItemsAnswerFalseAndThrowWhenCalled) {
  void (*nullFunction)() = nullptr;
  std::function<void()> emptyFunction;
  // The last two reach the templated constructor, whose null check leaves them empty instead of
  // wrapping a callable that cannot be called.
  const Work cases[] = {Work(), Work(nullptr), Work(nullFunction), Work(emptyFunction)};
  for (const Work& work : cases) {
    EXPECT_FALSE(static_cast<bool>(work));
    EXPECT_THROW(work(), std::bad_function_call);
  }
  int calls = 0;
  std::function<void()> function = [&] { ++calls; };
  Work copy(function);  // a std::function is copied in and stays usable
  copy();
  function();
  EXPECT_EQ(calls, 2);
}

TEST(WorkTest, AssigningReleasesWhatTheItemHeld) {
  int alive = 0;
  Work work = [t = Tracked(&alive)] {};
  // The new lambda becomes a temporary Work, and move assignment destroys the old callable before
  // taking it over.
  work = [] {};
  EXPECT_EQ(alive, 0);
  work = [t = Tracked(&alive)] {};
  work = nullptr;
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(static_cast<bool>(work));
}

TEST(RunReportingTest, ReportsWhatTheBlockThrowsInsideTheHandler) {
  struct Case {
    const char* name;
    std::function<void()> block;
    bool returns;
  };
  const Case cases[] = {
      {"returns", [] {}, true},
      {"std::exception", [] { throw std::runtime_error("broken"); }, false},
      {"anything else", [] { throw 42; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr seen;
    int reports = 0;
    // The handler runs while the exception is being handled, so current_exception is not null
    // there, even for a thrown int.
    EXPECT_EQ(dispatch::runReporting(c.block, [&] {
                ++reports;
                seen = std::current_exception();
              }),
              c.returns);
    EXPECT_EQ(reports, c.returns ? 0 : 1);
    EXPECT_EQ(seen != nullptr, !c.returns);
  }
  // The kept exception rethrows as itself.
  std::exception_ptr kept;
  dispatch::runReporting([] { throw std::out_of_range("kept"); }, [&] { kept = std::current_exception(); });
  EXPECT_THROW(std::rethrow_exception(kept), std::out_of_range);
}

}  // namespace
