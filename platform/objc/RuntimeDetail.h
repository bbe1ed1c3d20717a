#pragma once
// Inside the runtime library only: reaches the private state of objects,
// classes and protocols.

#include "objc/Runtime.h"

namespace objc::detail {

struct Access {
  using Slot = Object::Slot;
  using KVOObserver = Object::KVOObserver;
  using ClassData = Class::Data;
  using ProtocolData = Protocol::Data;

  static std::atomic<Class*>& isa(Object& o) { return o.isa_; }
  static dispatch::Mutex& mutex(const Object& o) TV_RETURN_CAPABILITY(o.mutex_) { return o.mutex_; }
  // What the object's lock guards, reached holding it.
  static std::map<std::ptrdiff_t, Slot>& ivars(Object& o) TV_REQUIRES(o.mutex_) { return o.ivars_; }
  static std::map<const void*, Slot>& associations(Object& o) TV_REQUIRES(o.mutex_) { return o.associations_; }
  static std::vector<std::shared_ptr<KVOObserver>>& observers(Object& o) TV_REQUIRES(o.mutex_) {
    return o.observers_;
  }
  static ClassData& data(const Class* c) { return *c->d_; }
  static ProtocolData& data(const Protocol* p) { return *p->d_; }
  static std::shared_ptr<Class> makeClass(std::unique_ptr<ClassData> data);
  static std::unique_ptr<Protocol> makeProtocol(std::unique_ptr<ProtocolData> data);
};

}  // namespace objc::detail
