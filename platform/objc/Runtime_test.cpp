/*
 * Exercises an Objective-C style runtime through its public functions: building classes,
 * dispatching messages, storing instance variables and associations, adopting protocols, and
 * raising on failed assertions. A typical test allocates a class pair, fills it in, registers it,
 * creates an instance and checks what messages to that instance answer. Order matters: instance
 * variables and the weak layout have to be set before registration, while methods can still be
 * added or replaced afterwards, even with live instances. The tests share one process-wide table
 * of class and protocol names, so they draw their names from a common counter instead of reusing
 * fixed ones.
 */
#include "objc/Runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "objc/NSAssertionHandler.h"

namespace {

using namespace objc;

// Every test makes classes of its own: the runtime keeps them for the process.
std::string uniqueName(const std::string& base) {
  // One counter serves every base name, so the suffixes run on across tests: a first call with
  // "Animal" gives "Animal1" and a following one with "Dog" gives "Dog2". It is atomic, so calls
  // from several threads still get distinct numbers.
  static std::atomic<int> counter{0};
  return base + std::to_string(++counter);
}

// The answer is captured by value and the receiver and arguments are ignored. Tests give each
// implementation a different answer, so the value that comes back tells which one ran.
IMP answering(ns::Value answer) {
  return imp_implementationWithBlock([answer](const Id&, const Args&) { return answer; });
}

// Registers at once, which suits tests that go on to add methods or protocols. A test that needs
// instance variables has to allocate the pair itself, because class_addIvar refuses a registered
// class. The default superclass is looked up again at each call.
Class* makeClass(const std::string& base, Class* superclass = objc_getClass("NSObject")) {
  Class* cls = objc_allocateClassPair(superclass, uniqueName(base), 0);
  objc_registerClassPair(cls);
  return cls;
}

TEST(RuntimeTest, ClassPairsAreFoundByNameOnceRegistered) {
  Class* root = objc_getClass("NSObject");
  ASSERT_NE(root, nullptr);
  EXPECT_NE(objc_getClass("NSProxy"), nullptr);
  EXPECT_EQ(class_getSuperclass(root), nullptr);
  // Eight bytes hold the isa word alone, so the first variable a direct subclass adds starts at
  // offset 8.
  EXPECT_EQ(class_getInstanceSize(root), 8u);

  std::string name = uniqueName("Animal");
  Class* animal = objc_allocateClassPair(root, name, 0);
  ASSERT_NE(animal, nullptr);
  EXPECT_EQ(objc_getClass(name), nullptr);                    // not yet registered
  EXPECT_EQ(objc_allocateClassPair(root, name, 0), nullptr);  // the name is taken
  // An unregistered class has no instances. The factory function reports this with null, while the
  // constructor has no result to return and throws.
  EXPECT_EQ(class_createInstance(animal), nullptr);
  EXPECT_THROW(Object{animal}, ns::Exception);
  objc_registerClassPair(animal);
  objc_registerClassPair(animal);  // twice: no change
  EXPECT_EQ(objc_getClass(name), animal);
  EXPECT_EQ(objc_allocateClassPair(root, name, 0), nullptr);
  EXPECT_EQ(class_getName(animal), name);
  EXPECT_EQ(class_getName(nullptr), "nil");
  EXPECT_EQ(class_getSuperclass(animal), root);
  // A subclass that declares no variables keeps the size of its superclass.
  EXPECT_EQ(class_getInstanceSize(animal), 8u);
  EXPECT_EQ(objc_allocateClassPair(root, "", 0), nullptr);

  // The metaclasses mirror the classes; the root metaclass inherits from the root class.
  Class* meta = objc_getMetaClass(animal);
  EXPECT_TRUE(class_isMetaClass(meta));
  EXPECT_FALSE(class_isMetaClass(animal));
  EXPECT_EQ(class_getName(meta), name);
  EXPECT_EQ(class_getSuperclass(meta), objc_getMetaClass(root));
  EXPECT_EQ(class_getSuperclass(objc_getMetaClass(root)), root);
  // A class object's class is its metaclass, and the class of a metaclass object is the root
  // metaclass, however deep the class itself sits.
  EXPECT_EQ(object_getClass(classObject(animal)), meta);
  EXPECT_EQ(object_getClass(classObject(meta)), objc_getMetaClass(root));

  // No subclass of an unregistered class or of a metaclass.
  Class* pending = objc_allocateClassPair(root, uniqueName("Pending"), 0);
  EXPECT_EQ(objc_allocateClassPair(pending, uniqueName("Child"), 0), nullptr);
  EXPECT_EQ(objc_allocateClassPair(meta, uniqueName("Child"), 0), nullptr);
  // A root class of one's own.
  Class* ownRoot = objc_allocateClassPair(nullptr, uniqueName("Root"), 0);
  ASSERT_NE(ownRoot, nullptr);
  EXPECT_EQ(class_getSuperclass(ownRoot), nullptr);
  // The metaclass of a new root inherits from that root, not from NSObject, so the two hierarchies
  // stay separate.
  EXPECT_EQ(class_getSuperclass(objc_getMetaClass(ownRoot)), ownRoot);
}

TEST(RuntimeTest, MethodsAreFoundThroughSuperclassesAddedOnceAndReplaced) {
  Class* animal = makeClass("Animal");
  ASSERT_TRUE(class_addMethod(animal, "sound", answering("..."), "@16@0:8"));
  EXPECT_FALSE(class_addMethod(animal, "sound", answering("other"), "@16@0:8"));  // the class has it
  // An empty selector and a null implementation are both refused, and nothing is added.
  EXPECT_FALSE(class_addMethod(animal, "", answering("x"), ""));
  EXPECT_FALSE(class_addMethod(animal, "x", nullptr, ""));
  Class* dog = makeClass("Dog", animal);
  EXPECT_TRUE(class_respondsToSelector(dog, "sound"));
  EXPECT_FALSE(class_respondsToSelector(dog, "fly"));
  // Dog has no method of its own yet, so the lookup climbs to Animal. The method list below stays
  // empty all the same, because it covers the class's own methods and not inherited ones.
  Method inherited = class_getInstanceMethod(dog, "sound");
  ASSERT_NE(inherited, nullptr);
  EXPECT_EQ(method_getName(inherited), "sound");
  EXPECT_EQ(method_getTypeEncoding(inherited), "@16@0:8");
  EXPECT_TRUE(class_copyMethodList(dog).empty());

  // This instance is made before Dog gets its override. It answers "woof" afterwards because the
  // method is looked up when the message is sent, not when the object is created.
  auto pet = class_createInstance(dog);
  EXPECT_EQ(objc_msgSend(pet, "sound"), ns::Value("..."));
  // Overriding the superclass's method is an add on the subclass.
  EXPECT_TRUE(class_addMethod(dog, "sound", answering("woof"), "@16@0:8"));
  EXPECT_EQ(objc_msgSend(pet, "sound"), ns::Value("woof"));
  EXPECT_EQ(objc_msgSend(class_createInstance(animal), "sound"), ns::Value("..."));

  // Replacing answers the previous implementation; a method handed out before keeps its own.
  Method before = class_getInstanceMethod(dog, "sound");
  // The type encoding passed here is not taken over: replacing an existing method keeps the
  // encoding it was added with. It counts only where the call ends up adding the method, as with
  // "sit" below.
  IMP previous = class_replaceMethod(dog, "sound", answering("grr"), "ignored");
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ((*previous)(pet, {}), ns::Value("woof"));
  EXPECT_EQ((*method_getImplementation(before))(pet, {}), ns::Value("woof"));
  EXPECT_EQ(objc_msgSend(pet, "sound"), ns::Value("grr"));
  EXPECT_EQ(method_getTypeEncoding(class_getInstanceMethod(dog, "sound")), "@16@0:8");
  // Replacing a method the class does not have adds it.
  EXPECT_EQ(class_replaceMethod(dog, "sit", answering(true), "c16@0:8"), nullptr);
  EXPECT_EQ(method_getTypeEncoding(class_getInstanceMethod(dog, "sit")), "c16@0:8");
  EXPECT_FALSE(class_respondsToSelector(animal, "sit"));
  // The two are "sound" and "sit". Replacing "sound" changed its entry in place and left no second
  // one behind.
  EXPECT_EQ(class_copyMethodList(dog).size(), 2u);
}

TEST(RuntimeTest, MessagesReachTheReceiverWithTheirArguments) {
  Class* cls = makeClass("Adder");
  // The block gets the receiver and the explicit arguments, without the selector, so args.at(0) is
  // the value after "add:". The encoding does count the hidden ones: self at 0, the selector at 8,
  // the two integers at 16 and 24, 32 bytes together.
  class_addMethod(cls, "add:to:", imp_implementationWithBlock([](const Id& self, const Args& args) {
                    // Searching backwards from position 0 can match only at the start, so this is
                    // a prefix test. An exact comparison would fail because uniqueName appends a
                    // number.
                    EXPECT_EQ(class_getName(object_getClass(self)).rfind("Adder", 0), 0u);
                    return ns::Value(args.at(0).asInteger() + args.at(1).asInteger());
                  }),
                  "q32@0:8q16q24");
  auto adder = class_createInstance(cls);
  EXPECT_EQ(objc_msgSend(adder, "add:to:", {2, 3}), ns::Value(5));
  EXPECT_TRUE(respondsToSelector(adder, "add:to:"));
  // The colons and all parts belong to the selector, so "add:" is a different name and not a
  // shorter call of "add:to:".
  EXPECT_FALSE(respondsToSelector(adder, "add:"));
  EXPECT_FALSE(respondsToSelector(nullptr, "add:to:"));
  // A message to nil answers nil.
  EXPECT_EQ(objc_msgSend(nullptr, "add:to:", {1, 2}), ns::Value());

  // Each reason is a fragment to be found in the exception text. The method takes two arguments,
  // so one too few and one too many both have to raise, as does a selector the class lacks.
  struct Case {
    std::string selector;
    Args args;
    std::string reason;
  } cases[] = {
      {"add:to:", {1}, "add:to:]: takes 2 arguments, sent 1"},
      {"add:to:", {1, 2, 3}, "takes 2 arguments, sent 3"},
      {"subtract:", {1}, "subtract:]: unrecognized selector sent to instance 0x"},
  };
  for (const auto& c : cases) {
    try {
      objc_msgSend(adder, c.selector, c.args);
      // Reached when the send did not throw. Without it, a missing exception would let the case
      // pass unnoticed.
      ADD_FAILURE() << c.selector;
    } catch (const ns::Exception& e) {
      EXPECT_EQ(e.name(), ns::NSInvalidArgumentException);
      EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
      // A leading minus marks an instance as the receiver; the test of class methods below expects
      // a plus for a class.
      EXPECT_EQ(e.reason().rfind("-[Adder", 0), 0u) << e.reason();
    }
  }
}

TEST(RuntimeTest, ClassMethodsLiveOnTheMetaclass) {
  Class* cls = makeClass("Factory");
  // A class method is an instance method of the metaclass. The subclass inherits it because its
  // metaclass has this metaclass as superclass.
  class_addMethod(objc_getMetaClass(cls), "make", answering("made"), "@16@0:8");
  Class* sub = makeClass("SubFactory", cls);
  EXPECT_EQ(objc_msgSend(classObject(cls), "make"), ns::Value("made"));
  EXPECT_EQ(objc_msgSend(classObject(sub), "make"), ns::Value("made"));  // inherited
  EXPECT_NE(class_getClassMethod(sub, "make"), nullptr);
  // A lookup that starts at the class itself does not see methods kept on the metaclass, which is
  // why the instance below does not respond either.
  EXPECT_EQ(class_getInstanceMethod(cls, "make"), nullptr);
  auto instance = class_createInstance(cls);
  EXPECT_FALSE(respondsToSelector(instance, "make"));
  try {
    objc_msgSend(classObject(cls), "unknown");
    ADD_FAILURE();
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.reason().rfind("+[Factory", 0), 0u) << e.reason();
    EXPECT_NE(e.reason().find("sent to class"), std::string::npos);
  }
  // At the root, class methods fall back to the root class's instance methods.
  EXPECT_NE(class_getClassMethod(cls, "description"), nullptr);
}

TEST(RuntimeTest, SwappingAnObjectsClassChangesWhatItsMessagesDo) {
  Class* base = makeClass("Base");
  class_addMethod(base, "name", answering("base"), "@16@0:8");
  class_addMethod(base, "kept", answering("kept"), "@16@0:8");
  Class* swapped = objc_allocateClassPair(base, uniqueName("Swapped"), 0);
  // Methods can be added before registration as well, so the class is already complete when it
  // becomes visible by name.
  class_addMethod(swapped, "name", answering("swapped"), "@16@0:8");
  objc_registerClassPair(swapped);

  auto object = class_createInstance(base);
  // The call answers the class the object had before, which is what a caller needs to put it back
  // later.
  EXPECT_EQ(object_setClass(object, swapped), base);
  EXPECT_EQ(object_getClass(object), swapped);
  EXPECT_EQ(object->className(), class_getName(swapped));
  EXPECT_EQ(objc_msgSend(object, "name"), ns::Value("swapped"));
  // The swapped class does not define "kept". It still answers because the class was allocated as
  // a subclass of the original one.
  EXPECT_EQ(objc_msgSend(object, "kept"), ns::Value("kept"));
  EXPECT_EQ(object_setClass(object, base), swapped);
  EXPECT_EQ(objc_msgSend(object, "name"), ns::Value("base"));
  // With a null object or a null class the call answers null and changes nothing; the last check
  // confirms that the object kept its class.
  EXPECT_EQ(object_setClass(nullptr, base), nullptr);
  EXPECT_EQ(object_setClass(object, nullptr), nullptr);
  EXPECT_EQ(object_getClass(object), base);
}

TEST(RuntimeTest, DescriptionGoesThroughTheMethodTable) {
  Class* cls = makeClass("Described");
  auto object = class_createInstance(cls);
  const std::string expected = "<" + class_getName(cls) + ": " + pointerText(object.get()) + ">";
  EXPECT_EQ(objc_msgSend(object, "description"), ns::Value(expected));
  // ns::Value asks the object through the method table too, so the override added below also
  // changes this text.
  EXPECT_EQ(ns::Value(object).description(), expected);
  class_addMethod(cls, "description", answering("custom"), "@16@0:8");
  EXPECT_EQ(ns::Value(object).description(), "custom");
  // A class object describes itself by its bare name, without the brackets and address that
  // instances use.
  EXPECT_EQ(classObject(cls)->description(), class_getName(cls));
  // A class without a description method of its own falls back to the same form.
  Class* proxy = makeClass("Proxied", objc_getClass("NSProxy"));
  auto p = class_createInstance(proxy);
  EXPECT_EQ(p->description(), "<" + class_getName(proxy) + ": " + pointerText(p.get()) + ">");
}

// An object without state, stored in variables and associations so that weak pointers can tell
// whether the holder kept it alive.
class Empty : public ns::Object {
 public:
  std::string className() const override { return "Empty"; }
};

TEST(RuntimeTest, InstanceVariablesFollowTheWeakLayout) {
  Class* cls = objc_allocateClassPair(objc_getClass("NSObject"), uniqueName("Holder"), 0);
  // The numbers are the size in bytes and the alignment as a power of two: 3 means 8 bytes, and 0
  // means a single byte.
  ASSERT_TRUE(class_addIvar(cls, "strongObject", 8, 3, "@"));
  ASSERT_TRUE(class_addIvar(cls, "flag", 1, 0, "c"));
  ASSERT_TRUE(class_addIvar(cls, "weakObject", 8, 3, "@"));
  EXPECT_FALSE(class_addIvar(cls, "flag", 1, 0, "c"));  // declared already
  EXPECT_FALSE(class_addIvar(cls, "big", 8, 5, "q"));   // alignment above 16 bytes
  // Metaclasses take no instance variables.
  EXPECT_FALSE(class_addIvar(objc_getMetaClass(cls), "m", 8, 3, "@"));
  // Words from the first variable: strong, flag, weak.
  class_setWeakIvarLayout(cls, {0x21, 0x00});
  objc_registerClassPair(cls);
  EXPECT_FALSE(class_addIvar(cls, "late", 8, 3, "@"));
  class_setWeakIvarLayout(cls, {});  // too late: kept
  // The high half of the first byte skips two words, strongObject and flag; the low half marks one
  // word, weakObject, as weak. The zero byte ends the layout.
  EXPECT_EQ(class_getWeakIvarLayout(cls), (std::vector<std::uint8_t>{0x21, 0x00}));

  auto ivars = class_copyIvarList(cls);
  ASSERT_EQ(ivars.size(), 3u);
  EXPECT_EQ(ivar_getName(ivars[0]), "strongObject");
  // The isa word fills 0 to 8 and strongObject 8 to 16. The flag takes one byte at 16, the next
  // free offset 17 is rounded up to 24 for weakObject, and its 8 bytes bring the instance size to
  // 32.
  EXPECT_EQ(ivar_getOffset(ivars[0]), 8);
  EXPECT_EQ(ivar_getOffset(ivars[1]), 16);
  EXPECT_EQ(ivar_getOffset(ivars[2]), 24);
  EXPECT_EQ(ivar_getTypeEncoding(ivars[2]), "@");
  EXPECT_FALSE(ivars[0]->weak);
  EXPECT_TRUE(ivars[2]->weak);
  EXPECT_EQ(class_getInstanceSize(cls), 32u);
  // The inherited isa variable is missing from the class's own list of three, yet the lookup by
  // name climbs to the root and answers the very same entry.
  EXPECT_EQ(class_getInstanceVariable(cls, "isa"), class_copyIvarList(objc_getClass("NSObject")).front());

  auto holder = class_createInstance(cls);
  auto strong = std::make_shared<Empty>();
  auto weak = std::make_shared<Empty>();
  object_setIvar(holder, ivars[0], ns::Value(strong));
  object_setIvar(holder, ivars[1], ns::Value(true));
  object_setIvar(holder, ivars[2], ns::Value(weak));
  EXPECT_EQ(object_getIvar(holder, ivars[2]).asObject(), weak);
  // The watches hold no reference, so once the two local pointers are reset only the holder can
  // keep the objects alive. It does so for the strong variable; the weak one lets its object go
  // and reads as null from then on.
  std::weak_ptr<Empty> strongWatch = strong, weakWatch = weak;
  strong.reset();
  weak.reset();
  EXPECT_FALSE(strongWatch.expired());
  EXPECT_TRUE(weakWatch.expired());
  EXPECT_TRUE(object_getIvar(holder, ivars[2]).isNull());
  EXPECT_EQ(object_getIvar(holder, ivars[1]), ns::Value(true));

  // A variable of an unrelated class is neither read nor written.
  auto other = class_createInstance(makeClass("Other"));
  // The write is dropped without an error, because the variable does not belong to the object's
  // class or a superclass of it.
  object_setIvar(other, ivars[1], ns::Value(true));
  EXPECT_TRUE(object_getIvar(other, ivars[1]).isNull());
  // A subclass instance has its superclass's variables.
  auto sub = class_createInstance(makeClass("SubHolder", cls));
  object_setIvar(sub, ivars[1], ns::Value(7));
  EXPECT_EQ(object_getIvar(sub, ivars[1]), ns::Value(7));
  // Storing a null value clears the variable.
  object_setIvar(sub, ivars[1], ns::Value());
  EXPECT_TRUE(object_getIvar(sub, ivars[1]).isNull());
}

TEST(RuntimeTest, AssociatedObjectsFollowTheirPolicy) {
  // Associations are keyed by address, not by content. The three keys hold the same value but are
  // separate objects, so they stay distinct.
  static const char kRetained = 0, kAssigned = 0, kText = 0;
  auto object = class_createInstance(makeClass("Associating"));
  auto retained = std::make_shared<Empty>();
  auto assigned = std::make_shared<Empty>();
  std::weak_ptr<Empty> retainedWatch = retained;
  objc_setAssociatedObject(object, &kRetained, ns::Value(retained), OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  // This policy does not keep an object alive. When the last outside reference goes, the
  // association reads as null.
  objc_setAssociatedObject(object, &kAssigned, ns::Value(assigned), OBJC_ASSOCIATION_ASSIGN);
  objc_setAssociatedObject(object, &kText, ns::Value("text"), OBJC_ASSOCIATION_ASSIGN);
  retained.reset();
  EXPECT_FALSE(retainedWatch.expired());
  EXPECT_EQ(objc_getAssociatedObject(object, &kAssigned).asObject(), assigned);
  assigned.reset();
  EXPECT_TRUE(objc_getAssociatedObject(object, &kAssigned).isNull());
  EXPECT_EQ(objc_getAssociatedObject(object, &kText), ns::Value("text"));  // values are copies

  // Storing a null value under a key drops the association and with it the reference it held, so
  // the object dies here.
  objc_setAssociatedObject(object, &kRetained, ns::Value(), OBJC_ASSOCIATION_RETAIN);
  EXPECT_TRUE(retainedWatch.expired());
  objc_removeAssociatedObjects(object);
  EXPECT_TRUE(objc_getAssociatedObject(object, &kText).isNull());
  EXPECT_TRUE(objc_getAssociatedObject(nullptr, &kText).isNull());
  // Associations go with their object.
  auto again = std::make_shared<Empty>();
  std::weak_ptr<Empty> againWatch = again;
  // Moving the pointer in leaves the association with the only reference, so the watch expires
  // exactly when the owning object is destroyed below.
  objc_setAssociatedObject(object, &kRetained, ns::Value(std::move(again)), OBJC_ASSOCIATION_RETAIN);
  object.reset();
  EXPECT_TRUE(againWatch.expired());
}

TEST(RuntimeTest, ProtocolsDescribeTheirMethodsAndClassesAdoptThem) {
  std::string name = uniqueName("Greeting");
  // A protocol is allocated, described and then registered, after which further descriptions are
  // ignored. Its name is taken from the allocation on, though it cannot be looked up before
  // registration.
  Protocol* protocol = objc_allocateProtocol(name);
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(objc_allocateProtocol(name), nullptr);
  // The two flags say whether the method is required and whether it is an instance method.
  protocol_addMethodDescription(protocol, "greet:", "v24@0:8@16", true, true);
  protocol_addMethodDescription(protocol, "wave", "v16@0:8", false, true);
  protocol_addMethodDescription(protocol, "create", "@16@0:8", false, false);
  EXPECT_EQ(objc_getProtocol(name), nullptr);  // not registered yet
  objc_registerProtocol(protocol);
  protocol_addMethodDescription(protocol, "late", "v16@0:8", false, true);  // too late
  EXPECT_EQ(objc_getProtocol(name), protocol);
  EXPECT_EQ(protocol_getName(protocol), name);

  // A description is found only when both flags match those it was added with. "wave" was added as
  // optional, so asking for a required "wave" finds nothing.
  struct Case {
    const char* selector;
    bool required, instance, found;
  } cases[] = {
      {"greet:", true, true, true}, {"greet:", false, true, false}, {"wave", false, true, true},
      {"wave", true, true, false},  {"create", false, false, true}, {"create", false, true, false},
      {"late", false, true, false},
  };
  for (const auto& c : cases) {
    auto d = protocol_getMethodDescription(protocol, c.selector, c.required, c.instance);
    EXPECT_EQ(d.has_value(), c.found) << c.selector << " " << c.required << " " << c.instance;
    if (d) EXPECT_EQ(d->name, c.selector);
  }
  EXPECT_EQ(protocol_getMethodDescription(protocol, "wave", false, true)->types, "v16@0:8");

  Class* adopter = makeClass("Adopter");
  Class* child = makeClass("AdopterChild", adopter);
  EXPECT_TRUE(class_addProtocol(adopter, protocol));
  EXPECT_FALSE(class_addProtocol(adopter, protocol));
  EXPECT_TRUE(class_conformsToProtocol(adopter, protocol));
  EXPECT_FALSE(class_conformsToProtocol(child, protocol));  // the class itself only
  // Asking an object climbs the superclasses, so the child's instance conforms through Adopter
  // although its class alone does not.
  EXPECT_TRUE(conformsToProtocol(class_createInstance(child), protocol));
  EXPECT_FALSE(conformsToProtocol(class_createInstance(makeClass("Stranger")), protocol));
  EXPECT_FALSE(conformsToProtocol(nullptr, protocol));
}

// A C++ class reached through the runtime: its class's methods cast the receiver back.
class Counter : public Object {
 public:
  // The static local builds and registers the class once, at the first use, even when several
  // threads arrive together. Later calls answer the same pointer.
  static Class* objcClass() {
    static Class* cls = [] {
      Class* c = objc_allocateClassPair(objc_getClass("NSObject"), uniqueName("Counter"), 0);
      class_addMethod(c, "increment", imp_implementationWithBlock([](const Id& self, const Args&) {
                        // The receiver arrives as a plain Id and is cast back before its C++
                        // member is touched; a receiver that is not a Counter raises. The
                        // increment comes first, so the first message answers 1.
                        return ns::Value(++receiverAs<Counter>(self, "increment")->count);
                      }),
                      "q16@0:8");
      objc_registerClassPair(c);
      return c;
    }();
    return cls;
  }
  // Handing the runtime class to the base constructor is what lets messages to this C++ object
  // find "increment". The class has to be registered by then, since the constructor rejects an
  // unregistered one.
  Counter() : Object(objcClass()) {}
  std::int64_t count = 0;
};

TEST(RuntimeTest, CppClassesAnswerThroughTheirRegisteredMethods) {
  auto counter = std::make_shared<Counter>();
  EXPECT_EQ(objc_msgSend(counter, "increment"), ns::Value(1));
  EXPECT_EQ(counter->count, 1);
  // A plain instance of the same class is not a Counter.
  EXPECT_THROW(objc_msgSend(class_createInstance(Counter::objcClass()), "increment"), ns::Exception);
}

TEST(RuntimeTest, BoolValuesAndBlocks) {
  // Null and zero count as false and other numbers as true. The 0.5 row shows that a fraction is
  // not cut down to an integer first.
  struct Case {
    ns::Value value;
    bool expected;
  } cases[] = {{ns::Value(), false}, {true, true}, {false, false}, {0, false}, {2, true},
               {0.0, false},         {0.5, true},  {"", true}};
  for (const auto& c : cases) EXPECT_EQ(boolValue(c.value), c.expected) << c.value;
  auto block = makeBlock([](const Args& args) { return ns::Value(static_cast<std::int64_t>(args.size())); });
  EXPECT_EQ(block->invoke({1, 2}), ns::Value(2));
  // A block without a function answers null when invoked.
  EXPECT_EQ(Block({}).invoke(), ns::Value());
}

// Three threads keep sending one message while the main thread replaces its implementation 199
// times. Each send has to run some complete implementation, old or new.
TEST(RuntimeTest, MessagesAndReplacementsFromManyThreads) {
  Class* cls = makeClass("Busy");
  class_addMethod(cls, "value", answering(0), "q16@0:8");
  auto object = class_createInstance(cls);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        // The answers are 0 from the first implementation and 1 to 199 from the replacements, so a
        // value outside that range was never installed.
        auto v = objc_msgSend(object, "value").asInteger();
        EXPECT_TRUE(v >= 0 && v < 200);
      }
    });
  }
  for (int i = 1; i < 200; ++i) class_replaceMethod(cls, "value", answering(i), "q16@0:8");
  // The flag has to be set before joining, because the senders loop until they see it.
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(objc_msgSend(object, "value"), ns::Value(199));
}

TEST(NSAssertionHandlerTest, RaisesUnlessAHandlerIsInstalled) {
  try {
    NSAssertionHandler::handleFailure("broken");
    ADD_FAILURE();
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), ns::NSInternalInconsistencyException);
    EXPECT_EQ(e.reason(), "broken");
  }
  std::vector<std::string> seen;
  // The handler refers to the local vector, so it is removed again before the vector goes out of
  // scope. With none installed, a failure raises as before.
  NSAssertionHandler::setCurrentHandler([&](const std::string& d) { seen.push_back(d); });
  NSAssertionHandler::handleFailure("noted");
  NSAssertionHandler::setCurrentHandler(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"noted"});
  EXPECT_THROW(NSAssertionHandler::handleFailure("again"), ns::Exception);
}

}  // namespace
