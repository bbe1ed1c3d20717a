#pragma once
// The host executable started as its own process, for the tests that drive
// it from outside: headless unless given a display, with its own home, both
// outputs read as they come.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace runner_test {

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally in time
  std::vector<std::string> lines;
  std::string errors;
};

// The host executable the tests start: TARVOLEN_TEST_HOST when set (to run
// the tests against the host of another build tree, say a ThreadSanitizer
// one), else the one built beside the tests.
inline std::string hostExecutable() {
  const char* other = std::getenv("TARVOLEN_TEST_HOST");
  return other && *other ? other : TV_HOST_EXECUTABLE;
}

// One run of the host as its own process, headless, with its own home; both
// outputs are read as they come. Killed (SIGKILL) when it outlives a deadline.
// `extraEnvironment` ("NAME=value" entries, DISPLAY included) is added to the
// test's own.
class Host {
 public:
  Host(const std::vector<std::string>& args, const std::string& home,
       const std::vector<std::string>& extraEnvironment = {}) {
    // The first entry of a name is the one a program reads: those given
    // replace the test's own.
    const auto given = [&](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      return std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                         [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
          entry.rfind("TARVOLEN_HOME=", 0) == 0 || given(entry))
        continue;
      env.push_back(entry);
    }
    env.push_back("TARVOLEN_HOME=" + home);
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<std::string> argv{hostExecutable()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    fds_[0] = {out[0], POLLIN, 0};
    fds_[1] = {err[0], POLLIN, 0};
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << cargv[0] << ": " << std::strerror(rc);
      closeOutputs();
      pid_ = -1;
    }
  }
  ~Host() {
    closeOutputs();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Reads until `done` holds for what came so far (true when it did), both
  // outputs end, or `timeoutSeconds` pass.
  bool readUntil(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 double timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done(out_, err_)) {
      if ((fds_[0].fd < 0 && fds_[1].fd < 0) || std::chrono::steady_clock::now() >= deadline) return false;
      if (poll(fds_, 2, 100) <= 0) continue;
      for (auto& f : fds_) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          close(f.fd);
          f.fd = -1;
          continue;
        }
        (&f == &fds_[0] ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  bool readLines(std::size_t count, double timeoutSeconds) {
    return readUntil(
        [count](const std::string& out, const std::string&) {
          return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        },
        timeoutSeconds);
  }

  pid_t pid() const { return pid_; }
  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }

  // Reads both outputs to their end and waits for the host to exit.
  Outcome finish(double timeoutSeconds = 60) {
    const bool ended = readUntil([](const std::string&, const std::string&) { return false; }, timeoutSeconds) ||
                       (fds_[0].fd < 0 && fds_[1].fd < 0);
    Outcome outcome;
    if (pid_ > 0) {
      if (!ended) kill(pid_, SIGKILL);
      int wstatus = 0;
      waitpid(pid_, &wstatus, 0);
      pid_ = -1;
      if (ended && WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    }
    closeOutputs();
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) outcome.lines.push_back(line);
    outcome.errors = err_;
    return outcome;
  }

 private:
  void closeOutputs() {
    for (auto& f : fds_) {
      if (f.fd >= 0) close(f.fd);
      f.fd = -1;
    }
  }

  pid_t pid_ = -1;
  pollfd fds_[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  std::string out_, err_;
};

inline Outcome runHost(const std::vector<std::string>& args, const std::string& home, double timeoutSeconds = 60) {
  return Host(args, home).finish(timeoutSeconds);
}

}  // namespace runner_test
