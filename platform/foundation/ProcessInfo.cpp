/*
 * Reports the running process's arguments, environment, name, host and kernel version from /proc,
 * environ and system calls. A process-wide record with its own mutex holds the object to hand out,
 * an optional replacement and the launch arguments, which all ProcessInfo objects share. Arguments
 * or environment set on one object take precedence over the real ones and are guarded by that
 * object's mutex. processName() works from arguments(), so it follows those overrides too.
 */
#include "foundation/ProcessInfo.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

namespace ns {

namespace {

struct Shared {
  dispatch::Mutex mutex;
  std::optional<std::vector<std::string>> launchArguments TV_GUARDED_BY(mutex);
  std::shared_ptr<ProcessInfo> replacement TV_GUARDED_BY(mutex);
  std::shared_ptr<ProcessInfo> real TV_GUARDED_BY(mutex);
};
Shared& shared() {
  // Allocated once and never deleted, so it stays usable by threads or static destructors that run
  // during exit.
  static Shared* s = new Shared();
  return *s;
}

// Splits on the NUL that ends each argument: "app\0-k\0v\0" gives three strings, and two NULs in a
// row keep an empty argument. A file that cannot be opened gives an empty list.
std::vector<std::string> readCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::shared_ptr<ProcessInfo> ProcessInfo::processInfo() {
  auto& s = shared();
  dispatch::MutexLock lock(s.mutex);
  // The real object is kept beside the replacement, so clearing the replacement brings back the
  // same one.
  if (s.replacement) return s.replacement;
  if (!s.real) s.real = std::make_shared<ProcessInfo>();
  return s.real;
}

void ProcessInfo::setArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Stops at argc or the first null pointer. A null argv stores an empty list, which still counts
  // as set, so /proc is not read later.
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  auto& s = shared();
  dispatch::MutexLock lock(s.mutex);
  s.launchArguments = std::move(args);
}

void ProcessInfo::setProcessInfoForTest(std::shared_ptr<ProcessInfo> replacement) {
  auto& s = shared();
  dispatch::MutexLock lock(s.mutex);
  s.replacement = std::move(replacement);
}

std::vector<std::string> ProcessInfo::arguments() const {
  {
    // Released before the shared mutex is taken, so the two are not held together here.
    dispatch::MutexLock lock(mutex_);
    if (arguments_) return *arguments_;
  }
  auto& s = shared();
  dispatch::MutexLock lock(s.mutex);
  if (!s.launchArguments) s.launchArguments = readCmdline();
  return *s.launchArguments;
}

std::map<std::string, std::string> ProcessInfo::environment() const {
  {
    dispatch::MutexLock lock(mutex_);
    if (environment_) return *environment_;
  }
  // environ is read without a lock: nothing else here writes it, and a
  // setenv from another thread while it is read is the caller's race, as on
  // every platform.
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // When a name occurs twice, emplace keeps the first entry.
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::string ProcessInfo::processName() const {
  auto args = arguments();
  if (!args.empty() && !args[0].empty()) {
    auto slash = args[0].rfind('/');
    return slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
  }
  // Used only when there is no first argument or it is empty; Linux cuts this name to 15
  // characters.
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::int64_t ProcessInfo::processIdentifier() const { return ::getpid(); }

std::string ProcessInfo::hostName() const {
  // Zeroed, and one byte longer than the size passed on, so the text ends in a NUL even if the
  // name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string ProcessInfo::operatingSystemVersionString() const {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
  // The running kernel's release cannot change while the process runs, and
  // the measurement SDK stamps it on every stored event: read once.
  static const OperatingSystemVersion running = [] {
    OperatingSystemVersion v;
    utsname u{};
    if (::uname(&u) != 0) return v;
    std::int64_t* parts[] = {&v.majorVersion, &v.minorVersion, &v.patchVersion};
    const char* p = u.release;
    // Fills the parts in order and stops at the first one not followed by a dot: "6.1-rc2" gives 6
    // and 1 and leaves the patch at 0.
    for (auto part : parts) {
      std::int64_t n = 0;
      bool any = false;
      // The bound on n allows at most 9999999999, well inside 64 bits.
      while (*p >= '0' && *p <= '9' && n < 1000000000) {
        n = n * 10 + (*p - '0');
        ++p;
        any = true;
      }
      if (!any) break;
      *part = n;
      if (*p != '.') break;
      ++p;
    }
    return v;
  }();
  return running;
}

void ProcessInfo::setArgumentsForTest(std::optional<std::vector<std::string>> arguments) {
  // Passing nullopt drops the override.
  dispatch::MutexLock lock(mutex_);
  arguments_ = std::move(arguments);
}

void ProcessInfo::setEnvironmentForTest(std::optional<std::map<std::string, std::string>> environment) {
  dispatch::MutexLock lock(mutex_);
  environment_ = std::move(environment);
}

}  // namespace ns
