#include "services/UploadCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "measurement/proto/NANOAccessors.h"
#include "services/CurlTestClient.h"

namespace services {
namespace {

// Field indices as the wire schema lists them, written out here rather than
// taken from the code under test.
constexpr std::int32_t kBatchBundles = 0;
constexpr std::int32_t kBundleEvents = 1, kBundleUserAttributes = 2, kBundleUploadMillis = 3, kBundleAppID = 14,
                       kBundleLibraryVersion = 18, kBundleResettableID = 19, kBundleAppInstanceID = 22,
                       kBundleRetryCount = 35;
constexpr std::int32_t kEventParams = 0, kEventName = 1, kEventMillis = 2;
constexpr std::int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4, kParamItems = 5;
constexpr std::int32_t kAttributeName = 1, kAttributeString = 2, kAttributeInt = 3;

std::shared_ptr<ANMPBEventParam> param(const std::string& name, const ns::Value& value) {
  auto p = ANMPBEventParam::initWithMessageInfo();
  if (!name.empty()) NANOSetString(p, kParamName, name);
  if (value.isString()) NANOSetString(p, kParamString, value);
  if (value.isInteger()) NANOSetInt64(p, kParamInt, value.asInteger());
  if (value.isDouble()) NANOSetDouble(p, kParamDouble, value.asDouble());
  return p;
}

std::shared_ptr<ANMPBEvent> event(const std::string& name, std::int64_t millis, const ns::Array& params) {
  auto e = ANMPBEvent::initWithMessageInfo();
  NANOSetString(e, kEventName, name);
  NANOSetInt64(e, kEventMillis, millis);
  NANOSetArray(e, kEventParams, ns::Value(params));
  return e;
}

// A bundle of app "com.example" with the given events and a user property "_fot" = 7.
std::shared_ptr<ANMPBMeasurementBundle> bundle(const ns::Array& events) {
  auto b = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(b, kBundleAppID, "com.example");
  NANOSetInt64(b, kBundleUploadMillis, 1700000000123);
  NANOSetInt64(b, kBundleLibraryVersion, 121902);
  NANOSetArray(b, kBundleEvents, ns::Value(events));
  auto attribute = ANMPBUserAttribute::initWithMessageInfo();
  NANOSetString(attribute, kAttributeName, "_fot");
  NANOSetInt64(attribute, kAttributeInt, 7);
  auto named = ANMPBUserAttribute::initWithMessageInfo();
  NANOSetString(named, kAttributeName, "level");
  NANOSetString(named, kAttributeString, "high");
  NANOSetArray(b, kBundleUserAttributes, ns::Value(ns::Array{ns::Value(attribute), ns::Value(named)}));
  return b;
}

std::string encodedBatch(const ns::Array& bundles) {
  auto batch = ANMPBMeasurementBatch::initWithMessageInfo();
  NANOSetArray(batch, kBatchBundles, ns::Value(bundles));
  const auto bytes = batch->protoBuffer();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// One event "_e" with an array parameter of one item.
std::string sampleBatch() {
  auto item = ANMPBEventParam::initWithMessageInfo();
  NANOSetArray(item, kParamItems, ns::Value(ns::Array{ns::Value(param("item_id", ns::Value("sku-1"))),
                                                      ns::Value(param("quantity", ns::Value(2)))}));
  auto items = param("items", ns::Value());
  NANOSetArray(items, kParamItems, ns::Value(ns::Array{ns::Value(item)}));
  const auto e = event("_e", 1700000000000,
                       {ns::Value(param("_et", ns::Value(42))), ns::Value(param("price", ns::Value(1.5))),
                        ns::Value(param("_o", ns::Value("auto"))), ns::Value(items)});
  auto second = bundle({ns::Value(event("_f", 1699999999000, {}))});
  NANOSetInt32(second, kBundleRetryCount, 2);
  return encodedBatch({ns::Value(bundle({ns::Value(e)})), ns::Value(second)});
}

class UploadCollectorTest : public ::testing::Test {
 protected:
  UploadCollectorTest() { server_.mount(std::string(UploadCollector::kPath), collector_.handler()); }

  testclient::Result upload(const std::string& batch, const std::string& encoding = "gzip") {
    const std::string body = encoding == "gzip" ? gzipEncoded(batch) : batch;
    std::vector<std::string> headers = {"Content-Type: application/x-protobuf"};
    if (!encoding.empty()) headers.push_back("Content-Encoding: " + encoding);
    return testclient::send("POST", server_.url("/a"), headers, &body);
  }

  LocalServer server_;
  UploadCollector collector_;
};

TEST_F(UploadCollectorTest, DecodesAndRecordsAnUpload) {
  const auto result = upload(sampleBatch());
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 204);

  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const CollectedUpload& u = uploads[0];
  EXPECT_EQ(u.status, 204);
  EXPECT_EQ(u.problem, "");
  ASSERT_TRUE(u.batch);
  EXPECT_EQ(u.request.header("Content-Encoding"), "gzip");
  EXPECT_EQ(u.inflatedSize, sampleBatch().size());
  ASSERT_EQ(u.bundles.size(), 2u);

  const UploadedBundle& first = u.bundles[0];
  EXPECT_EQ(first.stringField(14), "com.example");
  EXPECT_EQ(first.integerField(4), 1700000000123);
  EXPECT_EQ(first.integerField(18), 121902);
  EXPECT_EQ(first.integerField(39), std::nullopt);  // absent
  EXPECT_EQ(first.stringField(4), std::nullopt);    // not a string field
  EXPECT_EQ(first.integerField(14), std::nullopt);  // not an integer field
  EXPECT_EQ(first.integerField(9999), std::nullopt);
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].name, "_e");
  EXPECT_EQ(first.events[0].timestampMillis, 1700000000000);
  EXPECT_EQ(ns::Value(first.events[0].parameters),
            ns::Value(ns::Dictionary{
                {"_et", ns::Value(42)},
                {"price", ns::Value(1.5)},
                {"_o", ns::Value("auto")},
                {"items", ns::Value(ns::Array{ns::Value(
                              ns::Dictionary{{"item_id", ns::Value("sku-1")}, {"quantity", ns::Value(2)}})})}}));
  EXPECT_EQ(ns::Value(first.userProperties),
            ns::Value(ns::Dictionary{{"_fot", ns::Value(7)}, {"level", ns::Value("high")}}));
  EXPECT_EQ(u.bundles[1].eventNames(), std::vector<std::string>{"_f"});
  EXPECT_EQ(u.bundles[1].integerField(39), 2);
}

// The scripted replies go to the next uploads in turn, then the default
// reply; the client sees each as the engine would.
TEST_F(UploadCollectorTest, AnswersWithTheScriptedRepliesInTurn) {
  collector_.scriptReplies({Reply::text(503, ""), Reply::retryAfter(429, 30)});
  collector_.scriptReplies({Reply::text(500, "broken"), Reply::closedConnection()});
  struct Expected {
    CURLcode code;
    long status;
    const char* header;
  } expected[] = {
      {CURLE_OK, 503, nullptr}, {CURLE_OK, 429, "Retry-After: 30"}, {CURLE_OK, 500, nullptr},
      {CURLE_GOT_NOTHING, 0, nullptr},  // no response at all
      {CURLE_OK, 204, nullptr},         // the default again
  };
  for (const auto& e : expected) {
    const auto result = upload(sampleBatch());
    EXPECT_EQ(result.code, e.code) << e.status;
    EXPECT_EQ(result.status, e.status);
    if (e.header) {
      EXPECT_NE(std::find(result.headerLines.begin(), result.headerLines.end(), e.header), result.headerLines.end());
    }
  }
  collector_.setDefaultReply(Reply::text(200, ""));
  EXPECT_EQ(upload(sampleBatch()).status, 200);

  std::vector<int> statuses;
  for (const auto& u : collector_.uploads()) {
    statuses.push_back(u.status);
    EXPECT_EQ(u.bundles.size(), 2u);  // each one decoded, whatever it was answered
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 500, 0, 204, 200}));
}

// What is not a well-formed upload gets 400, is recorded with its problem and
// leaves the scripted reply for the next real upload.
TEST_F(UploadCollectorTest, RefusesWhatIsNotAnUpload) {
  collector_.scriptReplies({Reply::text(503, "")});
  const std::string batch = sampleBatch();
  const std::string truncated = gzipEncoded(batch).substr(0, 20);
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<std::string> headers;
  } cases[] = {
      {"a GET", "GET", "", {}},
      {"no content encoding", "POST", batch, {}},
      {"another content encoding", "POST", batch, {"Content-Encoding: identity"}},
      {"a gzip body that does not inflate", "POST", truncated, {"Content-Encoding: gzip"}},
      {"bytes that are no batch", "POST", gzipEncoded("\xff\xff\xff\xff\xff"), {"Content-Encoding: gzip"}},
  };
  for (const auto& c : cases) {
    const auto result = testclient::send(c.method, server_.url("/a"), c.headers, c.method == "GET" ? nullptr : &c.body);
    EXPECT_EQ(result.status, 400) << c.name;
  }
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), std::size(cases));
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_FALSE(uploads[i].batch) << cases[i].name;
    EXPECT_FALSE(uploads[i].problem.empty()) << cases[i].name;
    EXPECT_EQ(uploads[i].status, 400);
  }
  EXPECT_EQ(upload(batch).status, 503);
}

TEST_F(UploadCollectorTest, WaitsForUploadsFromAnotherThread) {
  EXPECT_FALSE(collector_.waitForUploadCount(1, std::chrono::milliseconds(0)));
  std::thread client([&] {
    for (int i = 0; i < 3; ++i) upload(sampleBatch());
  });
  EXPECT_TRUE(collector_.waitForUploadCount(3, std::chrono::seconds(30)));
  client.join();
  EXPECT_EQ(collector_.uploadCount(), 3u);
  collector_.clear();
  EXPECT_EQ(collector_.uploadCount(), 0u);
}

TEST_F(UploadCollectorTest, PrintsUploadsWithIdentifiersRedacted) {
  std::vector<std::string> printed;
  std::mutex mutex;
  collector_.setPrinter([&](const std::string& line) {
    std::lock_guard lock(mutex);
    printed.push_back(line);
  });
  auto b = bundle({ns::Value(event("level_up", 1000, {ns::Value(param("name", ns::Value("a\"b\n")))}))});
  NANOSetString(b, kBundleResettableID, "SECRET-DEVICE");
  NANOSetString(b, kBundleAppInstanceID, "SECRET-INSTANCE");
  upload(encodedBatch({ns::Value(b)}));
  testclient::send("GET", server_.url("/a"));

  std::lock_guard lock(mutex);
  ASSERT_EQ(printed.size(), 6u);
  EXPECT_TRUE(printed[0].starts_with("POST /a -> 204: 1 bundle, ")) << printed[0];
  EXPECT_NE(printed[1].find("app_id[14]=\"com.example\""), std::string::npos) << printed[1];
  EXPECT_NE(printed[1].find("resettable_device_id[19]=<redacted>"), std::string::npos) << printed[1];
  EXPECT_EQ(printed[2], "  event \"level_up\" at 1000 ms: {name=\"a\\\"b\\x0a\"}");
  EXPECT_EQ(printed[3], "  user property \"_fot\" = 7");
  EXPECT_EQ(printed[4], "  user property \"level\" = \"high\"");
  EXPECT_EQ(printed[5], "GET /a -> 400: method \"GET\", not POST");
  for (const auto& line : printed) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace services
