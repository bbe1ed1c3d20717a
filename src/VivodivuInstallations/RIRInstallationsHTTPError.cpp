/*
 * Turns a failed reply and its body into an ns::Error, finds it again in such an error, and
 * archives it by key. error() writes the reason from URL, status and body and puts a copy of the
 * object in the error's details, where fromError looks for it. A null response is accepted until
 * decoding: it gives a reason with a null URL and status 0 and is left out of the archive, which
 * then cannot be decoded. Neither field changes after construction.
 */
#include "VivodivuInstallations/RIRInstallationsHTTPError.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "RarureUtilities/DUVFormat.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "foundation/Unicode.h"

RIRInstallationsHTTPError::RIRInstallationsHTTPError(std::shared_ptr<const ns::HTTPURLResponse> HTTPResponse,
                                                     ns::Data data)
    : HTTPResponse_(std::move(HTTPResponse)), data_(std::move(data)) {}

// The argument is ignored, so whoever needs the status must read it from the response.
std::int64_t RIRInstallationsHTTPError::errorCodeWithHTTPCode(std::int64_t) { return RIRInstallationsErrorCodeUnknown; }

std::string RIRInstallationsHTTPError::failureReason() const {
  // A view over the stored bytes, copied into a string once they pass the UTF-8 check. A null
  // value stands for a body that fails it.
  const std::string_view body(reinterpret_cast<const char*>(data_.data()), data_.size());
  return failureReasonWithBody(ns::isValidUTF8(body) ? ns::Value(std::string(body)) : ns::Value());
}

std::string RIRInstallationsHTTPError::failureReasonWithBodyText(const std::string& bodyText) const {
  // Takes the text as it is: data_ is neither read nor checked here.
  return failureReasonWithBody(bodyText);
}

std::string RIRInstallationsHTTPError::failureReasonWithBody(const ns::Value& bodyText) const {
  // URL and body are passed as ns::Value so that a missing one can be null, which %@ prints as
  // "(null)". A missing status prints as 0.
  const ns::Value url = HTTPResponse_ ? ns::Value(HTTPResponse_->url().absoluteString()) : ns::Value();
  const std::int64_t status = HTTPResponse_ ? HTTPResponse_->statusCode() : 0;
  return DUVStringWithFormatArgs(
      "The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - Response body: %@", url,
      status, bodyText);
}

// Not error().description(): the error holds this object, whose description it prints.
std::string RIRInstallationsHTTPError::description() const {
  if (!HTTPResponse_) return "<RIRInstallationsHTTPError>";
  return "<RIRInstallationsHTTPError URL: " + HTTPResponse_->url().absoluteString() +
         ", status: " + std::to_string(HTTPResponse_->statusCode()) + ">";
}

ns::Error RIRInstallationsHTTPError::error() const {
  const std::int64_t status = HTTPResponse_ ? HTTPResponse_->statusCode() : 0;
  // The details own a separate copy, so the error does not depend on how long this object lives.
  return ns::Error(kVivodivuInstallationsErrorDomain, errorCodeWithHTTPCode(status),
                   {{ns::NSLocalizedFailureReasonErrorKey, failureReason()}, {kRIRInstallationsHTTPErrorKey, copy()}});
}

std::shared_ptr<const RIRInstallationsHTTPError> RIRInstallationsHTTPError::fromError(const ns::Error& error) {
  // Domain, key and object type are checked in turn, and a mismatch in any of them gives null.
  if (error.domain != kVivodivuInstallationsErrorDomain) return nullptr;
  auto it = error.userInfo.find(kRIRInstallationsHTTPErrorKey);
  if (it == error.userInfo.end()) return nullptr;
  return it->second.ifObject<RIRInstallationsHTTPError>();
}

std::shared_ptr<RIRInstallationsHTTPError> RIRInstallationsHTTPError::copy() const {
  // The response is shared with the original, while the body bytes are copied.
  return std::make_shared<RIRInstallationsHTTPError>(HTTPResponse_, data_);
}

void RIRInstallationsHTTPError::encodeWithCoder(ns::KeyedArchiver& coder) const {
  if (HTTPResponse_) {
    // Headers go in as [name, value] pairs, not as a dictionary, so that their order and repeated
    // names are kept.
    ns::Array lines;
    for (const auto& [name, value] : HTTPResponse_->headerLines()) lines.emplace_back(ns::Array{name, value});
    coder.encodeObject(ns::Dictionary{{"URL", HTTPResponse_->url().absoluteString()},
                                      {"statusCode", HTTPResponse_->statusCode()},
                                      {"HTTPVersion", HTTPResponse_->HTTPVersion()},
                                      {"headerLines", std::move(lines)}},
                       "HTTPResponse");
  }
  coder.encodeObject(data_, "data");
}

std::shared_ptr<RIRInstallationsHTTPError> RIRInstallationsHTTPError::initWithCoder(ns::KeyedUnarchiver& coder) {
  // The list has to cover every type the encoder nests under this key: the dictionary, the arrays
  // of header lines, strings and the status number. A new kind of field needs its class added
  // here.
  const ns::Value response = coder.decodeObjectOfClasses(
      {ns::CodingClass::Dictionary, ns::CodingClass::Array, ns::CodingClass::String, ns::CodingClass::Number},
      "HTTPResponse");
  const auto* fields = response.ifDictionary();
  if (!fields) return nullptr;
  const ns::Value* urlText = response.find("URL");
  const ns::Value* status = response.find("statusCode");
  // URL and integer status are required. The version and the headers below are optional and fall
  // back to empty.
  if (!urlText || !urlText->isString() || !status || !status->isInteger()) return nullptr;
  auto url = ns::URL::URLWithString(urlText->asString());
  if (!url) return nullptr;
  std::vector<std::pair<std::string, std::string>> lines;
  if (const ns::Value* stored = response.find("headerLines"); stored && stored->isArray()) {
    for (const auto& line : stored->asArray()) {
      const auto* pair = line.ifArray();
      // A malformed header line is skipped and the remaining ones are kept.
      if (pair && pair->size() == 2 && (*pair)[0].isString() && (*pair)[1].isString())
        lines.emplace_back((*pair)[0].asString(), (*pair)[1].asString());
    }
  }
  const ns::Value* version = response.find("HTTPVersion");
  auto decoded = std::make_shared<ns::HTTPURLResponse>(*url, status->asInteger(),
                                                       version && version->isString() ? version->asString() : "",
                                                       std::move(lines));
  const ns::Value data = coder.decodeObjectOfClass(ns::CodingClass::Data, "data");
  // Checked after the body is read, so a coder error from either key gives null. A body that is
  // absent without a coder error becomes empty data.
  if (coder.error()) return nullptr;
  return std::make_shared<RIRInstallationsHTTPError>(std::move(decoded), data.isData() ? data.asData() : ns::Data());
}

void RIRInstallationsHTTPError::registerCodingClass() {
  // Repeated calls, also from several threads, register the class once per process.
  static std::once_flag once;
  std::call_once(once, [] { ns::registerCodingClass<RIRInstallationsHTTPError>("RIRInstallationsHTTPError"); });
}
