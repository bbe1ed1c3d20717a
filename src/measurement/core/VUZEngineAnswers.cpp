#include "measurement/core/VUZEngineAnswers.h"

#include <atomic>
#include <utility>
#include <vector>

#include "dispatch/ThreadSafety.h"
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
  Place() {
    filled.push_back(std::make_unique<const VUZEngineAnswers>());
    current.store(filled.front().get(), std::memory_order_release);
  }
  std::atomic<const VUZEngineAnswers*> current{nullptr};
  dispatch::Mutex mutex;
  std::vector<std::unique_ptr<const VUZEngineAnswers>> filled TV_GUARDED_BY(mutex);
};

Place& place() {
  static Place* const made = [] {
    auto* made = new Place();
    ns::registerSharedInstanceReset("VUZEngineAnswers", [] { VUZSetEngineAnswers({}); });
    return made;
  }();
  return *made;
}

}  // namespace

void VUZSetEngineAnswers(VUZEngineAnswers answers) {
  Place& p = place();
  dispatch::MutexLock lock(p.mutex);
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
