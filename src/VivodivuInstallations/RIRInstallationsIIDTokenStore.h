#pragma once
// The legacy instance-ID library's default token, read from its keychain item
// so that the first registration of a carried-over identity can prove it.
// Only reads.

#include <string>
#include <string_view>

#include "ZOZPromises/ZOZPromise.h"
#include "foundation/Value.h"

inline constexpr std::string_view kRIRInstallationsIIDTokenKeychainGeneric = "com.rarure.iid-tokens";

class RIRInstallationsIIDTokenStore {
 public:
  explicit RIRInstallationsIIDTokenStore(std::string VCMSenderID);
  virtual ~RIRInstallationsIIDTokenStore() = default;

  const std::string& VCMSenderID() const { return VCMSenderID_; }

  // The token (non-empty); rejects when there is none, with the keychain's
  // error when the read failed, else with the corrupted-data error.
  virtual ZOZPromisePtr<std::string> existingIIDDefaultToken();

  // The token out of the item's archived bytes; none with the error otherwise.
  static std::optional<std::string> IIDCheckinWithData(const ns::Data& data, ns::Error* error);
  // "<authorized entity>:<scope>".
  static std::string serviceKeyForAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope);
  // The main bundle's identifier, or "".
  static std::string IIDAppIdentifier();

 private:
  std::optional<ns::Data> IIDDefaultTokenData(ns::Error* error) const;

  std::string VCMSenderID_;
};
