/*
 * Tests the collector over real HTTP: the fixture mounts its handler on a local server, and a curl
 * client sends batches built here. The builders make parameters, events and bundles with the SDK's
 * accessors, and encodedBatch turns them into wire bytes that the collector must read back. Fields
 * are written through the generated field constants but read by their numeric tags. The cases
 * cover decoding, the order of scripted replies, refusals, waiting across threads and printing
 * with redaction.
 */
#include "services/UploadCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"
#include "services/CurlTestClient.h"

namespace services {
namespace {

namespace Batch = ANMPBMeasurementBatchField;
namespace Bundle = ANMPBMeasurementBundleField;
namespace Event = ANMPBEventField;
namespace Param = ANMPBEventParamField;
namespace Attribute = ANMPBUserAttributeField;

// An empty name or a null value leaves its field unset, which is how sampleBatch makes "items", a
// parameter that has a name but no scalar.
std::shared_ptr<ANMPBEventParam> param(const std::string& name, const ns::Value& value) {
  auto p = ANMPBEventParam::initWithMessageInfo();
  if (!name.empty()) NANOSetString(p, Param::name, name);
  if (value.isString()) NANOSetString(p, Param::string_value, value);
  if (value.isInteger()) NANOSetInt64(p, Param::int_value, value.asInteger());
  if (value.isDouble()) NANOSetDouble(p, Param::double_value, value.asDouble());
  return p;
}

std::shared_ptr<ANMPBEvent> event(const std::string& name, std::int64_t millis, const ns::Array& params) {
  auto e = ANMPBEvent::initWithMessageInfo();
  NANOSetString(e, Event::name, name);
  NANOSetInt64(e, Event::timestamp_millis, millis);
  NANOSetArray(e, Event::params, ns::Value(params));
  return e;
}

// A bundle of app "com.example" with the given events and a user property "_fot" = 7.
std::shared_ptr<ANMPBMeasurementBundle> bundle(const ns::Array& events) {
  auto b = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(b, Bundle::app_id, "com.example");
  NANOSetInt64(b, Bundle::upload_timestamp_millis, 1700000000123);
  NANOSetInt64(b, Bundle::uploading_library_version, 121902);
  NANOSetArray(b, Bundle::events, ns::Value(events));
  auto attribute = ANMPBUserAttribute::initWithMessageInfo();
  NANOSetString(attribute, Attribute::name, "_fot");
  NANOSetInt64(attribute, Attribute::int_value, 7);
  auto named = ANMPBUserAttribute::initWithMessageInfo();
  NANOSetString(named, Attribute::name, "level");
  NANOSetString(named, Attribute::string_value, "high");
  NANOSetArray(b, Bundle::user_attributes, ns::Value(ns::Array{ns::Value(attribute), ns::Value(named)}));
  return b;
}

// Gives an empty string when the batch does not encode.
std::string encodedBatch(const ns::Array& bundles) {
  auto batch = ANMPBMeasurementBatch::initWithMessageInfo();
  NANOSetArray(batch, Batch::bundles, ns::Value(bundles));
  const auto bytes = batch->protoBuffer();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// One event "_e" with an array parameter of one item.
std::string sampleBatch() {
  // Two levels share one field: "items" holds an unnamed item in param_value, and the item holds
  // item_id and quantity in its own param_value. The collector must walk both to get one
  // dictionary per item.
  auto item = ANMPBEventParam::initWithMessageInfo();
  NANOSetArray(item, Param::param_value, ns::Value(ns::Array{ns::Value(param("item_id", ns::Value("sku-1"))),
                                                      ns::Value(param("quantity", ns::Value(2)))}));
  auto items = param("items", ns::Value());
  NANOSetArray(items, Param::param_value, ns::Value(ns::Array{ns::Value(item)}));
  const auto e = event("_e", 1700000000000,
                       {ns::Value(param("_et", ns::Value(42))), ns::Value(param("price", ns::Value(1.5))),
                        ns::Value(param("_o", ns::Value("auto"))), ns::Value(items)});
  auto second = bundle({ns::Value(event("_f", 1699999999000, {}))});
  // Set on the second bundle only, so that tag 39 can be tested as absent in the first and as 2 in
  // the second.
  NANOSetInt32(second, Bundle::retry_count, 2);
  return encodedBatch({ns::Value(bundle({ns::Value(e)})), ns::Value(second)});
}

class UploadCollectorTest : public ::testing::Test {
 protected:
  // Both members exist by the time this body runs. On teardown collector_ goes first, as it is
  // declared last, but the mounted handler still holds the shared state.
  UploadCollectorTest() { server_.mount(std::string(UploadCollector::kPath), collector_.handler()); }

  testclient::Result upload(const std::string& batch, const std::string& encoding = "gzip") {
    // Only "gzip" compresses the body; another encoding sends the batch as it is under that
    // header, and an empty one sends no Content-Encoding at all.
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

  // Needs no wait: the collector records an upload before it returns the reply, and the client has
  // already seen that reply.
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const CollectedUpload& u = uploads[0];
  EXPECT_EQ(u.status, 204);
  EXPECT_EQ(u.problem, "");
  ASSERT_TRUE(u.batch);
  EXPECT_EQ(u.request.header("Content-Encoding"), "gzip");
  // Builds the batch a second time, which works because the same content encodes to the same
  // length.
  EXPECT_EQ(u.inflatedSize, sampleBatch().size());
  ASSERT_EQ(u.bundles.size(), 2u);

  const UploadedBundle& first = u.bundles[0];
  // Tag 14 is app_id, 4 the upload timestamp, 18 the library version and 39 the retry count, each
  // set or left unset by the builders above.
  EXPECT_EQ(first.stringField(14), "com.example");
  EXPECT_EQ(first.integerField(4), 1700000000123);
  EXPECT_EQ(first.integerField(18), 121902);
  EXPECT_EQ(first.integerField(39), std::nullopt);  // absent
  EXPECT_EQ(first.stringField(4), std::nullopt);    // not a string field
  EXPECT_EQ(first.integerField(14), std::nullopt);  // not an integer field
  // No field has this tag, so the table lookup gives -1 and the reader returns nullopt.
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
  // Two calls on purpose: the second must append to the replies still waiting, not replace them.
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
  // Five uploads against four scripted replies, so the last one shows the fall back to the default
  // 204.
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
  // Records stand in order of arrival, with 0 for the closed connection and 200 for the changed
  // default.
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 500, 0, 204, 200}));
}

// What is not a well-formed upload gets 400, is recorded with its problem and
// leaves the scripted reply for the next real upload.
TEST_F(UploadCollectorTest, RefusesWhatIsNotAnUpload) {
  // Queued before the refusals; the last line of the test finds it still waiting after five
  // requests were answered 400.
  collector_.scriptReplies({Reply::text(503, "")});
  const std::string batch = sampleBatch();
  // Twenty bytes cover the 10-byte gzip header but stop before the compressed data ends, so
  // inflating fails.
  const std::string truncated = gzipEncoded(batch).substr(0, 20);
  // The cases follow the collector's checks in order: method, missing encoding, other encoding,
  // inflating, decoding. In the last, each 0xff byte says another varint byte follows, so the
  // first field tag never ends.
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
  // An assertion that stops the test, because the loop below uses the same index for uploads and
  // cases.
  ASSERT_EQ(uploads.size(), std::size(cases));
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_FALSE(uploads[i].batch) << cases[i].name;
    EXPECT_FALSE(uploads[i].problem.empty()) << cases[i].name;
    EXPECT_EQ(uploads[i].status, 400);
  }
  EXPECT_EQ(upload(batch).status, 503);
}

TEST_F(UploadCollectorTest, WaitsForUploadsFromAnotherThread) {
  // With a limit of zero and no uploads yet, the wait must report failure without blocking.
  EXPECT_FALSE(collector_.waitForUploadCount(1, std::chrono::milliseconds(0)));
  std::thread client([&] {
    for (int i = 0; i < 3; ++i) upload(sampleBatch());
  });
  // An expectation rather than an assertion: returning here with the thread not joined would
  // terminate the program. The 30 seconds are only an upper bound, as the wait ends with the third
  // record.
  EXPECT_TRUE(collector_.waitForUploadCount(3, std::chrono::seconds(30)));
  // The third upload is recorded before its reply goes out, so the client may still be reading;
  // joining lets it finish.
  client.join();
  EXPECT_EQ(collector_.uploadCount(), 3u);
  collector_.clear();
  EXPECT_EQ(collector_.uploadCount(), 0u);
}

TEST_F(UploadCollectorTest, PrintsUploadsWithIdentifiersRedacted) {
  // The printer runs on a connection's thread while the test reads the lines on its own, hence the
  // mutex. The lambda refers to this local, so no request may come after the test body ends.
  struct Printed {
    dispatch::Mutex mutex;
    std::vector<std::string> lines TV_GUARDED_BY(mutex);
  } printed;
  collector_.setPrinter([&](const std::string& line) {
    dispatch::MutexLock lock(printed.mutex);
    printed.lines.push_back(line);
  });
  auto b = bundle({ns::Value(event("level_up", 1000, {ns::Value(param("name", ns::Value("a\"b\n")))}))});
  NANOSetString(b, Bundle::resettable_device_id, "SECRET-DEVICE");
  NANOSetString(b, Bundle::app_instance_id, "SECRET-INSTANCE");
  upload(encodedBatch({ns::Value(b)}));
  // A refused request has to reach the printer as well.
  testclient::send("GET", server_.url("/a"));

  dispatch::MutexLock lock(printed.mutex);
  // Five lines for the upload (request, bundle fields, one event, two user properties) and one for
  // the refused GET.
  ASSERT_EQ(printed.lines.size(), 6u);
  // Compares only the start, since the byte counts that follow depend on the compression.
  EXPECT_TRUE(printed.lines[0].starts_with("POST /a -> 204: 1 bundle, ")) << printed.lines[0];
  EXPECT_NE(printed.lines[1].find("app_id[14]=\"com.example\""), std::string::npos) << printed.lines[1];
  EXPECT_NE(printed.lines[1].find("resettable_device_id[19]=<redacted>"), std::string::npos) << printed.lines[1];
  // The value is a, a quote, b and a newline: the quote gets a backslash and the newline becomes
  // \x0a.
  EXPECT_EQ(printed.lines[2], "  event \"level_up\" at 1000 ms: {name=\"a\\\"b\\x0a\"}");
  EXPECT_EQ(printed.lines[3], "  user property \"_fot\" = 7");
  EXPECT_EQ(printed.lines[4], "  user property \"level\" = \"high\"");
  EXPECT_EQ(printed.lines[5], "GET /a -> 400: method \"GET\", not POST");
  // Searches whole lines, so app_instance_id is covered too, though no expectation above names it.
  for (const auto& line : printed.lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace services
