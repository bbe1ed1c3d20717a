/*
 * Keeps a runtime model of classes, metaclasses, methods, instance variables and protocols, and
 * sends messages through it. A class pair is allocated, given its variables, then registered,
 * which fixes its layout and makes it findable by name; methods can still be added later. A
 * message reads the receiver's isa, climbs the superclass links to a method and calls it with no
 * runtime lock held. One reader-writer lock covers the class side, each object's own mutex its
 * values. Operations that need the registry fetch it before locking, because its first use takes
 * the same lock.
 */
#include "objc/Runtime.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "dispatch/ThreadSafety.h"
#include "objc/RuntimeDetail.h"

namespace objc {

using detail::Access;

namespace {
// Everything the runtime knows (the registry below, and what classes and
// protocols hold that changes once they are made) takes one reader-writer
// lock. Made at compile time and never destroyed: messages may be sent
// while the process exits.
constinit dispatch::SharedMutex gRuntimeMutex;
}  // namespace

// What is set when the pair is made and never changes (the name, whether it
// is a metaclass, its metaclass, its extra bytes, itself) is read without
// the lock.
struct Class::Data {
  std::string name;
  bool isMeta = false;
  bool registered TV_GUARDED_BY(gRuntimeMutex) = false;
  // Null for a root class. A root's metaclass points to the root class itself, so a climb from any
  // metaclass ends among ordinary classes.
  Class* superclass TV_GUARDED_BY(gRuntimeMutex) = nullptr;
  Class* metaclass = nullptr;  // of a class
  // Starts at the superclass's size and grows with each variable added, so it is also where the
  // next variable may begin.
  std::size_t instanceSize TV_GUARDED_BY(gRuntimeMutex) = 0;
  std::size_t extraBytes = 0;
  std::map<std::string, Method, std::less<>> methods TV_GUARDED_BY(gRuntimeMutex);
  // Held by pointer so that an Ivar handed out stays valid when the vector grows.
  std::vector<std::unique_ptr<IvarEntry>> ivars TV_GUARDED_BY(gRuntimeMutex);
  std::vector<std::uint8_t> weakLayout TV_GUARDED_BY(gRuntimeMutex);
  std::vector<Protocol*> protocols TV_GUARDED_BY(gRuntimeMutex);
  // Lets classObject answer an owning Id from a bare pointer. It is weak because the registry's
  // store is the owner.
  std::weak_ptr<Class> self;
};

// The entries can grow only until the protocol is registered; lookups by name find it only from
// then on.
struct Protocol::Data {
  struct Entry {
    MethodDescription description;
    bool required;
    bool instance;
  };
  std::string name;  // never changes
  bool registered TV_GUARDED_BY(gRuntimeMutex) = false;
  std::vector<Entry> entries TV_GUARDED_BY(gRuntimeMutex);
};

Class::Class(std::unique_ptr<Data> data) : Object(RootTag{}), d_(std::move(data)) {}
Class::~Class() = default;
std::string Class::className() const { return d_->name; }
std::string Class::description() const { return d_->name; }

Protocol::Protocol(std::unique_ptr<Data> data) : d_(std::move(data)) {}
Protocol::~Protocol() = default;

std::shared_ptr<Class> detail::Access::makeClass(std::unique_ptr<ClassData> data) {
  std::shared_ptr<Class> cls(new Class(std::move(data)));
  // Can be set only once a shared pointer owns the class; classObject relies on it.
  cls->d_->self = cls;
  return cls;
}

std::unique_ptr<Protocol> detail::Access::makeProtocol(std::unique_ptr<ProtocolData> data) {
  return std::unique_ptr<Protocol>(new Protocol(std::move(data)));
}

namespace {

using ClassData = Access::ClassData;
constexpr std::size_t kWordSize = 8;

// Every class and protocol by name. Classes and protocols are never freed.
struct Registry {
  std::map<std::string, Class*, std::less<>> classes TV_GUARDED_BY(gRuntimeMutex);
  // Names of pairs allocated but not yet registered: a second allocation under such a name fails,
  // while objc_getClass does not find it yet.
  std::set<std::string, std::less<>> allocatedNames TV_GUARDED_BY(gRuntimeMutex);
  // Owns classes and metaclasses alike; the map above and the Class pointers handed out only refer
  // to them.
  std::vector<std::shared_ptr<Class>> store TV_GUARDED_BY(gRuntimeMutex);
  std::map<std::string, Protocol*, std::less<>> protocols TV_GUARDED_BY(gRuntimeMutex);
  std::vector<std::unique_ptr<Protocol>> protocolStore TV_GUARDED_BY(gRuntimeMutex);
};

ClassData& data(const Class* c) { return Access::data(c); }

// Climbs to the class without a superclass and answers its metaclass. The argument must be an
// ordinary class: a climb from a metaclass would pass through the root's metaclass into the root
// class.
Class* rootMetaclassOf(Class* cls) TV_REQUIRES_SHARED(gRuntimeMutex) {
  Class* root = cls;
  while (data(root).superclass) root = data(root).superclass;
  return data(root).metaclass;
}

// The cores of the public operations below, each of which takes the lock first.
Class* allocatePair(Registry& r, Class* superclass, std::string_view name, std::size_t extraBytes)
    TV_REQUIRES(gRuntimeMutex) {
  // A name is taken from allocation on, so both sets are asked.
  if (name.empty() || r.classes.count(name) || r.allocatedNames.count(name)) return nullptr;
  // An unregistered superclass could still gain variables, which would then overlap those of the
  // subclass; its size is copied below and never updated.
  if (superclass && (data(superclass).isMeta || !data(superclass).registered)) return nullptr;
  auto classData = std::make_unique<ClassData>();
  classData->name = std::string(name);
  classData->superclass = superclass;
  classData->instanceSize = superclass ? data(superclass).instanceSize : 0;
  classData->extraBytes = extraBytes;
  auto metaData = std::make_unique<ClassData>();
  metaData->name = std::string(name);
  metaData->isMeta = true;
  metaData->superclass = superclass ? data(superclass).metaclass : nullptr;
  metaData->extraBytes = extraBytes;
  auto cls = Access::makeClass(std::move(classData));
  auto meta = Access::makeClass(std::move(metaData));
  data(cls.get()).metaclass = meta.get();
  // A root class's metaclass inherits from the root class itself.
  if (!superclass) data(meta.get()).superclass = cls.get();
  Access::isa(*cls).store(meta.get());
  // Every metaclass has the root's metaclass as its isa, and the root's metaclass has itself. For
  // Foo under NSObject, Foo's isa is Foo's metaclass, whose superclass and isa are both NSObject's
  // metaclass.
  Access::isa(*meta).store(superclass ? rootMetaclassOf(superclass) : meta.get());
  r.allocatedNames.insert(std::string(name));
  r.store.push_back(cls);
  r.store.push_back(meta);
  return cls.get();
}

// Marks the variables that the class's weak layout names.
void applyWeakLayout(ClassData& d) TV_REQUIRES(gRuntimeMutex) {
  if (d.ivars.empty() || d.weakLayout.empty()) return;
  // The layout counts words from the lowest variable of this class, not from the start of the
  // object, so inherited variables are outside its reach.
  std::ptrdiff_t base = d.ivars.front()->offset;
  for (auto& ivar : d.ivars) base = std::min(base, ivar->offset);
  std::size_t word = 0;
  for (std::uint8_t byte : d.weakLayout) {
    if (byte == 0) break;
    // The high four bits say how many words to skip, the low four how many after them are weak.
    // With variables at 8, 16 and 24, the byte 0x12 skips the word at 8 and marks those at 16 and
    // 24; the next byte would go on from 32.
    std::size_t skip = byte >> 4, count = byte & 0x0F;
    for (std::size_t i = 0; i < count; ++i) {
      auto offset = base + static_cast<std::ptrdiff_t>((word + skip + i) * kWordSize);
      for (auto& ivar : d.ivars) {
        // A marked word at which no variable starts is passed over.
        if (ivar->offset == offset) ivar->weak = true;
      }
    }
    word += skip + count;
  }
}

// Makes the pair usable and findable. A metaclass, or a class registered before, is left as it is,
// so a repeated call does nothing.
void registerPair(Registry& r, Class* cls) TV_REQUIRES(gRuntimeMutex) {
  auto& d = data(cls);
  if (d.isMeta || d.registered) return;
  // The one time the layout is read: later changes to it are refused by class_setWeakIvarLayout.
  applyWeakLayout(d);
  d.registered = true;
  data(d.metaclass).registered = true;
  r.allocatedNames.erase(d.name);
  r.classes.emplace(d.name, cls);
}

bool addMethod(Class* cls, std::string_view selector, IMP imp, std::string_view types) TV_REQUIRES(gRuntimeMutex) {
  if (!cls || selector.empty() || !imp) return false;
  auto& methods = data(cls).methods;
  // Looks only at the class's own methods, so an inherited method can be overridden but an own one
  // is not replaced.
  if (methods.find(selector) != methods.end()) return false;
  methods.emplace(std::string(selector), std::make_shared<const MethodEntry>(
                                             MethodEntry{std::string(selector), std::move(imp), std::string(types)}));
  return true;
}

// Places the variable at the end of the instance, aligned as asked, and answers false for a name
// the class itself already has. Names in superclasses are not compared. Registered classes are
// refused because subclasses and instances may already depend on their size.
bool addIvar(Class* cls, std::string_view name, std::size_t size, std::uint8_t log2Alignment, std::string_view types)
    TV_REQUIRES(gRuntimeMutex) {
  if (!cls || name.empty() || log2Alignment > 4) return false;
  auto& d = data(cls);
  if (d.isMeta || d.registered) return false;
  for (auto& ivar : d.ivars) {
    if (ivar->name == name) return false;
  }
  const std::size_t alignment = std::size_t{1} << log2Alignment;
  // With both numbers at most half the range, rounding up and adding the size cannot overflow, and
  // the offset fits its signed type.
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 2;
  if (d.instanceSize > limit || size > limit) return false;
  // Rounds up to a multiple of the alignment. After a one-byte variable at 8 the size is 9; a
  // variable with log2Alignment 3 then gets (9 + 7) / 8 * 8 = 16, and if it takes 8 bytes the size
  // becomes 24.
  const std::size_t offset = (d.instanceSize + alignment - 1) / alignment * alignment;
  auto entry = std::make_unique<IvarEntry>();
  entry->name = std::string(name);
  entry->types = std::string(types);
  entry->offset = static_cast<std::ptrdiff_t>(offset);
  entry->size = size;
  entry->owner = cls;
  d.ivars.push_back(std::move(entry));
  d.instanceSize = offset + size;
  return true;
}

// The nearest class wins, which is what makes overriding work. The answer shares ownership of the
// entry, so it outlives the lock even if the method is replaced meanwhile.
Method lookUp(const Class* cls, std::string_view selector) TV_REQUIRES_SHARED(gRuntimeMutex) {
  for (const Class* c = cls; c; c = data(c).superclass) {
    auto& methods = data(c).methods;
    auto it = methods.find(selector);
    if (it != methods.end()) return it->second;
  }
  return nullptr;
}

// Makes the two root classes, each with one word for "isa", so variables of their direct
// subclasses start at offset 8 or later. Only NSObject gets a description method; for NSProxy
// objects, Object::description falls back to its own text.
void bootstrap(Registry& r) TV_REQUIRES(gRuntimeMutex) {
  for (const char* root : {"NSObject", "NSProxy"}) {
    Class* cls = allocatePair(r, nullptr, root, 0);
    addIvar(cls, "isa", kWordSize, 3, "#");
    registerPair(r, cls);
  }
  addMethod(r.classes.at("NSObject"), "description", imp_implementationWithBlock([](const Id& self, const Args&) {
              return ns::Value("<" + class_getName(object_getClass(self)) + ": " + pointerText(self.get()) + ">");
            }),
            "@16@0:8");
}

// The registry is made once, on first use, and deliberately never deleted. The lock is taken
// inside the initialiser, so a caller that already held it would block itself here.
Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;
    dispatch::WriterLock lock(gRuntimeMutex);
    bootstrap(*made);
    return made;
  }();
  return *r;
}

// A selector has one colon for each argument: "description" has none, "setX:y:" has two.
std::size_t colonCount(std::string_view selector) {
  return static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
}

// Stores `value` under `key` (null removes it) and answers the slot it
// replaces, for the caller to release once it has let go of the object's
// lock: a released object's destructor may reach this object again.
template <class Map, class Key>
Access::Slot replaceSlot(Map& map, const Key& key, ns::Value value, bool weak) {
  Access::Slot old;
  auto it = map.find(key);
  if (it != map.end()) {
    // Moved out before the erase, which would otherwise release the old value here, under the
    // caller's lock.
    old = std::move(it->second);
    map.erase(it);
  }
  if (value.isNull()) return old;
  Access::Slot slot;
  // Only objects can be referred to weakly; a number or a text stored as weak is kept by value in
  // the strong part.
  if (weak && value.isObject()) {
    slot.isWeak = true;
    slot.weak = value.asObject();
  } else {
    slot.strong = std::move(value);
  }
  map.emplace(key, std::move(slot));
  return old;
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects

ns::Value Object::Slot::value() const {
  if (!isWeak) return strong;
  // Locking yields an owning pointer, so the object cannot go away while the caller uses the
  // value; once it is gone, the pointer is empty.
  return ns::Value(weak.lock());
}

// Throws unless the class is registered and not a metaclass. Class objects do not come this way:
// their constructor passes RootTag, and allocatePair stores their isa afterwards.
Object::Object(Class* cls) {
  bool registered = false;
  if (cls) {
    dispatch::ReaderLock lock(gRuntimeMutex);
    registered = data(cls).registered && !data(cls).isMeta;
  }
  if (!registered) {
    throw ns::Exception(ns::NSInvalidArgumentException,
                        "an object needs a registered class, not " + (cls ? class_getName(cls) : std::string("nil")));
  }
  isa_.store(cls);
}

Object::~Object() = default;

std::string Object::className() const { return class_getName(isa_.load()); }

std::string Object::description() const {
  // Held outside the block so that the implementation runs after the lock is released; it may
  // itself call runtime functions that take the lock.
  Method m;
  {
    dispatch::ReaderLock lock(gRuntimeMutex);
    m = lookUp(isa_.load(), "description");
  }
  if (!m) return "<" + className() + ": " + pointerText(this) + ">";
  // A receiver that does not own the object: the caller keeps it alive for the call.
  Id self(std::shared_ptr<Object>(), const_cast<Object*>(this));
  auto value = (*m->imp)(self, {});
  // An implementation may answer something other than text, which is then described in turn.
  if (auto text = value.ifString()) return *text;
  return value.description();
}

// ---------------------------------------------------------------------------
// Classes

Class* objc_getClass(std::string_view name) {
  auto& r = registry();
  dispatch::ReaderLock lock(gRuntimeMutex);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

Class* objc_allocateClassPair(Class* superclass, std::string_view name, std::size_t extraBytes) {
  auto& r = registry();
  dispatch::WriterLock lock(gRuntimeMutex);
  return allocatePair(r, superclass, name, extraBytes);
}

void objc_registerClassPair(Class* cls) {
  if (!cls) return;
  auto& r = registry();
  dispatch::WriterLock lock(gRuntimeMutex);
  registerPair(r, cls);
}

std::string class_getName(Class* cls) {
  if (!cls) return "nil";
  return data(cls).name;  // never changes
}

Class* class_getSuperclass(Class* cls) {
  if (!cls) return nullptr;
  dispatch::ReaderLock lock(gRuntimeMutex);
  return data(cls).superclass;
}

bool class_isMetaClass(Class* cls) { return cls && data(cls).isMeta; }

Class* objc_getMetaClass(Class* cls) {
  if (!cls) return nullptr;
  // The isa of a metaclass is the root's metaclass, so asking again from there answers the same
  // one.
  if (data(cls).isMeta) return Access::isa(*cls).load();
  return data(cls).metaclass;
}

std::size_t class_getInstanceSize(Class* cls) {
  if (!cls) return 0;
  dispatch::ReaderLock lock(gRuntimeMutex);
  return data(cls).instanceSize;
}

// Turns a class into a receiver for messages: objc_msgSend finds the metaclass as its isa and so
// looks up class methods.
Id classObject(Class* cls) {
  if (!cls) return nullptr;
  return data(cls).self.lock();
}

Method class_getInstanceMethod(Class* cls, std::string_view selector) {
  if (!cls) return nullptr;
  dispatch::ReaderLock lock(gRuntimeMutex);
  return lookUp(cls, selector);
}

// Class methods are the methods of the metaclass. As the climb ends in the root class, root
// instance methods answer too: "description" of NSObject is found here for NSObject itself.
Method class_getClassMethod(Class* cls, std::string_view selector) {
  if (!cls) return nullptr;
  return class_getInstanceMethod(objc_getMetaClass(cls), selector);
}

bool class_addMethod(Class* cls, std::string_view selector, IMP imp, std::string_view types) {
  if (!cls) return false;
  dispatch::WriterLock lock(gRuntimeMutex);
  return addMethod(cls, selector, std::move(imp), types);
}

// Answers the implementation replaced, or null when the class had none of its own. An inherited
// method does not count: it is overridden by adding one here and null is answered. The types are
// used only in that case; a replaced method keeps its old encoding.
IMP class_replaceMethod(Class* cls, std::string_view selector, IMP imp, std::string_view types) {
  if (!cls || selector.empty() || !imp) return nullptr;
  dispatch::WriterLock lock(gRuntimeMutex);
  auto& methods = data(cls).methods;
  auto it = methods.find(selector);
  if (it == methods.end()) {
    addMethod(cls, selector, std::move(imp), types);
    return nullptr;
  }
  IMP previous = it->second->imp;
  // A fresh entry: a Method handed out earlier keeps what it saw.
  it->second = std::make_shared<const MethodEntry>(MethodEntry{it->second->name, std::move(imp), it->second->types});
  return previous;
}

bool class_respondsToSelector(Class* cls, std::string_view selector) {
  return class_getInstanceMethod(cls, selector) != nullptr;
}

// Lists the class's own methods without inherited ones, in selector order, as the map keeps them.
std::vector<Method> class_copyMethodList(Class* cls) {
  std::vector<Method> out;
  if (!cls) return out;
  dispatch::ReaderLock lock(gRuntimeMutex);
  for (auto& [name, method] : data(cls).methods) out.push_back(method);
  return out;
}

std::string method_getName(const Method& m) { return m ? m->name : std::string(); }
IMP method_getImplementation(const Method& m) { return m ? m->imp : nullptr; }
std::string method_getTypeEncoding(const Method& m) { return m ? m->types : std::string(); }

IMP imp_implementationWithBlock(ImplementationBody body) {
  if (!body) return nullptr;
  return std::make_shared<Implementation>(std::move(body));
}

bool class_addIvar(Class* cls, std::string_view name, std::size_t size, std::uint8_t log2Alignment,
                   std::string_view types) {
  dispatch::WriterLock lock(gRuntimeMutex);
  return addIvar(cls, name, size, log2Alignment, types);
}

std::vector<Ivar> class_copyIvarList(Class* cls) {
  std::vector<Ivar> out;
  if (!cls) return out;
  dispatch::ReaderLock lock(gRuntimeMutex);
  for (auto& ivar : data(cls).ivars) out.push_back(ivar.get());
  return out;
}

// A variable of a subclass hides one of the same name further up. A null class enters no loop and
// answers null.
Ivar class_getInstanceVariable(Class* cls, std::string_view name) {
  dispatch::ReaderLock lock(gRuntimeMutex);
  for (const Class* c = cls; c; c = data(c).superclass) {
    // Without this stop, a metaclass would reach the root class through the last superclass link
    // and answer its "isa" as a variable of the class object.
    if (data(c).isMeta) break;
    for (auto& ivar : data(c).ivars) {
      if (ivar->name == name) return ivar.get();
    }
  }
  return nullptr;
}

std::string ivar_getName(Ivar ivar) { return ivar ? ivar->name : std::string(); }
std::string ivar_getTypeEncoding(Ivar ivar) { return ivar ? ivar->types : std::string(); }
std::ptrdiff_t ivar_getOffset(Ivar ivar) { return ivar ? ivar->offset : 0; }

void class_setWeakIvarLayout(Class* cls, std::vector<std::uint8_t> layout) {
  if (!cls) return;
  dispatch::WriterLock lock(gRuntimeMutex);
  auto& d = data(cls);
  // registerPair turns the layout into weak marks once, so a later one would have no effect on the
  // variables.
  if (d.registered || d.isMeta) return;
  d.weakLayout = std::move(layout);
}

std::vector<std::uint8_t> class_getWeakIvarLayout(Class* cls) {
  if (!cls) return {};
  dispatch::ReaderLock lock(gRuntimeMutex);
  return data(cls).weakLayout;
}

bool class_addProtocol(Class* cls, Protocol* protocol) {
  if (!cls || !protocol) return false;
  dispatch::WriterLock lock(gRuntimeMutex);
  auto& protocols = data(cls).protocols;
  if (std::find(protocols.begin(), protocols.end(), protocol) != protocols.end()) return false;
  protocols.push_back(protocol);
  return true;
}

// Tells only whether this very class adopted the protocol; conformsToProtocol adds the climb
// through the superclasses.
bool class_conformsToProtocol(Class* cls, Protocol* protocol) {
  if (!cls || !protocol) return false;
  dispatch::ReaderLock lock(gRuntimeMutex);
  auto& protocols = data(cls).protocols;
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

// ---------------------------------------------------------------------------
// Objects

Class* object_getClass(const Id& object) { return object ? Access::isa(*object).load() : nullptr; }

// Swaps the class in one atomic step and answers the previous one. The object's stored values are
// left alone.
Class* object_setClass(const Id& object, Class* cls) {
  if (!object || !cls) return nullptr;
  return Access::isa(*object).exchange(cls);
}

Id class_createInstance(Class* cls) {
  if (!cls) return nullptr;
  {
    dispatch::ReaderLock lock(gRuntimeMutex);
    // Answers null where the Object constructor would throw. Registration is never undone, so the
    // result still holds after the lock is released.
    if (!data(cls).registered || data(cls).isMeta) return nullptr;
  }
  return std::make_shared<Object>(cls);
}

namespace {
// Whether the variable belongs to the object's class or one of its superclasses.
bool ivarBelongsTo(const Id& object, Ivar ivar) {
  if (!object || !ivar) return false;
  dispatch::ReaderLock lock(gRuntimeMutex);
  for (const Class* c = Access::isa(*object).load(); c; c = data(c).superclass) {
    if (data(c).isMeta) return false;
    if (c == ivar->owner) return true;
  }
  return false;
}
}  // namespace

ns::Value object_getIvar(const Id& object, Ivar ivar) {
  if (!ivarBelongsTo(object, ivar)) return {};
  // Taken only after the class check has released the runtime lock, so the two locks are not
  // nested here.
  dispatch::MutexLock lock(Access::mutex(*object));
  auto& ivars = Access::ivars(*object);
  auto it = ivars.find(ivar->offset);
  return it == ivars.end() ? ns::Value() : it->second.value();
}

void object_setIvar(const Id& object, Ivar ivar, ns::Value value) {
  if (!ivarBelongsTo(object, ivar)) return;
  // Declared before the lock and so destroyed after it: the replaced value is released with the
  // mutex already free. The same order serves the associated objects below.
  Access::Slot old;
  dispatch::MutexLock lock(Access::mutex(*object));
  old = replaceSlot(Access::ivars(*object), ivar->offset, std::move(value), ivar->weak);
}

void objc_setAssociatedObject(const Id& object, const void* key, ns::Value value, objc_AssociationPolicy policy) {
  if (!object) return;
  Access::Slot old;
  dispatch::MutexLock lock(Access::mutex(*object));
  // With OBJC_ASSOCIATION_ASSIGN an object is held weakly and reads as an expired reference once
  // it is gone; under the other policies it is kept alive. A null value removes the association.
  old = replaceSlot(Access::associations(*object), key, std::move(value), policy == OBJC_ASSOCIATION_ASSIGN);
}

ns::Value objc_getAssociatedObject(const Id& object, const void* key) {
  if (!object) return {};
  dispatch::MutexLock lock(Access::mutex(*object));
  auto& associations = Access::associations(*object);
  auto it = associations.find(key);
  return it == associations.end() ? ns::Value() : it->second.value();
}

void objc_removeAssociatedObjects(const Id& object) {
  if (!object) return;
  std::map<const void*, Access::Slot> old;
  dispatch::MutexLock lock(Access::mutex(*object));
  // Empties the map in one step under the lock and leaves the release of its values to the end of
  // the function, after unlocking.
  old.swap(Access::associations(*object));
}

// ---------------------------------------------------------------------------
// Messages

ns::Value objc_msgSend(const Id& receiver, std::string_view selector, const Args& args) {
  // A message to nil does nothing and answers an empty value; neither the selector nor the
  // arguments are checked.
  if (!receiver) return {};
  // Read once, so the lookup and the error text speak of the same class even if another thread
  // changes it meanwhile.
  Class* cls = Access::isa(*receiver).load();
  Method m = class_getInstanceMethod(cls, selector);
  const bool meta = class_isMetaClass(cls);
  const std::string target = std::string(meta ? "+[" : "-[") + class_getName(cls) + " " + std::string(selector) + "]";
  if (!m) {
    throw ns::Exception(
        ns::NSInvalidArgumentException,
        target + ": unrecognized selector sent to " + (meta ? "class " : "instance ") + pointerText(receiver.get()));
  }
  // The receiver is not among the arguments: "setX:y:" needs exactly two, and one argument raises
  // an exception that ends in "takes 2 arguments, sent 1".
  if (colonCount(selector) != args.size()) {
    throw ns::Exception(ns::NSInvalidArgumentException, target + ": takes " + std::to_string(colonCount(selector)) +
                                                            " arguments, sent " + std::to_string(args.size()));
  }
  // No runtime lock is held here, so the method may send messages or change classes. The copy in m
  // keeps the implementation alive even if it is replaced during the call.
  return (*m->imp)(receiver, args);
}

bool respondsToSelector(const Id& object, std::string_view selector) {
  return object && class_respondsToSelector(object_getClass(object), selector);
}

bool conformsToProtocol(const Id& object, Protocol* protocol) {
  if (!object || !protocol) return false;
  for (Class* c = object_getClass(object); c; c = class_getSuperclass(c)) {
    // The class of a class object is a metaclass, so a class object conforms to nothing here,
    // whatever its instances adopt.
    if (class_isMetaClass(c)) break;
    if (class_conformsToProtocol(c, protocol)) return true;
  }
  return false;
}

// Zero is false for integers and doubles. Values of other kinds are true unless null, whatever
// they contain.
bool boolValue(const ns::Value& value) {
  if (auto b = value.ifBool()) return *b;
  if (auto i = value.ifInteger()) return *i != 0;
  if (auto d = value.ifDouble()) return *d != 0;
  return !value.isNull();
}

// ---------------------------------------------------------------------------
// Protocols

Protocol* objc_allocateProtocol(std::string_view name) {
  if (name.empty()) return nullptr;
  auto& r = registry();
  dispatch::WriterLock lock(gRuntimeMutex);
  // Unlike a class, a protocol goes into the map at allocation, so its name is taken at once;
  // objc_getProtocol hides it until it is registered.
  if (r.protocols.count(name)) return nullptr;
  auto d = std::make_unique<Access::ProtocolData>();
  d->name = std::string(name);
  auto protocol = Access::makeProtocol(std::move(d));
  Protocol* raw = protocol.get();
  r.protocols.emplace(std::string(name), raw);
  r.protocolStore.push_back(std::move(protocol));
  return raw;
}

void protocol_addMethodDescription(Protocol* protocol, std::string_view selector, std::string_view types,
                                   bool isRequiredMethod, bool isInstanceMethod) {
  if (!protocol || selector.empty()) return;
  dispatch::WriterLock lock(gRuntimeMutex);
  auto& d = Access::data(protocol);
  // A registered protocol is fixed, and a late addition is dropped without notice.
  if (d.registered) return;
  d.entries.push_back({{std::string(selector), std::string(types)}, isRequiredMethod, isInstanceMethod});
}

void objc_registerProtocol(Protocol* protocol) {
  if (!protocol) return;
  dispatch::WriterLock lock(gRuntimeMutex);
  Access::data(protocol).registered = true;
}

Protocol* objc_getProtocol(std::string_view name) {
  auto& r = registry();
  dispatch::ReaderLock lock(gRuntimeMutex);
  auto it = r.protocols.find(name);
  if (it == r.protocols.end() || !Access::data(it->second).registered) return nullptr;
  return it->second;
}

std::string protocol_getName(Protocol* protocol) { return protocol ? Access::data(protocol).name : std::string(); }

std::optional<MethodDescription> protocol_getMethodDescription(Protocol* protocol, std::string_view selector,
                                                               bool isRequiredMethod, bool isInstanceMethod) {
  if (!protocol) return std::nullopt;
  dispatch::ReaderLock lock(gRuntimeMutex);
  for (auto& e : Access::data(protocol).entries) {
    // All three must match: a required method asked for as optional is not found. If the same
    // method was added twice, the first entry answers.
    if (e.description.name == selector && e.required == isRequiredMethod && e.instance == isInstanceMethod) {
      return e.description;
    }
  }
  return std::nullopt;
}

std::string pointerText(const void* p) {
  // The form of %p is up to the platform; snprintf cuts a longer text to 31 characters and always
  // ends it.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

}  // namespace objc
