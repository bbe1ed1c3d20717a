/*
 * Feeds hand-built requests and uploads to requestLogLine() and compares whole lines. The helper
 * request() plants values containing the word secret in the headers, and one case has another in
 * its query, so a single search of each line catches a leak from either place.
 */
#include "services/RequestLog.h"

#include <gtest/gtest.h>

namespace services {
namespace {

RecordedRequest request(const std::string& method, const std::string& path, const std::string& query = "") {
  RecordedRequest r;
  r.method = method;
  r.path = path;
  r.target = path + query;
  r.headers = {{"Authorization", "VIS_v2 secret-refresh-token"}, {"x-goog-api-key", "secret-key"}};
  return r;
}

// One inner list per bundle, holding its event names in order. The batch is set even when there
// are no bundles, because a null batch would mean that the body was not an upload.
CollectedUpload upload(const std::vector<std::vector<std::string>>& bundles) {
  CollectedUpload u;
  u.batch = ANMPBMeasurementBatch::initWithMessageInfo();
  for (const auto& names : bundles) {
    UploadedBundle bundle;
    for (const auto& name : names) bundle.events.push_back(UploadedEvent{name, 0, {}, nullptr});
    u.bundles.push_back(std::move(bundle));
  }
  return u;
}

TEST(RequestLogTest, OneLinePerRequestWithoutSecrets) {
  const CollectedUpload two = upload({{"_f", "_e"}, {"level_up"}});
  // No batch, only a problem: this takes the branch for a body that could not be read.
  CollectedUpload refused;
  refused.problem = "body does not inflate";
  const CollectedUpload empty = upload({});
  struct Case {
    RecordedRequest request;
    // Points at one of the uploads above, which outlive the cases, or is null for a request that
    // is not an upload.
    const CollectedUpload* upload;
    std::string expected;
  } cases[] = {
      {request("POST", "/v1/projects/tarvolen/installations/"), nullptr, "POST /v1/projects/tarvolen/installations/"},
      {request("POST", "/v1/projects/tarvolen/installations/dAbc123/authTokens:generate"), nullptr,
       "POST /v1/projects/tarvolen/installations/<redacted>/authTokens:generate"},
      {request("DELETE", "/v1/projects/tarvolen/installations/dAbc123"), nullptr,
       "DELETE /v1/projects/tarvolen/installations/<redacted>"},
      {request("GET", "/config/app/1:555:ios:abc", "?app_instance_id=secret-id&platform=ios"), nullptr,
       "GET /config/app/1:555:ios:abc"},
      {request("POST", "/a"), &two, "POST /a events: _f, _e | level_up"},
      {request("POST", "/a"), &empty, "POST /a events: (no bundle)"},
      {request("PUT", "/a"), &refused, "PUT /a (not an upload: body does not inflate)"},
  };
  for (const auto& c : cases) {
    const std::string line = requestLogLine(c.request, c.upload);
    EXPECT_EQ(line, c.expected);
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace services
