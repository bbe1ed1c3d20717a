// The App Store receipt is a file of the application bundle that anyone who
// can write there may replace. Any bytes: the purchase entries hold only
// valid UTF-8 text, ASCII dates (each that reads at all reads as a time
// within the years 1 to 9999), a one-byte purchase type and a web order line
// item ID that is not 0; both verdict scans end with an answer; and a
// template match (its template taken from the input too) answers bytes
// inside the data, right after the template's position.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "MeasurementFuzzSupport.h"
#include "foundation/Unicode.h"
#include "measurement/reporters/VUZAppStoreReceipt.h"
#include "measurement/reporters/VUZInAppPurchaseEventParameters.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkText(const std::optional<std::string>& text, bool ascii) {
  if (!text) return;
  check(ns::isValidUTF8(*text));
  if (ascii) check(std::all_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

// 0001-01-01T00:00:00 and 9999-12-31T23:59:59, a day's offset beyond either.
constexpr std::int64_t kFirstSecond = -62135596800 - 86400;
constexpr std::int64_t kLastSecond = 253402300799 + 86400;

void checkDate(const std::optional<std::string>& text) {
  if (!text) return;
  if (const auto seconds = VUZSecondsFromIA5DateString(*text)) check(*seconds >= kFirstSecond && *seconds <= kLastSecond);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("measurement_receipt");
  const VUZBytes bytes(data, size);

  if (const auto items = VUZParsePurchaseItems(bytes)) {
    for (const auto& item : *items) {
      check(item != nullptr);
      for (const auto* text : {&item->productID, &item->transactionID, &item->originalTransactionID}) {
        checkText(*text, false);
      }
      for (const auto* date : {&item->purchaseDateIA5String, &item->originalPurchaseDateIA5String,
                               &item->subscriptionExpirationDateIA5String, &item->cancellationDateIA5String}) {
        checkText(*date, true);
        checkDate(*date);
      }
      check(!item->purchaseType || (*item->purchaseType >= 0 && *item->purchaseType <= 255));
      check(!item->webOrderLineItemID || *item->webOrderLineItemID != 0);
    }
  } else {
    check(size == 0);
  }

  static const std::uint8_t device[] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  VUZReceiptDeviceHashMatches(bytes, device, std::string("com.tarvolen.vpn"));
  VUZReceiptVersionMatches(bytes, std::string("1.0"));

  // First byte: template length (0-15); then the template, then the data.
  if (size > 0) {
    const std::size_t templateLength = std::min<std::size_t>(data[0] % 16, size - 1);
    const VUZBytes byteTemplate = bytes.subspan(1, templateLength);
    const VUZBytes rest = bytes.subspan(1 + templateLength);
    for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}}) {
      if (const auto match = VUZMatchByteSequence(byteTemplate, rest, offset)) {
        check(!match->empty());
        check(match->data() >= rest.data() + offset + static_cast<std::int64_t>(byteTemplate.size()));
        check(match->data() + match->size() <= rest.data() + rest.size());
      }
    }
  }
  fuzzsupport::settleAtExit();
  return 0;
}
