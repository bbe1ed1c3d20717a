/*
 * Exercises the notification centre through its public calls: matching, payload, weak senders,
 * changes made during a post, removal by owner and concurrent use. Blocks record what they hear in
 * locals captured by reference, and delivery is synchronous, so results can be checked as soon as
 * a post returns.
 */
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using ns::Notification;
using ns::NotificationCenter;

struct Sender : ns::Object {
  std::string className() const override { return "Sender"; }
};

TEST(NotificationCenterTest, MatchesNameAndSender) {
  NotificationCenter center;
  auto a = std::make_shared<Sender>();
  auto b = std::make_shared<Sender>();
  std::vector<std::string> heard;
  center.addObserver("N", ns::Value(), [&](const Notification& n) { heard.push_back("any sender:" + n.name); });
  center.addObserver("N", ns::Value(a), [&](const Notification&) { heard.push_back("from a"); });
  center.addObserver("", ns::Value(), [&](const Notification& n) { heard.push_back("all:" + n.name); });
  center.addObserver("N", ns::Value("tag"), [&](const Notification&) { heard.push_back("tag"); });

  center.postNotification("N", ns::Value(a), {{"k", 1}});
  // The order is that of registration. The "tag" observer stays silent because its string does not
  // equal an object.
  EXPECT_EQ(heard, (std::vector<std::string>{"any sender:N", "from a", "all:N"}));
  heard.clear();
  center.postNotification("N", ns::Value(b));
  EXPECT_EQ(heard, (std::vector<std::string>{"any sender:N", "all:N"}));
  heard.clear();
  center.postNotification("N", "tag");
  // A string sender is matched by equality, so an equal "tag" built separately is enough; the
  // observer of a needs an object and is skipped.
  EXPECT_EQ(heard, (std::vector<std::string>{"any sender:N", "all:N", "tag"}));
  heard.clear();
  center.postNotification("Other");
  // Only the observer with the empty name hears a name nobody registered.
  EXPECT_EQ(heard, (std::vector<std::string>{"all:Other"}));
}

TEST(NotificationCenterTest, UserInfoArrives) {
  NotificationCenter center;
  ns::Dictionary got;
  center.addObserver("N", ns::Value(), [&](const Notification& n) { got = n.userInfo; });
  center.postNotification(Notification{"N", ns::Value(), {{"a", "b"}}});
  EXPECT_EQ(got, (ns::Dictionary{{"a", "b"}}));
}

TEST(NotificationCenterTest, SenderIsHeldWeakly) {
  NotificationCenter center;
  auto a = std::make_shared<Sender>();
  std::weak_ptr<Sender> weak = a;
  int calls = 0;
  center.addObserver("N", ns::Value(a), [&](const Notification&) { ++calls; });
  // Drops the last strong reference, since the Value passed to addObserver was a temporary.
  a.reset();
  EXPECT_TRUE(weak.expired());  // the centre did not keep it alive
  center.postNotification("N");
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, ObserversMayChangeTheListWhileCalled) {
  NotificationCenter center;
  std::vector<std::string> heard;
  // Declared before the blocks, which capture them by reference and read them only when a post
  // runs, after both have been assigned.
  NotificationCenter::ObserverToken second = 0, self = 0;
  self = center.addObserver("N", ns::Value(), [&](const Notification&) {
    heard.push_back("first");
    // The post's snapshot still holds this observer, so its block stays alive while it runs,
    // though the list has let it go.
    center.removeObserver(self);
    center.removeObserver(second);  // not yet called in this post: it is skipped
    center.addObserver("N", ns::Value(), [&](const Notification&) { heard.push_back("added"); });
  });
  second = center.addObserver("N", ns::Value(), [&](const Notification&) { heard.push_back("second"); });
  center.postNotification("N");
  EXPECT_EQ(heard, (std::vector<std::string>{"first"}));
  center.postNotification("N");
  // The first post removed both original observers and added one, so the second post reaches only
  // that one and the count ends at 1.
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "added"}));
  EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, RemoveByOwner) {
  NotificationCenter center;
  int owner = 0, calls = 0;
  center.addObserver("A", ns::Value(), [&](const Notification&) { ++calls; }, &owner);
  center.addObserver("B", ns::Value(), [&](const Notification&) { ++calls; }, &owner);
  // The different step tells the observers apart: with all three still registered the two posts
  // would give 1 + 1 + 10 = 12, while 10 means only the untagged one ran.
  center.addObserver("B", ns::Value(), [&](const Notification&) { calls += 10; });
  center.removeObserversWithOwner(&owner);
  center.postNotification("A");
  center.postNotification("B");
  EXPECT_EQ(calls, 10);
  center.removeObserver(12345);  // unknown token: nothing happens
}

TEST(NotificationCenterTest, PostsFromManyThreads) {
  auto center = NotificationCenter::defaultCenter();
  EXPECT_EQ(center, NotificationCenter::defaultCenter());
  // Atomic because blocks run on the posting threads with the mutex released, so several may count
  // at once.
  std::atomic<int> calls{0};
  auto token = center->addObserver("T", ns::Value(), [&](const Notification&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        center->postNotification("T");
        // Changes the list while other threads post; the name "U" is never posted, so these
        // observers do not affect the count.
        auto extra = center->addObserver("U", ns::Value(), [](const Notification&) {});
        center->removeObserver(extra);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The default centre outlives this test, so the block must be removed before the counter it
  // refers to goes away.
  center->removeObserver(token);
  // 4 threads of 200 posts each, every one heard once.
  EXPECT_EQ(calls.load(), 800);
}

}  // namespace
