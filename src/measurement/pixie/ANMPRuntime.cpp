/*
 * Sets up one interpreter and tears it down, runs program entities in its global scope, and serves
 * modules through the "require" function. A program's call to "require" looks in that function's
 * own cache first, then asks the provider shared with the runtime, whose creator builds the
 * module. The constructor and destructor depend on their order of steps, because scopes, meters
 * and objects all lean on one object manager.
 */
#include "measurement/pixie/ANMPRuntime.h"

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPEvaluator.h"

// ---------------------------------------------------------------- modules

void ANMPDynamicProvider::setModuleCreator(const std::u16string& name, ANMPModuleCreator creator) {
  if (creator) {
    creators_[name] = std::move(creator);
  } else {
    creators_.erase(name);
  }
}

ANMPRuntimeValue ANMPDynamicProvider::moduleForName(const ANMPStringValue& name, ANMPContext& cx) const {
  // The map's transparent comparison lets the view be searched for without building a string.
  auto found = creators_.find(name.view());
  if (found == creators_.end()) return {};
  std::optional<ANMPRuntimeValue> module = found->second();
  if (!module) {
    cx.fail(ANMPErrorCode::NoModule);
    return {};
  }
  return *module;
}

ANMPRequire::ANMPRequire(std::shared_ptr<ANMPDynamicProvider> provider)
    : ANMPFunctionValue(ANMPFunctionNameRequire), provider_(std::move(provider)) {}

ANMPRuntimeValue ANMPRequire::invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                                  ANMPContext& cx) {
  if (!ANMPHasExpectedArgumentLength(arguments, 1, cx)) return {};
  ANMPRuntimeValue argument = ANMPEvaluator::evaluateStatement(arguments[0], scope, cx);
  if (cx.failed()) return {};
  ANMPRef<ANMPStringValue> name = argument.stringValueOrError(cx);
  if (!name) return {};
  // A null pointer means an absent name, so a cached undefined counts as a hit and ends here too.
  if (const ANMPRuntimeValue* cached = modules_.find(*name)) return *cached;
  if (!provider_) return {};
  ANMPRuntimeValue module = provider_->moduleForName(*name, cx);
  if (cx.failed()) return {};
  // Only a full heap is an error. A write that the map ignores, as it does once it has been swept,
  // still lets the module be returned, just not cached.
  if (modules_.setValue(name, module) == ANMPPropertyMap::SetResult::OverHeap) {
    cx.fail(ANMPErrorCode::InstructionLimit, "heap full");
    return {};
  }
  return module;
}

void ANMPRequire::markChildren(ANMPMarker& marker) {
  ANMPFunctionValue::markChildren(marker);
  modules_.forEachValue([&](const ANMPRuntimeValue& v) { marker.mark(v); });
}

void ANMPRequire::sweepContents(ANMPGarbage& garbage) {
  // Cached modules are given up together with the function's own contents, so a cycle that runs
  // through a cached module is broken as well.
  modules_.sweepInto(garbage);
  ANMPFunctionValue::sweepContents(garbage);
}

ANMPRuntimePlatform::ANMPRuntimePlatform() : ANMPFunctionValue(ANMPEModulePlatform) {
  // A module creator is given no context, so there is no caller's to use and a local one serves
  // for this single property.
  ANMPContext cx;
  setValueForProperty(ANMPStringValue::create(u"getVersion"), ANMPMake<ANMPFunctionGetVersion>(), cx);
}

ANMPRuntimeValue ANMPRuntimePlatform::invokeWithArguments(std::span<const ANMPRuntimeValue>, ANMPScope&,
                                                          ANMPContext&) {
  return {};
}

ANMPRuntimeValue ANMPFunctionGetVersion::invokeWithArguments(std::span<const ANMPRuntimeValue>, ANMPScope&,
                                                             ANMPContext&) {
  return ANMPRuntimeValue::number(ANMPRuntime::runtimeVersion());
}

// ---------------------------------------------------------------- runtime

ANMPRuntime::ANMPRuntime(const ANMPLimits& limits) {
  meters_.limits = limits;
  manager_ = ANMPObjectManager::create(limits.heapBytes);
  // The manager is counted by hand. This retain pairs with the release at the end of the
  // destructor and keeps the raw pointer valid in between.
  manager_->retain();
  meters_.heap = manager_;
  initialScope_ = ANMPScope::initWithParentScope(nullptr);
  initialScope_->setObjectManager(manager_);
  globalScope_ = initialScope_->createChildScope();
  manager_->addRoot(initialScope_.get());
  manager_->addRoot(globalScope_.get());
  provider_ = std::make_shared<ANMPDynamicProvider>();

  ANMPContext cx(meters_);
  // The budget is native: the name stays declared (so that assigning it is
  // no error) but constant, and nothing reads it.
  initialScope_->addImmutableValue(ANMPStringValue::create(ANMPInstructionCounterVariableName),
                                   ANMPRuntimeValue::number(0), cx);
  ANMPRef<ANMPRequire> require = ANMPMake<ANMPRequire>(provider_);
  // Made directly, so it has to be attached to the heap and handed to the manager here. Both must
  // come before the move below gives the reference away, and the module cache charges its names to
  // this object's heap.
  require->attachHeap(manager_, ANMPFunctionValue::kBaseBytes);
  manager_->addObject(require.get());
  globalScope_->setValue(ANMPStringValue::create(ANMPFunctionNameRequire), std::move(require), cx);
  setModuleCreator(std::u16string(ANMPEModulePlatform), [] { return ANMPRuntimeValue(ANMPMake<ANMPRuntimePlatform>()); });
  // Instructions and work spent on the setup do not count against the first run.
  resetInstructionCount();
}

ANMPRuntime::~ANMPRuntime() {
  // The order matters. Objects are swept while the manager and both scopes are still there, then
  // the scopes are let go, and the meters lose their heap pointer before this runtime gives up its
  // hold on the manager.
  manager_->removeAllRoots();
  manager_->sweepAll();
  globalScope_ = nullptr;
  initialScope_ = nullptr;
  manager_->dropStringBlocks();
  meters_.heap = nullptr;
  manager_->release();
}

void ANMPRuntime::setModuleCreator(const std::u16string& name, ANMPModuleCreator creator) {
  provider_->setModuleCreator(name, std::move(creator));
}

ANMPRuntimeValue ANMPRuntime::executeStatements(const ANMPEntityList& entities, ANMPContext& cx) {
  ANMPRuntimeValue last;
  // One interner serves the whole list, so a text that several entities repeat becomes one string
  // and is charged to the heap once.
  ANMPTextInterner interner;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    // Each entity is converted just before it is evaluated, not all of them up front. If the third
    // of five is malformed, the first two have already run and their effects on the global scope
    // remain.
    ANMPRuntimeValue statement = ANMPRuntimeEntityConverter::runtimeValueFromRecord(entities[i], cx, interner);
    if (cx.failed()) return {};
    last = ANMPEvaluator::evaluateStatement(statement, *globalScope_, cx);
    if (cx.failed()) return {};
  }
  return last;
}

ANMPRef<ANMPScope> ANMPRuntime::getRunScope() { return globalScope_->createChildScope(); }
