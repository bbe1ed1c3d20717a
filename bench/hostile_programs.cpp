// What a hostile program costs the worker queue before it is stopped: each
// program of the hostile table (src/measurement/storage) parsed into the
// editor the remote settings build, with the three host modules, and its
// first event handled (or its load refused), beside the same for a program
// whose one callback only returns, and beside the physical limit of the
// cases that stop at the heap cap: writing the heap cap's worth of text into
// fresh memory, a megabyte at a time. Items are configurations parsed, each
// with one event.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchHome.h"
#include "measurement/storage/HostileProgramsTestSupport.h"

namespace {

using remote_config_test::ConfigBuilder;

std::shared_ptr<VUZRemoteConfig> settings() {
  static bench::TempHome home;
  static const auto made = [] {
    // Made off the main thread, where the engine makes it.
    std::shared_ptr<VUZRemoteConfig> remote;
    std::thread([&] {
      remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(remote_config_test::kAppID, nullptr, nullptr);
    }).join();
    return remote;
  }();
  return made;
}

// Parses the configuration and handles one event, as the engine would on
// the first event after the configuration arrived.
void ParseAndHandle(benchmark::State& state, const pixietest::Bytes& program, const std::string& expected) {
  const auto config = ConfigBuilder().program(program).build();
  auto remote = settings();
  for (auto _ : state) {
    const auto editor = hostile_programs::editorFor(*remote, config);
    const std::string outcome = editor ? hostile_programs::handleOne(*editor) : "refused";
    if (!expected.starts_with(outcome)) state.SkipWithError(("unexpected outcome: " + outcome).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Fills the heap cap with one-megabyte strings and lets them go.
void HeapCapOfText(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> texts;
    for (std::uint64_t filled = 0; filled < ANMPLimits{}.heapBytes; filled += std::size_t{1} << 20) {
      texts.emplace_back(std::size_t{1} << 20, 'x');
    }
    benchmark::DoNotOptimize(texts.data());
  }
  state.SetItemsProcessed(state.iterations());
}

const bool registered = [] {
  benchmark::RegisterBenchmark("Hostile/Floor: the heap cap of text written", HeapCapOfText)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Hostile/Floor: a callback that only returns",
                               [](benchmark::State& state) {
                                 ParseAndHandle(state, hostile_programs::trivialProgram(), "unchanged");
                               })
      ->Unit(benchmark::kMillisecond);
  for (const auto& c : hostile_programs::cases()) {
    benchmark::RegisterBenchmark(("Hostile/" + c.name).c_str(),
                                 [c](benchmark::State& state) { ParseAndHandle(state, c.program(), c.expected); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
