// The upload killed while events queue up: eight threads log events into an
// engine that uploads to the collector; the process is killed at random
// points, and no event the collector answered comes again, none is lost.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZAnsweredUploadRecord.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "services/LocalServer.h"
#include "services/UploadCollector.h"
#include "testsupport/KilledWriter.h"

namespace {

namespace UploadBundle = ANMPBMeasurementBundleField;

namespace kill_test {

constexpr const char* kWriterFilter = "UploadKillTest.WriterForTheKillTest";
constexpr const char* kHomeVariable = "UPLOAD_KILL_TEST_HOME";
constexpr const char* kOriginVariable = "UPLOAD_KILL_TEST_ORIGIN";
constexpr const char* kRoundVariable = "UPLOAD_KILL_TEST_ROUND";
// Rounds of the kill test; TV_UPLOAD_KILLS asks for more (100 when measuring:
// about four minutes under the sanitizers on a machine with cores to spare).
constexpr int kDefaultRounds = 6;
constexpr int kWriterThreads = 8;
// A thread waits for the worker after this many events, so the backlog
// stays bounded (a few hundred events) instead of growing without end.
constexpr int kEventsBetweenWaits = 60;
// How long the collector takes to answer: the round trip of a real network.
constexpr auto kReplyDelay = std::chrono::milliseconds(150);
// A batch answered this long before the kill has had time to be recorded as
// answered: the transfer thread records it the moment it reads the reply, so
// the road is that thread's one wake-up.
// TV_UPLOAD_KILL_SETTLED_MS sets it (50 when measuring); the default leaves
// room for a loaded machine, where each wake-up may wait for a core.
constexpr int kDefaultSettledMilliseconds = 600;
// The margins the run also reports on, beside the one it checks.
constexpr int kReportedMargins[] = {0, 25, 50, 100, 200, 600};

// The writer notes here, per round, when each answered batch's rows had
// left the queue; the parent sets them beside the collector's reply times.
std::string deletedTimesPath(const std::string& home, int round) {
  return home + "/deleted-" + std::to_string(round);
}

// The same for when the transfer thread recorded each answer.
std::string recordedTimesPath(const std::string& home, int round) {
  return home + "/recorded-" + std::to_string(round);
}

// The writer's upload reports (steady clock, code, contexts), shown beside
// the collector's side of a round whose answered batch came again.
std::string traceFilePath(const std::string& home, int round) {
  return home + "/trace-" + std::to_string(round);
}
constexpr std::int64_t kTracedCodes[] = {23033, 23034, 23035, 23036, 23037, 23040, 23041,
                                         23043, 23044, 23045, 23046, 23047, 23122};

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// An event's identity across rounds and threads.
std::int64_t eventID(int round, int thread, std::int64_t index) {
  return (static_cast<std::int64_t>(round) * 100 + thread) * 100000000 + index;
}

struct Delivery {
  int round = 0;
  int status = 0;
  std::vector<std::int64_t> eventIDs;
  // When the writer sent it (its clock, the system's: milliseconds since 1970).
  std::optional<std::int64_t> uploadMillis;
  // When its request had arrived whole at the collector.
  std::chrono::steady_clock::time_point arrivedAt;
  // When the reply went out whole; none when it never did.
  std::optional<std::chrono::steady_clock::time_point> repliedAt;
};

// What happened from the round of a batch that came again to the round that
// sent it again, in ms from the kill of its round: the collector's side (each
// upload's arrival and reply, "*" for one that carried an event of the batch),
// the writers' reports and when each writer's transfer thread recorded an answer.
std::string roundTimeline(const std::string& home, const std::vector<Delivery>& deliveries, std::size_t batch,
                          std::chrono::steady_clock::time_point killedAt, const std::set<int>& rounds) {
  const auto fromKill = [&](std::int64_t nanoseconds) {
    return std::to_string((nanoseconds - steadyNanoseconds(killedAt)) / 1000000);
  };
  const std::set<std::int64_t> batchEvents(deliveries[batch].eventIDs.begin(), deliveries[batch].eventIDs.end());
  std::string out;
  for (const auto& delivery : deliveries) {
    if (delivery.round < *rounds.begin() || delivery.round > *rounds.rbegin()) continue;
    const auto carried = std::ranges::count_if(delivery.eventIDs, [&](auto id) { return batchEvents.contains(id); });
    const auto [first, last] = std::ranges::minmax(delivery.eventIDs.empty() ? std::vector<std::int64_t>{0} : delivery.eventIDs);
    out += "\n  collector: arrived " + fromKill(steadyNanoseconds(delivery.arrivedAt)) + " replied " +
           (delivery.repliedAt ? fromKill(steadyNanoseconds(*delivery.repliedAt)) : std::string("never")) +
           " status " + std::to_string(delivery.status) + " events " + std::to_string(delivery.eventIDs.size()) +
           " (" + std::to_string(first) + ".." + std::to_string(last) + ")" +
           (carried > 0 ? " * " + std::to_string(carried) + " of the batch's" : "");
  }
  for (int round = *rounds.begin(); round <= *rounds.rbegin(); ++round) {
    std::ifstream in(traceFilePath(home, round));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      out += "\n  writer " + std::to_string(round) + ": " + fromKill(std::stoll(line.substr(0, space))) +
             line.substr(space);
    }
    std::ifstream recorded(recordedTimesPath(home, round));
    for (std::int64_t t; recorded >> t;) out += "\n  writer " + std::to_string(round) + ": " + fromKill(t) + " recorded";
  }
  return out;
}

}  // namespace kill_test

class UploadKillTest : public sdk_test::ServicesTest {};

// The writer of AnAnsweredBatchIsNotSentAgainAfterAKill: an engine over the
// shared home, uploading in debug mode (every second, and at once after each
// success) to the parent's collector while eight threads log events.
TEST_F(UploadKillTest, WriterForTheKillTest) {
  auto progress = testsupport::writerProgressFromEnvironment();
  const char* home = std::getenv(kill_test::kHomeVariable);
  const char* origin = std::getenv(kill_test::kOriginVariable);
  const char* roundText = std::getenv(kill_test::kRoundVariable);
  if (!progress || !home || !origin || !roundText) GTEST_SKIP() << "the writer of AnAnsweredBatchIsNotSentAgainAfterAKill";
  const int round = std::atoi(roundText);
  // What the last writer left for this start to apply: an answer it
  // recorded (the rows it names must not go again) or none.
  std::string leftRecord = "none";
  std::error_code walkError;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home, walkError)) {
    if (!entry.path().string().ends_with(".sql-answered")) continue;
    const auto rows = VUZAnsweredUploadRecord::read(entry.path().string());
    leftRecord = rows ? std::to_string(rows->size()) + " rows" : "unreadable";
  }
  // The environment changes once the set-up's process has ended: no thread reads it then.
  restart();
  setenv("TARVOLEN_HOME", home, 1);
  setenv("TARVOLEN_ORIGIN_UPLOAD", origin, 1);
  useInfo(defaultInfo());
  ns::Clock::useSystem();
  start();
  // "Successful upload" is reported right after the answered rows' delete
  // committed: its moment, written at once, outlives the kill.
  const int deleted =
      ::open(kill_test::deletedTimesPath(home, round).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(deleted, 0);
  const int trace =
      ::open(kill_test::traceFilePath(home, round).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(trace, 0);
  const std::string started = std::to_string(kill_test::steadyNanoseconds(std::chrono::steady_clock::now())) +
                              " started, answer record left: " + leftRecord + "\n";
  ASSERT_EQ(::write(trace, started.data(), started.size()), static_cast<ssize_t>(started.size()));
  VUZMeasurementMonitor().setReportObserverForTesting(
      [deleted, trace](VUZLogLevel, std::int64_t code, const std::string&, const ns::Array& contexts) {
        if (std::ranges::find(kill_test::kTracedCodes, code) == std::end(kill_test::kTracedCodes)) return;
        const std::string now = std::to_string(kill_test::steadyNanoseconds(std::chrono::steady_clock::now()));
        const std::string traced = now + " " + std::to_string(code) + " " + ns::Value(contexts).description() + "\n";
        ASSERT_EQ(::write(trace, traced.data(), traced.size()), static_cast<ssize_t>(traced.size()));
        if (code != 23044) return;
        const std::string line = now + "\n";
        ASSERT_EQ(::write(deleted, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      });
  // When the transfer thread recorded each answer (the record's file closed
  // after writing), seen through the kernel's file events: a little late, by
  // this thread's own wake-up.
  const std::string record = VUZMeasurementTestPeer(*engine_).answeredUploadRecordPath();
  const int events = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(events, 0);
  ASSERT_GE(::inotify_add_watch(events, ns::FileManager::deletingLastPathComponent(record).c_str(), IN_CLOSE_WRITE), 0);
  const int recorded =
      ::open(kill_test::recordedTimesPath(home, round).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(recorded, 0);
  std::thread([events, recorded, name = ns::FileManager::lastPathComponent(record)] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(events, buffer, sizeof buffer);
      if (n <= 0) return;
      const auto now = kill_test::steadyNanoseconds(std::chrono::steady_clock::now());
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) {
          const std::string line = std::to_string(now) + "\n";
          if (::write(recorded, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }).detach();
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(ns::Clock::now(), nullptr)); });
  VUZMeasurementMonitor().setDebugModeEnabled(true);
  setConnected(true);
  const auto engine = engine_;
  for (int thread = 0; thread < kill_test::kWriterThreads; ++thread) {
    std::thread([engine, round, thread] {
      for (std::int64_t i = 0;; ++i) {
        VUZMeasurementTestPeer(*engine).logEventWithOrigin("app", true, "tick",
                                                           ns::Dictionary{{"id", kill_test::eventID(round, thread, i)}},
                                                           ns::Clock::now(), true, false, false, nullptr, {});
        if (i % kill_test::kEventsBetweenWaits == 0) engine->scheduler()->workerQueue()->sync([] {});
      }
    }).detach();
  }
  upload();
  progress->acknowledge(0);
  // The main queue runs until the kill (the engine's own requests answer
  // past it, but other work of the engine may wait on it).
  dispatch::runloop::pumpMainUntil([] { return false; }, 600);
  _exit(3);
}

// A batch the collector answered is not sent again by a process killed a
// moment after the answer went out (50 ms): the transfer thread records the
// answer before any queue hears of it, and the next start removes the rows a
// record names before anything is sent.
// Delivery stays at least once: a batch answered closer to the kill may come
// again, and nothing is lost.
TEST_F(UploadKillTest, AnAnsweredBatchIsNotSentAgainAfterAKill) {
  const char* asked = std::getenv("TV_UPLOAD_KILLS");
  const int rounds = asked && std::atoi(asked) > 0 ? std::atoi(asked) : kill_test::kDefaultRounds;
  const char* settledText = std::getenv("TV_UPLOAD_KILL_SETTLED_MS");
  const auto settledAfter = std::chrono::milliseconds(
      settledText && std::atoi(settledText) > 0 ? std::atoi(settledText) : kill_test::kDefaultSettledMilliseconds);
  const std::string home = ns::homeRoot() + "/writer";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(home, true, nullptr));

  services::UploadCollector collector;
  std::mutex mutex;
  // A local the analysis cannot annotate: the server's threads and this one
  // reach it holding `mutex` only.
  std::vector<kill_test::Delivery> deliveries;
  std::atomic<int> currentRound{0};
  services::LocalServer server;
  server.mount(std::string(services::UploadCollector::kPath),
               [&, inner = collector.handler()](const services::RecordedRequest& request) {
                 const int round = currentRound.load();
                 const auto arrivedAt = std::chrono::steady_clock::now();
                 std::size_t index = 0;
                 services::Reply reply;
                 {
                   std::lock_guard lock(mutex);
                   reply = inner(request);
                   const auto uploads = collector.uploads();
                   collector.clear();
                   kill_test::Delivery delivery{round, uploads.empty() ? 0 : uploads.back().status, {}, {}, arrivedAt, {}};
                   for (const auto& bundle : uploads.empty() ? std::vector<services::UploadedBundle>{} : uploads.back().bundles) {
                     if (!delivery.uploadMillis) delivery.uploadMillis = bundle.integerField(nano::kSchemaMeasurementBundle.fields[UploadBundle::upload_timestamp_millis].tag);
                     for (const auto& event : bundle.events) {
                       if (const auto id = event.parameters.find("id"); id != event.parameters.end() && id->second.isInteger()) {
                         delivery.eventIDs.push_back(id->second.asInteger());
                       }
                     }
                   }
                   index = deliveries.size();
                   deliveries.push_back(std::move(delivery));
                 }
                 std::this_thread::sleep_for(kill_test::kReplyDelay);  // the network's round trip
                 reply.sent = [&mutex, &deliveries, index] {
                   const auto now = std::chrono::steady_clock::now();
                   std::lock_guard lock(mutex);
                   deliveries[index].repliedAt = now;
                 };
                 return reply;
               });

  std::vector<std::chrono::steady_clock::time_point> killedAt(static_cast<std::size_t>(rounds) + 1);
  std::vector<std::int64_t> killedAtMillis(static_cast<std::size_t>(rounds) + 1);  // system clock, after the kill
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    currentRound = round;
    testsupport::SpawnOptions options;
    options.environment[kill_test::kHomeVariable] = home;
    options.environment[kill_test::kOriginVariable] = server.origin();
    options.environment[kill_test::kRoundVariable] = std::to_string(round);
    const auto run = testsupport::killTestProgram(kill_test::kWriterFilter,
                                                  testsupport::KillPoint::randomlyAfter(0, std::chrono::seconds(4)), options);
    ASSERT_TRUE(run.killed() && run.killedAt) << run.description;
    killedAt[static_cast<std::size_t>(round)] = *run.killedAt;
    killedAtMillis[static_cast<std::size_t>(round)] = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
  }
  server.stop();

  std::lock_guard lock(mutex);
  // A request of a killed writer may reach the collector's handler only once
  // the next writer runs: each batch belongs to the first writer killed after
  // it was sent.
  for (auto& delivery : deliveries) {
    if (!delivery.uploadMillis) continue;
    for (int round = 1; round <= rounds; ++round) {
      if (*delivery.uploadMillis <= killedAtMillis[static_cast<std::size_t>(round)]) {
        delivery.round = round;
        break;
      }
    }
  }
  std::map<std::int64_t, std::vector<std::size_t>> seenIn;  // event ID: the deliveries that carried it
  for (std::size_t k = 0; k < deliveries.size(); ++k) {
    for (const auto id : deliveries[k].eventIDs) seenIn[id].push_back(k);
  }
  // Per round, in order: the answered batches (a reply that went out) and
  // the moments the writer deleted their rows (one per batch it heard of).
  std::vector<double> replyToDelete;  // milliseconds
  std::vector<double> replyToRecord;  // milliseconds
  std::size_t answered = 0;
  std::map<int, std::pair<std::size_t, std::size_t>> byMargin;  // settled, sent again
  std::vector<std::string> resent;
  std::map<int, std::size_t> answeredInRound;
  std::map<int, std::vector<std::int64_t>> deletedAt;  // per round, read when first needed
  std::map<int, std::vector<std::int64_t>> recordedAt;
  for (std::size_t k = 0; k < deliveries.size(); ++k) {
    const auto& delivery = deliveries[k];
    if ((delivery.status != 200 && delivery.status != 204) || !delivery.repliedAt) continue;
    ++answered;
    if (!deletedAt.contains(delivery.round)) {
      std::ifstream in(kill_test::deletedTimesPath(home, delivery.round));
      auto& times = deletedAt[delivery.round];
      for (std::int64_t t; in >> t;) times.push_back(t);
    }
    if (!recordedAt.contains(delivery.round)) {
      std::ifstream in(kill_test::recordedTimesPath(home, delivery.round));
      auto& times = recordedAt[delivery.round];
      for (std::int64_t t; in >> t;) times.push_back(t);
    }
    const std::size_t nth = answeredInRound[delivery.round]++;
    if (const auto& times = deletedAt[delivery.round]; nth < times.size()) {
      replyToDelete.push_back(static_cast<double>(times[nth] - kill_test::steadyNanoseconds(*delivery.repliedAt)) / 1e6);
    }
    if (const auto& times = recordedAt[delivery.round]; nth < times.size()) {
      replyToRecord.push_back(static_cast<double>(times[nth] - kill_test::steadyNanoseconds(*delivery.repliedAt)) / 1e6);
    }
    const auto beforeKill = killedAt[static_cast<std::size_t>(delivery.round)] - *delivery.repliedAt;
    const auto sentAgainIn = [&]() -> std::optional<int> {
      for (const auto id : delivery.eventIDs) {
        if (seenIn[id].back() != k) return deliveries[seenIn[id].back()].round;
      }
      return std::nullopt;
    }();
    for (const int margin : kill_test::kReportedMargins) {
      if (beforeKill < std::chrono::milliseconds(margin)) continue;
      ++byMargin[margin].first;
      if (sentAgainIn) ++byMargin[margin].second;
    }
    if (beforeKill >= settledAfter && sentAgainIn) {
      resent.push_back("round " + std::to_string(delivery.round) + ": a batch of " +
                       std::to_string(delivery.eventIDs.size()) + " events answered " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(beforeKill).count()) +
                       " ms before the kill, sent again in round " + std::to_string(*sentAgainIn) +
                       kill_test::roundTimeline(home, deliveries, k, killedAt[static_cast<std::size_t>(delivery.round)],
                                                {delivery.round, *sentAgainIn}));
    }
  }
  std::cout << "[ kill test ] " << rounds << " kills, " << deliveries.size() << " uploads, " << answered
            << " answered; " << resent.size() << " answered " << settledAfter.count()
            << " ms or more before a kill sent again\n[ kill test ] answered this long before a kill: sent again";
  for (const auto& [margin, counts] : byMargin) {
    std::cout << "; " << margin << " ms: " << counts.second << " of " << counts.first;
  }
  for (const auto& step : {std::pair{"reply to record", &replyToRecord}, std::pair{"reply to delete", &replyToDelete}}) {
    const char* label = step.first;
    std::vector<double>* times = step.second;
    std::sort(times->begin(), times->end());
    if (times->empty()) continue;
    const auto at = [&](double q) {
      return (*times)[std::min(times->size() - 1, static_cast<std::size_t>(q * static_cast<double>(times->size())))];
    };
    std::cout << "\n[ kill test ] " << label << " (ms), " << times->size() << " batches: median " << at(0.5)
              << ", 90% " << at(0.9) << ", 99% " << at(0.99) << ", max " << times->back();
  }
  // Nothing stored is lost: each writing thread's events are stored in the
  // order it logged them and go out oldest first, so what arrived of a
  // thread is every event up to its last one (the kill only cuts the tail
  // off). A gap is an event the queue lost, one a record removed unsent say.
  std::map<std::int64_t, std::set<std::int64_t>> arrivedOf;  // (round, thread): indices
  for (const auto& [id, carriers] : seenIn) arrivedOf[id / 100000000].insert(id % 100000000);
  std::vector<std::string> gaps;
  for (const auto& [writer, indices] : arrivedOf) {
    const auto missing = static_cast<std::int64_t>(*indices.rbegin() + 1 - static_cast<std::int64_t>(indices.size()));
    if (missing > 0) {
      gaps.push_back("round " + std::to_string(writer / 100) + " thread " + std::to_string(writer % 100) + ": " +
                     std::to_string(missing) + " of its first " + std::to_string(*indices.rbegin() + 1) +
                     " events never arrived");
    }
  }
  std::cout << "\n[ kill test ] " << seenIn.size() << " events arrived from " << arrivedOf.size()
            << " writing threads; " << gaps.size() << " threads with events lost\n";
  EXPECT_GT(answered, 0u) << "the writers uploaded nothing";
  EXPECT_TRUE(resent.empty()) << ::testing::PrintToString(resent);
  EXPECT_TRUE(gaps.empty()) << ::testing::PrintToString(gaps);
}


// ---------------------------------------------------------------------------
// A wipe while a batch is out, then the batch's answer, then a kill

namespace wipe_kill_test {
constexpr const char* kWriterFilter = "UploadKillTest.WriterForTheWipeTest";
constexpr const char* kHomeVariable = "UPLOAD_WIPE_KILL_TEST_HOME";
// The rows the writer queued after the wipe, one ID a line.
std::string queuedAfterWipePath(const std::string& home) { return home + "/queued-after-wipe"; }
}  // namespace wipe_kill_test

// The writer of AnAnswerToAWipedBatchLeavesTheRowsQueuedAfterTheWipe: a batch
// out, the database wiped, new rows queued (the first takes the number of
// the batch's row), then the collector's 204 reaches the transfer thread
// while the worker is busy, and the writer waits to be killed before the
// worker hears of it.
TEST_F(UploadKillTest, WriterForTheWipeTest) {
  auto progress = testsupport::writerProgressFromEnvironment();
  const char* home = std::getenv(wipe_kill_test::kHomeVariable);
  if (!progress || !home) GTEST_SKIP() << "the writer of AnAnswerToAWipedBatchLeavesTheRowsQueuedAfterTheWipe";
  restart();
  setenv("TARVOLEN_HOME", home, 1);
  useInfo(defaultInfo());
  startWithFreshConfiguration();
  const auto [gate, sent, queuedAfterWipe] = wipeWhileABatchIsOut(204);
  ASSERT_FALSE(HasFailure());
  {
    std::ofstream out(wipe_kill_test::queuedAfterWipePath(home));
    for (const auto rowID : queuedAfterWipe) out << rowID << "\n";
  }

  // The worker stays busy from here on: the answer reaches the transfer
  // thread, which hands the completion to the worker ahead of its queue; the
  // worker never runs it.
  const auto workerQueue = engine_->scheduler()->workerQueue();
  std::promise<void> holding;
  workerQueue->async([&holding] {
    holding.set_value();
    for (;;) pause();
  });
  holding.get_future().wait();
  gate->open();
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return workerQueue->hasWorkAhead(); }, 60))
      << "the answer never reached the worker's queue";
  progress->holdForKill();
}

// A wipe while a batch is out takes the batch's rows, and the new database
// numbers its rows from 1 again. When the collector's answer reaches the
// transfer thread after the wipe and the process is killed before the worker
// hears of it, no record of that answer may be left for the next start: it
// would delete, by their numbers, rows queued after the wipe, never sent.
TEST_F(UploadKillTest, AnAnswerToAWipedBatchLeavesTheRowsQueuedAfterTheWipe) {
  const std::string home = ns::homeRoot() + "/wipe-writer";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(home, true, nullptr));
  testsupport::SpawnOptions options;
  options.environment[wipe_kill_test::kHomeVariable] = home;
  const auto run =
      testsupport::killTestProgram(wipe_kill_test::kWriterFilter, testsupport::KillPoint::whenHeld(), options);
  ASSERT_TRUE(run.killed()) << run.description;
  std::vector<std::int64_t> queuedAfterWipe;
  std::ifstream in(wipe_kill_test::queuedAfterWipePath(home));
  for (std::int64_t rowID; in >> rowID;) queuedAfterWipe.push_back(rowID);
  ASSERT_FALSE(queuedAfterWipe.empty());

  // The next start, over the writer's home.
  restartProcess([&] { setenv("TARVOLEN_HOME", home.c_str(), 1); });
  start();
  const auto queued = queuedRowIDs();
  std::vector<std::int64_t> lost;
  for (const auto rowID : queuedAfterWipe) {
    if (std::find(queued.begin(), queued.end(), rowID) == queued.end()) lost.push_back(rowID);
  }
  EXPECT_TRUE(lost.empty()) << "rows queued after the wipe, never sent, removed at the start: "
                            << ::testing::PrintToString(lost);
}


}  // namespace
