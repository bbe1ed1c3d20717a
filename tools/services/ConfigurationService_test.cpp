/*
 * Runs the configuration service behind a local server and checks it from both ends: what an HTTP
 * client receives and what the service recorded. The fixture mounts the handler and stores one
 * configuration, and the tests then send requests through the curl client, changing the
 * configuration or queueing replies through the service object as they go. Recorded fetches are
 * compared by position, so the order in which requests are sent matters. The date parser is tested
 * directly, without a server.
 */
#include "services/ConfigurationService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/CurlTestClient.h"

namespace services {
namespace {

const std::string kAppID = "1:123456:macos:abcdef";
const std::string kETag = "\"v1\"";
const std::string kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
// The second byte, 0x15, is 21, the length of kAppID; an ID of another length needs another byte
// here for the message to stay well formed.
const std::string kBody = std::string("\x12\x15", 2) + kAppID;  // a configuration naming the app (tag 2)

// Compares whole lines, so the case of the name and the single space after the colon count too.
bool hasHeader(const testclient::Result& result, const std::string& line) {
  return std::find(result.headerLines.begin(), result.headerLines.end(), line) != result.headerLines.end();
}

class ConfigurationServiceTest : public ::testing::Test {
 protected:
  // Runs anew for each test, so each one starts with this single configuration and no recorded
  // fetches.
  ConfigurationServiceTest() {
    server_.mount(std::string(ConfigurationService::kPath), service_.handler());
    service_.setConfiguration(kAppID, kBody, kETag, kLastModified);
  }

  // The fetch as the engine sends it: the app ID percent-encoded, the three query keys.
  std::string fetchURL(const std::string& appID = "1%3A123456%3Amacos%3Aabcdef",
                       const std::string& query = "platform=macos&runtime_version=0&ziv_version=121902") const {
    // An empty query leaves out the "?" as well. The default ID decodes to kAppID, since %3A is a
    // colon.
    return server_.url("/config/app/" + appID + (query.empty() ? "" : "?" + query));
  }

  // Members are destroyed in reverse order, so service_ goes before server_. That works because a
  // handler the server still holds owns a share of the service's state.
  LocalServer server_;
  ConfigurationService service_;
};

TEST_F(ConfigurationServiceTest, ServesTheConfigurationWithItsValidators) {
  const auto result = testclient::send("GET", fetchURL());
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, kBody);
  EXPECT_TRUE(hasHeader(result, "ETag: " + kETag));
  EXPECT_TRUE(hasHeader(result, "Last-Modified: " + kLastModified));
  EXPECT_TRUE(hasHeader(result, "Content-Type: application/x-protobuf"));

  const auto fetches = service_.fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].appID, kAppID);
  EXPECT_EQ(fetches[0].platform, "macos");
  EXPECT_EQ(fetches[0].runtimeVersion, "0");
  EXPECT_EQ(fetches[0].zivVersion, "121902");
  EXPECT_EQ(fetches[0].ifNoneMatch, std::nullopt);
  EXPECT_EQ(fetches[0].status, 200);

  // A new configuration is served from then on.
  service_.setConfiguration(kAppID, "other", "\"v2\"", "");
  // The old tag no longer matches "v2", so the full new body comes back. The configuration was
  // stored with an empty date, hence no Last-Modified line.
  const auto changed = testclient::send("GET", fetchURL(), {"If-None-Match: " + kETag});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "other");
  EXPECT_FALSE(std::any_of(changed.headerLines.begin(), changed.headerLines.end(),
                           [](const std::string& line) { return line.starts_with("Last-Modified"); }));
}

// Each row sends its headers against the same stored configuration. A date matches when it is not
// before the stored one: 7 November gives 304 and 5 November 200, while "yesterday" does not parse
// and so gives 200.
TEST_F(ConfigurationServiceTest, ConditionalFetches) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no validators", {}, 200},
      {"the entity tag", {"If-None-Match: " + kETag}, 304},
      {"the entity tag, weak", {"If-None-Match: W/" + kETag}, 304},
      {"one of a list", {"If-None-Match: \"x\", " + kETag}, 304},
      {"any tag", {"If-None-Match: *"}, 304},
      {"another tag", {"If-None-Match: \"v0\""}, 200},
      {"the entity tag decides over the date", {"If-None-Match: \"v0\"", "If-Modified-Since: " + kLastModified}, 200},
      {"the same text", {"If-Modified-Since: " + kLastModified}, 304},
      {"a later date", {"If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT"}, 304},
      {"an earlier date", {"If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT"}, 200},
      {"not a date", {"If-Modified-Since: yesterday"}, 200},
  };
  for (const auto& c : cases) {
    const auto result = testclient::send("GET", fetchURL(), c.headers);
    EXPECT_EQ(result.status, c.status) << c.name;
    if (c.status == 304) {
      EXPECT_TRUE(result.body.empty()) << c.name;
      EXPECT_TRUE(hasHeader(result, "ETag: " + kETag)) << c.name;
    } else {
      EXPECT_EQ(result.body, kBody) << c.name;
    }
  }
  const auto fetches = service_.fetches();
  ASSERT_EQ(fetches.size(), std::size(cases));
  // Index 6 is the row that sends both headers, so a row inserted before it shifts this number.
  // Both values are recorded although the tag alone decided the reply.
  EXPECT_EQ(fetches[6].ifNoneMatch, "\"v0\"");
  EXPECT_EQ(fetches[6].ifModifiedSince, kLastModified);
}

// Each row departs from a good fetch in one respect, so its status can be traced to a single check
// in the service.
TEST_F(ConfigurationServiceTest, RefusesWhatIsNotAFetch) {
  const std::string empty;
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    long status;
  } cases[] = {
      {"a POST", "POST", fetchURL(), 405},
      {"no platform", "GET", fetchURL("1%3A123456%3Amacos%3Aabcdef", "runtime_version=0&ziv_version=121902"), 400},
      {"no library version", "GET", fetchURL("1%3A123456%3Amacos%3Aabcdef", "platform=macos&runtime_version=0"), 400},
      {"no query", "GET", fetchURL("1%3A123456%3Amacos%3Aabcdef", ""), 400},
      {"no app ID", "GET", fetchURL(""), 404},
      {"an app without a configuration", "GET", fetchURL("1%3A999%3Amacos%3Aabcdef"), 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testclient::send(c.method, c.url, {}, c.method == "POST" ? &empty : nullptr).status, c.status) << c.name;
  }
  // The same URL would be served with 200 while the configuration is stored, so the 404 comes from
  // its removal.
  service_.removeConfiguration(kAppID);
  EXPECT_EQ(testclient::send("GET", fetchURL()).status, 404);
}

// Scripted replies take the next fetches whatever they ask, then the service
// answers by itself again.
TEST_F(ConfigurationServiceTest, ScriptedRepliesComeFirst) {
  // Seven replies are queued for eight requests. The last request finds the queue empty, and since
  // it carries the stored tag the service itself answers 304.
  service_.scriptReplies({ConfigurationService::configurationReply("scripted", "\"s\"", ""), Reply::text(304, ""),
                          Reply::text(404, ""), Reply::retryAfter(429, 60), Reply::text(503, ""),
                          Reply::text(500, ""), Reply::closedConnection()});
  // For the closed connection curl reports CURLE_GOT_NOTHING and there is no status, which the
  // service records as 0 too.
  struct Expected {
    CURLcode code;
    long status;
  } expected[] = {{CURLE_OK, 200}, {CURLE_OK, 304}, {CURLE_OK, 404}, {CURLE_OK, 429},
                  {CURLE_OK, 503}, {CURLE_OK, 500}, {CURLE_GOT_NOTHING, 0}, {CURLE_OK, 304}};
  std::vector<testclient::Result> results;
  for (const auto& e : expected) {
    results.push_back(testclient::send("GET", fetchURL(), {"If-None-Match: " + kETag}));
    EXPECT_EQ(results.back().code, e.code);
    EXPECT_EQ(results.back().status, e.status);
  }
  EXPECT_EQ(results[0].body, "scripted");
  EXPECT_TRUE(hasHeader(results[0], "ETag: \"s\""));
  EXPECT_TRUE(hasHeader(results[3], "Retry-After: 60"));

  std::vector<int> statuses;
  for (const auto& f : service_.fetches()) statuses.push_back(f.status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 304, 404, 429, 503, 500, 0, 304}));
  // All eight fetches are recorded by now, so a limit of zero is enough.
  EXPECT_TRUE(service_.waitForFetchCount(8, std::chrono::milliseconds(0)));
  service_.clear();
  EXPECT_EQ(service_.fetchCount(), 0u);
}

// The two valid rows pin the result to UTC seconds; the others spoil one part each or use another
// layout. "Sun, 6 Nov" makes the text 28 characters long and the "Sunday" form 30, so both fail
// the length check of 29.
TEST(ConfigurationServiceDateTest, ParsesThePreferredFormOnly) {
  struct Case {
    const char* text;
    std::optional<long long> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Noo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  // Compared as optionals, so the 0 of the 1970 row stays distinct from nullopt.
  for (const auto& c : cases) EXPECT_EQ(ConfigurationService::parseHTTPDate(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace services
