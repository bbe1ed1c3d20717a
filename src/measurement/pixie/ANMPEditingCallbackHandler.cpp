/*
 * Keeps an editor's callbacks in two ordered maps and runs them against one event. Registration
 * picks the map by rule type and settles a free key. A run copies both maps' callbacks in key
 * order, then passes one shared handle on the event context to each, so an edit callback sees what
 * earlier ones left in the output event. Failures travel through the ANMPContext, which is checked
 * after each callback.
 */
#include "measurement/pixie/ANMPEditingCallbackHandler.h"

#include <utility>

#include "measurement/pixie/ANMPArgumentUtilities.h"
#include "measurement/pixie/ANMPEditingErrors.h"
#include "measurement/pixie/ANMPEventNativeFunctions.h"

namespace {

using Snapshot = std::vector<ANMPRef<ANMPFunctionValue>>;

Snapshot snapshotOf(const ANMPEditingCallbackHandler::CallbackTable& table) {
  Snapshot out;
  out.reserve(table.size());
  for (const auto& [priority, callback] : table) out.push_back(callback);
  return out;
}

}  // namespace

void ANMPEditingCallbackHandler::registerWithPriority(std::int32_t priority, ANMPRef<ANMPFunctionValue> callback,
                                                      std::u16string_view ruleType, ANMPContext& cx) {
  // The limit is tested before the type, so a full registry reports TooManyCallbacks even for an
  // unknown type. With 600 edit and 400 create callbacks, the next one is refused.
  if (editCallbacks_.size() + createCallbacks_.size() >= static_cast<std::size_t>(ANMPEMaxRules)) {
    cx.failOutside(ANMPEErrorDomain, static_cast<std::int32_t>(ANMPEditingErrorCode::TooManyCallbacks));
    return;
  }
  if (ruleType == u"create") {
    addCallback(std::move(callback), createCallbacks_, priority);
  } else if (ruleType == u"edit") {
    addCallback(std::move(callback), editCallbacks_, priority);
  } else {
    cx.failOutside(ANMPEErrorDomain, static_cast<std::int32_t>(ANMPEditingErrorCode::UnknownCallbackType));
  }
}

// A taken key moves the newcomer to the end of the table, not just behind its twin: with keys 5
// and 9, another 5 becomes 10 and runs after 9.
void ANMPEditingCallbackHandler::addCallback(ANMPRef<ANMPFunctionValue> callback, CallbackTable& table,
                                             std::int64_t priority) {
  // Priorities start as 32-bit values and a table holds at most
  // ANMPEMaxRules entries, so the largest key stays far from the int64 end.
  if (table.contains(priority)) priority = table.rbegin()->first + 1;
  // The key must be free by now, since emplace keeps an existing entry and would drop the new
  // callback.
  table.emplace(priority, std::move(callback));
}

std::vector<std::int64_t> ANMPEditingCallbackHandler::keysOf(const CallbackTable& table) {
  std::vector<std::int64_t> keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.push_back(entry.first);
  return keys;
}

std::int32_t ANMPEditingCallbackHandler::invokeCallback(ANMPScope& scope, ANMPFunctionValue& callback,
                                                        const ANMPRuntimeValue& handle, ANMPContext& cx) {
  const ANMPRuntimeValue result = callback.invokeWithArguments(std::span<const ANMPRuntimeValue>(&handle, 1), scope, cx);
  if (cx.failed()) return ANMPECallbackError;
  // A callback that returns 2 or -1 itself is treated like an error or unknown result.
  if (result.isNumber()) return ANMPToInt32(result.numberValue());
  return ANMPECallbackUnknown;
}

void ANMPEditingCallbackHandler::triggerCallbacks(ANMPScope& scope,
                                                  const std::shared_ptr<ANMPEventContext>& eventContext,
                                                  ANMPContext& cx) {
  // Taken before any callback runs: a callback may register others.
  const Snapshot edits = snapshotOf(editCallbacks_);
  const Snapshot creates = snapshotOf(createCallbacks_);
  if (edits.empty() && creates.empty()) return;
  const ANMPRuntimeValue handle(ANMPMake<ANMPEventNativeFunctions>(eventContext));
  for (const auto& callback : edits) {
    // Copied anew for each callback, so undoing one keeps the edits of those before it.
    std::shared_ptr<ANMPEvent> before = eventContext->outputEvent()->copy();
    const std::int32_t code = invokeCallback(scope, *callback, handle, cx);
    if (cx.failed()) {
      eventContext->setOutputEvent(std::move(before));
      return;
    }
    if (code == ANMPECallbackError || code == ANMPECallbackUnknown) eventContext->setOutputEvent(std::move(before));
  }
  for (const auto& callback : creates) {
    // The result code is ignored here; only a failure in cx matters, and the output event is not
    // restored.
    invokeCallback(scope, *callback, handle, cx);
    if (cx.failed()) return;
  }
}

void ANMPEditingCallbackHandler::mark(ANMPMarker& marker) {
  for (const auto& entry : editCallbacks_) marker.mark(entry.second.get());
  for (const auto& entry : createCallbacks_) marker.mark(entry.second.get());
}
