// The deferred deep link against the local deep-link service: when it is
// asked for, what the request says, what each reply does to the stored
// retrieval state, and what becomes of a retrieved link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZDeferredDeepLink.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "services/DeepLinkService.h"

namespace {

using core_test::MonitorReports;

// Holds a space, '+', '&' and '=', so the request test can see each of them percent-encoded.
constexpr const char* kDeviceID = "6D92078A 8246+4BA4&AE5B=76104861E7DC";

// Runs the engine against a local server with the deep-link service mounted, the Info.plist switch
// on and a device ID present. A test therefore starts from a state where asking is possible and
// takes away what it wants to examine.
class DeferredDeepLinkTest : public sdk_test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    server_->mount(std::string(services::DeepLinkService::kPath), service_.handler());
    sdk_test::useDeviceID(kDeviceID);
    switchOn(true);
  }
  std::map<std::string, std::string> serviceOrigins() const override {
    auto origins = ServicesTest::serviceOrigins();
    // The engine reads its service origin from this variable, so its requests go to the test
    // server instead of the built-in origin.
    origins[VUZDeferredDeepLinkOriginVariable] = server_->origin();
    return origins;
  }

  // Builds the Info.plist anew on each call. Off means that the key is absent, not that it is
  // stored as false.
  void switchOn(bool on) {
    auto info = defaultInfo();
    // The application's own link scheme.
    info.emplace("CFBundleURLTypes",
                 ns::Array{ns::Dictionary{{"CFBundleURLSchemes", ns::Array{"tarvolen"}}}});
    if (on) info.emplace(VUZDeferredDeepLinkEnabledPlistKey, true);
    useInfo(info);
  }
  // Asks, as the start does after a configuration reply, and waits for the reply.
  bool request(std::size_t expectedRequests) {
    // Calls the request directly, past shouldAllowRequestDeferredDeepLink, so the switch and the
    // retry limit play no part. `expectedRequests` is the total since the test began, not the
    // number for this call. The request count only shows that the GET arrived; waitForExchange
    // then waits for the exchange to end.
    worker([&] { peer().requestDeferredDeepLink(); });
    return service_.waitForRequestCount(expectedRequests, std::chrono::seconds(30)) && waitForExchange();
  }
  VUZMeasurementTestPeer peer() { return VUZMeasurementTestPeer(*engine_); }
  // Both values go together: a stored result would stop the decision early, and a leftover count
  // would add to the one the next case expects.
  void forgetRetrieval() {
    persisted().setDeferredDeepLinkRetrievalComplete(ns::Value());
    persisted().setDeferredDeepLinkRetryCount(0);
  }

  services::DeepLinkService service_;
};

// The start asks for the link once the expired configuration has been
// fetched; the GET carries the stated path and keys, every value encoded.
TEST_F(DeferredDeepLinkTest, TheRequestAfterTheFirstConfigurationFetch) {
  // The start only notes that a request is due; nothing reaches the service until the
  // configuration has been fetched.
  start();
  worker([&] { EXPECT_TRUE(peer().shouldRequestDeferredDeepLinkAfterConfigFetch()); });
  EXPECT_EQ(service_.requestCount(), 0u);
  setConnected(true);
  worker([&] { peer().fetchRemoteConfig(); });
  ASSERT_TRUE(waitForFetches(1));
  // The reachability change starts an exchange of its own: when it still holds
  // the network as a fetch ends, the request waits for the next upload pass,
  // which the test runs instead of moving the clock to it.
  ASSERT_TRUE(waitFor([&] {
    // Looked at first, so a request that went out by itself ends the wait without another upload
    // pass.
    if (service_.requestCount() >= 1) return true;
    worker([&] {
      if (peer().isDeferredDeepLinkRequestPostponed() && VUZMeasurementTestPeer(*engine_).isNetworkReadyForRequest())
        VUZMeasurementTestPeer(*engine_).uploadData();
    });
    return false;
  }));
  ASSERT_TRUE(waitForExchange());
  const auto sent = service_.requests().at(0);
  EXPECT_EQ(sent.request.method, "GET");
  EXPECT_EQ(sent.request.path, services::DeepLinkService::kPath);
  // A list of pairs, so the order is checked and an extra key would fail the comparison. It also
  // shows that test mode, dma_cps and npa are left out here.
  const std::vector<std::pair<std::string, std::string>> query = {
      {"sdk_version", "121902"}, {"rdid", kDeviceID},  {"id_type", "idfa"},
      {"bundleid", "net.tarvolen.vpn"}, {"retry", "0"}, {"gcs", VUZConsentSettingsUtil::consentSignals()},
      {"dma", "1"}};  // a DMA region until a configuration says otherwise
  EXPECT_EQ(sent.query, query);
  // The query above is already decoded, so the encoding is checked on the raw target. The closing
  // '&' shows that the value ends there and was not split at its own '&'.
  EXPECT_NE(sent.request.target.find("rdid=6D92078A%208246%2B4BA4%26AE5B%3D76104861E7DC&"), std::string::npos)
      << sent.request.target;
  EXPECT_EQ(sent.request.header("Content-Type"), std::nullopt);
  // No click was registered, so the service has no content to give, and that still finishes the
  // retrieval as a success.
  EXPECT_EQ(sent.status, 204);
  EXPECT_EQ(persisted().deferredDeepLinkRetrievalComplete(), ns::Value(VUZDeferredDeepLinkRetrievalSuccess));
  // Sending the request used up the flag, so a further configuration fetch would not ask again.
  worker([&] { EXPECT_FALSE(peer().shouldRequestDeferredDeepLinkAfterConfigFetch()); });
}

TEST_F(DeferredDeepLinkTest, WhatEachReplyLeavesBehind) {
  startWithFreshConfiguration();
  struct Case {
    const char* name;
    services::Reply reply;
    ns::Value retrieval;  // stored state after the reply
    std::int64_t retries;
    // Empty means that no particular line is looked for, not that the log has to stay silent.
    std::optional<std::int64_t> code;  // a line it logs
  };
  // The accepted statuses store success and leave the count at 0, whatever the body. The failures
  // leave the result null and raise the count from 0 to 1.
  const std::vector<Case> cases = {
      {"a link", services::DeepLinkService::clickReply({"tarvolen://promo?utm_source=ad", 1699999000, "r1", {}}),
       VUZDeferredDeepLinkRetrievalSuccess, 0, 23200},
      {"no content", services::Reply::text(204, ""), VUZDeferredDeepLinkRetrievalSuccess, 0, 23201},
      {"not modified", services::Reply::text(304, ""), VUZDeferredDeepLinkRetrievalSuccess, 0, 23201},
      // An error page served with 200 finishes the retrieval all the same.
      {"an error page", services::Reply::text(200, "<html>busy</html>"), VUZDeferredDeepLinkRetrievalSuccess, 0, 23202},
      {"a link that is a number", services::Reply::json(200, R"({"deeplink": 7})"),
       VUZDeferredDeepLinkRetrievalSuccess, 0, std::nullopt},
      // The transfer stops at the cap: no whole answer came, an attempt failed.
      {"too large", services::Reply::json(200, "{\"deeplink\": \"s://h\", \"x\": \"" +
                                                   std::string(VUZDeferredDeepLinkMaxReplyBytes, 'x') + "\"}"),
       ns::Value(), 1, 23199},
      {"a server error", services::Reply::text(500, "down"), ns::Value(), 1, 23199},
      {"not found", services::Reply::text(404, ""), ns::Value(), 1, 23199},
      {"no reply", services::Reply::closedConnection(), ns::Value(), 1, 23199},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Without this the failures would add up, and the second one would leave 2 instead of 1.
    forgetRetrieval();
    service_.scriptReplies({c.reply});
    // Created inside the loop, so a line logged in an earlier case cannot satisfy a later one.
    MonitorReports reports;
    ASSERT_TRUE(request(++sent)) << c.name;
    // Lets work still queued by the reply finish before the stored state is read.
    drain(*engine_);
    EXPECT_EQ(persisted().deferredDeepLinkRetrievalComplete(), c.retrieval) << c.name;
    EXPECT_EQ(persisted().deferredDeepLinkRetryCount(), c.retries) << c.name;
    if (c.code) EXPECT_FALSE(reports.withCode(*c.code).empty()) << c.name;
    // The success line appears once for the usable link and not at all for the others, including
    // the numeric link, whose case names no code.
    EXPECT_EQ(reports.withCode(23200).size(), c.code == 23200 ? 1u : 0u) << c.name;
    // The network has to be given back on the failure paths too, even when the connection closed
    // without a reply.
    worker([&] { EXPECT_FALSE(VUZMeasurementTestPeer(*engine_).isNetworkRequestPending()) << c.name; });
  }
  EXPECT_TRUE(storedNamed("_cmp").empty()) << "the application delegate never takes a link here";
}

// The application is offered the link on the main thread; here it declines,
// unless a test answers in its place.
TEST_F(DeferredDeepLinkTest, TheOfferToTheApplication) {
  startWithFreshConfiguration();
  // The click is registered under the device ID, so finding it depends on the service decoding
  // rdid back to the same text.
  service_.setClick(kDeviceID, {"tarvolen://promo?utm_source=ad&utm_medium=cpc", 1699999000, "r1", "b1"});
  MonitorReports reports;
  ASSERT_TRUE(request(1));
  // The offer runs on the main queue after the exchange has ended, so its refusal has to be waited
  // for.
  ASSERT_TRUE(waitFor([&] { return !reports.withCode(23204).empty(); }));
  drain(*engine_);
  EXPECT_TRUE(storedNamed("_cmp").empty());

  std::vector<std::pair<std::string, std::optional<ns::Dictionary>>> offered;
  // From here on the link is taken. The function captures the local list by reference, so it has
  // to be removed before the test returns.
  VUZMeasurementTestPeer::setDeepLinkDelegateAnswerForTesting(
      [&](const ns::URL& link, const std::optional<ns::Dictionary>& extraInfo) {
        EXPECT_TRUE(dispatch::isMainThread());
        offered.emplace_back(link.absoluteString(), extraInfo);
        return true;
      });
  // The first reply finished the retrieval although the application declined the link; clearing
  // that state starts the second round afresh.
  forgetRetrieval();
  ASSERT_TRUE(request(2));
  // The campaign passes through the main queue and then the worker queue before it is stored, so
  // the queues are drained repeatedly until the row appears.
  ASSERT_TRUE(waitFor([&] {
    drain(*engine_);
    return !storedNamed("_cmp").empty();
  }));
  // The declined offer came before the function was set, so only the second one is in the list.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].first, "tarvolen://promo?utm_source=ad&utm_medium=cpc");
  // The application gets the timestamp alone; the click identifiers go to the campaign report.
  EXPECT_EQ(offered[0].second, (ns::Dictionary{{"timestamp", 1699999000.0}}));
  const auto row = storedNamed("_cmp").at(0);
  // The row mixes two origins: "ddp" and the click identifiers come from the extra parameters,
  // "source" from the link's own utm_source.
  EXPECT_EQ(row.parameter("_cis"), ns::Value("ddp"));
  EXPECT_EQ(row.parameter("source"), ns::Value("ad"));
  EXPECT_EQ(row.parameter("rclid"), ns::Value("r1"));
  EXPECT_EQ(row.parameter("rbraid"), ns::Value("b1"));
  // Restores the declining answer before `offered`, which the function refers to, goes out of
  // scope.
  VUZMeasurementTestPeer::setDeepLinkDelegateAnswerForTesting(nullptr);
}

// A link comes from outside: only web links and the application's own
// scheme (in any case) are offered and become campaigns; any other is
// refused with a log line and never reaches the application.
TEST_F(DeferredDeepLinkTest, OnlyWebLinksAndTheApplicationsSchemesAreOffered) {
  startWithFreshConfiguration();
  std::vector<std::string> offered;
  VUZMeasurementTestPeer::setDeepLinkDelegateAnswerForTesting(
      [&](const ns::URL& link, const std::optional<ns::Dictionary>&) {
        offered.push_back(link.absoluteString());
        return true;
      });
  struct Case {
    const char* link;
    bool offered;
  };
  // The refused links carry utm_source as well, so a missing campaign is due to the scheme and not
  // to a lack of campaign data. They come first, so the total stays 0 through three cases and then
  // rises to 1, 2 and 3.
  const Case cases[] = {
      {"javascript:alert(document.cookie)//?utm_source=ad", false},
      {"file:///etc/passwd?utm_source=ad", false},
      {"otherapp://promo?utm_source=ad", false},
      {"https://promo.example/landing?utm_source=ad", true},
      {"http://promo.example/landing?utm_source=ad", true},
      {"TARVOLEN://promo?utm_source=ad", true},
  };
  std::size_t sent = 0;
  std::size_t campaigns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    forgetRetrieval();
    // The reply is scripted, so the link arrives whatever device ID the request carried.
    service_.scriptReplies({services::DeepLinkService::clickReply({c.link, 1699999000, "r1", {}})});
    MonitorReports reports;
    ASSERT_TRUE(request(++sent));
    if (c.offered) {
      ++campaigns;
      // Stored rows pile up over the cases, so the wait is for the running total.
      ASSERT_TRUE(waitFor([&] {
        drain(*engine_);
        return storedNamed("_cmp").size() == campaigns;
      }));
      ASSERT_EQ(offered.size(), campaigns);
      EXPECT_EQ(offered.back(), c.link);
      EXPECT_TRUE(reports.withCode(23391).empty());
    } else {
      // A check that nothing happened must not pass just by looking too early. The main queue is
      // drained first, where an offer would run, and then the engine, where its campaign would be
      // stored.
      dispatch::runloop::drainMain();
      drain(*engine_);
      ASSERT_EQ(reports.withCode(23391).size(), 1u);
      EXPECT_EQ(reports.withCode(23391)[0].level, 3);
      EXPECT_EQ(offered.size(), campaigns);
      EXPECT_EQ(storedNamed("_cmp").size(), campaigns);
    }
  }
  VUZMeasurementTestPeer::setDeepLinkDelegateAnswerForTesting(nullptr);
}

TEST_F(DeferredDeepLinkTest, WhetherToAsk) {
  startWithFreshConfiguration();
  struct Case {
    const char* name;
    // Runs after the defaults are restored and changes one condition, so a refusal can be put down
    // to that change.
    std::function<void()> arrange;
    bool allowed;
    // The one decision line expected. Empty means that the decision has to be silent, as it is for
    // the Info.plist switch.
    std::optional<std::int64_t> code;
  };
  // The order follows the rules as the code tests them, and each refusing case passes the rules
  // before its own. The count of 5 is refused because the comparison includes the limit itself.
  const std::vector<Case> cases = {
      {"allowed", [] {}, true, 23197},
      {"no Info.plist switch", [&] { switchOn(false); }, false, std::nullopt},
      {"finished before", [&] { persisted().setDeferredDeepLinkRetrievalComplete(VUZDeferredDeepLinkRetrievalFailed); },
       false, 23194},
      {"five failed attempts", [&] { persisted().setDeferredDeepLinkRetryCount(5); }, false, 23195},
      {"limited ad tracking", [] { sdk_test::useDeviceID(std::nullopt); }, false, 23196},
  };
  for (const auto& c : cases) {
    // All three settings are restored each time, because the cases before may have changed the
    // stored state, the switch or the device ID.
    forgetRetrieval();
    switchOn(true);
    sdk_test::useDeviceID(kDeviceID);
    c.arrange();
    MonitorReports reports;
    bool allowed = false;
    worker([&] { allowed = peer().shouldAllowRequestDeferredDeepLink(); });
    EXPECT_EQ(allowed, c.allowed) << c.name;
    std::vector<std::int64_t> codes;
    for (const auto& report : reports.all()) {
      // Keeps only the lines of the decision, so other engine messages do not matter. The whole
      // list is compared, so a second decision line would fail the case.
      if (report.code >= 23193 && report.code <= 23197) codes.push_back(report.code);
    }
    EXPECT_EQ(codes, c.code ? std::vector<std::int64_t>{*c.code} : std::vector<std::int64_t>{}) << c.name;
  }
  // The last case refuses for limited tracking, which stores nothing, so the state cleared at its
  // beginning is still null.
  EXPECT_EQ(persisted().deferredDeepLinkRetrievalComplete(), ns::Value()) << "forgotten by the last case";
  // The loop cleared the failure that its own retry-limit case had stored, so the limit is reached
  // once more to look at the stored result.
  persisted().setDeferredDeepLinkRetryCount(5);
  worker([&] { peer().shouldAllowRequestDeferredDeepLink(); });
  EXPECT_EQ(persisted().deferredDeepLinkRetrievalComplete(), ns::Value(VUZDeferredDeepLinkRetrievalFailed))
      << "the retry limit finishes the retrieval as failed";
}

// Not sent without a device ID (nothing counted), nor beside another
// exchange: then it goes first at the next upload pass.
TEST_F(DeferredDeepLinkTest, NoDeviceIDAndABusyNetwork) {
  startWithFreshConfiguration();
  sdk_test::useDeviceID(std::string(VUZZeroResettableDeviceID));  // the platform's "none"
  MonitorReports reports;
  worker([&] { peer().requestDeferredDeepLink(); });
  EXPECT_EQ(reports.withCode(23382).size(), 1u);
  // The request ended before anything was sent, so no reply could count as a failed attempt.
  EXPECT_EQ(persisted().deferredDeepLinkRetryCount(), 0);

  sdk_test::useDeviceID(kDeviceID);
  // The gate holds back the reply to the upload, which keeps the network taken for as long as the
  // test needs.
  auto gate = std::make_shared<services::Gate>();
  services::Reply held = services::Reply::text(204, "");
  held.gate = gate;
  collector_.scriptReplies({held});
  log("level_up");
  upload();
  // Waits until the upload has reached the collector, so the network is known to be busy when the
  // link is asked for.
  ASSERT_TRUE(collector_.waitForUploadCount(1, std::chrono::seconds(30)));
  // Request and check share one block on the worker queue, so no upload pass can run between them
  // and send the postponed request.
  worker([&] {
    peer().requestDeferredDeepLink();
    EXPECT_TRUE(peer().isDeferredDeepLinkRequestPostponed());
  });
  EXPECT_EQ(reports.withCode(23383).size(), 1u);
  gate->open();
  ASSERT_TRUE(waitForExchange());
  // A free network alone does not send the postponed request; it takes another upload pass.
  EXPECT_EQ(service_.requestCount(), 0u);

  // Gives the next pass something to upload. The pass sends the postponed request instead, so the
  // collector still has one upload at the end.
  log("level_down");
  upload();
  ASSERT_TRUE(service_.waitForRequestCount(1, std::chrono::seconds(30)));
  ASSERT_TRUE(waitForExchange());
  worker([&] { EXPECT_FALSE(peer().isDeferredDeepLinkRequestPostponed()); });
  EXPECT_EQ(collector_.uploadCount(), 1u) << "the upload waits for the next pass";
}

// Tests the URL builder alone, with no engine or server, by changing one request step by step.
TEST(DeferredDeepLinkURL, ConsentAdditions) {
  VUZDeferredDeepLinkRequest request;
  request.libraryVersion = 121902;
  request.resettableDeviceID = "id";
  request.bundleID = "b";
  // Captures the request by reference, so each call shows the changes made up to then.
  const auto query = [&] { return VUZDeferredDeepLinkURL("https://h", request)->query().value_or(""); };
  const std::string base = "sdk_version=121902&rdid=id&id_type=idfa&bundleid=b&retry=0";
  // A request with nothing optional filled in still states dma; the other consent keys and the
  // test parameter are absent.
  EXPECT_EQ(query(), base + "&dma=0");
  request.retryCount = 3;
  request.testMode = true;
  request.consentSignals = "G1-1";
  request.isDMARegion = true;
  // Given out of order on purpose of the check: the set sorts them to "a" and "b&c", which join to
  // "ab&c" and are sent as "ab%26c".
  request.corePlatformServices = {"b&c", "a"};
  request.adPersonalization = 0;
  EXPECT_EQ(query(), "sdk_version=121902&rdid=id&id_type=idfa&bundleid=b&retry=3&ddl_test=1&gcs=G1-1&dma=1"
                     "&dma_cps=ab%26c&npa=1");
  // The services are still filled in from above, yet "-" replaces them, because denial is tested
  // before region and services.
  request.adUserDataDenied = true;
  request.isDMARegion = false;
  request.adPersonalization = 1;
  EXPECT_EQ(query(), "sdk_version=121902&rdid=id&id_type=idfa&bundleid=b&retry=3&ddl_test=1&gcs=G1-1&dma=0"
                     "&dma_cps=-&npa=0")
      << "ad user data denied marks the services even outside a DMA region";
}

}  // namespace
