#pragma once
// An installation's auth token as the public interface hands it out.

#include <string>

#include "foundation/Date.h"
#include "foundation/Value.h"

class RIRInstallationsAuthTokenResult : public ns::Object {
 public:
  RIRInstallationsAuthTokenResult(std::string authToken, ns::Date expirationDate)
      : authToken_(std::move(authToken)), expirationDate_(expirationDate) {}
  std::string className() const override { return "RIRInstallationsAuthTokenResult"; }
  // Names the expiry only: the token is a secret.
  std::string description() const override {
    return "<RIRInstallationsAuthTokenResult expirationDate: " + expirationDate_.iso8601() + ">";
  }

  const std::string& authToken() const { return authToken_; }
  ns::Date expirationDate() const { return expirationDate_; }

 private:
  std::string authToken_;
  ns::Date expirationDate_;
};
