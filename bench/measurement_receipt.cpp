// Reading the App Store receipt of a long-lived subscriber: 10,000 purchase
// records (a weekly subscription for two centuries, or a heavy consumable
// buyer) in a signed receipt. The purchase reporter parses it at every batch;
// the device-hash verdict scans it once per process. Beside them, the
// physical limit of any reading of the file: one pass that looks at every
// byte (counting the INTEGER tags every template starts with).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <string>

#include "measurement/reporters/ReceiptTestSupport.h"
#include "measurement/reporters/VUZAppStoreReceipt.h"

namespace {

constexpr int kRecords = 10'000;

// The monitor keeps its sample under the home.
const bool kHome = [] {
  static std::string pattern = "/tmp/tarvolen-bench-XXXXXX";
  if (mkdtemp(pattern.data())) setenv("TARVOLEN_HOME", pattern.c_str(), 1);
  return true;
}();

const receipt_test::Receipt& receipt() {
  static const receipt_test::Receipt r = [] {
    receipt_test::Receipt out;
    for (int i = 0; i < kRecords; ++i) {
      const std::string n = std::to_string(1000000000000000 + i);
      receipt_test::Purchase p;
      p.productID = "com.tarvolen.vpn.weekly";
      p.transactionID = n;
      p.originalTransactionID = "1000000000000000";
      p.purchaseDate = "2024-03-01T12:00:00Z";
      p.originalPurchaseDate = "2024-01-01T12:00:00Z";
      p.subscriptionExpirationDate = "2024-03-08T12:00:00Z";
      p.purchaseType = 3;
      p.webOrderLineItemID = 1000000061234567ull + static_cast<unsigned>(i);
      p.freeTrial = 0;
      p.introductoryOffer = 0;
      out.purchases.push_back(std::move(p));
    }
    return out;
  }();
  return r;
}

const ns::Data& signedBytes() {
  static const ns::Data bytes = receipt_test::signedReceipt(receipt());
  return bytes;
}

void BM_ParsePurchaseItems(benchmark::State& state) {
  const auto& bytes = signedBytes();
  for (auto _ : state) {
    auto items = VUZParsePurchaseItems(bytes);
    if (!items || items->size() != kRecords) state.SkipWithError("wrong number of entries");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_ParsePurchaseItems)->Unit(benchmark::kMillisecond);

// The hash attribute sits before the records: the scan stops at the first record.
// With it after them (as a receipt may order its attributes), it reads all.
void BM_DeviceHashVerdict(benchmark::State& state) {
  receipt_test::Receipt hashLast = receipt();
  if (state.range(0)) {
    hashLast.hash = receipt_test::Receipt::Hash::None;
    hashLast.extra = {{5, 1, receipt().hashValue()}};
  }
  const auto bytes = receipt_test::signedReceipt(hashLast);
  const ns::Data& device = receipt().deviceIdentifier;
  for (auto _ : state) {
    if (!VUZReceiptDeviceHashMatches(bytes, device, std::string("com.tarvolen.vpn"))) {
      state.SkipWithError("the hash does not match");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeviceHashVerdict)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The physical limit: one look at every byte of the same receipt.
void BM_LookAtEveryByte(benchmark::State& state) {
  const auto& bytes = signedBytes();
  for (auto _ : state) {
    auto tags = std::count(bytes.begin(), bytes.end(), std::uint8_t{0x02});
    benchmark::DoNotOptimize(tags);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LookAtEveryByte)->Unit(benchmark::kMillisecond);

}  // namespace
