/*
 * Starts child processes by fork or by posix_spawnp and turns the way each one ends into a single
 * int. The forking helpers go through forkChild and the program helpers through spawn; both give
 * back a pid that waitForExit or waitForExitWithin must reap once. A failed start travels on as
 * pid -1, which the waiters answer with -1, so callers can chain the calls without checking in
 * between.
 */
#include "testsupport/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include "dispatch/ThreadSafety.h"

extern char** environ;

namespace testsupport {

int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // A child ended by SIGKILL (9) gives 137, the number a shell reports; a child that itself exits
  // with 137 looks the same.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

int waitForExit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t waited;
  // A signal handled in this process can interrupt waitpid while the child still runs, so EINTR
  // means wait again.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid ? exitStatus(status) : -1;
}

// A second thread blocks in waitForExit while this one waits on the condition variable with a time
// limit, since waitpid itself takes none.
std::optional<int> waitForExitWithin(pid_t pid, double seconds) {
  if (pid <= 0) return -1;
  struct Child {
    dispatch::Mutex mutex;
    dispatch::CondVar ended;
    std::optional<int> status TV_GUARDED_BY(mutex);
  } child;
  std::thread waiter([&] {
    const int exited = waitForExit(pid);
    dispatch::MutexLock lock(child.mutex);
    child.status = exited;
    child.ended.notify_all();
  });
  std::optional<int> status;
  {
    // The predicate is tested before sleeping, so a child that ended before this point is not
    // missed.
    dispatch::MutexLock lock(child.mutex);
    child.ended.wait_for(child.mutex, std::chrono::duration<double>(seconds),
                         [&]() TV_REQUIRES(child.mutex) { return child.status.has_value(); });
    // Copied before the kill: the waiter will then store 137 in child.status, but the caller still
    // gets none for a timeout.
    status = child.status;
  }
  if (!status) kill(pid, SIGKILL);  // the waiter then reaps it
  // The waiter uses `child` on this stack frame, so it must finish before the function returns.
  waiter.join();
  return status;
}

pid_t forkChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  // Only the low eight bits of the result reach the parent: a body returning 256 is seen as 0.
  if (pid == 0) _exit(body());
  return pid;
}

int runInChild(const std::function<int()>& body) { return waitForExit(forkChild(body)); }

std::string readInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t pid = forkChild([&] {
    close(fds[0]);
    const std::string text = body();
    std::size_t sent = 0;
    // A write to a pipe may take only part of the text, so the loop goes on from what was sent.
    while (sent < text.size()) {
      const ssize_t n = write(fds[1], text.data() + sent, text.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      sent += static_cast<std::size_t>(n);
    }
    return 0;
  });
  // While the parent holds a write end, read never reports the end of the text. Reading also comes
  // before waiting, as a child with more text than the pipe holds blocks until someone reads.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  const int status = waitForExit(pid);
  return status == 0 ? text : "<child ended with status " + std::to_string(status) + ">";
}

pid_t spawn(const std::vector<std::string>& arguments, const SpawnOptions& options) {
  if (arguments.empty()) return -1;
  // Inherited entries that the options name are left out, whether to be set or removed, so no name
  // appears twice.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!options.environment.count(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) environment.push_back(name + "=" + *value);
  }
  // The pointers refer into `arguments` and `environment`, so they are taken only once
  // `environment` has stopped growing.
  std::vector<char*> argv, envp;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.standardInput.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, options.standardInput.c_str(), O_RDONLY, 0);
  }
  if (!options.standardOutput.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!options.standardError.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  for (const int fd : options.inheritedDescriptors) {
    // Onto itself: the child's copy loses close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, fd, fd);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int spawnAndWait(const std::vector<std::string>& arguments, const SpawnOptions& options) {
  return waitForExit(spawn(arguments, options));
}

std::vector<std::string> testProgramArguments(const std::string& filter, const std::vector<std::string>& arguments) {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  std::vector<std::string> all = {std::string(self, static_cast<std::size_t>(length)), "--gtest_filter=" + filter};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

int runTestProgram(const std::string& filter, const std::vector<std::string>& arguments, const SpawnOptions& options) {
  const auto all = testProgramArguments(filter, arguments);
  return all.empty() ? -1 : spawnAndWait(all, options);
}

std::optional<int> runTestProgramWithin(const std::string& filter, const SpawnOptions& options, double seconds) {
  const auto all = testProgramArguments(filter);
  const pid_t child = all.empty() ? -1 : spawn(all, options);
  // Here -1 means the program did not start, while an empty optional means it ran out of time.
  return child > 0 ? waitForExitWithin(child, seconds) : -1;
}

}  // namespace testsupport
