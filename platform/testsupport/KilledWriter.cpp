#include "testsupport/KilledWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace testsupport {

namespace {

// The value that says "held" on the progress pipe; steps are never negative.
constexpr std::int32_t kHeld = -1;
// How long the parent waits for the next word of progress before it gives up.
constexpr std::chrono::seconds kProgressLimit{60};

bool writeWord(int fd, std::int32_t word) {
  for (;;) {
    const ssize_t n = write(fd, &word, sizeof word);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof word);
  }
}

std::uint64_t seedForThisRun() {
  if (const char* fixed = std::getenv("TV_KILL_SEED")) return std::strtoull(fixed, nullptr, 10);
  return (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

// Reads the progress pipe: the words that are there now, or that arrive
// before `deadline`. False when the pipe ended (the writer is gone).
class ProgressReader {
 public:
  explicit ProgressReader(int fd) : fd_(fd) {}

  int lastAcknowledged = -1;
  bool held = false;

  // Reads until the predicate holds or the deadline passes; false when the
  // pipe ended first.
  template <typename Done>
  bool readUntil(std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return true;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      if (!readAvailable()) return false;
    }
    return true;
  }

  // Everything left in the pipe once the writer is gone.
  void drain() {
    while (readAvailable()) {
    }
  }

 private:
  bool readAvailable() {
    ssize_t n;
    while ((n = read(fd_, buffer_ + filled_, sizeof buffer_ - filled_)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    filled_ += static_cast<std::size_t>(n);
    const std::size_t count = filled_ / sizeof(std::int32_t);
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t word;
      std::memcpy(&word, buffer_ + i * sizeof word, sizeof word);
      if (word == kHeld) {
        held = true;
      } else {
        lastAcknowledged = word;
      }
    }
    // A word split across reads: its first bytes wait at the front.
    const std::size_t rest = filled_ - count * sizeof(std::int32_t);
    std::memmove(buffer_, buffer_ + count * sizeof(std::int32_t), rest);
    filled_ = rest;
    return true;
  }

  int fd_;
  char buffer_[1024];
  std::size_t filled_ = 0;
};

}  // namespace

void WriterProgress::acknowledge(int step) {
  // A parent that is gone no longer listens; the writer goes on until killed.
  (void)writeWord(fd_, static_cast<std::int32_t>(step < 0 ? 0 : step));
}

void WriterProgress::holdForKill() {
  (void)writeWord(fd_, kHeld);
  for (;;) pause();
}

KillPoint KillPoint::afterStep(int step) {
  KillPoint point;
  point.step_ = step;
  return point;
}

KillPoint KillPoint::randomlyAfter(int step, std::chrono::microseconds limit) {
  KillPoint point;
  point.step_ = step;
  point.limit_ = limit;
  return point;
}

KillPoint KillPoint::whenHeld() {
  KillPoint point;
  point.held_ = true;
  return point;
}

bool KilledWriterRun::killed() const { return exitStatus == 128 + SIGKILL; }

namespace {

// The variable that tells a started writer where its progress goes.
constexpr const char* kProgressVariable = "TV_KILL_WRITER_FD";

// Starts the writer with the progress pipe's writing end; answers its id.
using WriterStart = std::function<pid_t(int progressFd)>;

KilledWriterRun killStartedWriter(const WriterStart& start, const KillPoint& point) {
  KilledWriterRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.description = "no pipe for the writer's progress";
    return run;
  }
  const pid_t child = start(fds[1]);
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    run.description = "the writer could not be started";
    return run;
  }

  ProgressReader reader(fds[0]);
  std::string where;
  const auto reached = [&] { return point.held() ? reader.held : reader.lastAcknowledged >= point.step(); };
  bool alive = reader.readUntil(std::chrono::steady_clock::now() + kProgressLimit, reached);
  if (alive && reached()) {
    where = point.held() ? "where it held" : "after step " + std::to_string(reader.lastAcknowledged);
    if (point.limit().count() > 0) {
      const std::uint64_t seed = seedForThisRun();
      std::mt19937_64 random(seed);
      const auto wait = std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(0, point.limit().count() - 1)(random));
      where += " and " + std::to_string(wait.count()) + " us more (TV_KILL_SEED=" + std::to_string(seed) + ")";
      alive = reader.readUntil(std::chrono::steady_clock::now() + wait, [] { return false; });
    }
  }
  const bool killedHere = alive && reached();
  // A writer stuck before the point is ended too, but the run says so
  // rather than pass it off as the planned kill.
  if (alive) {
    run.killedAt = std::chrono::steady_clock::now();
    kill(child, SIGKILL);
  }
  run.exitStatus = waitForExit(child);
  reader.drain();
  close(fds[0]);
  run.lastAcknowledged = reader.lastAcknowledged;
  const std::string last = ", last step acknowledged " + std::to_string(run.lastAcknowledged);
  if (killedHere) {
    run.description = "killed " + where + last;
  } else if (alive) {
    run.description = "the writer reached no kill point within " + std::to_string(kProgressLimit.count()) + " s" + last;
    run.exitStatus = -1;
  } else {
    run.description = "the writer ended by itself with status " + std::to_string(run.exitStatus) + last;
  }
  return run;
}

}  // namespace

KilledWriterRun detail::killWriter(const std::function<int(WriterProgress&)>& writer, const KillPoint& point) {
  return killStartedWriter(
      [&](int progressFd) {
        return forkChild([&] {
          WriterProgress progress(progressFd);
          return writer(progress);
        });
      },
      point);
}

KilledWriterRun killTestProgram(const std::string& filter, const KillPoint& point, SpawnOptions options) {
  const auto arguments = testProgramArguments(filter);
  if (arguments.empty()) {
    KilledWriterRun run;
    run.description = "this test program cannot be found";
    return run;
  }
  return killStartedWriter(
      [&](int progressFd) {
        options.environment[kProgressVariable] = std::to_string(progressFd);
        options.inheritedDescriptors.push_back(progressFd);
        return spawn(arguments, options);
      },
      point);
}

std::optional<WriterProgress> writerProgressFromEnvironment() {
  const char* fd = std::getenv(kProgressVariable);
  if (!fd || !*fd) return std::nullopt;
  return WriterProgress(std::atoi(fd));
}

}  // namespace testsupport
