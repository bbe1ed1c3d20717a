#pragma once
// The keychain form of an installation record (secure coding, storage
// version 1): everything but the app ID and app name, which name the item.

#include <cstdint>
#include <memory>
#include <string>

#include "VivodivuInstallations/RIRInstallationsStoredAuthToken.h"
#include "foundation/KeyedArchiver.h"

class RIRInstallationsStoredItem : public ns::SecureCoding {
 public:
  static constexpr std::int64_t kStorageVersion = 1;

  std::string className() const override { return "RIRInstallationsStoredItem"; }
  // Names the ID and the status, never a token.
  std::string description() const override;

  // Empty strings stand for none.
  const std::string& vivodivuInstallationID() const { return vivodivuInstallationID_; }
  void setVivodivuInstallationID(std::string value) { vivodivuInstallationID_ = std::move(value); }
  const std::string& refreshToken() const { return refreshToken_; }
  void setRefreshToken(std::string value) { refreshToken_ = std::move(value); }
  const std::shared_ptr<RIRInstallationsStoredAuthToken>& authToken() const { return authToken_; }
  void setAuthToken(std::shared_ptr<RIRInstallationsStoredAuthToken> value) { authToken_ = std::move(value); }
  std::int64_t registrationStatus() const { return registrationStatus_; }
  void setRegistrationStatus(std::int64_t value) { registrationStatus_ = value; }
  const std::string& IIDDefaultToken() const { return IIDDefaultToken_; }
  void setIIDDefaultToken(std::string value) { IIDDefaultToken_ = std::move(value); }
  std::int64_t storageVersion() const { return kStorageVersion; }

  // "vivodivuInstallationID", "refreshToken", "authToken", "registrationStatus",
  // "IIDDefaultToken", "storageVersion". A newer storage version decodes
  // anyway (unknown keys ignored), with warning "I-VIS003000".
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<RIRInstallationsStoredItem> initWithCoder(ns::KeyedUnarchiver& coder);

  // Makes both stored classes known to the unarchiver; once per process.
  static void registerCodingClasses();

 private:
  std::string vivodivuInstallationID_;
  std::string refreshToken_;
  std::shared_ptr<RIRInstallationsStoredAuthToken> authToken_;
  std::int64_t registrationStatus_ = 0;
  std::string IIDDefaultToken_;
};
