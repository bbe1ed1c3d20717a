#pragma once
// One reply of the installations service: the HTTP response and its body
// (empty when the session delivered none).

#include <memory>
#include <string>

#include "foundation/Value.h"
#include "network/URLResponse.h"

class RIRInstallationsURLSessionResponse : public ns::Object {
 public:
  RIRInstallationsURLSessionResponse(std::shared_ptr<const ns::HTTPURLResponse> HTTPResponse, ns::Data data)
      : HTTPResponse_(std::move(HTTPResponse)), data_(std::move(data)) {}

  std::string className() const override { return "RIRInstallationsURLSessionResponse"; }

  const std::shared_ptr<const ns::HTTPURLResponse>& HTTPResponse() const { return HTTPResponse_; }
  const ns::Data& data() const { return data_; }

 private:
  std::shared_ptr<const ns::HTTPURLResponse> HTTPResponse_;
  ns::Data data_;
};

using RIRInstallationsURLSessionResponsePtr = std::shared_ptr<RIRInstallationsURLSessionResponse>;
