#pragma once
// Facts about the running process. processInfo() gives the shared object; a
// test may replace it (setProcessInfoForTest) with a subclass or an object
// whose arguments and environment were set by hand.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"

namespace ns {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
};

class ProcessInfo {
 public:
  static std::shared_ptr<ProcessInfo> processInfo();
  // Called from main(): the launch arguments as the program received them.
  // Without it they are read from /proc/self/cmdline.
  static void setArguments(int argc, const char* const* argv);
  // Replace (or, with null, restore) the object that processInfo() returns.
  static void setProcessInfoForTest(std::shared_ptr<ProcessInfo> replacement);

  ProcessInfo() = default;
  virtual ~ProcessInfo() = default;

  virtual std::vector<std::string> arguments() const;
  // The process environment, read at each call.
  virtual std::map<std::string, std::string> environment() const;
  // The last path component of the first argument.
  virtual std::string processName() const;
  virtual std::int64_t processIdentifier() const;
  virtual std::string hostName() const;
  // For example "Linux 6.1.0-13-amd64 #1 SMP ...".
  virtual std::string operatingSystemVersionString() const;
  // The kernel release's leading numbers ("6.1.0-13-amd64" gives 6.1.0).
  virtual OperatingSystemVersion operatingSystemVersion() const;

  // Overrides for tests, on this object only.
  void setArgumentsForTest(std::optional<std::vector<std::string>> arguments);
  void setEnvironmentForTest(std::optional<std::map<std::string, std::string>> environment);

 private:
  mutable dispatch::Mutex mutex_;
  std::optional<std::vector<std::string>> arguments_ TV_GUARDED_BY(mutex_);
  std::optional<std::map<std::string, std::string>> environment_ TV_GUARDED_BY(mutex_);
};

}  // namespace ns
