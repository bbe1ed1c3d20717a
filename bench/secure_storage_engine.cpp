// The secure storage's heaviest calls: readAll over a service of 1,000 plain
// and 100 sealed values (plain and sealed requests), and the write that does
// the most work, a sealed value replacing a sealed value in that service.
// A plain value replacing a plain one runs beside its limit: the one UPDATE
// it needs, in one write transaction on the same file with the same journal
// settings.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "BenchHome.h"
#include "secure_storage_darwin/SecureStorageEngine.h"
#include "security/SecItem.h"
#include "sqlite/Connection.h"
#include "sqlite/Transaction.h"

using bench::TempHome;

namespace {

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

// The peer of a plain overwrite: the one UPDATE it needs, in one write
// transaction, on the same row of the same keychain file, with the keychain's
// journal settings.
class BareUpdater {
 public:
  bool open(const std::string& account) {
    sqlite::OpenOptions options;
    options.busyTimeoutMilliseconds = 5000;
    if (!db_.open(SecKeychainPath(), options, nullptr) || !db_.enableWriteAheadLog(nullptr) ||
        !db_.setPragma("synchronous", "FULL", nullptr) || !db_.setPragma("secure_delete", "ON", nullptr)) {
      return false;
    }
    sqlite::Statement find = db_.prepare("SELECT id FROM items WHERE cls = 'genp' AND acct = ?", nullptr);
    if (!find.bindText(1, account) || find.step(nullptr) != sqlite::Step::Row) return false;
    id_ = find.integer(0);
    return true;
  }

  bool update(const std::string& value) {
    sqlite::Transaction tx(db_);
    if (!tx.begin(sqlite::Transaction::Kind::Immediate, nullptr)) return false;
    {
      sqlite::Statement update = db_.cached("UPDATE items SET data = ? WHERE id = ?", nullptr);
      if (!update.bindBlob(1, value.data(), value.size()) || !update.bindInteger(2, id_) || !update.run(nullptr)) {
        return false;
      }
    }
    return tx.commit(nullptr);
  }

 private:
  sqlite::Connection db_;
  std::int64_t id_ = 0;
};

void BareUpdate(benchmark::State& state) {
  TempHome home;
  {
    SecureStorageEngine engine;
    if (!fill(engine, 1000, 0)) {
      state.SkipWithError("fill failed");
      return;
    }
  }
  BareUpdater peer;
  if (!peer.open("plain-500")) {
    state.SkipWithError("open failed");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!peer.update("value " + std::to_string(n++))) {
      state.SkipWithError("update failed");
      return;
    }
  }
}
BENCHMARK(BareUpdate)->Unit(benchmark::kMicrosecond);

// The two above in one loop, so that both meet the same disk (the sync
// latency of a shared disk drifts over seconds). Each timed call follows an
// untimed call of its own kind, as in a run of either alone: the work after a
// sync runs on cold caches, and it should fall to the call that synced.
// Counters: the mean time of each call and their ratio (ours / peer).
void PlainOverwriteBesideBareUpdate(benchmark::State& state) {
  TempHome home;
  SecureStorageEngine engine;
  BareUpdater peer;
  if (!fill(engine, 1000, 0) || !peer.open("plain-500")) {
    state.SkipWithError("set-up failed");
    return;
  }
  const KeychainQueryParameters target = request("plain-500", false);
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, bare{};
  std::int64_t n = 0;
  auto write = [&] { return engine.write(target, "value " + std::to_string(n++)).status == errSecSuccess; };
  auto update = [&] { return peer.update("value " + std::to_string(n++)); };
  auto timed = [](const auto& call, Clock::duration* total) {
    const auto start = Clock::now();
    const bool ok = call();
    *total += Clock::now() - start;
    return ok;
  };
  for (auto _ : state) {
    if (!write() || !timed(write, &ours) || !update() || !timed(update, &bare)) {
      state.SkipWithError("write failed");
      return;
    }
  }
  const double calls = static_cast<double>(state.iterations());
  const auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  state.counters["ours_us"] = micros(ours) / calls;
  state.counters["peer_us"] = micros(bare) / calls;
  state.counters["ratio"] = micros(ours) / micros(bare);
}
BENCHMARK(PlainOverwriteBesideBareUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
