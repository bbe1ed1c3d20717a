#pragma once
// An installation record: one Vivodivu app (app ID and app name) on this
// device tied to its installation ID (VID) and to the credentials the
// installations service issued for it. Records are passed around as
// std::shared_ptr<RIRInstallationsItem>; copy() makes an independent one.

#include <cstdint>
#include <memory>
#include <string>

#include "VivodivuInstallations/RIRInstallationsStoredAuthToken.h"
#include "VivodivuInstallations/RIRInstallationsStoredItem.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

enum RIRInstallationsItemRegistrationStatus : std::int64_t {
  RIRInstallationStatusUnknown = 0,       // never valid
  RIRInstallationStatusUnregistered = 1,  // created on the device, not yet known to the service
  RIRInstallationStatusRegistered = 2,
};

class RIRInstallationsItem : public ns::Object {
 public:
  RIRInstallationsItem(std::string appID, std::string vivodivuAppName);

  std::string className() const override { return "RIRInstallationsItem"; }
  // Names app, VID and status, never a token.
  std::string description() const override;

  const std::string& appID() const { return appID_; }
  const std::string& vivodivuAppName() const { return vivodivuAppName_; }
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

  // A new record with the same fields (the auth token copied too).
  std::shared_ptr<RIRInstallationsItem> copy() const;

  void updateWithStoredItem(const RIRInstallationsStoredItem& item);
  std::shared_ptr<RIRInstallationsStoredItem> storedItem() const;

  // The keychain account and user-defaults key of the record.
  std::string identifier() const;
  // App ID, ":", app name. App names hold only letters, digits, "-" and "_",
  // so the last ":" splits the text again and no two apps share one
  // identifier (plain concatenation let "1:a"+"bc" meet "1:ab"+"c").
  static std::string identifierWithAppID(const std::string& appID, const std::string& appName);

  // True when usable; else false with "RIRInstallationsItem validation
  // errors: ..." (code 0) listing every failed rule.
  bool isValid(ns::Error* error) const;

  // A new VID: 22 URL-safe Base64 characters whose first is c, d, e or f.
  static std::string generateVID();
  // Standard Base64 (with padding) with "/" → "_" and "+" → "-".
  static std::string base64URLEncodedStringWithData(const ns::Data& data);

 private:
  std::string appID_;
  std::string vivodivuAppName_;
  std::string vivodivuInstallationID_;
  std::string refreshToken_;
  std::shared_ptr<RIRInstallationsStoredAuthToken> authToken_;
  std::int64_t registrationStatus_ = RIRInstallationStatusUnknown;
  std::string IIDDefaultToken_;
};

using RIRInstallationsItemPtr = std::shared_ptr<RIRInstallationsItem>;
