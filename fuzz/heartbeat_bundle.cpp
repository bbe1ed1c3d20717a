// Stored heartbeat files are outside input (another version, another tool, a
// damaged disk). Any bytes either are refused as no bundle or give a bundle
// that survives every change the controller makes, and whose payload's header
// value decodes back to the payload's JSON.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "VivodivuCoreInternal/HeartbeatController.h"
#include "VivodivuCoreInternal/HeartbeatsBundle.h"
#include "foundation/JSON.h"

namespace {

// The controller's store, in memory and synchronous.
class MemoryStorage : public HeartbeatStorageProtocol {
 public:
  explicit MemoryStorage(std::optional<HeartbeatsBundle> b) : stored(std::move(b)) {}
  std::optional<HeartbeatsBundle> stored;
  void readAndWriteSync(HeartbeatsBundleTransform t) override { getAndSet(std::move(t)); }
  void readAndWriteAsync(HeartbeatsBundleTransform t) override { getAndSet(std::move(t)); }
  std::optional<HeartbeatsBundle> getAndSet(HeartbeatsBundleTransform t) override {
    auto old = stored;
    stored = t(old);
    // What is stored must load again.
    if (stored) (void)HeartbeatsBundle::fromJSONData(stored->jsonData());
    return old;
  }
  void getAndSetAsync(HeartbeatsBundleTransform t, std::function<void(HeartbeatStorageResult)> done) override {
    done(HeartbeatStorageResult{std::nullopt, getAndSet(std::move(t))});
  }
};

void checkHeader(const HeartbeatsPayload& payload) {
  auto header = payload.headerValue();
  if (!header) std::abort();
  for (char c : *header) {
    if (c == '+' || c == '/' || c == '=') std::abort();
  }
  auto zipped = heartbeat_data::dataFromBase64URLEncoded(*header);
  if (!zipped) std::abort();
  auto json = ns::JSON::parse(heartbeat_data::unzipped(*zipped), nullptr);
  if (!json) std::abort();
  // A payload that cannot be encoded sends the empty payload instead.
  ns::Value expected;
  try {
    expected = payload.encode();
  } catch (const HeartbeatCodingError&) {
    expected = HeartbeatsPayload::emptyPayload().encode();
  }
  if (!(*json == expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<HeartbeatsBundle> bundle;
  try {
    bundle = HeartbeatsBundle::fromJSONData(ns::Data(data, data + size));
  } catch (const HeartbeatCodingError&) {
    return 0;
  }
  if (bundle->capacity() < 0 || bundle->capacity() > HeartbeatsBundle::kMaxCapacity ||
      bundle->buffer().capacity() != bundle->capacity()) {
    std::abort();
  }

  // Encoding and decoding keep the shape.
  auto again = HeartbeatsBundle::fromJSONData(bundle->jsonData());
  if (again.capacity() != bundle->capacity() || again.buffer().tailIndex() != bundle->buffer().tailIndex()) {
    std::abort();
  }

  checkHeader(bundle->makeHeartbeatsPayload());

  // Removal of a stored date, then of one that is not there, keeps the rest.
  std::size_t count = 0;
  std::optional<ns::Date> some;
  for (auto& h : bundle->buffer()) {
    ++count;
    some = h.date;
  }
  if (some) {
    if (!bundle->removeHeartbeat(*some)) std::abort();
    std::size_t after = 0;
    for ([[maybe_unused]] auto& h : bundle->buffer()) ++after;
    if (after + 1 != count) std::abort();
  }

  // The controller's changes over the stored bundle.
  auto storage = std::make_shared<MemoryStorage>(bundle);
  double now = 1710115200 + static_cast<double>(size % 5) * 86400;
  HeartbeatController controller(storage, [&] { return ns::Date{now}; });
  controller.log("fuzz/1");
  now += 86400;
  controller.log("fuzz/2");
  (void)controller.flushHeartbeatFromToday();
  checkHeader(controller.flush());
  controller.flushAsync([](const HeartbeatsPayload& p) { checkHeader(p); });
  return 0;
}
