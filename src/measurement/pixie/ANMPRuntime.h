#pragma once
// One interpreter instance: a tree of scopes, the native instruction counter
// and the other meters (ANMPContext.h), a table of loadable modules, and the
// collector. Programs are loaded into the global scope once and then run
// once per handled event in a fresh child of it.
//
// Scope tree: the initial scope (the root: the object manager, and the name
// "runtime.counter" as a constant that reads 0: the budget itself is native,
// so a program that assigns, declares or shadows the name changes nothing);
// the global scope below it ("require" and the program's top-level
// declarations); a run scope per event (getRunScope).
//
// Not thread-safe: one thread at a time uses a runtime and its values.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPObjectManager.h"
#include "measurement/pixie/ANMPRuntimeEntityConverter.h"
#include "measurement/pixie/ANMPScope.h"

inline constexpr std::u16string_view ANMPInstructionCounterVariableName = u"runtime.counter";
inline constexpr std::int32_t ANMPRuntimeVersion = 0;

inline constexpr std::u16string_view ANMPFunctionNameRequire = u"require";
inline constexpr std::u16string_view ANMPEModulePlatform = u"internal.platform";
inline constexpr std::u16string_view ANMPEModuleRegisterCallback = u"internal.registerCallback";
inline constexpr std::u16string_view ANMPEModuleEventLogger = u"internal.eventLogger";
inline constexpr std::u16string_view ANMPEModuleRemoteConfig = u"internal.remoteConfig";
inline constexpr std::u16string_view ANMPEModuleAppMetadata = u"internal.appMetadata";
inline constexpr std::u16string_view ANMPEModuleLogger = u"internal.logger";

// Makes a module on demand; nothing when it cannot.
using ANMPModuleCreator = std::function<std::optional<ANMPRuntimeValue>()>;

class ANMPDynamicProvider {
 public:
  // A later registration replaces an earlier one; an empty creator removes it.
  void setModuleCreator(const std::u16string& name, ANMPModuleCreator creator);
  // No creator: undefined and no error. A creator that makes nothing: error 15.
  // Each call runs the creator again.
  ANMPRuntimeValue moduleForName(const ANMPStringValue& name, ANMPContext& cx) const;

 private:
  std::map<std::u16string, ANMPModuleCreator, std::less<>> creators_;
};

// The "require" function: exactly one argument (error 9), the module's name;
// a module once returned (undefined for a name without a creator included)
// is cached and returned again, also after a creator is registered later.
class ANMPRequire final : public ANMPFunctionValue {
 public:
  explicit ANMPRequire(std::shared_ptr<ANMPDynamicProvider> provider);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;

 protected:
  // The cached modules are reachable for as long as "require" is.
  void markChildren(ANMPMarker& marker) override;
  void sweepContents(ANMPGarbage& garbage) override;

 private:
  std::shared_ptr<ANMPDynamicProvider> provider_;
  ANMPPropertyMap modules_{this};
};

// The module "internal.platform": calling it gives undefined; its property
// "getVersion" is a function answering ANMPRuntimeVersion.
class ANMPRuntimePlatform final : public ANMPFunctionValue {
 public:
  ANMPRuntimePlatform();
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;
};

class ANMPFunctionGetVersion final : public ANMPFunctionValue {
 public:
  ANMPFunctionGetVersion() : ANMPFunctionValue(u"getVersion") {}
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;
};

class ANMPRuntime {
 public:
  static std::int32_t runtimeVersion() { return ANMPRuntimeVersion; }

  ANMPRuntime() : ANMPRuntime(ANMPLimits{}) {}
  // Limits other than the defaults: for fuzzing and tests of the limits themselves.
  explicit ANMPRuntime(const ANMPLimits& limits);
  // Sweeps every object it tracks, which frees every cycle; values the host
  // still holds stay valid but empty.
  ~ANMPRuntime();
  ANMPRuntime(const ANMPRuntime&) = delete;
  ANMPRuntime& operator=(const ANMPRuntime&) = delete;

  void setModuleCreator(const std::u16string& name, ANMPModuleCreator creator);
  // Converts and evaluates each entity in order in the global scope; the
  // value of the last (undefined for none). A conversion or evaluation error
  // ends the run: undefined, and the error in `cx`. A control value does not
  // end it.
  ANMPRuntimeValue executeStatements(const ANMPEntityList& entities, ANMPContext& cx);
  // A new child of the global scope on every call.
  ANMPRef<ANMPScope> getRunScope();
  std::int32_t getInstructionCount() const { return static_cast<std::int32_t>(meters_.instructions); }
  // A new run: the instruction budget and the work meter start again at 0.
  void resetInstructionCount() { meters_.resetRun(); }

  ANMPScope& initialScope() { return *initialScope_; }
  ANMPScope& globalScope() { return *globalScope_; }
  ANMPObjectManager& objectManager() { return *manager_; }
  ANMPMeters& meters() { return meters_; }
  void addGarbageCollectionRoot(std::weak_ptr<ANMPMarkable> root) { manager_->addRoot(std::move(root)); }
  void collectGarbage() { manager_->collectGarbage(); }

 private:
  ANMPMeters meters_;
  ANMPObjectManager* manager_;
  ANMPRef<ANMPScope> initialScope_;
  ANMPRef<ANMPScope> globalScope_;
  std::shared_ptr<ANMPDynamicProvider> provider_;
};
