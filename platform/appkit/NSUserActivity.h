#pragma once
// A user activity handed over to the application to continue (a web page to
// show, for example).

#include <optional>
#include <string>
#include <string_view>

#include "foundation/URL.h"
#include "foundation/Value.h"

inline constexpr std::string_view NSUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

class NSUserActivity final : public ns::Object {
 public:
  explicit NSUserActivity(std::string_view activityType) : activityType_(activityType) {}
  std::string className() const override { return "NSUserActivity"; }
  std::string description() const override { return "<NSUserActivity " + activityType_ + ">"; }

  const std::string& activityType() const { return activityType_; }
  const std::optional<ns::URL>& webpageURL() const { return webpageURL_; }
  void setWebpageURL(std::optional<ns::URL> url) { webpageURL_ = std::move(url); }
  // The page that linked to the web page, when known.
  const std::optional<ns::URL>& referrerURL() const { return referrerURL_; }
  void setReferrerURL(std::optional<ns::URL> url) { referrerURL_ = std::move(url); }
  const ns::Dictionary& userInfo() const { return userInfo_; }
  void setUserInfo(ns::Dictionary userInfo) { userInfo_ = std::move(userInfo); }

 private:
  std::string activityType_;
  std::optional<ns::URL> webpageURL_;
  std::optional<ns::URL> referrerURL_;
  ns::Dictionary userInfo_;
};
