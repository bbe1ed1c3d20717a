/*
 * Checks the receipt parser, the template matcher, the two once-per-process verdicts, the StoreKit
 * 2 digest check and the micros arithmetic. A case describes its receipt in a Receipt struct, the
 * receipt_test helpers turn that into signed bytes, and the bytes are parsed directly or installed
 * in a test bundle. Because a verdict is kept after its first call, a table case that needs a
 * fresh one restarts first, then installs its receipt, then starts collecting monitor codes and
 * asks last. The codes are compared as well as the answers, since they tell which step a verdict
 * stopped at.
 */
#include "measurement/reporters/VUZAppStoreReceipt.h"

#include <gtest/gtest.h>

#include <functional>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/reporters/ReceiptTestSupport.h"
#include "network/NetworkInterfaces.h"
#include "security/CommonDigest.h"
#include "testsupport/Process.h"

namespace {

using receipt_test::Attribute;
using receipt_test::Purchase;
using receipt_test::Receipt;

// Gives the machine the device identifier that an unchanged Receipt carries, so the device hash
// matches until a test alters one of the two.
class AppStoreReceiptTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    network::setPrimaryHardwareAddressForTesting(Receipt().deviceIdentifier);
  }
  void TearDown() override {
    // The address is set through a free function and outlives the fixture, so it is taken back
    // here before a later test can see it.
    network::setPrimaryHardwareAddressForTesting(std::nullopt);
    MeasurementCoreTest::TearDown();
  }

  // Derives a record from one number so that the texts of different records differ. The number has
  // to be a single digit from 1 to 9, because it is pasted behind a 0 into the month: 3 gives
  // "2024-03-02T00:00:00Z", while 10 would give a month of three digits. Odd numbers set the free
  // trial flag, even ones the introductory offer: 2 gives 0 and 1.
  static Purchase fullPurchase(int n) {
    Purchase p;
    const std::string s = std::to_string(n);
    p.productID = "com.tarvolen.vpn.product" + s;
    p.transactionID = "10000000000000" + s;
    p.originalTransactionID = "20000000000000" + s;
    p.subscriptionExpirationDate = "2024-0" + s + "-02T00:00:00Z";
    p.freeTrial = n % 2;
    p.introductoryOffer = 1 - n % 2;
    p.purchaseType = n;
    p.webOrderLineItemID = 300000000000000ull + n;
    p.purchaseDate = "2024-0" + s + "-01T00:00:00Z";
    p.originalPurchaseDate = "2023-0" + s + "-01T00:00:00Z";
    p.cancellationDate = "2024-0" + s + "-15T00:00:00Z";
    return p;
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the empty list
  // makes the caller's own size check stop the test before it indexes an item.
  static VUZInAppPurchaseItems parse(const Receipt& receipt) {
    const auto bytes = receipt_test::signedReceipt(receipt);
    auto items = VUZParsePurchaseItems(bytes);
    EXPECT_TRUE(items);
    return items ? *items : VUZInAppPurchaseItems{};
  }
};

// Holds the generator against an independent tool, so that the other tests do not merely show the
// parser and the generator agreeing with each other.
TEST_F(AppStoreReceiptTest, GeneratedReceiptsAreSignedDataThatTheOpensslToolVerifiesAndParses) {
  Receipt receipt;
  receipt.purchases = {fullPurchase(1), fullPurchase(2)};
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/receipt";
  ASSERT_TRUE(ns::FileManager::writeAtomically(file, receipt_test::signedReceipt(receipt), nullptr));

  // The -noverify option skips the check of the signer's certificate, which a generated one could
  // not pass; the signature over the content is still checked. The extracted content goes to a
  // file for the comparison below.
  const int verified = testsupport::spawnAndWait(
      {"openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-in", file, "-out", dir.path() + "/content"},
      {.standardError = dir.path() + "/verify.log"});
  // Both results are taken to mean that the tool could not be run, which skips the test; any other
  // non-zero status is a real failure.
  if (verified == -1 || verified == 127) GTEST_SKIP() << "no openssl tool";
  EXPECT_EQ(verified, 0) << testsupport::slurp(dir.path() + "/verify.log");
  const auto content = ns::FileManager::contentsAtPath(dir.path() + "/content", nullptr);
  ASSERT_TRUE(content);
  // The signed content has to be the payload byte for byte, so the container adds bytes around the
  // attributes without changing them.
  EXPECT_EQ(*content, receipt.payload());

  EXPECT_EQ(testsupport::spawnAndWait({"openssl", "asn1parse", "-inform", "DER", "-in", file},
                                      {.standardOutput = dir.path() + "/asn1.txt"}),
            0);
  EXPECT_NE(testsupport::slurp(dir.path() + "/asn1.txt").find("pkcs7-signedData"), std::string::npos);
}

TEST_F(AppStoreReceiptTest, TheParserReturnsEveryFieldOfEveryRecordInReceiptOrder) {
  Receipt receipt;
  // Three records cover both ways a record is finished: the first two when the next one starts,
  // the third at the end of the walk.
  receipt.purchases = {fullPurchase(1), fullPurchase(2), fullPurchase(3)};
  const auto items = parse(receipt);
  ASSERT_EQ(items.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const auto& item = *items[static_cast<std::size_t>(n - 1)];
    const auto& p = receipt.purchases[static_cast<std::size_t>(n - 1)];
    EXPECT_EQ(item.productID, p.productID);
    EXPECT_EQ(item.transactionID, p.transactionID);
    EXPECT_EQ(item.originalTransactionID, p.originalTransactionID);
    EXPECT_EQ(item.subscriptionExpirationDateIA5String, p.subscriptionExpirationDate);
    EXPECT_EQ(item.freeTrial, n % 2 == 1);
    EXPECT_EQ(item.introductoryOffer, n % 2 == 0);
    EXPECT_EQ(item.purchaseType, n);
    EXPECT_EQ(item.webOrderLineItemID, p.webOrderLineItemID);
    EXPECT_EQ(item.purchaseDateIA5String, p.purchaseDate);
    EXPECT_EQ(item.originalPurchaseDateIA5String, p.originalPurchaseDate);
    EXPECT_EQ(item.cancellationDateIA5String, p.cancellationDate);
  }
  // Empty data gives no list at all, whereas bytes in which nothing matches give a list without
  // entries; callers can tell the two apart.
  EXPECT_FALSE(VUZParsePurchaseItems({}));
  EXPECT_TRUE(VUZParsePurchaseItems(ns::Data{1, 2, 3})->empty());
}

TEST_F(AppStoreReceiptTest, RecordsOfUnusualShape) {
  // Puts the value bytes into the attribute as given, so a case can write a tag and a length that
  // the typed Purchase fields would not produce.
  auto raw = [](std::int64_t type, ns::Data value) { return Attribute{type, 1, std::move(value)}; };
  const std::string longIdentifier(300, 'p');
  struct Case {
    const char* name;
    std::vector<Purchase> purchases;
    std::function<void(const VUZInAppPurchaseItems&, core_test::MonitorReports&)> check;
  };
  Purchase noProduct;
  noProduct.transactionID = "1";
  Purchase plain;
  plain.productID = "plain";
  const Case cases[] = {
      {"the only record lacks a product identifier: kept at the end of the walk",
       {noProduct},
       [](const auto& items, auto&) {
         ASSERT_EQ(items.size(), 1u);
         EXPECT_FALSE(items[0]->productID);
         EXPECT_EQ(items[0]->transactionID, "1");
       }},
      {"a record without product identifier before another is dropped",
       {noProduct, plain},
       [](const auto& items, auto&) {
         ASSERT_EQ(items.size(), 1u);
         EXPECT_EQ(items[0]->productID, "plain");
       }},
      {"free trial and introductory offer other than 0 and 1",
       {Purchase{.productID = "p", .freeTrial = 2, .introductoryOffer = 7}},
       [](const auto& items, auto& reports) {
         ASSERT_EQ(items.size(), 1u);
         EXPECT_FALSE(items[0]->freeTrial);
         EXPECT_FALSE(items[0]->introductoryOffer);
         // The values 2 and 7 read as false, and each field reports under its own code; the first
         // report carries the offending value as its context.
         ASSERT_EQ(reports.withCode(39025).size(), 1u);
         EXPECT_EQ(reports.withCode(39025)[0].contexts, ns::Array{ns::Value(2)});
         EXPECT_EQ(reports.withCode(39028).size(), 1u);
       }},
      {"one-byte fields of another length are not taken",
       {Purchase{.productID = "p", .purchaseType = 300, .freeTrial = 256}},
       [](const auto& items, auto&) {
         ASSERT_EQ(items.size(), 1u);
         // 300 is 0x012C and 256 is 0x0100, so both need two content bytes and do not fit a field
         // read as one byte.
         EXPECT_FALSE(items[0]->purchaseType);
         EXPECT_FALSE(items[0]->freeTrial);
       }},
      {"web order line item IDs: 0 is none, nine bytes keep the last eight",
       {Purchase{.productID = "zero", .webOrderLineItemID = 0},
        Purchase{.productID = "max", .webOrderLineItemID = UINT64_MAX}},
       [](const auto& items, auto&) {
         ASSERT_EQ(items.size(), 2u);
         // A zero ID has to read as absent, because the mere presence of an ID later marks a
         // purchase as an auto-renewing subscription.
         EXPECT_FALSE(items[0]->webOrderLineItemID);
         // DER integers are signed, so UINT64_MAX is written as a 00 byte followed by eight FF
         // bytes; keeping the last eight restores the number.
         EXPECT_EQ(items[1]->webOrderLineItemID, UINT64_MAX);
       }},
      {"a value of more than 127 bytes is read through its long-form length",
       {Purchase{.productID = longIdentifier, .transactionID = "after"}},
       [&](const auto& items, auto& reports) {
         ASSERT_EQ(items.size(), 1u);
         // 300 bytes need the length 82 01 2C. The transaction ID is checked too, to show that the
         // long value does not keep another field from being read.
         EXPECT_EQ(items[0]->productID, longIdentifier);
         EXPECT_EQ(items[0]->transactionID, "after");
         EXPECT_FALSE(reports.withCode(39027).empty());
       }},
      {"a short value with a long-form length is read too",
       {Purchase{.extra = {raw(1702, {0x0C, 0x81, 0x03, 'a', 'b', 'c'})}}},
       [](const auto& items, auto&) {
         ASSERT_EQ(items.size(), 1u);
         // 81 03 spells the length 3 in long form, although the single byte 03 would do; the
         // matcher takes either spelling.
         EXPECT_EQ(items[0]->productID, "abc");
       }},
      {"text that is not UTF-8 and dates that are not ASCII give no value",
       {Purchase{.transactionID = "t",
                 .extra = {raw(1702, {0x0C, 0x02, 0xC3, 0x28}), raw(1704, {0x16, 0x02, 0xC3, 0xA9})}}},
       [](const auto& items, auto&) {
         ASSERT_EQ(items.size(), 1u);
         // C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so the text is rejected. C3
         // A9 is valid UTF-8 but not ASCII, which is enough to reject a date. The transaction ID
         // shows that the rest of the record survives.
         EXPECT_FALSE(items[0]->productID);
         EXPECT_FALSE(items[0]->purchaseDateIA5String);
         EXPECT_EQ(items[0]->transactionID, "t");
       }},
      {"a field is taken once per record: the first one counts",
       {Purchase{.productID = "first", .extra = {raw(1702, receipt_test::utf8String("second"))}}},
       [](const auto& items, auto&) {
         ASSERT_EQ(items.size(), 1u);
         EXPECT_EQ(items[0]->productID, "first");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the parse, so the codes seen belong to this case alone.
    core_test::MonitorReports reports;
    Receipt receipt;
    receipt.purchases = c.purchases;
    c.check(parse(receipt), reports);
  }
}

TEST_F(AppStoreReceiptTest, TemplatesMatchOnlyInsideTheData) {
  // The smallest useful template: a literal tag, then a wildcard standing for the length that
  // decides how much is answered.
  const ns::Data tpl = {0x04, 0xFF};
  struct Case {
    const char* name;
    ns::Data data;
    std::int64_t offset;
    std::optional<ns::Data> expected;
  };
  // In long form the low bits of the first byte count the length bytes: 82 00 02 reads as length 2
  // and answers "ab", while 82 01 00 reads as 256 and reaches past the single byte that follows. A
  // zero length gives no match, not an empty one.
  const Case cases[] = {
      {"short form", {0x04, 0x02, 'a', 'b', 'z'}, 0, ns::Data{'a', 'b'}},
      {"at an offset", {0x00, 0x04, 0x01, 'a'}, 1, ns::Data{'a'}},
      {"the value reaches past the end", {0x04, 0x05, 'a', 'b'}, 0, std::nullopt},
      {"a zero length", {0x04, 0x00, 'a'}, 0, std::nullopt},
      {"a literal byte differs", {0x05, 0x01, 'a'}, 0, std::nullopt},
      {"no byte after the template", {0x04, 0x01}, 0, std::nullopt},
      {"a negative offset", {0x04, 0x01, 'a'}, -1, std::nullopt},
      {"an offset past the end", {0x04, 0x01, 'a'}, 9, std::nullopt},
      {"long form", {0x04, 0x82, 0x00, 0x02, 'a', 'b'}, 0, ns::Data{'a', 'b'}},
      {"long form reaching past the end", {0x04, 0x82, 0x01, 0x00, 'a'}, 0, std::nullopt},
      {"long-form length bytes missing", {0x04, 0x84, 0x00, 0x00}, 0, std::nullopt},
      {"indefinite length", {0x04, 0x80, 'a', 0x00, 0x00}, 0, std::nullopt},
      {"more than four length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 'a'}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = VUZMatchByteSequence(tpl, c.data, c.offset);
    // Has to be an ASSERT: the next line dereferences the expected value whenever there is a
    // match.
    ASSERT_EQ(match.has_value(), c.expected.has_value());
    if (match) EXPECT_EQ(ns::Data(match->begin(), match->end()), *c.expected);
  }
  EXPECT_FALSE(VUZMatchByteSequence({}, ns::Data{1, 2}, 0));
  // Without a wildcard there is no length to say how many bytes to answer, so even a complete
  // literal match gives none.
  EXPECT_FALSE(VUZMatchByteSequence(ns::Data{0x04, 0x01}, ns::Data{0x04, 0x01, 0x02}, 0)) << "nothing captured";
  // After "02 01" the wildcard is an INTEGER's content: the record start
  // answers as many bytes as the version byte says, even 0x81.
  const ns::Data record = {0x02, 0x01, 0x11, 0x02, 0x01, 0x02, 0x04, 0x81, 0x90};
  const auto marker = VUZMatchIWithData(record, 0);
  ASSERT_TRUE(marker);
  EXPECT_EQ(ns::Data(marker->begin(), marker->end()), (ns::Data{0x81, 0x90}));
}

// The verdicts read the running bundle's receipt once per process; each case
// is a restart.
class ReceiptVerdicts : public AppStoreReceiptTest {
 protected:
  // The running bundle as the verdicts see it; tests swap its receipt and its info entries.
  receipt_test::ReceiptBundle bundle_;
};

// A receipt changed from the usual one, and what a verdict over it says.
struct VerdictCase {
  const char* name;
  std::function<void(Receipt&)> change;
  bool expected;
  // The expected monitor codes in the order they are reported; an empty list means that nothing
  // may be reported.
  std::vector<std::int64_t> codes;
  bool sandbox = false;
  // None keeps the usual device identifier, while empty data stands for a machine that has none.
  std::optional<ns::Data> device = std::nullopt;
};

TEST_F(ReceiptVerdicts, DeviceHashVerdict) {
  auto base = [] {
    Receipt r;
    // The hash verdict refuses a receipt without a purchase record, so the usual receipt needs one
    // before anything else can be tested.
    r.purchases = {Purchase{.productID = "p", .transactionID = "1"}};
    return r;
  };
  auto raw2 = [](ns::Data value) { return Attribute{2, 1, std::move(value)}; };
  const VerdictCase cases[] = {
      {"SHA-1 hash of 20 bytes", [](Receipt&) {}, true, {}},
      {"SHA-256 hash of 32 bytes", [](Receipt& r) { r.hash = Receipt::Hash::SHA256; }, true, {}},
      {"hash of another device", [](Receipt& r) { r.deviceIdentifier = {9, 9, 9, 9, 9, 9}; }, false, {39018}},
      {"SHA-256 digest in 20 bytes",
       [](Receipt& r) {
         // The digest is right for this device but is SHA-256 cut to 20 bytes. Length 20 selects
         // SHA-1, so it must not match; a check comparing only a common prefix would let it
         // through.
         r.hash = Receipt::Hash::Given;
         r.givenHash = [&] {
           Receipt sha256 = r;
           sha256.hash = Receipt::Hash::SHA256;
           auto d = sha256.hashValue();
           d.resize(20);
           return d;
         }();
       },
       false,
       {39018}},
      {"no purchase record, even with a matching hash", [](Receipt& r) { r.purchases.clear(); }, false, {39014}},
      {"no opaque value", [](Receipt& r) { r.opaqueValue.reset(); }, false, {39015}},
      {"no bundle identifier", [](Receipt& r) { r.bundleIdentifier.reset(); }, false, {39016}},
      {"no hash", [](Receipt& r) { r.hash = Receipt::Hash::None; }, false, {39017}},
      {"another bundle's identifier still enters the hash",
       [](Receipt& r) { r.bundleIdentifier = "com.example.other"; },
       true,
       {39022}},
      {"a bundle identifier attribute of one byte",
       [&](Receipt& r) {
         // The usual attribute is removed so that the raw one is the only attribute 2. A lone tag
         // byte is reported, yet the verdict goes on to the hash comparison and fails there with
         // 39018.
         r.bundleIdentifier.reset();
         r.extra = {raw2({0x0C})};
       },
       false,
       {39019, 39022, 39018}},
      {"a bundle identifier attribute of wrong tag and length",
       [&](Receipt& r) {
         // Tag 13 stands where 0C is usual, and the length says 5 although three bytes follow.
         // Each mismatch has its own report, and again the hash decides.
         r.bundleIdentifier.reset();
         r.extra = {raw2({0x13, 0x05, 'c', 'o', 'm'})};
       },
       false,
       {39020, 39021, 39022, 39018}},
      {"a sandbox receipt", [](Receipt&) {}, false, {39001}, true},
      {"a machine without a device identifier", [](Receipt&) {}, false, {39013}, false, ns::Data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the call below, or the verdict kept from the previous case would be
    // answered again.
    restart();
    // Set in every round, because a case may have left the machine without an identifier.
    network::setPrimaryHardwareAddressForTesting(c.device.value_or(Receipt().deviceIdentifier));
    Receipt receipt = base();
    c.change(receipt);
    bundle_.setReceipt(receipt_test::signedReceipt(receipt), c.sandbox);
    core_test::MonitorReports reports;
    EXPECT_EQ(VUZParseData(), c.expected);
    std::vector<std::int64_t> codes;
    for (auto code : reports.codes()) {
      // 39027 only says that some value was longer than 127 bytes. It depends on the sizes in the
      // receipt and not on the verdict, so it is left out of the comparison.
      if (code != 39027) codes.push_back(code);
    }
    EXPECT_EQ(codes, c.codes);
  }
}

TEST_F(ReceiptVerdicts, AReceiptThatCannotBeReadGivesNoForBothVerdicts) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::int64_t> codes;
  };
  // Each pair holds the code of the device hash verdict and then that of the version verdict, in
  // the order of the calls below.
  const Case cases[] = {
      {"no receipt", [&] { bundle_.removeReceipt(); }, {39009, 39002}},
      {"an empty receipt", [&] { bundle_.setReceipt({}); }, {39011, 39004}},
      {"the receipt check is switched off",
       [&] {
         // The installed receipt is well formed. Only the info flag hides it, which is why the
         // codes equal those of a missing receipt.
         bundle_.setReceipt(receipt_test::signedReceipt(Receipt()));
         bundle_.setInfo({{"CFBundleIdentifier", ns::Value("com.tarvolen.vpn")},
                          {"VivodivuAppStoreReceiptURLCheckEnabled", ns::Value(false)}});
       },
       {39009, 39002}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.setUp();
    core_test::MonitorReports reports;
    EXPECT_FALSE(VUZParseData());
    EXPECT_FALSE(VUZParseVersion());
    EXPECT_EQ(reports.codes(), c.codes);
  }
}

TEST_F(ReceiptVerdicts, VersionVerdict) {
  auto raw19 = [](ns::Data value) { return Attribute{19, 1, std::move(value)}; };
  // No purchase record is needed here, unlike for the device hash. The sandbox case carries
  // version 0.9, which fails in the second case, so its true answer shows that no comparison takes
  // place.
  const VerdictCase cases[] = {
      {"the running version", [](Receipt&) {}, true, {}},
      {"another version", [](Receipt& r) { r.originalApplicationVersion = "0.9"; }, false, {}},
      {"no version", [](Receipt& r) { r.originalApplicationVersion.reset(); }, false, {39006}},
      {"a version of two bytes",
       [&](Receipt& r) {
         // A tag and a length without content leave no version to compare, so this reports the
         // same code as a missing attribute.
         r.originalApplicationVersion.reset();
         r.extra = {raw19({0x0C, 0x00})};
       },
       false,
       {39006}},
      {"wrong tag and length bytes only log",
       [&](Receipt& r) {
         // The value is what follows the first two bytes, "1.0", whatever those bytes are. It
         // still equals the running version, so the odd tag and length give reports but no
         // refusal.
         r.originalApplicationVersion.reset();
         r.extra = {raw19({0x13, 0x09, '1', '.', '0'})};
       },
       true,
       {39007, 39008}},
      {"a sandbox receipt", [](Receipt& r) { r.originalApplicationVersion = "0.9"; }, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    Receipt receipt;
    c.change(receipt);
    bundle_.setReceipt(receipt_test::signedReceipt(receipt), c.sandbox);
    core_test::MonitorReports reports;
    EXPECT_EQ(VUZParseVersion(), c.expected);
    EXPECT_EQ(reports.codes(), c.codes);
  }
}

TEST_F(ReceiptVerdicts, EachVerdictIsWorkedOutOncePerProcess) {
  Receipt receipt;
  receipt.purchases = {Purchase{.productID = "p"}};
  bundle_.setReceipt(receipt_test::signedReceipt(receipt));
  EXPECT_TRUE(VUZParseData());
  EXPECT_TRUE(VUZParseVersion());
  // Three bytes that would fail both verdicts. The answers staying true shows that they come from
  // the first call; after the restart the same bytes give false.
  bundle_.setReceipt({1, 2, 3});
  EXPECT_TRUE(VUZParseData());
  EXPECT_TRUE(VUZParseVersion());
  restart();
  EXPECT_FALSE(VUZParseData());
  EXPECT_FALSE(VUZParseVersion());
}

TEST_F(AppStoreReceiptTest, StoreKit2DeviceVerification) {
  const std::string nonce = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const std::string device = "0E5C5B9A-1F0B-4B8E-9D51-3C4A2B1E7F60";
  // The expected digest input: the nonce and then the device identifier, both lower-cased, 36
  // characters each, which is why the table cuts this text at 36.
  const std::string text = "3f2504e0-4f89-11d3-9a0c-0305e82c3301" "0e5c5b9a-1f0b-4b8e-9d51-3c4a2b1e7f60";
  ns::Data digest(CC_SHA384_DIGEST_LENGTH);
  CC_SHA384(text.data(), static_cast<CC_LONG>(text.size()), digest.data());
  ns::Data other = digest;
  // One flipped bit keeps the length right, so only a comparison of the content can refuse this
  // digest.
  other[0] ^= 1;
  struct Case {
    const char* name;
    std::optional<ns::Data> data;
    std::optional<std::string> device;
    std::optional<std::string> nonce;
    bool expected;
  };
  const Case cases[] = {
      {"upper-case texts", digest, device, nonce, true},
      {"lower-case texts", digest, text.substr(36), text.substr(0, 36), true},
      {"other data", other, device, nonce, false},
      {"the two texts swapped", digest, nonce, device, false},
      {"no device identifier", digest, std::nullopt, nonce, false},
      {"no nonce", digest, device, std::nullopt, false},
      {"no data", std::nullopt, device, nonce, false},
      {"empty data", ns::Data(), device, nonce, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VUZIsValidTransactionDeviceVerification(c.data, c.device, c.nonce), c.expected);
  }
}

TEST_F(AppStoreReceiptTest, MicrosAreTheExactDecimalProductTruncated) {
  struct Case {
    const char* number;
    std::int64_t factor;
    std::int64_t expected;
  };
  // Truncation shows in -0.0000019, which is -1.9 micros and gives -1 where rounding down would
  // give -2. The pairs around 9223372036854.775807 sit on the last exact value and one micro
  // beyond it, where the result sticks to the limit and does not wrap.
  const Case cases[] = {
      {"1.2345678", 1, 1234567},
      {"2.01", 1, 2010000},
      {"-2.01", 1, -2010000},
      {"0.99", 3, 2970000},
      {"4.99", -2, -9980000},
      {"0", 5, 0},
      {"1", 0, 0},
      {"0.0000009", 1, 0},
      {"-0.0000019", 1, -1},
      {"1e-200", 1, 0},
      {"9223372036854.775807", 1, INT64_MAX},
      {"9223372036854.775808", 1, INT64_MAX},
      {"-9223372036854.775808", 1, INT64_MIN},
      {"-9223372036854.775809", 1, INT64_MIN},
      {"1e30", 1, INT64_MAX},
      {"-1e30", 1, INT64_MIN},
      {"99999999999999999999999999999999999999", INT64_MAX, INT64_MAX},
      {"1", INT64_MIN, INT64_MIN},
      {"NaN", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.number) + " x " + std::to_string(c.factor));
    const auto number = ns::Decimal::decimalNumberWithString(c.number);
    EXPECT_EQ(VUZMicrosOfProduct(number, c.factor), c.expected);
    // With factor 1 both functions must agree, so the same rows serve the version without a
    // factor.
    if (c.factor == 1) EXPECT_EQ(VUZValueInMicros(number), c.expected);
  }
}

}  // namespace
