#include "VivodivuInstallations/RIRInstallationsStoredAuthToken.h"

#include <tuple>
#include <utility>

#include "VivodivuCore/RIRLogger.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"

std::int64_t RIRInstallationsStoredAuthToken::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void RIRInstallationsStoredAuthToken::setStatus(std::int64_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

std::string RIRInstallationsStoredAuthToken::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void RIRInstallationsStoredAuthToken::setToken(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::optional<ns::Date> RIRInstallationsStoredAuthToken::expirationDate() const {
  std::lock_guard lock(mutex_);
  return expirationDate_;
}

void RIRInstallationsStoredAuthToken::setExpirationDate(std::optional<ns::Date> date) {
  std::lock_guard lock(mutex_);
  expirationDate_ = date;
}

std::shared_ptr<RIRInstallationsStoredAuthToken> RIRInstallationsStoredAuthToken::copy() const {
  auto made = std::make_shared<RIRInstallationsStoredAuthToken>();
  std::lock_guard lock(mutex_);
  made->status_ = status_;
  made->token_ = token_;
  made->expirationDate_ = expirationDate_;
  return made;
}

std::string RIRInstallationsStoredAuthToken::description() const {
  std::lock_guard lock(mutex_);
  return "<RIRInstallationsStoredAuthToken status: " + std::to_string(status_) +
         ", expirationDate: " + (expirationDate_ ? expirationDate_->iso8601() : std::string("(null)")) + ">";
}

bool RIRInstallationsStoredAuthToken::isEqual(const ns::Object& other) const {
  auto* token = dynamic_cast<const RIRInstallationsStoredAuthToken*>(&other);
  if (!token) return false;
  if (token == this) return true;
  auto mine = [this] {
    std::lock_guard lock(mutex_);
    return std::make_tuple(status_, token_, expirationDate_);
  }();
  std::lock_guard lock(token->mutex_);
  return mine == std::make_tuple(token->status_, token->token_, token->expirationDate_);
}

void RIRInstallationsStoredAuthToken::encodeWithCoder(ns::KeyedArchiver& coder) const {
  std::lock_guard lock(mutex_);
  coder.encodeInteger(status_, "status");
  coder.encodeObject(token_.empty() ? ns::Value() : ns::Value(token_), "token");
  coder.encodeObject(expirationDate_ ? ns::Value(*expirationDate_) : ns::Value(), "expirationDate");
  coder.encodeInteger(kStorageVersion, "storageVersion");
}

std::shared_ptr<RIRInstallationsStoredAuthToken> RIRInstallationsStoredAuthToken::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  const std::int64_t version = coder.decodeIntegerForKey("storageVersion");
  if (version > kStorageVersion) {
    RIRLogWarning(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAuthTokenCoderVersionMismatch,
                  "RIRInstallationsStoredAuthToken was encoded by a newer coder version %ld. Current coder version is "
                  "%ld. Some auth token data may be lost.",
                  version, kStorageVersion);
  }
  auto made = std::make_shared<RIRInstallationsStoredAuthToken>();
  made->status_ = coder.decodeIntegerForKey("status");
  const ns::Value token = coder.decodeObjectOfClass(ns::CodingClass::String, "token");
  if (token.isString()) made->token_ = token.asString();
  const ns::Value date = coder.decodeObjectOfClass(ns::CodingClass::Date, "expirationDate");
  if (date.isDate()) made->expirationDate_ = date.asDate();
  if (coder.error()) return nullptr;
  return made;
}
