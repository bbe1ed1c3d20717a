// An opened URL is anyone's to craft. Any text goes through what the engine
// does with it: the campaign event, the campaign information kept for every
// later bundle, and the server-side tagging preview switch. Checked: the
// campaign information holds at most its cap of entries, each key and value
// within its length cap, encodes and decodes back the same; every event
// parameter is a string or a number; the preview header, when set, is one
// HTTP token within its cap.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MeasurementFuzzSupport.h"
#include "measurement/core/VUZStringUtilities.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/proto/ANMPBFields.h"
#include "network/URLRequest.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkInfo(const std::shared_ptr<ANMPBAdCampaignInfo>& info) {
  if (!info) return;
  const ns::Value entries = NANOGetArray(info, ANMPBAdCampaignInfoField::deep_link_rad_params,
                                         ANMPBDeepLinkRadParamsEntry::messageClass());
  const ns::Array list = entries.isArray() ? entries.asArray() : ns::Array{};
  check(list.size() <= VUZCampaignInfoMaxRadParams);
  for (const auto& item : list) {
    const auto entry = item.ifObject<ANMPBDeepLinkRadParamsEntry>();
    check(entry != nullptr);
    const auto key = NANOGetString(entry, ANMPBDeepLinkRadParamsEntryField::key);
    const auto value = NANOGetString(entry, ANMPBDeepLinkRadParamsEntryField::value);
    check(key && key->starts_with(ANMRADPrefix) && vuz_UTF32Length(*key) <= VUZCampaignInfoMaxKeyLength);
    check(value && vuz_UTF32Length(*value) <= VUZCampaignInfoMaxValueLength);
  }
  const auto bytes = info->protoBuffer();
  check(bytes.has_value());
  const auto back = ANMPBAdCampaignInfo::initWithBuffer(*bytes);
  check(back && back->protoBuffer() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("measurement_campaign_url");
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const bool allowClickIDs : {true, false}) {
    const auto campaign = VUZCampaignEventFromURL(text, 1, {{"_ref", text}}, allowClickIDs);
    if (!campaign) continue;
    check(campaign->name == "_cmp" || campaign->name == "_cmpx");
    for (const auto& [key, value] : campaign->parameters) check(value.isString() || value.isNumber());
    if (!allowClickIDs) check(!campaign->parameters.contains("rclid"));
    checkInfo(VUZAdCampaignInfoFromParameters(campaign->parameters, 0, ANMURLWithoutQueryParameters(text)));
  }

  if (const auto url = ns::URL::URLWithString(text)) {
    VUZHandleSSTDebugModeWithURL(*url);
    if (const auto headers = VUZSSTPreviewHeadersInForce()) {
      check(headers->size() == 1);
      const ns::Value& key = headers->begin()->second;
      check(key.isString() && ns::HTTPIsToken(key.asString()) &&
            key.asString().size() <= VUZMeasurementSSTPreviewKeyMaxLength);
    }
  }
  fuzzsupport::settleAtExit();
  return 0;
}
