#pragma once
// The short-lived auth token of an installation with its expiry, in the form
// archived into the keychain (secure coding, storage version 1). Token and
// expiry are read and written under a lock, so one object may be shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/KeyedArchiver.h"

enum RIRInstallationsAuthTokenStatus : std::int64_t {
  RIRInstallationsAuthTokenStatusUnknown = 0,
  RIRInstallationsAuthTokenStatusTokenReceived = 1,
};

class RIRInstallationsStoredAuthToken : public ns::SecureCoding {
 public:
  static constexpr std::int64_t kStorageVersion = 1;

  RIRInstallationsStoredAuthToken() = default;

  std::string className() const override { return "RIRInstallationsStoredAuthToken"; }
  // Names the status and the expiry, never the token.
  std::string description() const override;
  bool isEqual(const ns::Object& other) const override;

  std::int64_t status() const;
  void setStatus(std::int64_t status);
  // Empty when there is none.
  std::string token() const;
  void setToken(std::string token);
  std::optional<ns::Date> expirationDate() const;
  void setExpirationDate(std::optional<ns::Date> date);
  std::int64_t storageVersion() const { return kStorageVersion; }

  std::shared_ptr<RIRInstallationsStoredAuthToken> copy() const;

  // "status", "token", "expirationDate", "storageVersion". A newer storage
  // version decodes anyway, with warning "I-VIS004000".
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<RIRInstallationsStoredAuthToken> initWithCoder(ns::KeyedUnarchiver& coder);

 private:
  mutable dispatch::Mutex mutex_;
  std::int64_t status_ TV_GUARDED_BY(mutex_) = RIRInstallationsAuthTokenStatusUnknown;
  std::string token_ TV_GUARDED_BY(mutex_);
  std::optional<ns::Date> expirationDate_ TV_GUARDED_BY(mutex_);
};
