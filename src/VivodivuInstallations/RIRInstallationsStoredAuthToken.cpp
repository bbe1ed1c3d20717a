/*
 * Holds an auth token's status, text and expiration date behind one mutex and converts them to and
 * from a keyed archive. Accessors lock for a single field, so a caller that reads several in a row
 * may see a mix of two updates; copy, isEqual and encodeWithCoder read the fields together under
 * the lock. Decoding builds a new object through the setters and returns it only if the coder
 * reports no error.
 */
#include "VivodivuInstallations/RIRInstallationsStoredAuthToken.h"

#include <tuple>
#include <utility>

#include "VivodivuCore/RIRLogger.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"

std::int64_t RIRInstallationsStoredAuthToken::status() const {
  dispatch::MutexLock lock(mutex_);
  return status_;
}

void RIRInstallationsStoredAuthToken::setStatus(std::int64_t status) {
  dispatch::MutexLock lock(mutex_);
  status_ = status;
}

std::string RIRInstallationsStoredAuthToken::token() const {
  dispatch::MutexLock lock(mutex_);
  return token_;
}

void RIRInstallationsStoredAuthToken::setToken(std::string token) {
  dispatch::MutexLock lock(mutex_);
  token_ = std::move(token);
}

std::optional<ns::Date> RIRInstallationsStoredAuthToken::expirationDate() const {
  dispatch::MutexLock lock(mutex_);
  return expirationDate_;
}

void RIRInstallationsStoredAuthToken::setExpirationDate(std::optional<ns::Date> date) {
  dispatch::MutexLock lock(mutex_);
  expirationDate_ = date;
}

std::shared_ptr<RIRInstallationsStoredAuthToken> RIRInstallationsStoredAuthToken::copy() const {
  auto made = std::make_shared<RIRInstallationsStoredAuthToken>();
  // The copy is no one else's yet: its lock is taken inside this one's.
  dispatch::MutexLock lock(mutex_);
  dispatch::MutexLock madeLock(made->mutex_);
  made->status_ = status_;
  made->token_ = token_;
  made->expirationDate_ = expirationDate_;
  return made;
}

std::string RIRInstallationsStoredAuthToken::description() const {
  dispatch::MutexLock lock(mutex_);
  // Leaves out the token text, so printing or logging the object does not reveal it.
  return "<RIRInstallationsStoredAuthToken status: " + std::to_string(status_) +
         ", expirationDate: " + (expirationDate_ ? expirationDate_->iso8601() : std::string("(null)")) + ">";
}

bool RIRInstallationsStoredAuthToken::isEqual(const ns::Object& other) const {
  auto* token = dynamic_cast<const RIRInstallationsStoredAuthToken*>(&other);
  if (!token) return false;
  if (token == this) return true;
  // Takes a snapshot and releases this lock before the other one is taken. Holding both could
  // deadlock when one thread compares a with b while another compares b with a.
  auto mine = [this] {
    dispatch::MutexLock lock(mutex_);
    return std::make_tuple(status_, token_, expirationDate_);
  }();
  dispatch::MutexLock lock(token->mutex_);
  return mine == std::make_tuple(token->status_, token->token_, token->expirationDate_);
}

void RIRInstallationsStoredAuthToken::encodeWithCoder(ns::KeyedArchiver& coder) const {
  dispatch::MutexLock lock(mutex_);
  coder.encodeInteger(status_, "status");
  // An empty token is archived as null; on decoding the isString check then fails and the new
  // object keeps its own initial token.
  coder.encodeObject(token_.empty() ? ns::Value() : ns::Value(token_), "token");
  coder.encodeObject(expirationDate_ ? ns::Value(*expirationDate_) : ns::Value(), "expirationDate");
  coder.encodeInteger(kStorageVersion, "storageVersion");
}

std::shared_ptr<RIRInstallationsStoredAuthToken> RIRInstallationsStoredAuthToken::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  const std::int64_t version = coder.decodeIntegerForKey("storageVersion");
  // A newer version is only reported; decoding goes on with the keys known here.
  if (version > kStorageVersion) {
    RIRLogWarning(kRIRLoggerInstallations, kRIRInstallationsMessageCodeAuthTokenCoderVersionMismatch,
                  "RIRInstallationsStoredAuthToken was encoded by a newer coder version %ld. Current coder version is "
                  "%ld. Some auth token data may be lost.",
                  version, kStorageVersion);
  }
  auto made = std::make_shared<RIRInstallationsStoredAuthToken>();
  made->setStatus(coder.decodeIntegerForKey("status"));
  const ns::Value token = coder.decodeObjectOfClass(ns::CodingClass::String, "token");
  if (token.isString()) made->setToken(token.asString());
  const ns::Value date = coder.decodeObjectOfClass(ns::CodingClass::Date, "expirationDate");
  if (date.isDate()) made->setExpirationDate(date.asDate());
  // Checked after the last decode call, so an error from any of them discards the whole token
  // instead of returning a partly filled one.
  if (coder.error()) return nullptr;
  return made;
}
