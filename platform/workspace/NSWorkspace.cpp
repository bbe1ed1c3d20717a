#include "workspace/NSWorkspace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "foundation/NoDestroy.h"

extern char** environ;

namespace workspace {

namespace {
void reapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
}  // namespace

ProcessResult runProgram(const std::vector<std::string>& arguments, double timeoutSeconds, bool captureOutput) {
  ProcessResult result;
  if (arguments.empty()) return result;
  int out[2] = {-1, -1};
  if (captureOutput && pipe2(out, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureOutput) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (captureOutput) close(out[1]);
  if (rc != 0) {
    if (captureOutput) close(out[0]);
    return result;
  }
  result.started = true;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  char buf[4096];
  bool open = captureOutput;
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got > 0) {
      if (result.output.size() < 65536) result.output.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      open = false;
    }
  }
  if (captureOutput) close(out[0]);

  // The output is closed (or the time is up): wait for the exit until the deadline.
  while (true) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.exited = true;
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (w < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reapLater(pid);
  return result;
}

}  // namespace workspace

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

// The desktop entry's file in the XDG data folders, when it is there.
std::optional<std::string> desktopEntryPath(const std::string& id) {
  std::vector<std::string> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home) dirs.emplace_back(home);
  else if (const char* h = std::getenv("HOME")) dirs.push_back(std::string(h) + "/.local/share");
  std::string system = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= system.size()) {
    auto end = system.find(':', start);
    if (end == std::string::npos) end = system.size();
    if (end > start) dirs.push_back(system.substr(start, end - start));
    start = end + 1;
  }
  for (auto& d : dirs) {
    std::string path = d + "/applications/" + id;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// Whether the URL can go to the desktop's tools as one argument that names
// what it says: a URL with a scheme begins with a letter, so it can never be
// taken for an option, while a relative reference ("--help", "notes.txt")
// would be an option or a path from the host's current folder. A file URL's
// path goes on decoded: it must be absolute (not "-x", not "notes.txt") and
// hold no NUL byte, at which the argument would silently end.
bool isSafeForTools(const ns::URL& url) {
  if (url.scheme().empty()) return false;
  if (!url.isFileURL()) return true;
  const std::string path = url.path();
  return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

constexpr double kQueryTimeout = 5;
constexpr double kOpenTimeout = 10;

}  // namespace

std::shared_ptr<NSWorkspace> NSWorkspace::sharedWorkspace() {
  static const ns::NoDestroy<std::shared_ptr<NSWorkspace>> shared(
      std::make_shared<NSWorkspace>());  // used until the end
  return *shared;
}

bool NSWorkspace::openURL(const ns::URL& url) {
  if (!isSafeForTools(url)) return false;
  // The opener's exit tells the outcome; the application it starts may live on
  // with whatever output it inherited, so nothing is captured.
  auto r = workspace::runProgram({"xdg-open", url.absoluteString()}, kOpenTimeout, false);
  // An opener still running at the deadline has started the application.
  return r.started && (!r.exited || r.status == 0);
}

std::optional<ns::URL> NSWorkspace::URLForApplicationToOpenURL(const ns::URL& url) {
  if (!isSafeForTools(url)) return std::nullopt;
  std::string type;
  if (url.isFileURL()) {
    auto r = workspace::runProgram({"xdg-mime", "query", "filetype", url.path()}, kQueryTimeout);
    if (!r.exited || r.status != 0) return std::nullopt;
    type = trim(r.output);
  } else {
    type = "x-scheme-handler/" + url.scheme();
  }
  if (type.empty()) return std::nullopt;
  auto r = workspace::runProgram({"xdg-mime", "query", "default", type}, kQueryTimeout);
  if (!r.exited || r.status != 0) return std::nullopt;
  std::string id = trim(r.output);
  if (id.empty() || id.find('\n') != std::string::npos) return std::nullopt;
  if (auto path = desktopEntryPath(id)) return ns::URL::fileURLWithPath(*path);
  return ns::URL::URLWithString("application:" + ns::URL::percentEncode(id, "."));
}
