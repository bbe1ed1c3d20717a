/*
 * Drives the deep link handler over real HTTP: the fixture mounts it on a local server, and the
 * tests send requests with the curl client, then check the replies and what the service recorded.
 * The device ID in the query decides whether a registered click is found or none.
 */
#include "services/DeepLinkService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/CurlTestClient.h"

namespace services {
namespace {

class DeepLinkServiceTest : public ::testing::Test {
 protected:
  DeepLinkServiceTest() { server_.mount(std::string(DeepLinkService::kPath), service_.handler()); }

  // Puts `deviceID` into the query as it is, so the caller percent-encodes it; a test that needs a
  // key missing passes its own `rest`.
  std::string requestURL(const std::string& deviceID,
                         const std::string& rest = "&id_type=idfa&bundleid=net.tarvolen.vpn&retry=0") const {
    return server_.url(std::string(DeepLinkService::kPath) + "?sdk_version=121902&rdid=" + deviceID + rest);
  }

  // Declared first, so destroyed after service_; the mounted handler still has its state then, as
  // it shares ownership.
  LocalServer server_;
  DeepLinkService service_;
};

TEST_F(DeepLinkServiceTest, AnswersARegisteredClickAndNothingForOtherDevices) {
  service_.setClick("dev 1", {"tarvolen://promo?utm_source=ad", 1699999000.5, "r1", std::nullopt});
  const auto clicked = testclient::send("GET", requestURL("dev%201"));
  EXPECT_EQ(clicked.status, 200);
  const auto body = nlohmann::json::parse(clicked.body);
  EXPECT_EQ(body.at("deeplink"), "tarvolen://promo?utm_source=ad");
  EXPECT_EQ(body.at("timestamp"), 1699999000.5);
  EXPECT_EQ(body.at("rclid"), "r1");
  EXPECT_FALSE(body.contains("rbraid"));

  const auto other = testclient::send("GET", requestURL("dev2"));
  EXPECT_EQ(other.status, 204);
  EXPECT_TRUE(other.body.empty());

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Item 1 because requestURL puts "rdid" second; the "dev%201" sent is recorded decoded.
  EXPECT_EQ(requests[0].query.at(1), (std::pair<std::string, std::string>{"rdid", "dev 1"}));
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[1].status, 204);
}

TEST_F(DeepLinkServiceTest, RefusesMalformedRequestsAndServesScriptedRepliesFirst) {
  const std::string body = "x";
  EXPECT_EQ(testclient::send("POST", requestURL("dev"), {}, &body).status, 405);
  const auto missing = testclient::send("GET", requestURL("dev", "&id_type=idfa&retry=0"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("bundleid"), std::string::npos);

  service_.scriptReplies({Reply::text(503, "busy")});
  EXPECT_EQ(testclient::send("GET", requestURL("dev")).status, 503);
  EXPECT_EQ(testclient::send("GET", requestURL("dev")).status, 204);
  // The refused and scripted requests count too: 405, 400, 503 and 204 make four.
  EXPECT_TRUE(service_.waitForRequestCount(4, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace services
