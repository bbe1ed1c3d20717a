// Programs a hostile server could send, run through the editor the remote
// settings build with the three host modules: each ends in a Pixie error at
// its first event or is refused at load, and the process's peak memory grows
// by no more than the runtime's heap cap and a margin. (How long each takes
// is measured by the hostile_programs benchmark.)
//
// Each case runs in a fresh process of its own (this test program started
// again), whose peak is measured from the configuration's wire bytes, as a
// fetch receives them, through its decode, its taking effect and the first
// event. The address sanitizer's quarantine is off there: it would keep
// every freed block resident and count it as held.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/storage/HostileProgramsTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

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
  // Made as wire bytes, never decoded before the peak is measured: freed
  // records would leave resident memory for the decode to reuse unseen.
  const pixietest::Bytes bytes = hostile_programs::configurationBytes(program);
  const auto remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(kAppID, nullptr, nullptr);
  std::string outcome;
  PeakMemory peak;
  bool tooLarge = false;
  if (auto config = VUZMeasurementConfigFromBytes(bytes, &tooLarge)) {
    remote->publishMeasurementConfig(std::move(config));
    if (const auto editor = remote->eventEditing()) outcome = hostile_programs::handleOne(*editor);
  }
  const std::uint64_t growth = peak.growth();
  if (tooLarge) outcome = hostile_programs::kTooLargeOnceDecoded;
  if (outcome.empty()) outcome = hostile_programs::refusal(program);
  std::ofstream(result) << outcome << "\n" << growth << "\n";
}

class VUZRemoteConfigHostileProgram : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VUZRemoteConfigHostileProgram, EndsInAnErrorWithinTheHeapCap) {
  const std::size_t index = GetParam();
  const auto c = hostile_programs::cases().at(index);
  testsupport::TempDir dir;
  const char* asan = std::getenv("ASAN_OPTIONS");
  testsupport::SpawnOptions options;
  options.environment = {
      {kCaseVariable, std::to_string(index)},
      {kResultVariable, dir.path() + "/result"},
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"},
  };
  options.standardOutput = dir.path() + "/output";
  ASSERT_EQ(testsupport::runTestProgram("VUZHostileProgramChild.RunsOneCase", {}, options), 0)
      << testsupport::slurp(options.standardOutput);
  std::istringstream result(testsupport::slurp(dir.path() + "/result"));
  std::string outcome;
  std::uint64_t growth = 0;
  std::getline(result, outcome);
  result >> growth;
  EXPECT_EQ(outcome, c.expected) << c.name;
  EXPECT_LE(growth, ANMPLimits{}.heapBytes + kMarginBytes) << c.name << ": peak growth " << (growth >> 20) << " MB";
}

// One test per case, named after it.
INSTANTIATE_TEST_SUITE_P(Table, VUZRemoteConfigHostileProgram,
                         ::testing::Range<std::size_t>(0, hostile_programs::cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           const std::string text = hostile_programs::cases().at(info.param).name;
                           std::string name;
                           for (char ch : text) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             if (ch == ' ') name += '_';
                           }
                           return name;
                         });

}  // namespace
