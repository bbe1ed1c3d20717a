#pragma once
// Each app's registry of library components, keyed by protocol name. It
// collects the components of every registered library when it is made,
// creates instances lazily or eagerly, caches those whose creation asked for
// it, and tells cached lifecycle maintainers when the app is deleted.
//
// Lookups, creation, eager creation and both removals hold the container's
// lock; creation blocks run while it is held (see RIRComponent) and may look
// up other components of the same container, so it is a recursive one. When
// an app is configured the registry's lock is taken first, then the
// container's.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "VivodivuCore/RIRComponent.h"
#include "dispatch/ThreadSafety.h"
#include "objc/Runtime.h"

class RIRComponentContainer {
 public:
  // Library classes in the order they registered; a class appears once.
  using Registrants = std::vector<objc::Class*>;

  // Adds a library class to the process-wide registrants (once).
  static void registerAsComponentRegistrant(objc::Class* cls);
  static void registerAsComponentRegistrant(objc::Class* cls, Registrants& registrants);
  static Registrants componentRegistrants();

  // Over the process-wide registrants; an augmented-reality scene app
  // (isAppForARScene) leaves out the class named "RIRAppCheckComponent".
  explicit RIRComponentContainer(const std::shared_ptr<RIRApp>& app);
  RIRComponentContainer(const std::shared_ptr<RIRApp>& app, const Registrants& registrants);
  RIRComponentContainer(const RIRComponentContainer&) = delete;
  RIRComponentContainer& operator=(const RIRComponentContainer&) = delete;

  // Collects the components of the registrants in order; a protocol already
  // provided keeps its first component and the later one is logged
  // ("I-COR000029") and skipped.
  void populateComponentsFromRegisteredClasses(const Registrants& classes, const std::shared_ptr<RIRApp>& app);
  // Creates every eager component once (a second call creates nothing).
  void instantiateEagerComponents();

  // The instance for the protocol: the cached one, else a new one from its
  // creation block; null when no component provides it or the block answers null.
  template <RIRComponentProtocol P>
  std::shared_ptr<P> instanceForProtocol() {
    return std::static_pointer_cast<P>(instanceForProtocolName(std::string(P::kProtocolName), typeid(P)));
  }

  // Cached lifecycle maintainers hear appWillBeDeleted (each once), then the cache is emptied.
  void removeAllCachedInstances();
  void removeAllComponents();

  // The app named "ARSceneRIRApp" whose options carry the sender ID "480963775968".
  static bool isAppForARScene(const std::shared_ptr<RIRApp>& app);

  // The owning app; null once it is gone.
  std::shared_ptr<RIRApp> app() const { return app_.lock(); }
  // Plain views of the state.
  std::vector<std::string> componentProtocols() const;
  std::vector<std::string> cachedInstanceProtocols() const;
  // The protocols still to be made eagerly; nothing once they were made.
  std::optional<std::vector<std::string>> eagerProtocolsToInstantiate() const;

  // True while this thread runs a creation block outside a configure of the
  // app registry (then the registry must not be entered).
  static bool isCreatingInstanceOnThisThread();

 private:
  struct CachedInstance {
    std::type_index type;
    RIRComponent::Instance instance;
  };

  // Typed lookup with the type erased; checks the requested type against the component's.
  std::shared_ptr<void> instanceForProtocolName(const std::string& name, std::type_index type);
  std::shared_ptr<void> instantiateInstance(const std::string& name, const RIRComponent& component)
      TV_REQUIRES(mutex_);

  std::weak_ptr<RIRApp> app_;
  mutable dispatch::RecursiveMutex mutex_;
  std::map<std::string, std::shared_ptr<RIRComponent>> components_ TV_GUARDED_BY(mutex_);
  std::map<std::string, CachedInstance> cachedInstances_ TV_GUARDED_BY(mutex_);
  std::optional<std::vector<std::string>> eagerProtocolsToInstantiate_ TV_GUARDED_BY(mutex_);
};

// Typed lookup in a container that may be missing.
template <RIRComponentProtocol P>
class RIRComponentType {
 public:
  static std::shared_ptr<P> instanceForProtocol(const std::shared_ptr<RIRComponentContainer>& container) {
    return container ? container->template instanceForProtocol<P>() : nullptr;
  }
};
