/*
 * Builds and serves the component instances of one app. Classes register once for the whole
 * process; each container copies that list, asks the classes for their components and keeps one
 * component per protocol name. A request is answered from the cache or by running the component's
 * creation block, which decides whether its result is cached. Eager components are made in a
 * separate step after construction, and teardown empties the cache and tells the instances that
 * asked to hear of it.
 */
#include "VivodivuCore/RIRComponentContainer.h"

#include <algorithm>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRLibrary.h"
#include "VivodivuCore/RIRLogger.h"
#include "foundation/NoDestroy.h"

namespace {

dispatch::Mutex gRegistrantsMutex;
RIRComponentContainer::Registrants& registrants() TV_REQUIRES(gRegistrantsMutex) {
  static ns::NoDestroy<RIRComponentContainer::Registrants> set;  // read by containers made until the end
  return *set;
}

// A depth and not a flag, because a block may look up another protocol whose own block then runs:
// the count goes 1, 2, 1, and the outer block is still counted after the inner one ends.
thread_local int tCreationDepth = 0;

// Counts the creation blocks running on this thread.
class CreationScope {
 public:
  CreationScope() { ++tCreationDepth; }
  // Runs on a throw as well, so a block that raises does not leave the thread marked as creating.
  ~CreationScope() { --tCreationDepth; }
  CreationScope(const CreationScope&) = delete;
  CreationScope& operator=(const CreationScope&) = delete;
};

}  // namespace

void RIRComponentContainer::registerAsComponentRegistrant(objc::Class* cls) {
  dispatch::MutexLock lock(gRegistrantsMutex);
  registerAsComponentRegistrant(cls, registrants());
}

// Takes no lock itself; the overload above holds the registrants' lock around it. Order of
// registration is kept and a repeated class is ignored, which matters because the first component
// for a protocol wins later.
void RIRComponentContainer::registerAsComponentRegistrant(objc::Class* cls, Registrants& set) {
  if (!cls) return;
  if (std::find(set.begin(), set.end(), cls) == set.end()) set.push_back(cls);
}

// Returns a copy, so callers can walk or edit it after the lock is released.
RIRComponentContainer::Registrants RIRComponentContainer::componentRegistrants() {
  dispatch::MutexLock lock(gRegistrantsMutex);
  return registrants();
}

RIRComponentContainer::RIRComponentContainer(const std::shared_ptr<RIRApp>& app)
    : RIRComponentContainer(app, [&] {
        Registrants set = componentRegistrants();
        // The erase works on this container's own copy; other containers still see the class. If
        // no class of that name is found, nothing is removed.
        if (isAppForARScene(app)) {
          objc::Class* appCheck = objc::objc_getClass("RIRAppCheckComponent");
          if (appCheck) set.erase(std::remove(set.begin(), set.end(), appCheck), set.end());
        }
        return set;
      }()) {}

RIRComponentContainer::RIRComponentContainer(const std::shared_ptr<RIRApp>& app, const Registrants& classes)
    : app_(app) {
  populateComponentsFromRegisteredClasses(classes, app);
}

void RIRComponentContainer::populateComponentsFromRegisteredClasses(const Registrants& classes,
                                                                    const std::shared_ptr<RIRApp>& app) {
  dispatch::RecursiveMutexLock lock(mutex_);
  // An empty list means there is nothing eager to make, while no list at all means the eager step
  // has already taken it.
  eagerProtocolsToInstantiate_.emplace();
  const bool isDefaultApp = app && app->isDefaultApp();
  for (objc::Class* cls : classes) {
    for (const auto& component : RIRComponentsToRegister(cls)) {
      const std::string& key = component->protocol();
      // The first component for a name stays. The skipped one is not added to the eager list
      // either, so its timing has no effect.
      if (components_.count(key)) {
        RIRLogError(kRIRLoggerCore, "I-COR000029", "Attempted to register protocol %@, but it already has an implementation.",
                    key);
        continue;
      }
      components_[key] = component;
      const RIRInstantiationTiming timing = component->instantiationTiming();
      if (timing == RIRInstantiationTiming::AlwaysEager ||
          (timing == RIRInstantiationTiming::EagerInDefaultApp && isDefaultApp)) {
        eagerProtocolsToInstantiate_->push_back(key);
      }
    }
  }
}

void RIRComponentContainer::instantiateEagerComponents() {
  dispatch::RecursiveMutexLock lock(mutex_);
  if (!eagerProtocolsToInstantiate_) return;
  // Taken first, so that a creation that raises does not leave the list to be run again.
  const std::vector<std::string> eager = std::move(*eagerProtocolsToInstantiate_);
  // Moving from the optional leaves it engaged, so it is reset explicitly; a second call then
  // returns at the check above.
  eagerProtocolsToInstantiate_.reset();
  for (const std::string& name : eager) {
    auto it = components_.find(name);
    // The components may have been cleared since the list was built.
    if (it == components_.end()) continue;
    // The result is dropped, so an eager instance stays in the container only if its block sets
    // the cache flag.
    instanceForProtocolName(name, it->second->protocolType());
  }
}

// The lock is recursive because a creation block runs under it and may call back in here for
// another protocol. The object is returned without its type, so the type is compared before
// anything is handed out.
std::shared_ptr<void> RIRComponentContainer::instanceForProtocolName(const std::string& name, std::type_index type) {
  dispatch::RecursiveMutexLock lock(mutex_);
  auto logMismatch = [&] {
    RIRLogError(kRIRLoggerCore, "I-COR000030",
                "An instance conforming to %@ was requested, but the instance provided does not conform to the protocol",
                name);
  };
  // The cache is asked before the components, so an instance cached earlier is still served after
  // removeAllComponents.
  if (auto cached = cachedInstances_.find(name); cached != cachedInstances_.end()) {
    if (cached->second.type != type) {
      logMismatch();
      return nullptr;
    }
    return cached->second.instance.object;
  }
  auto it = components_.find(name);
  if (it == components_.end()) return nullptr;
  if (it->second->protocolType() != type) {
    logMismatch();
    return nullptr;
  }
  const std::shared_ptr<RIRComponent> component = it->second;  // kept alive while its block runs
  return instantiateInstance(name, *component);
}

std::shared_ptr<void> RIRComponentContainer::instantiateInstance(const std::string& name,
                                                                 const RIRComponent& component) {
  if (!component.creationBlock()) return nullptr;
  bool isCacheable = false;
  std::optional<RIRComponent::Instance> made;
  {
    CreationScope scope;
    made = component.creationBlock()(*this, &isCacheable);
  }
  // A failed creation is not cached, so the next request runs the block again.
  if (!made || !made->object) return nullptr;
  // Replaces any entry that a nested request for the same name stored while the block ran.
  if (isCacheable) cachedInstances_.insert_or_assign(name, CachedInstance{component.protocolType(), *made});
  return made->object;
}

void RIRComponentContainer::removeAllCachedInstances() {
  dispatch::RecursiveMutexLock lock(mutex_);
  // Taken out first: a maintainer that looks something up finds an empty cache.
  std::map<std::string, CachedInstance> cached;
  // The swapped-out map keeps the instances alive through the notifications. It is destroyed
  // before the lock is released, so destructors that run then still run under the lock.
  cached.swap(cachedInstances_);
  const std::shared_ptr<RIRApp> owner = app();
  for (auto& [name, entry] : cached) {
    if (entry.instance.lifecycleMaintainer) entry.instance.lifecycleMaintainer->appWillBeDeleted(owner);
  }
}

void RIRComponentContainer::removeAllComponents() {
  dispatch::RecursiveMutexLock lock(mutex_);
  components_.clear();
}

// Both the name and the sender ID must match; an app with that name but no sender ID does not
// count.
bool RIRComponentContainer::isAppForARScene(const std::shared_ptr<RIRApp>& app) {
  if (!app || app->name() != "ARSceneRIRApp") return false;
  return app->options()->VCMSenderID() == std::optional<std::string>("480963775968");
}

std::vector<std::string> RIRComponentContainer::componentProtocols() const {
  dispatch::RecursiveMutexLock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : components_) names.push_back(entry.first);
  return names;
}

std::vector<std::string> RIRComponentContainer::cachedInstanceProtocols() const {
  dispatch::RecursiveMutexLock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : cachedInstances_) names.push_back(entry.first);
  return names;
}

// Gives no value once instantiateEagerComponents has run, and an empty list if nothing eager was
// found before that.
std::optional<std::vector<std::string>> RIRComponentContainer::eagerProtocolsToInstantiate() const {
  dispatch::RecursiveMutexLock lock(mutex_);
  return eagerProtocolsToInstantiate_;
}

// Concerns the calling thread alone; a block running on another thread does not make this true.
bool RIRComponentContainer::isCreatingInstanceOnThisThread() { return tCreationDepth > 0; }
