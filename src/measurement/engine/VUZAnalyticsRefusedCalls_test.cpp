// A refused call repeated in a loop, and many threads reporting at once,
// hold nothing that grows: each refusal is a report to the monitor, and what
// waits for the monitor (and for standard error behind it) stays within its
// bound. Every report is either written to standard error or counted, and the
// count is told: what the log says it did not write is exactly what it did
// not write. Sampled reports still all compete for the sample.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TV_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef TV_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZEventQueueBound.h"

namespace {

using analytics_test::AnalyticsTest;

// What the process's allocator holds now: under a sanitizer its own count
// (the process's resident size there holds shadow memory and freed blocks
// kept in quarantine), otherwise the C library's.
std::size_t allocatedBytes() {
#ifdef TV_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

constexpr std::size_t kMaxGrowth = 100u * 1024 * 1024;
// Each row loops this long, or this many calls, whichever comes first: on the
// code without the bound, about 240 bytes stayed queued per refused call, so
// the count alone would have held more than twice kMaxGrowth.
constexpr double kRowSeconds = 10;
constexpr std::uint64_t kRowCalls = 1'000'000;

// Reads standard error while a row runs (a pipe in its place) and counts the
// monitor's lines by message code, and what its lines of reports not written
// told, by code. Other lines go on to the real standard error.
class StandardErrorCounter {
 public:
  StandardErrorCounter() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    passOn_ = dup(STDERR_FILENO);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] { read(in); });
  }
  // Puts standard error back; what was written to the pipe is read first.
  void finish() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    reader_.join();
  }
  ~StandardErrorCounter() { finish(); }

  std::uint64_t written(std::int64_t code) const { return count(written_, code); }
  std::uint64_t told(std::int64_t code) const { return count(told_, code); }
  std::uint64_t toldInAll() const { return toldInAll_; }

 private:
  static std::uint64_t count(const std::map<std::int64_t, std::uint64_t>& counts, std::int64_t code) {
    const auto it = counts.find(code);
    return it == counts.end() ? 0 : it->second;
  }

  void read(int in) {
    std::string pending;
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) != 0;) {
      if (got < 0) continue;  // interrupted
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        line(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
    close(in);
    close(passOn_);
  }

  // "... [I-ACS025004] text", and for the count's own line "...: <count>,
  // I-ACS025004 <count>, ...".
  void line(std::string_view text) {
    const std::size_t at = text.find("[I-ACS");
    if (at == std::string_view::npos) {
      const std::string out = std::string(text) + "\n";
      [[maybe_unused]] const ssize_t ignored = write(passOn_, out.data(), out.size());
      return;
    }
    const std::int64_t code = std::strtoll(std::string(text.substr(at + 6, 6)).c_str(), nullptr, 10);
    ++written_[code];
    if (code != VUZMonitorReportsNotWrittenCode) return;
    std::string rest(text.substr(text.find("codes: ") + 7));
    char* next = nullptr;
    toldInAll_ += std::strtoull(rest.c_str(), &next, 10);
    for (std::size_t mark = rest.find("I-ACS"); mark != std::string::npos; mark = rest.find("I-ACS", mark + 1)) {
      const std::int64_t toldCode = std::strtoll(rest.substr(mark + 5, 6).c_str(), nullptr, 10);
      told_[toldCode] += std::strtoull(rest.c_str() + mark + 12, nullptr, 10);
    }
  }

  int saved_ = -1;   // standard error, put back at the end
  int passOn_ = -1;  // the same, for the reader's other lines
  std::thread reader_;
  std::map<std::int64_t, std::uint64_t> written_;
  std::map<std::int64_t, std::uint64_t> told_;
  std::uint64_t toldInAll_ = 0;
};

struct Row {
  const char* name;
  std::int64_t code;
  bool printed;  // the report's level is written
  bool sampled;  // the report's level competes for the sample
  int threads;
  std::function<void(int thread, std::uint64_t n)> call;
};

class VUZAnalyticsRefusedCallsTest : public AnalyticsTest {};

TEST_F(VUZAnalyticsRefusedCallsTest, ARefusedCallInALoopHoldsNothingThatGrowsAndEveryReportIsWrittenOrTold) {
  const Row rows[] = {
      {"setUserID with a number", 25004, true, false, 1,
       [](int, std::uint64_t) { VUZAnalytics::setUserID(ns::Value(std::int64_t{42})); }},
      {"setSessionTimeoutInterval(-1)", 25060, true, true, 1,
       [](int, std::uint64_t) { VUZAnalytics::setSessionTimeoutInterval(-1); }},
      {"setConsent({})", 25041, true, false, 1, [](int, std::uint64_t) { VUZAnalytics::setConsent({}); }},
      {"removeLogEventListener of no token", 25013, false, true, 1,
       [](int, std::uint64_t) { VUZAnalytics::removeLogEventListener(std::nullopt); }},
      {"resetAnalyticsData past its reserve", 25037, true, true, 1,
       [](int, std::uint64_t) { VUZAnalytics::resetAnalyticsData(); }},
      // A new text each time: nothing repeats, the bound alone holds them.
      {"8 threads, setUserID with a new number each", 25004, true, false, 8,
       [](int thread, std::uint64_t n) {
         VUZAnalytics::setUserID(ns::Value(static_cast<std::int64_t>(thread) * 1'000'000'000'000 +
                                           static_cast<std::int64_t>(n)));
       }},
  };
  VUZEventQueueBound& bound = VUZEventQueueBound::shared();
  VUZMonitor& monitor = VUZMeasurementMonitor();
  monitor.drainForTesting();
  oslog::setWritesToStandardError(true);
  const std::size_t start = allocatedBytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A frozen clock: a repeat is one for the whole loop, and the report of
    // what was not written comes when the test moves the clock.
    ns::Clock::setNow(1700000000);
    if (row.code == 25037) bound.setKeptLimitsForTesting(0, VUZKeptCallsMaxBytes);
    monitor.clearMonitoringData();
    const std::uint64_t notWrittenBefore = monitor.reportsNotWrittenForTesting();
    StandardErrorCounter stderrLines;

    std::atomic<std::size_t> peak{allocatedBytes()};
    std::atomic<std::uint64_t> calls{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRowSeconds);
    const std::uint64_t callsPerThread = kRowCalls / static_cast<std::uint64_t>(row.threads);
    auto loop = [&](int thread) {
      std::uint64_t n = 0;
      while (n < callsPerThread) {
        row.call(thread, n++);
        if (n % 1024 == 0) {
          const std::size_t now = allocatedBytes();
          for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
          }
          if (std::chrono::steady_clock::now() >= deadline) break;
        }
      }
      calls.fetch_add(n);
    };
    std::vector<std::thread> threads;
    for (int thread = 1; thread < row.threads; ++thread) threads.emplace_back(loop, thread);
    loop(0);
    for (auto& thread : threads) thread.join();
    if (row.code == 25037) bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);

    // The reports of what was not written (the monitor's and the entry
    // class's count of dropped resets) come once their interval has passed.
    {
      core_test::MonitorReports reports;
      ns::Clock::advance(VUZMonitorNotWrittenReportInterval);
      const bool counted = monitor.reportsNotWrittenForTesting() > notWrittenBefore;
      EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] {
        return (!counted || !reports.withCode(VUZMonitorReportsNotWrittenCode).empty()) &&
               (row.code != 25037 || !reports.withCode(25070).empty());
      }));
    }
    monitor.drainForTesting();
    DUVLoggerWaitForWritesForTest();
    double sampledAt = 0;
    const auto sample = monitor.pendingMonitoringDataForDispatchWithSamplePeriod(-1, 0, &sampledAt);
    stderrLines.finish();

    const std::uint64_t made = calls.load();
    const std::uint64_t notWritten = monitor.reportsNotWrittenForTesting() - notWrittenBefore;
    const std::size_t growth = peak.load() - std::min(peak.load(), start);
    RecordProperty(std::string(row.name) + ": calls", std::to_string(made));
    RecordProperty(std::string(row.name) + ": peak growth KB", std::to_string(growth / 1024));
    RecordProperty(std::string(row.name) + ": not written", std::to_string(notWritten));
    EXPECT_LE(growth, kMaxGrowth) << made << " calls";
    if (row.printed) {
      EXPECT_EQ(stderrLines.written(row.code) + stderrLines.told(row.code), made);
      EXPECT_EQ(notWritten, made - std::min(made, stderrLines.written(row.code)));
    } else {
      EXPECT_EQ(stderrLines.written(row.code), 0u);
      EXPECT_EQ(notWritten, 0u);
    }
    EXPECT_EQ(stderrLines.toldInAll(), notWritten);
    // Every sampled report competed: the row's own, and the level-1 lines
    // that told what was not written and what the entry class dropped.
    const std::uint64_t competed = (row.sampled ? made : 0) + stderrLines.written(VUZMonitorReportsNotWrittenCode) +
                                   stderrLines.written(25070);
    EXPECT_EQ(sample ? std::strtoull(sample->c_str(), nullptr, 10) : 0, competed) << sample.value_or("no sample");
  }
  oslog::setWritesToStandardError(false);
}

}  // namespace
