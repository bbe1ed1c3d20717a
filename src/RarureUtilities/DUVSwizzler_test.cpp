/*
 * Exercises method replacement, lookup and variable listing on classes built at run time. Each
 * test makes its own classes under fresh names, because registered classes outlast the test that
 * made them. The fixture installs an assertion handler that records and returns, so a test can go
 * on after a programming error and compare the reports; one test puts the default handler back to
 * see the exception. Results are mostly checked by sending real messages to the classes and their
 * instances.
 */
#include "RarureUtilities/DUVSwizzler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "objc/NSAssertionHandler.h"

namespace {

using testing::ElementsAre;

// A class name can be registered only once per process, so the counter is shared by all tests; it
// is atomic, so concurrent callers would get different numbers too.
std::string uniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return "SWZ" + base + std::to_string(++counter);
}

// The answer is copied into the closure, which outlives this call as part of the class.
objc::IMP answering(ns::Value answer) {
  return objc::imp_implementationWithBlock([answer](const objc::Id&, const objc::Args&) { return answer; });
}

// A class with an instance method "greet:" and a class method "make", both
// also known to a subclass.
struct Classes {
  objc::Class* base;
  objc::Class* sub;
};
// "greet:" exists both as an instance and as a class method with different answers, so a lookup on
// the wrong side shows up in the result. The subclass adds nothing of its own, so whatever it
// answers at first is inherited.
Classes makeClasses() {
  objc::Class* base = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), uniqueName("Base"), 0);
  objc::class_addMethod(base, "greet:", answering("hello"), "@24@0:8@16");
  objc::class_addMethod(objc::objc_getMetaClass(base), "make", answering("made"), "@16@0:8");
  objc::class_addMethod(objc::objc_getMetaClass(base), "greet:", answering("class hello"), "@24@0:8@16");
  objc::objc_registerClassPair(base);
  objc::Class* sub = objc::objc_allocateClassPair(base, uniqueName("Sub"), 0);
  objc::objc_registerClassPair(sub);
  return {base, sub};
}

class DUVSwizzlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures the fixture, so TearDown has to remove it before the fixture is
    // destroyed. As it returns instead of raising, the tests also reach the code that runs after a
    // report.
    NSAssertionHandler::setCurrentHandler([this](const std::string& d) { assertions.push_back(d); });
  }
  void TearDown() override { NSAssertionHandler::setCurrentHandler(nullptr); }
  std::vector<std::string> assertions;
};

TEST_F(DUVSwizzlerTest, AReplacedInstanceMethodRunsTheClosureWithTheReceiver) {
  const Classes classes = makeClasses();
  objc::Class* const base = classes.base;
  objc::Class* const sub = classes.sub;
  auto baseObject = objc::class_createInstance(base);
  auto subObject = objc::class_createInstance(sub);
  // Read the previous implementation first, to call it from the closure.
  objc::IMP previous = DUVSwizzler::currentImplementationForClass(sub, "greet:", false);
  ASSERT_NE(previous, nullptr);
  // The closure refers to locals of this test, so the subclass must not be sent "greet:" once the
  // test has ended.
  DUVSwizzler::swizzleClass(sub, "greet:", false, [&](const objc::Id& self, const objc::Args& args) {
    EXPECT_EQ(self, subObject);
    return ns::Value((*previous)(self, args).asString() + ", " + args.at(0).asString());
  });
  // The old implementation answers "hello" and the closure appends ", " and the argument.
  EXPECT_EQ(objc::objc_msgSend(subObject, "greet:", {"you"}), ns::Value("hello, you"));
  // Installed on the class itself, with the method's type encoding; the superclass keeps its own.
  EXPECT_EQ(objc::method_getTypeEncoding(objc::class_copyMethodList(sub).at(0)), "@24@0:8@16");
  EXPECT_EQ(objc::objc_msgSend(baseObject, "greet:", {"you"}), ns::Value("hello"));
  // The subclass had no method of its own, so `previous` was the superclass's implementation. It
  // has to differ for the subclass now and be unchanged for the superclass.
  EXPECT_NE(DUVSwizzler::currentImplementationForClass(sub, "greet:", false), previous);
  EXPECT_EQ(DUVSwizzler::currentImplementationForClass(base, "greet:", false), previous);
  EXPECT_TRUE(assertions.empty());
}

TEST_F(DUVSwizzlerTest, AReplacedClassMethodLeavesInstancesAlone) {
  const Classes classes = makeClasses();
  objc::Class* const base = classes.base;
  objc::Class* const sub = classes.sub;
  DUVSwizzler::swizzleClass(base, "greet:", true, [&](const objc::Id& self, const objc::Args& args) {
    // The receiver of a class method is the class object, not an instance.
    EXPECT_EQ(self, objc::classObject(base));
    return ns::Value("class " + args.at(0).asString());
  });
  EXPECT_EQ(objc::objc_msgSend(objc::classObject(base), "greet:", {"swizzled"}), ns::Value("class swizzled"));
  // The instance method of the same name must still give its old answer, which shows that the
  // replacement went to the metaclass.
  EXPECT_EQ(objc::objc_msgSend(objc::class_createInstance(base), "greet:", {"x"}), ns::Value("hello"));
  EXPECT_NE(objc::class_getClassMethod(base, "greet:"), nullptr);
  EXPECT_EQ(objc::objc_msgSend(objc::classObject(base), "make"), ns::Value("made"));
  // Swizzling the class method of the subclass installs on the subclass's metaclass.
  DUVSwizzler::swizzleClass(sub, "make", true,
                            [](const objc::Id&, const objc::Args&) { return ns::Value("sub made"); });
  EXPECT_EQ(objc::objc_msgSend(objc::classObject(sub), "make"), ns::Value("sub made"));
  EXPECT_EQ(objc::objc_msgSend(objc::classObject(base), "make"), ns::Value("made"));
  EXPECT_TRUE(assertions.empty());
}

TEST_F(DUVSwizzlerTest, ProgrammingErrorsGoToTheAssertionHandler) {
  const Classes classes = makeClasses();
  objc::Class* const base = classes.base;
  objc::Class* const sub = classes.sub;
  const std::string name = objc::class_getName(base);
  // Would answer null if it were ever installed, so the "hello" check further down shows that none
  // of these calls changed the class.
  auto noBlock = [](const objc::Id&, const objc::Args&) { return ns::Value(); };
  DUVSwizzler::swizzleClass(base, "missing", false, noBlock);
  DUVSwizzler::swizzleClass(base, "make", false, noBlock);  // a class method, not an instance method
  DUVSwizzler::swizzleClass(nullptr, "greet:", false, noBlock);
  EXPECT_EQ(DUVSwizzler::currentImplementationForClass(base, "", false), nullptr);
  // This one call accounts for the last two reports below: first the method is missing, then its
  // implementation is null.
  EXPECT_EQ(DUVSwizzler::currentImplementationForClass(base, "missing", true), nullptr);
  EXPECT_EQ(objc::objc_msgSend(objc::class_createInstance(base), "greet:", {"x"}), ns::Value("hello"));
  // The refused replacement of "make" must not have added an instance method under that name.
  EXPECT_FALSE(objc::class_respondsToSelector(base, "make"));
  // The order is that of the calls above, one report each except for the last call.
  EXPECT_THAT(assertions,
              ElementsAre("You're attempting to swizzle a method that doesn't exist. (" + name + ", missing)",
                          "You're attempting to swizzle a method that doesn't exist. (" + name + ", make)",
                          "The class cannot be Nil", "The selector cannot be NULL",
                          "The Method for this class/selector combo doesn't exist (" + name + ", missing).",
                          "The IMP for this class/selector combo doesn't exist (" + name + ", missing)."));
  // The default handler raises, and the exception reaches the caller from the queue.
  NSAssertionHandler::setCurrentHandler(nullptr);
  EXPECT_THROW(DUVSwizzler::currentImplementationForClass(base, "missing", false), ns::Exception);
  EXPECT_THROW(DUVSwizzler::swizzleClass(sub, "missing", false, noBlock), ns::Exception);
}

// The table covers inherited methods on both sides, a class method asked for as an instance
// method, a method that comes from the root class, and a null class, which answers false without a
// report being needed.
TEST_F(DUVSwizzlerTest, SelectorsAreFoundThroughSuperclasses) {
  const Classes classes = makeClasses();
  objc::Class* const base = classes.base;
  objc::Class* const sub = classes.sub;
  struct Case {
    const char* selector;
    objc::Class* cls;
    bool isClassSelector, exists;
  } cases[] = {
      {"greet:", sub, false, true},    {"make", sub, true, true},          {"make", sub, false, false},
      {"missing", base, false, false}, {"description", base, false, true}, {"greet:", nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DUVSwizzler::selector(c.selector, c.cls, c.isClassSelector), c.exists) << c.selector;
  }
}

// A plain object with a name; the test tells instances apart by pointer, not by content.
class Empty : public ns::Object {
 public:
  explicit Empty(std::string name) : name(std::move(name)) {}
  std::string className() const override { return "Empty"; }
  std::string description() const override { return name; }
  std::string name;
};

TEST_F(DUVSwizzlerTest, IvarObjectsAreTheOwnStrongObjectVariablesThatHoldSomething) {
  // A superclass variable is not visited.
  objc::Class* parent = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), uniqueName("Parent"), 0);
  // Variables have to be added before the class is registered. Each takes 8 bytes, and the 3 is
  // the alignment as a power of two, which is also 8.
  objc::class_addIvar(parent, "inherited", 8, 3, "@");
  objc::objc_registerClassPair(parent);
  objc::Class* cls = objc::objc_allocateClassPair(parent, uniqueName("Holder"), 0);
  // Five variables in a row, each with a different reason to be listed or left out; "count" is the
  // only one that is not an object.
  for (const char* name : {"first", "weakOne", "count", "unset", "second"}) {
    objc::class_addIvar(cls, name, 8, 3, std::string(name) == "count" ? "q" : "@\"NSObject\"");
  }
  objc::class_setWeakIvarLayout(cls, {0x11, 0x00});  // skip one word, then one weak: weakOne
  objc::objc_registerClassPair(cls);

  auto object = objc::class_createInstance(cls);
  // Takes the class as well, because "inherited" is set through the parent that declares it.
  auto set = [&](objc::Class* c, const char* name, ns::Value v) {
    objc::object_setIvar(object, objc::class_getInstanceVariable(c, name), std::move(v));
  };
  auto strong1 = std::make_shared<Empty>("first"), weak = std::make_shared<Empty>("weak"),
       strong2 = std::make_shared<Empty>("second"), inherited = std::make_shared<Empty>("inherited");
  set(cls, "first", ns::Value(strong1));
  set(cls, "weakOne", ns::Value(weak));
  set(cls, "count", 5);
  set(cls, "second", ns::Value(strong2));
  set(parent, "inherited", ns::Value(inherited));
  // Of the six variables, "weakOne" drops out by the layout, "count" by its type, "unset" because
  // it is null and "inherited" because the parent declares it. The other two remain in declaration
  // order.
  auto objects = DUVSwizzler::ivarObjectsForObject(object);
  // Asserted, not just expected, because the next lines index into the result.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].asObject(), strong1);
  EXPECT_EQ(objects[1].asObject(), strong2);

  // Only object-typed variables count (a root class's "isa" is a class), and
  // a class without variables of its own gives nothing, like no object.
  EXPECT_TRUE(DUVSwizzler::ivarObjectsForObject(objc::class_createInstance(objc::objc_getClass("NSProxy"))).empty());
  auto plain = objc::objc_allocateClassPair(parent, uniqueName("Plain"), 0);
  objc::objc_registerClassPair(plain);
  EXPECT_TRUE(DUVSwizzler::ivarObjectsForObject(objc::class_createInstance(plain)).empty());
  EXPECT_TRUE(DUVSwizzler::ivarObjectsForObject(nullptr).empty());
}

TEST_F(DUVSwizzlerTest, ReplacementsFromManyThreadsAllLand) {
  std::vector<objc::Class*> classes;
  // Each thread gets a class of its own, so the threads share only the swizzler's queue and the
  // runtime.
  for (int i = 0; i < 4; ++i) classes.push_back(makeClasses().base);
  std::vector<std::thread> threads;
  for (auto* cls : classes) {
    threads.emplace_back([cls] {
      for (int i = 0; i < 20; ++i) {
        // The loop number is captured by value, so each installed closure keeps its own answer.
        DUVSwizzler::swizzleClass(cls, "greet:", false, [i](const objc::Id&, const objc::Args&) {
          return ns::Value(static_cast<std::int64_t>(i));
        });
        EXPECT_NE(DUVSwizzler::currentImplementationForClass(cls, "greet:", false), nullptr);
      }
    });
  }
  // All replacements have to be finished before the check. Each thread installs 0 to 19 in order,
  // so the last one, 19, has to be the answer for every class.
  for (auto& t : threads) t.join();
  for (auto* cls : classes)
    EXPECT_EQ(objc::objc_msgSend(objc::class_createInstance(cls), "greet:", {"x"}), ns::Value(19));
}

}  // namespace
