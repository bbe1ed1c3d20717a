/*
 * Checks observing from registration through announcement to removal, on plain NSObject instances.
 * The observers record what they hear in local variables captured by reference, and since blocks
 * run on the announcing thread, the expectations can follow each announcement directly.
 */
#include "objc/KeyValueObserving.h"

#include <gtest/gtest.h>

namespace {

using namespace objc;

// One call as an observer got it, copied so that it can be examined after the announcement is
// over.
struct Heard {
  std::string keyPath;
  ns::Dictionary change;
};

TEST(KeyValueObservingTest, ObserversHearTheValuesTheyAskedFor) {
  auto object = class_createInstance(objc_getClass("NSObject"));
  std::vector<Heard> both, onlyNew, other;
  auto tokenBoth = addObserver(object, "delegate", NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld,
                               [&](const std::string& k, const Id& o, const ns::Dictionary& c) {
                                 EXPECT_EQ(o, object);
                                 both.push_back({k, c});
                               });
  addObserver(object, "delegate", NSKeyValueObservingOptionNew,
              [&](const std::string& k, const Id&, const ns::Dictionary& c) {
                onlyNew.push_back({k, c});
              });
  addObserver(object, "title", NSKeyValueObservingOptionNew,
              [&](const std::string& k, const Id&, const ns::Dictionary& c) {
                other.push_back({k, c});
              });
  EXPECT_NE(tokenBoth, 0u);
  EXPECT_EQ(addObserver(nullptr, "delegate", NSKeyValueObservingOptionNew, [](auto&&...) {}), 0u);
  EXPECT_EQ(addObserver(object, "", NSKeyValueObservingOptionNew, [](auto&&...) {}), 0u);

  didChangeValueForKey(object, "delegate", ns::Value(), ns::Value("first"));
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].keyPath, "delegate");
  // An old value of nil is still present as a null entry, whereas an observer that did not ask for
  // it has no "old" key at all.
  EXPECT_EQ(both[0].change, (ns::Dictionary{{"kind", 1}, {"old", ns::Value()}, {"new", "first"}}));
  ASSERT_EQ(onlyNew.size(), 1u);
  EXPECT_EQ(onlyNew[0].change, (ns::Dictionary{{"kind", 1}, {"new", "first"}}));
  EXPECT_TRUE(other.empty());

  EXPECT_TRUE(removeObserver(object, tokenBoth));
  // The first removal erased the entry, so the same token names nothing any more.
  EXPECT_FALSE(removeObserver(object, tokenBoth));
  didChangeValueForKey(object, "delegate", ns::Value("first"), ns::Value("second"));
  EXPECT_EQ(both.size(), 1u);
  EXPECT_EQ(onlyNew.size(), 2u);
}

TEST(KeyValueObservingTest, AnObserverMayRemoveItselfAndOthersWhileCalled) {
  auto object = class_createInstance(objc_getClass("NSObject"));
  int first = 0, second = 0;
  KeyValueObserverToken secondToken = 0;
  // Both tokens are captured by reference because neither has its value yet when this block is
  // made.
  KeyValueObserverToken firstToken = addObserver(object, "k", NSKeyValueObservingOptionNew, [&](auto&&...) {
    ++first;
    removeObserver(object, firstToken);
    removeObserver(object, secondToken);
  });
  secondToken = addObserver(object, "k", NSKeyValueObservingOptionNew, [&](auto&&...) { ++second; });
  // The snapshot holds both observers in the order they were added. The first block removes both,
  // so the second is skipped as inactive; the next announcement finds an empty list.
  didChangeValueForKey(object, "k", 1, 2);
  didChangeValueForKey(object, "k", 2, 3);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);  // removed before its turn
}

}  // namespace
