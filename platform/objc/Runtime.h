#pragma once
// A small dynamic object runtime for our own C++ objects: classes registered
// by name, each with a superclass, a metaclass (holding the class methods),
// an instance size, a method table (selector to implementation and type
// encoding), declared instance variables with a weak-variable layout, and
// adopted protocols. Objects carry a class that can be swapped at run time,
// instance-variable values and associated objects. Messages are sent by
// selector and found through the superclass chain, so replacing a method or
// an object's class really changes what a later message does.
//
// Selectors are strings ("application:openURLs:"); a message carries one
// argument per colon of its selector. An implementation receives the
// receiver first, then the arguments, and answers one ns::Value (null for
// methods that return nothing, a bool for BOOL methods).
//
// Classes and protocols live for the whole process: pointers to them never
// dangle. Every call may come from any thread.
//
// A C++ class that wants to be reached through the runtime derives from
// objc::Object, registers its class once (objc_allocateClassPair,
// class_addMethod with implementations that cast the receiver back,
// objc_registerClassPair) and passes that class to the Object constructor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace objc {

class Object;
class Class;
class Protocol;
class Implementation;
struct MethodEntry;
struct IvarEntry;

using Id = std::shared_ptr<Object>;
using Args = std::vector<ns::Value>;
using IMP = std::shared_ptr<Implementation>;
// A method as found at the time of the lookup; a later replacement of the
// method does not change an entry already handed out.
using Method = std::shared_ptr<const MethodEntry>;
using Ivar = const IvarEntry*;
using ImplementationBody = std::function<ns::Value(const Id& self, const Args& args)>;

// An implementation: a closure over (receiver, arguments). It is an object,
// so that it can be kept inside an ns::Value (for example in a dictionary of
// saved implementations).
class Implementation final : public ns::Object {
 public:
  explicit Implementation(ImplementationBody body) : body_(std::move(body)) {}
  std::string className() const override { return "IMP"; }
  ns::Value operator()(const Id& self, const Args& args) const { return body_(self, args); }

 private:
  ImplementationBody body_;
};

struct MethodEntry {
  std::string name;
  IMP imp;
  std::string types;
};

struct MethodDescription {
  std::string name;
  std::string types;
};

struct IvarEntry {
  std::string name;
  std::string types;
  std::ptrdiff_t offset = 0;
  std::size_t size = 0;
  const Class* owner = nullptr;
  // Set when the class is registered, from its weak-variable layout.
  bool weak = false;
};

// A closure that travels as an object (a completion handler passed as a
// message argument).
class Block final : public ns::Object {
 public:
  using Body = std::function<ns::Value(const Args& args)>;
  explicit Block(Body body) : body_(std::move(body)) {}
  std::string className() const override { return "NSBlock"; }
  ns::Value invoke(const Args& args = {}) const { return body_ ? body_(args) : ns::Value(); }

 private:
  Body body_;
};
inline std::shared_ptr<Block> makeBlock(Block::Body body) { return std::make_shared<Block>(std::move(body)); }

namespace detail {
struct Access;
}

// Every object of the runtime: its class, its instance variables' values, its
// associated objects and its key-value observers.
class Object : public ns::Object {
 public:
  // `cls` must be a registered class; null raises NSInvalidArgumentException.
  explicit Object(Class* cls);
  ~Object() override;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The name of the object's current class.
  std::string className() const override;
  // What the class's "description" method answers. The implementation is
  // called with a receiver that does not own the object: it must not keep it.
  std::string description() const override;

 protected:
  struct RootTag {};
  explicit Object(RootTag) {}

 private:
  friend struct detail::Access;
  struct Slot {
    ns::Value strong;
    std::weak_ptr<ns::Object> weak;
    bool isWeak = false;
    ns::Value value() const;
  };
  struct KVOObserver;

  std::atomic<Class*> isa_{nullptr};
  mutable dispatch::Mutex mutex_;
  std::map<std::ptrdiff_t, Slot> ivars_ TV_GUARDED_BY(mutex_);
  std::map<const void*, Slot> associations_ TV_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<KVOObserver>> observers_ TV_GUARDED_BY(mutex_);
};

// A class, itself an object whose class is its metaclass.
class Class final : public Object {
 public:
  ~Class() override;
  std::string className() const override;
  std::string description() const override;

 private:
  friend struct detail::Access;
  struct Data;
  explicit Class(std::unique_ptr<Data> data);
  std::unique_ptr<Data> d_;
};

class Protocol final {
 public:
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

 private:
  friend struct detail::Access;
  struct Data;
  explicit Protocol(std::unique_ptr<Data> data);
  std::unique_ptr<Data> d_;
};

// ---------------------------------------------------------------------------
// Classes

// The registered class of that name, or null. "NSObject" and "NSProxy" (two
// root classes) always exist; NSObject answers "description".
Class* objc_getClass(std::string_view name);
// A new class and its metaclass under `superclass` (null makes a root
// class), not yet registered. Null when the name is empty or already taken by
// a registered or allocated class. `extraBytes` is kept for the class object
// and does not change the instance size.
Class* objc_allocateClassPair(Class* superclass, std::string_view name, std::size_t extraBytes);
// Makes an allocated class known by name; a registered class stays as it is.
void objc_registerClassPair(Class* cls);

std::string class_getName(Class* cls);  // "nil" for null
Class* class_getSuperclass(Class* cls);
bool class_isMetaClass(Class* cls);
// The metaclass of a class (its class object's class).
Class* objc_getMetaClass(Class* cls);
std::size_t class_getInstanceSize(Class* cls);
// The class as an object, to send class methods to (objc_msgSend).
Id classObject(Class* cls);

// Methods. An instance method is looked up in the class and then its
// superclasses; a class method the same way through the metaclasses (and at
// the root, in the root class's instance methods).
Method class_getInstanceMethod(Class* cls, std::string_view selector);
Method class_getClassMethod(Class* cls, std::string_view selector);
// Adds a method to the class itself; false (and nothing changes) when the
// class itself already has one for the selector, or the selector is empty, or
// the implementation null. A superclass's method is overridden.
bool class_addMethod(Class* cls, std::string_view selector, IMP imp, std::string_view types);
// Replaces the class's own implementation and answers the previous one; adds
// the method with `types` (answering null) when the class has none of its own.
IMP class_replaceMethod(Class* cls, std::string_view selector, IMP imp, std::string_view types);
bool class_respondsToSelector(Class* cls, std::string_view selector);
// The class's own methods, sorted by selector.
std::vector<Method> class_copyMethodList(Class* cls);

std::string method_getName(const Method& m);
IMP method_getImplementation(const Method& m);
std::string method_getTypeEncoding(const Method& m);

IMP imp_implementationWithBlock(ImplementationBody body);

// Instance variables: declared on an allocated, unregistered class only (not
// on a metaclass). Offsets follow the superclass's instance size, aligned to
// 1 << log2Alignment (at most 16 bytes). False when the name is already
// declared by the class, the class is registered, or the size overflows.
bool class_addIvar(Class* cls, std::string_view name, std::size_t size, std::uint8_t log2Alignment,
                   std::string_view types);
// The class's own instance variables in declaration order.
std::vector<Ivar> class_copyIvarList(Class* cls);
// Through the superclasses.
Ivar class_getInstanceVariable(Class* cls, std::string_view name);
std::string ivar_getName(Ivar ivar);
std::string ivar_getTypeEncoding(Ivar ivar);
std::ptrdiff_t ivar_getOffset(Ivar ivar);

// The weak-variable layout of the class's own variables: bytes up to a zero
// byte, each with a count of pointer-sized words to skip in its high four
// bits and a count of weak words in its low four bits, counted from the
// smallest offset among the class's own variables. Set before registration.
void class_setWeakIvarLayout(Class* cls, std::vector<std::uint8_t> layout);
// Empty when the class has none.
std::vector<std::uint8_t> class_getWeakIvarLayout(Class* cls);

// Protocols.
// False when the class already adopts it.
bool class_addProtocol(Class* cls, Protocol* protocol);
// The class itself adopts it.
bool class_conformsToProtocol(Class* cls, Protocol* protocol);

// ---------------------------------------------------------------------------
// Objects

Class* object_getClass(const Id& object);
// Swaps the object's class; answers the previous class (null when either is null).
Class* object_setClass(const Id& object, Class* cls);
// A plain object of a registered class (null for an unregistered or null class).
Id class_createInstance(Class* cls);

// Instance variables of the object's class or its superclasses; a variable
// of another class reads as null and is not written. A weak variable holds
// an object without keeping it: once the object is gone it reads as null.
ns::Value object_getIvar(const Id& object, Ivar ivar);
void object_setIvar(const Id& object, Ivar ivar, ns::Value value);

// Associated objects.
enum objc_AssociationPolicy : std::uintptr_t {
  OBJC_ASSOCIATION_ASSIGN = 0,  // held weakly: reads as null once the object is gone
  OBJC_ASSOCIATION_RETAIN_NONATOMIC = 1,
  OBJC_ASSOCIATION_COPY_NONATOMIC = 3,
  OBJC_ASSOCIATION_RETAIN = 01401,
  OBJC_ASSOCIATION_COPY = 01403,
};
// A null value removes the association.
void objc_setAssociatedObject(const Id& object, const void* key, ns::Value value, objc_AssociationPolicy policy);
ns::Value objc_getAssociatedObject(const Id& object, const void* key);
void objc_removeAssociatedObjects(const Id& object);

// ---------------------------------------------------------------------------
// Messages

// Sends a message: finds the implementation through the receiver's class and
// calls it. A null receiver answers null. No implementation, or a number of
// arguments other than the selector's colons, raises
// NSInvalidArgumentException.
ns::Value objc_msgSend(const Id& receiver, std::string_view selector, const Args& args = {});
bool respondsToSelector(const Id& object, std::string_view selector);
// The object's class or one of its superclasses adopts the protocol.
bool conformsToProtocol(const Id& object, Protocol* protocol);
// The answer of a BOOL method: a number's truth; null is false, any other value true.
bool boolValue(const ns::Value& value);
// The value as a runtime object, or null.
inline Id idValue(const ns::Value& value) { return value.ifObject<Object>(); }

// ---------------------------------------------------------------------------
// Protocols

// A new protocol, not yet registered; null when the name is taken or empty.
Protocol* objc_allocateProtocol(std::string_view name);
// Adds a method description before registration.
void protocol_addMethodDescription(Protocol* protocol, std::string_view selector, std::string_view types,
                                   bool isRequiredMethod, bool isInstanceMethod);
void objc_registerProtocol(Protocol* protocol);
Protocol* objc_getProtocol(std::string_view name);
std::string protocol_getName(Protocol* protocol);
// The description of a method the protocol declares with that kind, or nullopt.
std::optional<MethodDescription> protocol_getMethodDescription(Protocol* protocol, std::string_view selector,
                                                               bool isRequiredMethod, bool isInstanceMethod);

// ---------------------------------------------------------------------------
// Helpers for C++ classes whose methods are registered in the runtime.

// The receiver as a T; raises NSInvalidArgumentException when it is not one
// (an instance made by class_createInstance of a class whose methods expect
// a C++ subclass).
template <class T>
std::shared_ptr<T> receiverAs(const Id& self, std::string_view selector) {
  auto typed = std::dynamic_pointer_cast<T>(self);
  if (!typed) {
    throw ns::Exception(ns::NSInvalidArgumentException, "-[" + (self ? self->className() : std::string("nil")) + " " +
                                                            std::string(selector) +
                                                            "]: the receiver is not of the class that implements it");
  }
  return typed;
}

// Text of a pointer as "%p" prints it.
std::string pointerText(const void* p);

}  // namespace objc
