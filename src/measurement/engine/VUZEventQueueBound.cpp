#include "measurement/engine/VUZEventQueueBound.h"

#include <limits>
#include <utility>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZShutdown.h"

namespace {

// What an event costs while it waits beyond its parameters: the work items
// and closures of its queues, its timestamp and flags, its screen parameters.
constexpr std::size_t kEventOverhead = 512;
// One entry of a dictionary or array, and a value that holds no text.
constexpr std::size_t kEntryOverhead = 64;
// Deeper nesting is counted as one entry: the codecs that hand parameters
// over limit their depth anyway, and the estimate must stay cheap.
constexpr int kDepthLimit = 8;

std::size_t bytesOf(const ns::Value& value, int depth) {
  if (const std::string* text = value.ifString()) return kEntryOverhead + text->size();
  if (const ns::Data* data = value.ifData()) return kEntryOverhead + data->size();
  if (depth >= kDepthLimit) return kEntryOverhead;
  std::size_t total = kEntryOverhead;
  if (const ns::Array* array = value.ifArray()) {
    for (const ns::Value& element : *array) total += bytesOf(element, depth + 1);
  } else if (const ns::Dictionary* dictionary = value.ifDictionary()) {
    for (const auto& [key, element] : *dictionary) total += key.size() + bytesOf(element, depth + 1);
  }
  return total;
}

}  // namespace

VUZEventQueueTicket::VUZEventQueueTicket(VUZEventQueueTicket&& other) noexcept
    : bound_(std::exchange(other.bound_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      issuedBeforeShutdown_(other.issuedBeforeShutdown_) {}

VUZEventQueueTicket& VUZEventQueueTicket::operator=(VUZEventQueueTicket&& other) noexcept {
  if (this != &other) {
    release();
    bound_ = std::exchange(other.bound_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    issuedBeforeShutdown_ = other.issuedBeforeShutdown_;
  }
  return *this;
}

VUZEventQueueTicket::~VUZEventQueueTicket() {
  if (bound_ != nullptr && issuedBeforeShutdown_ && dispatch::shutdown::hasBegun()) VUZShutdownNoteEventsNotKept(1);
  release();
}

void VUZEventQueueTicket::release() {
  if (VUZEventQueueBound* bound = std::exchange(bound_, nullptr)) bound->leave(bytes_);
  bytes_ = 0;
}

VUZEventQueueBound& VUZEventQueueBound::shared() {
  // Never destroyed: tickets travel in work items that may run while the process exits.
  static auto* bound = [] {
    auto* made = new VUZEventQueueBound();
    // The armed report would fire on a global queue while the exit destroys
    // the monitor it writes to: the shutdown tells the drops counted so far
    // at once, while the monitor is alive (its queue drains later), and no
    // report is armed after it.
    dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTimers, dispatch::shutdown::rank::kTimers,
                            "VUZEventQueueBound.dropReport", [made](const dispatch::shutdown::Budget&) {
                              made->report();
                              return dispatch::shutdown::StepResult{};
                            });
    // The events the shutdown will not store, counted from its start and told
    // once every queue has drained: what still holds a place then (an event
    // whose entry call was skipped) will never be taken up.
    dispatch::shutdown::add(dispatch::shutdown::Stage::StopCalls, dispatch::shutdown::rank::kEventsNotKeptCount,
                            "VUZEventQueueBound.notKept.start", [](const dispatch::shutdown::Budget&) {
                              VUZShutdownResetEventsNotKept();
                              return dispatch::shutdown::StepResult{};
                            });
    dispatch::shutdown::add(dispatch::shutdown::Stage::CloseStores, dispatch::shutdown::rank::kEventsNotKeptTell,
                            "VUZEventQueueBound.notKept.tell", [made](const dispatch::shutdown::Budget&) {
                              VUZShutdownTellEventsNotKept(made->waitingEvents());
                              return dispatch::shutdown::StepResult{};
                            });
    return made;
  }();
  return *bound;
}

std::optional<VUZEventQueueTicket> VUZEventQueueBound::enter(std::size_t bytes) {
  // Counted in first, then checked: two callers racing for the last place
  // may both be refused, never both let in past the limit.
  const std::size_t events = events_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t total = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (events > maxEvents_.load(std::memory_order_relaxed) || total > maxBytes_.load(std::memory_order_relaxed)) {
    leave(bytes);
    noteDrop();
    return std::nullopt;
  }
  return VUZEventQueueTicket(this, bytes, !dispatch::shutdown::hasBegun());
}

void VUZEventQueueBound::leave(std::size_t bytes) {
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  events_.fetch_sub(1, std::memory_order_relaxed);
}

void VUZEventQueueBound::noteDrop() {
  unreported_.fetch_add(1, std::memory_order_relaxed);
  // After the shutdown began a drop is only counted: no report could be told.
  if (dispatch::shutdown::hasBegun()) return;
  if (reportArmed_.load(std::memory_order_relaxed) || reportArmed_.exchange(true)) return;
  dispatch::Queue::global(dispatch::QoS::Utility)->after(VUZEventQueueDropReportInterval, [this] {
    // The shutdown told the drops already; the monitor may be going away.
    if (dispatch::shutdown::hasBegun()) {
      reportArmed_.store(false);
      return;
    }
    report();
  });
}

void VUZEventQueueBound::report() {
  // Disarmed first: a drop from now on arms the next report, and one that
  // slips in before the count is taken is told now and not twice.
  reportArmed_.store(false);
  const std::uint64_t dropped = unreported_.exchange(0);
  if (dropped == 0) return;
  VUZMeasurementMonitor().logWithLevel(1, 25070, "Too many events waiting to be stored. Events dropped",
                                       static_cast<std::int64_t>(dropped));
}

void VUZEventQueueBound::setLimitsForTesting(std::size_t maxEvents, std::size_t maxBytes) {
  maxEvents_.store(maxEvents);
  maxBytes_.store(maxBytes);
}

std::size_t VUZEventQueueBound::approximateBytes(const std::string& name, const ns::Dictionary& parameters) {
  std::size_t total = kEventOverhead + name.size();
  for (const auto& [key, value] : parameters) total += key.size() + bytesOf(value, 1);
  return total;
}
