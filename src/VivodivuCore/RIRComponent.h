#pragma once
// A component: how a library provides one service (a protocol) to an app.
//
// A protocol here is an abstract C++ class that names itself:
//
//   class RIRInstallationsInstanceProvider {
//    public:
//     static constexpr std::string_view kProtocolName = "RIRInstallationsInstanceProvider";
//     virtual ~RIRInstallationsInstanceProvider() = default;
//     ...
//   };
//
// Components are keyed by that name. The creation block is typed: it answers
// a std::shared_ptr of the protocol, so an instance always conforms to the
// protocol it is registered for. Two C++ types carrying the same name are
// still one key; a lookup through the other type answers nothing (with an
// error line) instead of handing out an object of the wrong type.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "foundation/Value.h"

class RIRApp;
class RIRComponentContainer;

template <class P>
concept RIRComponentProtocol = requires {
  { P::kProtocolName } -> std::convertible_to<std::string_view>;
};

// When an instance is made.
enum class RIRInstantiationTiming : std::int64_t {
  Lazy = 0,               // on the first request
  AlwaysEager = 1,        // when any app is configured
  EagerInDefaultApp = 2,  // when the default app is configured; lazy in other apps
};

// Instances that keep state of their own beyond the app hear of its deletion.
class RIRComponentLifecycleMaintainer {
 public:
  virtual ~RIRComponentLifecycleMaintainer() = default;
  // `app` is null when the app is already gone.
  virtual void appWillBeDeleted(const std::shared_ptr<RIRApp>& app) = 0;
};

class RIRComponent : public ns::Object {
  struct Passkey {};

 public:
  // A made instance, its type erased (the component knows the type).
  struct Instance {
    std::shared_ptr<void> object;
    std::shared_ptr<RIRComponentLifecycleMaintainer> lifecycleMaintainer;
  };
  // Called with the container and the cache flag (false at first; set it to
  // have the instance cached). A creation block runs while the container's
  // lock is held: it may look up other protocols of the same container, but
  // it must not configure, look up or delete apps (that would take the app
  // registry's lock in the reverse order and could deadlock against a
  // configure on another thread); doing so raises "com.vivodivu.core".
  template <class P>
  using CreationBlock = std::function<std::shared_ptr<P>(RIRComponentContainer& container, bool* isCacheable)>;
  using ErasedCreationBlock = std::function<std::optional<Instance>(RIRComponentContainer& container, bool* isCacheable)>;

  template <RIRComponentProtocol P>
  static std::shared_ptr<RIRComponent> componentWithProtocol(CreationBlock<P> creationBlock) {
    return componentWithProtocol<P>(RIRInstantiationTiming::Lazy, std::move(creationBlock));
  }

  template <RIRComponentProtocol P>
  static std::shared_ptr<RIRComponent> componentWithProtocol(RIRInstantiationTiming instantiationTiming,
                                                             CreationBlock<P> creationBlock) {
    ErasedCreationBlock erased;
    if (creationBlock) {
      erased = [block = std::move(creationBlock)](RIRComponentContainer& container,
                                                  bool* isCacheable) -> std::optional<Instance> {
        std::shared_ptr<P> instance = block(container, isCacheable);
        if (!instance) return std::nullopt;
        Instance made;
        if constexpr (std::is_polymorphic_v<P>) {
          made.lifecycleMaintainer = std::dynamic_pointer_cast<RIRComponentLifecycleMaintainer>(instance);
        }
        made.object = std::move(instance);
        return made;
      };
    }
    return std::make_shared<RIRComponent>(Passkey{}, std::string(P::kProtocolName), std::type_index(typeid(P)),
                                          instantiationTiming, std::move(erased));
  }

  RIRComponent(Passkey, std::string protocol, std::type_index protocolType, RIRInstantiationTiming instantiationTiming,
               ErasedCreationBlock creationBlock)
      : protocol_(std::move(protocol)),
        protocolType_(protocolType),
        instantiationTiming_(instantiationTiming),
        creationBlock_(std::move(creationBlock)) {}

  std::string className() const override { return "RIRComponent"; }
  // The protocol's name.
  const std::string& protocol() const { return protocol_; }
  std::type_index protocolType() const { return protocolType_; }
  RIRInstantiationTiming instantiationTiming() const { return instantiationTiming_; }
  const ErasedCreationBlock& creationBlock() const { return creationBlock_; }

 private:
  std::string protocol_;
  std::type_index protocolType_;
  RIRInstantiationTiming instantiationTiming_;
  ErasedCreationBlock creationBlock_;
};
