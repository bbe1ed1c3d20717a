// The secure storage's heaviest calls: readAll over a service of 1,000 plain
// and 100 sealed values (plain and sealed requests), and the write that does
// the most work, a sealed value replacing a sealed value in that service.
// A plain value replacing a plain one runs beside its limit: the one UPDATE
// it needs, in one write transaction on the same file with the same journal
// settings.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "security/SecItem.h"
#include "sqlite/Connection.h"
#include "sqlite/Transaction.h"

namespace {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvolen-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    setenv("TARVOLEN_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

KeychainQueryParameters request(const std::string& key, bool sealed) {
  KeychainQueryParameters p;
  if (!key.empty()) p.key = key;
  p.service = "bench";
  p.useSecureEnclave = sealed;
  if (sealed) {
    p.authenticationContext = std::make_shared<LAContext>();
    p.authenticationContext->setTouchIDAuthenticationAllowableReuseDuration(30);
  }
  return p;
}

// A service holding `plain` plain values and `sealed` sealed ones.
bool fill(SecureStorageEngine& engine, int plain, int sealed) {
  for (int i = 0; i < plain; ++i) {
    const std::string key = "plain-" + std::to_string(i);
    if (engine.write(request(key, false), "value of " + key).status != errSecSuccess) return false;
  }
  for (int i = 0; i < sealed; ++i) {
    const std::string key = "sealed-" + std::to_string(i);
    if (engine.write(request(key, true), "secret of " + key).status != errSecSuccess) return false;
  }
  return true;
}

void ReadAll(benchmark::State& state) {
  TempHome home;
  SecureStorageEngine engine;
  const bool sealedRequest = state.range(0) != 0;
  if (!fill(engine, 1000, 100)) {
    state.SkipWithError("fill failed");
    return;
  }
  const std::size_t expected = sealedRequest ? 1100 : 1000;
  for (auto _ : state) {
    SecureStorageResponse r = engine.readAll(request("", sealedRequest));
    if (r.status != errSecSuccess || r.value.count() != expected) {
      state.SkipWithError("readAll failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(ReadAll)->ArgName("sealed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void SealedOverwrite(benchmark::State& state) {
  TempHome home;
  SecureStorageEngine engine;
  if (!fill(engine, 1000, 100)) {
    state.SkipWithError("fill failed");
    return;
  }
  const KeychainQueryParameters target = request("sealed-50", true);
  std::int64_t n = 0;
  for (auto _ : state) {
    if (engine.write(target, "value " + std::to_string(n++)).status != errSecSuccess) {
      state.SkipWithError("write failed");
      return;
    }
  }
}
BENCHMARK(SealedOverwrite)->Unit(benchmark::kMicrosecond);

void PlainOverwrite(benchmark::State& state) {
  TempHome home;
  SecureStorageEngine engine;
  if (!fill(engine, 1000, 0)) {
    state.SkipWithError("fill failed");
    return;
  }
  const KeychainQueryParameters target = request("plain-500", false);
  std::int64_t n = 0;
  for (auto _ : state) {
    if (engine.write(target, "value " + std::to_string(n++)).status != errSecSuccess) {
      state.SkipWithError("write failed");
      return;
    }
  }
}
BENCHMARK(PlainOverwrite)->Unit(benchmark::kMicrosecond);

void BareUpdate(benchmark::State& state) {
  TempHome home;
  {
    SecureStorageEngine engine;
    if (!fill(engine, 1000, 0)) {
      state.SkipWithError("fill failed");
      return;
    }
  }
  sqlite::Connection db;
  sqlite::OpenOptions options;
  options.busyTimeoutMilliseconds = 5000;
  if (!db.open(SecKeychainPath(), options, nullptr) || !db.enableWriteAheadLog(nullptr) ||
      !db.setPragma("synchronous", "FULL", nullptr) || !db.setPragma("secure_delete", "ON", nullptr)) {
    state.SkipWithError("open failed");
    return;
  }
  std::int64_t id = 0;
  {
    sqlite::Statement find = db.prepare("SELECT id FROM items WHERE cls = 'genp' AND acct = 'plain-500'", nullptr);
    if (find.step(nullptr) != sqlite::Step::Row) {
      state.SkipWithError("row not found");
      return;
    }
    id = find.integer(0);
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string value = "value " + std::to_string(n++);
    sqlite::Transaction tx(db);
    bool ok = tx.begin(sqlite::Transaction::Kind::Immediate, nullptr);
    {
      sqlite::Statement update = db.cached("UPDATE items SET data = ? WHERE id = ?", nullptr);
      ok = ok && update.bindBlob(1, value.data(), value.size()) && update.bindInteger(2, id) && update.run(nullptr);
    }
    if (!ok || !tx.commit(nullptr)) {
      state.SkipWithError("update failed");
      return;
    }
  }
}
BENCHMARK(BareUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
