#pragma once
// What the fuzz targets of measurement code share: a home of their own (the
// monitor keeps its sample in a preference suite), made at the first call
// and removed at exit, and an exit that waits for the monitor's queue and
// the utilities logger, whose last writes would otherwise race the
// destruction of the objects they use.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "RarureUtilities/DUVLogger.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/proto/NanoCodec.h"
#include "oslog/OSLog.h"

namespace fuzzsupport {

// Call first in every run. A target whose runs write the database often
// may ask for its home in memory (`inMemory`: under /dev/shm where the
// machine has it writable), where a commit's fsync costs nothing.
inline void useTemporaryHome(const std::string& name, bool inMemory = false) {
  static std::string path;
  if (!path.empty()) return;
  const bool memory = inMemory && access("/dev/shm", W_OK) == 0;
  std::string pattern = std::string(memory ? "/dev/shm/" : "/tmp/") + name + ".XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  path = pattern;
  setenv("TARVOLEN_HOME", path.c_str(), 1);
  oslog::setWritesToStandardError(false);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  });
}

// The codec reports each refused message; a fuzzer feeds it little else.
inline void silenceCodecOutput() {
  static const bool silenced = [] {
    nano::setOutputHandler([](const std::string&) {});
    return true;
  }();
  (void)silenced;
}

// Call last in every run: the first call, made once the monitor and what it
// writes with exist, registers the wait (which then runs before they go).
inline void settleAtExit() {
  static const bool registered = [] {
    std::atexit([] {
      VUZMeasurementMonitor().drainForTesting();
      DUVLoggerWaitForWritesForTest();
    });
    return true;
  }();
  (void)registered;
}

}  // namespace fuzzsupport
