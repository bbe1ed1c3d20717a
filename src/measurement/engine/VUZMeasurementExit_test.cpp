// A process that ends by a plain exit() while it logs: no will-terminate
// notification, the exit hook runs the ordered end on the thread that
// called exit(), and eight threads go on logging while the exit destroys
// statics. After a restart every event whose call returned before the end
// began is stored, dropped by the event bound and told (25070), or told as
// not stored by the end, and the end tells no more than are missing;
// nothing the exit destroyed was used.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "dispatch/Dispatch.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "oslog/OSLog.h"
#include "testsupport/Process.h"

namespace exit_test {

constexpr int kThreads = 8;
constexpr const char* kHomeVariable = "EXIT_TEST_HOME";
constexpr const char* kFromVariable = "EXIT_TEST_FROM";  // "main" or "thread": who calls exit()
constexpr const char* kCountsVariable = "EXIT_TEST_COUNTS";

// What the writer tells the test through a file both map: it outlives the
// writer's exit, which no pipe read after the fact would show as plainly.
struct Counts {
  // Per thread: the calls that returned before the end began (those made
  // and returned while it had not); then whether the next call was made
  // before it began and returned after (either refused, or taken as logged
  // before it). A thread makes no call once it has seen the end begun.
  std::atomic<std::int64_t> returned[kThreads];
  std::atomic<std::int64_t> straddled[kThreads];
  // Events the event bound dropped and told (25070), summed over its reports.
  std::atomic<std::int64_t> droppedAndTold;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

class MappedCounts {
 public:
  explicit MappedCounts(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(Counts)) != 0) {
      ADD_FAILURE() << "cannot make " << path;
      if (fd >= 0) ::close(fd);
      return;
    }
    void* mapped = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
      ADD_FAILURE() << "cannot map " << path;
      return;
    }
    counts_ = static_cast<Counts*>(mapped);
  }
  ~MappedCounts() {
    if (counts_) ::munmap(counts_, sizeof(Counts));
  }
  MappedCounts(const MappedCounts&) = delete;
  MappedCounts& operator=(const MappedCounts&) = delete;
  Counts* operator->() const { return counts_; }
  explicit operator bool() const { return counts_ != nullptr; }

 private:
  Counts* counts_ = nullptr;
};

class VUZMeasurementExitTest : public sdk_test::EventRoadTest {};

// The writer, run as a process of its own by the test below: starts
// analytics over the test's home, logs at once from eight threads an event every
// 50 µs, and after 1.5 s calls exit(0), from the main thread or from a
// thread of its own while the main thread runs its run loop, as a host does.
TEST_F(VUZMeasurementExitTest, WriterForTheExitTest) {
  const char* home = std::getenv(kHomeVariable);
  const char* from = std::getenv(kFromVariable);
  const char* countsPath = std::getenv(kCountsVariable);
  if (!home || !from || !countsPath) GTEST_SKIP() << "the writer of ExitWhileThreadsLogKeepsOrTellsEveryEvent";
  restartProcess([&] { setenv("TARVOLEN_HOME", home, 1); });
  // Started as the application starts it, and logged to at once: the first
  // events reach the entry class before the engine has stored any of its own.
  DUVAppDelegateSwizzler::resetForTest();
  sdk_test::quietExperiments();
  VUZAnalytics::startWithAppID(sdk_test::kEngineAppID, std::string(VUZZadIvuredozuroOriginVivodivu), {});
  // What the end tells goes to the standard error the test reads.
  oslog::setWritesToStandardError(true);
  // Counters live in the mapped file; the process's own statics are what the exit destroys.
  auto* counts = new MappedCounts(countsPath);
  ASSERT_TRUE(*counts);
  VUZMeasurementMonitor().setReportObserverForTesting(
      [counts](VUZLogLevel, std::int64_t code, const std::string&, const ns::Array& contexts) {
        if (code == 25070 && !contexts.empty()) (*counts)->droppedAndTold.fetch_add(contexts[0].asInteger());
      });

  for (int t = 0; t < kThreads; ++t) {
    std::thread([t, counts] {
      for (std::int64_t n = 0; !VUZShutdownHasBegun(); ++n) {
        VUZAnalytics::logEventWithName("exit_ev", {{"t", std::int64_t{t}}, {"n", n}});
        if (VUZShutdownHasBegun()) {
          (*counts)->straddled[t].store(1, std::memory_order_release);
          break;
        }
        (*counts)->returned[t].store(n + 1, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }).detach();
  }
  const auto exitAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  if (std::string(from) == "main") {
    std::this_thread::sleep_until(exitAt);
    std::exit(0);
  }
  std::thread([exitAt] {
    std::this_thread::sleep_until(exitAt);
    std::exit(0);
  }).detach();
  dispatch::runloop::pumpMainUntil([] { return false; }, 120);
  _exit(5);  // the exit never came
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rounds per variant: TV_EXIT_ROUNDS, or a few.
int rounds() {
  const char* asked = std::getenv("TV_EXIT_ROUNDS");
  return asked && std::atoi(asked) > 0 ? std::atoi(asked) : 3;
}

TEST_F(VUZMeasurementExitTest, ExitWhileThreadsLogKeepsOrTellsEveryEvent) {
  for (const std::string from : {"thread", "main"}) {
    for (int round = 0; round < rounds(); ++round) {
      SCOPED_TRACE("exit() from the " + from + " thread, round " + std::to_string(round));
      const std::string home = home_.path() + "/" + from + std::to_string(round);
      std::filesystem::create_directories(home);
      const std::string countsPath = home + ".counts";
      const std::string errors = home + ".stderr";
      testsupport::SpawnOptions options;
      options.environment[kHomeVariable] = home;
      options.environment[kFromVariable] = from;
      options.environment[kCountsVariable] = countsPath;
      options.standardError = errors;
      const auto status = testsupport::runTestProgramWithin("VUZMeasurementExitTest.WriterForTheExitTest", options, 240);
      const std::string log = readFile(errors);
      ASSERT_TRUE(status) << "the writer did not end\n" << log;
      EXPECT_EQ(*status, 0) << log;
      for (const char* report : {"runtime error", "Sanitizer", "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(log.find(report), std::string::npos) << log;
      }
      std::int64_t toldNotStored = 0;
      std::smatch found;
      if (std::regex_search(log, found, std::regex("shutting down: ([0-9]+) events logged before it began"))) {
        toldNotStored = std::stoll(found[1]);
      }

      MappedCounts counts(countsPath);
      ASSERT_TRUE(counts);
      restartProcess([&] { setenv("TARVOLEN_HOME", home.c_str(), 1); });
      start();
      std::map<std::pair<std::int64_t, std::int64_t>, int> times;
      for (const auto& event : storedNamed("exit_ev")) {
        ++times[{event.parameter("t").asInteger(), event.parameter("n").asInteger()}];
      }
      std::int64_t returned = 0;
      std::int64_t missing = 0;
      // The calls the end began during: each was refused (and is not told)
      // or taken before it began (and is told when it is missing).
      std::int64_t straddledMissing = 0;
      int doubled = 0;
      for (int t = 0; t < kThreads; ++t) {
        const std::int64_t calls = counts->returned[t].load();
        returned += calls;
        for (std::int64_t n = 0; n < calls; ++n) {
          if (!times.count({t, n})) ++missing;
        }
        if (counts->straddled[t].load() && !times.count({t, calls})) ++straddledMissing;
      }
      for (const auto& [event, count] : times) doubled += count > 1 ? 1 : 0;
      const std::int64_t dropped = counts->droppedAndTold.load();
      const std::int64_t told = dropped + toldNotStored;
      const auto counted = [&] {
        return std::to_string(returned) + " calls returned, " + std::to_string(times.size()) + " events stored, " +
               std::to_string(dropped) + " dropped and told, " + std::to_string(toldNotStored) +
               " told as not stored by the end, " + std::to_string(missing) + " missing, " +
               std::to_string(straddledMissing) + " missing of the calls the end began during";
      };
      EXPECT_GT(returned, 0);
      EXPECT_GE(told, missing) << counted();
      EXPECT_LE(told, missing + straddledMissing) << counted();
      EXPECT_EQ(doubled, 0);

      sdk_test::flushEntryClassAndEngine();
      sdk_test::waitForExperimentsFetch();
      engine_.reset();
      restartProcess([&] { setenv("TARVOLEN_HOME", home_.path().c_str(), 1); });
    }
  }
}

}  // namespace exit_test
