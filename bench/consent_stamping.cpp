// Consent stamping: the raw-event metadata is built fresh for every stored
// event and stamped with the consent signals, identifiers and DMA signals;
// at upload every stored bundle is stamped again and checked for a first
// open. Stamping from identity answers read once, and through the identity
// itself (whose every answer waits for its queue), beside the floors: one
// round trip through a serial queue, and memcpy of the bytes stamped.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchHome.h"
#include "dispatch/Dispatch.h"
#include "measurement/consent/VUZConsentSignals.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "oslog/OSLog.h"

namespace {

struct World {
  bench::TempHome home;
  std::shared_ptr<VUZRemoteConfig> config;
  std::shared_ptr<VUZIdentity> identity;
  VUZIdentitySnapshot snapshot;
  std::shared_ptr<ANMPBMeasurementBundle> metadata;
  std::shared_ptr<ANMPBMeasurementBundle> storedBundle;  // 1,000 events, no first open

  World() {
    oslog::setWritesToStandardError(false);
    remote_config_test::ConfigBuilder builder("1:1:macos:bench");
    builder.setting("measurement.sbt_enabled", "1")
        .consent(true)
        .corePlatformService("svc_b")
        .corePlatformService("svc_a");
    config = VUZRemoteConfig::initWithAppIDMeasurementConfig("1:1:macos:bench", nullptr, nullptr);
    config->parseRemoteConfigFromMeasurementConfig(builder.build());
    identity = VUZIdentity::sharedInstance();
    if (!identity) std::abort();
    snapshot = VUZIdentitySnapshot::fromIdentity(*identity);

    metadata = ANMPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(metadata, 8, "macos");
    NANOSetString(metadata, 14, "1:1:macos:bench");
    NANOSetString(metadata, 16, "2.4.1");
    NANOSetString(metadata, 9, "14.2.1");
    NANOSetString(metadata, 10, "Mac14,2");
    NANOSetString(metadata, 43, "0123456789ABCDEF0123456789ABCDEF");
    ns::Array attributes;
    for (const char* name : {"_fot", "_sid", "_sno", "_lte", "level"}) {
      auto attribute = ANMPBUserAttribute::initWithMessageInfo();
      NANOSetString(attribute, 1, name);
      NANOSetInt64(attribute, 3, 1700000000);
      attributes.emplace_back(attribute);
    }
    NANOSetArray(metadata, 2, attributes);

    storedBundle = ANMPBMeasurementBundle::initWithMessageInfo(metadata->messageInfo());
    ns::Array events;
    for (int i = 0; i < 1000; ++i) {
      auto event = ANMPBEvent::initWithMessageInfo();
      NANOSetString(event, 1, i % 2 ? "_e" : "screen_view");
      NANOSetInt64(event, 2, 1700000000000 + i);
      events.emplace_back(event);
    }
    NANOSetArray(storedBundle, 1, events);
  }
};

World& world() {
  static World* shared = new World();
  return *shared;
}

void stampMetadata(benchmark::State& state, bool throughIdentity) {
  World& w = world();
  for (auto _ : state) {
    auto bundle = ANMPBMeasurementBundle::initWithMessageInfo(w.metadata->messageInfo());
    if (throughIdentity) {
      VUZUpdateConsentSignalsAndIdentifiers(bundle, "G111", *w.config, *w.identity, true);
    } else {
      VUZUpdateConsentSignalsAndIdentifiers(bundle, "G111", *w.config, w.snapshot, true);
    }
    VUZUpdateDMAConsentSignals(bundle, "15599", false, nullptr, *w.config, true);
    benchmark::DoNotOptimize(bundle);
  }
}

void BM_StampMetadataFromSnapshot(benchmark::State& state) { stampMetadata(state, false); }
void BM_StampMetadataThroughIdentity(benchmark::State& state) { stampMetadata(state, true); }
BENCHMARK(BM_StampMetadataFromSnapshot);
BENCHMARK(BM_StampMetadataThroughIdentity);

// Floor: what each of the identity's answers takes at least, a block queued
// on its serial queue and a wait for it (the hop to the queue's thread and back).
void BM_FloorQueueRoundTrip(benchmark::State& state) {
  const auto queue = dispatch::Queue::serial("bench.consent.stamping");
  for (auto _ : state) {
    queue->async([] {});
    queue->sync([] {});
  }
}
BENCHMARK(BM_FloorQueueRoundTrip);

// Floor: memcpy of a bundle's encoded bytes.
void copyBytes(benchmark::State& state, const ANMPBMeasurementBundle& bundle) {
  const auto bytes = bundle.protoBuffer().value();
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_FloorCopyMetadataBytes(benchmark::State& state) { copyBytes(state, *world().metadata); }
BENCHMARK(BM_FloorCopyMetadataBytes);

// At upload: a stored bundle of 1,000 events looked through for a first open.
void BM_IsFirstOpenBundle1000Events(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(VUZIsFirstOpenBundle(w.storedBundle));
}
BENCHMARK(BM_IsFirstOpenBundle1000Events);

void BM_FloorCopyStoredBundleBytes(benchmark::State& state) { copyBytes(state, *world().storedBundle); }
BENCHMARK(BM_FloorCopyStoredBundleBytes);

}  // namespace
