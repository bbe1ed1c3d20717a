// A keychain search that returns every item of a service, with attributes and
// data, over 1,000 items, beside its physical limit: a SELECT of the same
// rows and columns, prepared once, in the same read transaction, reading each
// column into plain strings and bytes without building any result.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "BenchHome.h"
#include "security/KeychainDatabase.h"
#include "security/SecItem.h"

using bench::TempHome;

namespace {

// As many generic passwords of the service "bench" as the benchmark's
// argument says; false, with the benchmark skipped, when one is refused.
bool addItems(benchmark::State& state) {
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const std::string account = "key-" + std::to_string(i);
    const std::string value = "value of " + account;
    const OSStatus s = SecItemAdd({{kSecClass, kSecClassGenericPassword},
                                   {kSecAttrService, "bench"},
                                   {kSecAttrAccount, account},
                                   {kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked},
                                   {kSecValueData, ns::Data(value.begin(), value.end())}},
                                  nullptr);
    if (s != errSecSuccess) {
      state.SkipWithError("add failed");
      return false;
    }
  }
  return true;
}

void CopyMatchingAll(benchmark::State& state) {
  TempHome home;
  if (!addItems(state)) return;
  const auto count = state.range(0);
  const ns::Dictionary query{{kSecClass, kSecClassGenericPassword},
                             {kSecAttrService, "bench"},
                             {kSecMatchLimit, kSecMatchLimitAll},
                             {kSecReturnAttributes, true},
                             {kSecReturnData, true}};
  for (auto _ : state) {
    ns::Value result;
    if (SecItemCopyMatching(query, &result) != errSecSuccess || result.count() != static_cast<std::size_t>(count)) {
      state.SkipWithError("search failed");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(CopyMatchingAll)->Arg(1000)->Unit(benchmark::kMillisecond);

// The floor of the search above.
void PreparedSelectAll(benchmark::State& state) {
  TempHome home;
  if (!addItems(state)) return;
  const auto count = state.range(0);
  constexpr char kSelect[] =
      "SELECT id, cls, agrp, svce, acct, sync, kcls, atag, type, bsiz, pdmn, acfl, labl, descr, icmt, invi, nega, "
      "gena, tkid, perm, data, pubk, oid FROM items WHERE ns = ? AND cls = ? AND svce = ? AND sync = ?";
  for (auto _ : state) {
    std::int64_t rows = 0;
    const OSStatus status = keychain::runTransaction(false, [&](sqlite::Connection& db) {
      sqlite::Statement s = db.cached(kSelect, nullptr);
      if (!s) return errSecIO;
      s.bindText(1, "tarvolen-vpn");
      s.bindText(2, kSecClassGenericPassword);
      s.bindText(3, "bench");
      s.bindInteger(4, 0);
      while (s.step(nullptr) == sqlite::Step::Row) {
        benchmark::DoNotOptimize(s.integer(0));
        for (int column : {1, 2, 3, 4, 6, 8, 10, 12, 13, 14, 18}) benchmark::DoNotOptimize(s.text(column));
        for (int column : {5, 9, 11, 15, 16, 19}) benchmark::DoNotOptimize(s.integer(column));
        for (int column : {7, 17, 20, 21, 22}) benchmark::DoNotOptimize(s.blob(column));
        ++rows;
      }
      return errSecSuccess;
    });
    if (status != errSecSuccess || rows != count) {
      state.SkipWithError("select failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(PreparedSelectAll)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
