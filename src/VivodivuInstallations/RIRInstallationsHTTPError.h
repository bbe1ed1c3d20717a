#pragma once
// A failed HTTP exchange with the installations service: the reply and its
// body, kept so that callers can branch on the status code. It travels as an
// ns::Error of kVivodivuInstallationsErrorDomain (code 0 for every status)
// whose details carry this object under kRIRInstallationsHTTPErrorKey next to
// the failure reason; fromError finds it again.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/KeyedArchiver.h"
#include "foundation/Value.h"
#include "network/URLResponse.h"

inline constexpr char kRIRInstallationsHTTPErrorKey[] = "RIRInstallationsHTTPError";

class RIRInstallationsHTTPError : public ns::SecureCoding {
 public:
  RIRInstallationsHTTPError(std::shared_ptr<const ns::HTTPURLResponse> HTTPResponse, ns::Data data);

  std::string className() const override { return "RIRInstallationsHTTPError"; }
  std::string description() const override;

  const std::shared_ptr<const ns::HTTPURLResponse>& HTTPResponse() const { return HTTPResponse_; }
  const ns::Data& data() const { return data_; }

  // The error value, domain kVivodivuInstallationsErrorDomain.
  ns::Error error() const;
  // "The server responded with an error: ..." with URL, status and the body
  // as UTF-8 text ("(null)" when the bytes are not UTF-8).
  std::string failureReason() const;
  // The same with `bodyText` in the body's place: log lines show a body as
  // debug lines do, without its secrets.
  std::string failureReasonWithBodyText(const std::string& bodyText) const;
  // 0 for every status.
  static std::int64_t errorCodeWithHTTPCode(std::int64_t HTTPCode);

  // The HTTP error an error carries, if any.
  static std::shared_ptr<const RIRInstallationsHTTPError> fromError(const ns::Error& error);

  // A new error from the same response and data.
  std::shared_ptr<RIRInstallationsHTTPError> copy() const;

  // Secure coding under "HTTPResponse" (URL, status, version, header lines)
  // and "data"; decoding gives null when "HTTPResponse" is missing.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<RIRInstallationsHTTPError> initWithCoder(ns::KeyedUnarchiver& coder);
  static void registerCodingClass();

 private:
  std::string failureReasonWithBody(const ns::Value& bodyText) const;

  std::shared_ptr<const ns::HTTPURLResponse> HTTPResponse_;
  ns::Data data_;
};
