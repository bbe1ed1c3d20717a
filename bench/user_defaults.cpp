// One preference set, which reaches the file before it returns: the domain is
// locked, its file read and merged with this process's change, and written
// anew atomically. Beside it, the physical limit: an atomic rewrite of the
// same bytes (temporary file, write, fsync, rename, fsync of the folder, as
// the defaults' own write does), in the same folder, in the same run. Each
// pair runs on the disk (/tmp) and, where the machine has one, in memory
// (/dev/shm), where the fsync costs nothing and what the set adds shows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"

namespace {

// A home of its own under `parent`, so that the bench never touches real files.
void useHome(const std::string& parent) {
  static std::map<std::string, std::string> homes;
  auto it = homes.find(parent);
  if (it == homes.end()) {
    std::string dir = parent + "/user-defaults-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    it = homes.emplace(parent, dir).first;
  }
  setenv("TARVOLEN_HOME", it->second.c_str(), 1);
  ns::UserDefaults::resetForTest();
}

const char* parentOf(const benchmark::State& state) { return state.range(1) ? "/dev/shm" : "/tmp"; }

// A domain of `keys` keys of about the size preferences have.
ns::Dictionary domainOf(std::int64_t keys) {
  ns::Dictionary d;
  for (std::int64_t i = 0; i < keys; ++i) {
    d["flutter.preference." + std::to_string(i)] = i % 2 ? ns::Value(i) : ns::Value("value of " + std::to_string(i));
  }
  return d;
}

bool usable(benchmark::State& state) {
  if (access(parentOf(state), W_OK) == 0) return true;
  state.SkipWithError("no such folder");
  return false;
}

void BM_SetAndFlush(benchmark::State& state) {
  if (!usable(state)) return;
  useHome(parentOf(state));
  auto defaults = ns::UserDefaults::initWithSuiteName("bench." + std::to_string(state.range(0)));
  if (!defaults->setPersistentDomain(domainOf(state.range(0)), defaults->persistentDomainName())) std::abort();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!defaults->setInteger(++n, "flutter.preference.0")) std::abort();
  }
}
BENCHMARK(BM_SetAndFlush)->ArgsProduct({{10, 1000}, {0, 1}})->ArgNames({"keys", "memory"})->Unit(benchmark::kMicrosecond);

// The same bytes as the set above writes, rewritten atomically.
void BM_AtomicRewrite(benchmark::State& state) {
  if (!usable(state)) return;
  useHome(parentOf(state));
  auto bytes = ns::PropertyList::write(ns::Value(domainOf(state.range(0))), ns::PropertyList::Format::Binary, nullptr);
  if (!bytes) std::abort();
  const std::string dir = ns::preferencesDirectory();
  const std::string path = dir + "/rewrite." + std::to_string(state.range(0)) + ".plist";
  const std::string temporary = dir + "/.rewrite.tmp";
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
      std::abort();
    }
    int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) std::abort();
    ::close(folder);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_AtomicRewrite)->ArgsProduct({{10, 1000}, {0, 1}})->ArgNames({"keys", "memory"})->Unit(benchmark::kMicrosecond);

}  // namespace
