#include "measurement/core/VUZEngineAnswers.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/SharedInstance.h"

namespace {

bool isEmpty(const VUZEngineAnswers& answers) {
  return !answers.remoteSettings && !answers.appDataConsentStatus && !answers.SSTPreviewHeaders &&
         !answers.appVersion && !answers.errorEventSink && !answers.isMeasurementRunning && !answers.diversionKey;
}

// Every set of answers ever filled in stays here, the empty one first: a
// reader holds no reference while it calls an answer. Never destroyed: the
// answers may be asked for while the process exits.
struct Place {
  std::atomic<const VUZEngineAnswers*> current{nullptr};
  std::mutex mutex;  // serialises the fills
  std::vector<std::unique_ptr<const VUZEngineAnswers>> filled;
};

Place& place() {
  static Place* const made = [] {
    auto* made = new Place();
    made->filled.push_back(std::make_unique<const VUZEngineAnswers>());
    made->current.store(made->filled.front().get(), std::memory_order_release);
    ns::registerSharedInstanceReset("VUZEngineAnswers", [] { VUZSetEngineAnswers({}); });
    return made;
  }();
  return *made;
}

}  // namespace

void VUZSetEngineAnswers(VUZEngineAnswers answers) {
  Place& p = place();
  std::lock_guard lock(p.mutex);
  // Emptying the place (every test does) keeps nothing new.
  if (isEmpty(answers)) {
    p.current.store(p.filled.front().get(), std::memory_order_release);
    return;
  }
  p.filled.push_back(std::make_unique<const VUZEngineAnswers>(std::move(answers)));
  p.current.store(p.filled.back().get(), std::memory_order_release);
}

const VUZEngineAnswers& VUZCurrentEngineAnswers() { return *place().current.load(std::memory_order_acquire); }

std::int64_t VUZAppDataConsentStatus() {
  const auto& answer = VUZCurrentEngineAnswers().appDataConsentStatus;
  return answer ? answer() : -1;
}

std::optional<ns::Dictionary> VUZSSTPreviewHeaders() {
  const auto& answer = VUZCurrentEngineAnswers().SSTPreviewHeaders;
  return answer ? answer() : std::nullopt;
}

std::optional<std::string> VUZMeasurementAppVersion() {
  const auto& answer = VUZCurrentEngineAnswers().appVersion;
  return answer ? answer() : std::nullopt;
}

bool ANMEIsMeasurementRunning() {
  const auto& answer = VUZCurrentEngineAnswers().isMeasurementRunning;
  return answer ? answer() : false;
}
