// Programs a hostile server could send, run through the editor the remote
// settings build with the three host modules: each ends in a Pixie error at
// its first event or is refused at load, and the process's peak memory grows
// by no more than the runtime's heap cap and a margin. (How long each takes
// is measured by the hostile_programs benchmark.)
//
// Each case runs in a fresh process of its own (this test program started
// again), whose peak is measured from just before the configuration is
// parsed. The address sanitizer's quarantine is off there: it would keep
// every freed block resident and count it as held.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/storage/HostileProgramsTestSupport.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

using remote_config_test::ConfigBuilder;
using remote_config_test::kAppID;

constexpr char kCaseVariable[] = "VUZ_HOSTILE_PROGRAM_CASE";
constexpr char kResultVariable[] = "VUZ_HOSTILE_PROGRAM_RESULT";

// Room for what the heap meter does not see: the allocator's and the
// sanitizer's own overhead, the event copies, the parse of the configuration.
constexpr std::uint64_t kMarginBytes = std::uint64_t{16} << 20;

// A figure of /proc/self/status, in bytes.
std::uint64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The growth of this process's peak resident memory from the moment it was
// made (the kernel's high-water mark is reset to the current size then).
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = statusBytes("VmHWM");
  }
  std::uint64_t growth() const {
    const std::uint64_t peak = statusBytes("VmHWM");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::uint64_t start_ = 0;
};

class VUZHostileProgramChild : public core_test::MeasurementCoreTest {};

// Runs only as the child of the test below: one case, whose outcome and
// peak growth it writes to the result file.
TEST_F(VUZHostileProgramChild, RunsOneCase) {
  const char* index = std::getenv(kCaseVariable);
  const char* result = std::getenv(kResultVariable);
  if (!index || !result) GTEST_SKIP() << "runs only as the child of another test";
  const hostile_programs::Case c = hostile_programs::cases().at(std::stoul(index));
  const pixietest::Bytes program = c.program();
  const auto config = ConfigBuilder().program(program).build();
  const auto remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
  std::string outcome;
  PeakMemory peak;
  if (const auto editor = hostile_programs::editorFor(*remote, config)) outcome = hostile_programs::handleOne(*editor);
  const std::uint64_t growth = peak.growth();
  if (outcome.empty()) outcome = hostile_programs::refusal(program);
  std::ofstream(result) << outcome << "\n" << growth << "\n";
}

TEST(VUZRemoteConfigPrograms, HostileProgramsEndInAnErrorWithinTheHeapCap) {
  const auto cases = hostile_programs::cases();
  const std::uint64_t heapCap = ANMPLimits{}.heapBytes;
  testsupport::TempDir dir;
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string resultFile = dir.path() + "/result-" + std::to_string(i);
    testsupport::SpawnOptions options;
    options.environment = {
        {kCaseVariable, std::to_string(i)},
        {kResultVariable, resultFile},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"},
    };
    options.standardOutput = dir.path() + "/output-" + std::to_string(i);
    ASSERT_EQ(testsupport::runTestProgram("VUZHostileProgramChild.RunsOneCase", {}, options), 0)
        << testsupport::slurp(options.standardOutput);
    std::istringstream result(testsupport::slurp(resultFile));
    std::string outcome;
    std::uint64_t growth = 0;
    std::getline(result, outcome);
    result >> growth;
    EXPECT_EQ(outcome, cases[i].expected);
    EXPECT_LE(growth, heapCap + kMarginBytes) << "peak growth " << (growth >> 20) << " MB";
    std::printf("%-70s %-20s peak growth %4llu MB\n", cases[i].name.c_str(), outcome.c_str(),
                static_cast<unsigned long long>(growth >> 20));
  }
}

}  // namespace
