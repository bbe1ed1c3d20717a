// Opened URLs through the engine: the campaign row, the campaign information
// every later bundle carries, the hand-over's thread rule, and the preview
// header an opened URL puts on the server-side tagging upload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Bundle.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/proto/ANMPBFields.h"

namespace {

using core_test::MonitorReports;

ns::URL measurementURL(const std::string& text) { return *ns::URL::URLWithString(text); }

class OpenURLTest : public sdk_test::ServicesTest {
 protected:
  // Opened as the entry class hands a URL over, and waited for.
  void open(const std::string& text) {
    engine_->handleNonFirstOpenEventURL(measurementURL(text), ns::Clock::now());
    drain(*engine_);
  }
  std::shared_ptr<ANMPBAdCampaignInfo> storedCampaignInfo() {
    const ns::Value buffer = persisted().adCampaignInfoBuffer();
    return buffer.isData() ? ANMPBAdCampaignInfo::initWithBuffer(buffer.asData()) : nullptr;
  }
  static std::size_t entryCount(const std::shared_ptr<ANMPBAdCampaignInfo>& info) {
    return static_cast<std::size_t>(NANOGetArrayCount(info, ANMPBAdCampaignInfoField::deep_link_rad_params));
  }
};

TEST_F(OpenURLTest, ACampaignURLIsStoredAndItsInformationTravelsInEveryBundle) {
  sdk_test::useDeviceID("6D92078A-8246-4BA4-AE5B-76104861E7DC");
  startWithFreshConfiguration();
  ns::Clock::advance(60);
  open("scheme://x?utm_source=a&utm_medium=b&rclid=r1&rad_source=s");
  const auto rows = storedNamed("_cmp");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event->origin(), "auto");
  EXPECT_EQ(rows[0].timestamp, ns::Clock::now());
  EXPECT_EQ(rows[0].parameter("source"), ns::Value("a"));
  EXPECT_EQ(rows[0].parameter("medium"), ns::Value("b"));
  EXPECT_EQ(rows[0].parameter("rclid"), ns::Value("r1"));
  EXPECT_EQ(rows[0].parameter("_dlurl"), ns::Value("scheme://x"));
  EXPECT_EQ(rows[0].parameter("_dlqp"), ns::Value("utm_source=a&utm_medium=b&rclid=r1&rad_source=s"));
  EXPECT_FALSE(rows[0].has("_dlee"));
  const auto info = storedCampaignInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(NANOGetString(info, ANMPBAdCampaignInfoField::rclid), "r1");
  EXPECT_EQ(NANOGetInt64(info, ANMPBAdCampaignInfoField::click_timestamp_millis),
            static_cast<std::int64_t>(ns::Clock::now() * 1000));
  EXPECT_EQ(entryCount(info), 1u);
  EXPECT_EQ(NANOGetString(info, ANMPBAdCampaignInfoField::deep_link_url), "scheme://x");

  // Bundles of other events carry it too, until another campaign replaces it.
  ns::Clock::advance(3600);
  log("level_up");
  upload();
  ASSERT_TRUE(waitForUploads(1));
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.back().bundles.size(), 2u) << "one bundle per clock hour";
  for (const auto& bundle : uploads.back().bundles) {
    const auto carried =
        NANOGetMessage<ANMPBAdCampaignInfo>(bundle.message, ANMPBMeasurementBundleField::ad_campaign_info);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->protoBuffer(), info->protoBuffer());
  }
}

// Anyone can craft a URL: however many "rad_" parameters it holds, what is
// kept for every later bundle stays small.
TEST_F(OpenURLTest, TenThousandRadParametersLeaveTheCampaignInformationWithinTheCap) {
  startWithFreshConfiguration();
  std::string text = "scheme://x?";
  for (int i = 0; i < 10000; ++i) text += "rad_" + std::to_string(i) + "=" + std::string(300, 'v') + "&";
  text += "rad_short=v";
  open(text);
  ASSERT_EQ(storedNamed("_cmp").size(), 1u) << "the event itself is bounded by its own parameter limits";
  const auto info = storedCampaignInfo();
  ASSERT_TRUE(info);
  EXPECT_LE(entryCount(info), VUZCampaignInfoMaxRadParams);
  EXPECT_LT(info->protoBuffer()->size(), VUZCampaignInfoMaxRadParams * (VUZCampaignInfoMaxKeyLength + VUZCampaignInfoMaxValueLength + 8));
}

// Without a device ID or tracking permission the click identifiers are
// neither reported nor kept.
TEST_F(OpenURLTest, ClickIdentifiersNeedPermission) {
  startWithFreshConfiguration();
  open("scheme://x?utm_source=a&rclid=r1&tclid=t1");
  const auto rows = storedNamed("_cmp");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].has("rclid"));
  EXPECT_FALSE(rows[0].has("tclid"));
  EXPECT_EQ(rows[0].parameter("source"), ns::Value("a"));
  EXPECT_FALSE(storedCampaignInfo());
}

TEST_F(OpenURLTest, AURLHandedOverOnTheWorkerQueueIsRefused) {
  startWithFreshConfiguration();
  MonitorReports reports;
  worker([&] { engine_->handleNonFirstOpenEventURL(measurementURL("scheme://x?utm_source=a"), ns::Clock::now()); });
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23163).size(), 1u);
  EXPECT_TRUE(storedNamed("_cmp").empty());
}

// Server-side tagging upload: the preview key of an opened URL goes with the
// batch as a header; a key that would write another header line does not.
TEST_F(OpenURLTest, ThePreviewHeaderOfAnOpenedURLReachesTheCollector) {
  auto info = defaultInfo();
  info.emplace(kVUZSSTUploadEnabledInfoKey, true);
  useInfo(info);
  startWithFreshConfiguration();
  configure(config().setting("measurement.sst_upload_enabled", "1").sst(server_->url("/a"), std::nullopt, std::nullopt, 100));

  VUZAnalytics::handleOpenURL(measurementURL("scheme://x?sst_debug_enable=1&sst_preview_key=preview-7"));
  drain(*engine_);
  log("level_up");
  upload();
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_EQ(collector_.uploads().back().request.header("X-Sst-Server-Preview"), "preview-7");

  MonitorReports reports;
  VUZAnalytics::handleOpenURL(measurementURL("scheme://x?sst_debug_enable=1&sst_preview_key=k%0D%0AX-Injected:%201"));
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23380).size(), 1u);
  log("level_down");
  upload();
  ASSERT_TRUE(waitForUploads(2));
  const auto sent = collector_.uploads().back().request;
  EXPECT_EQ(sent.header("X-Sst-Server-Preview"), std::nullopt);
  EXPECT_EQ(sent.header("X-Injected"), std::nullopt);
}

}  // namespace
