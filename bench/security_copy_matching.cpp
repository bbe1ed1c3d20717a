// A keychain search that returns every item of a service, with attributes and
// data, over 1,000 items.

#include <benchmark/benchmark.h>

#include <string>

#include "BenchHome.h"
#include "security/SecItem.h"

using bench::TempHome;

namespace {

void CopyMatchingAll(benchmark::State& state) {
  TempHome home;
  const auto count = state.range(0);
  for (std::int64_t i = 0; i < count; ++i) {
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
      return;
    }
  }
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

}  // namespace
