#pragma once
// The legacy instance-ID library's default token, as archived in its keychain
// item. Only read: decoding takes the token, encoding writes nothing.

#include <memory>
#include <string>
#include <string_view>

#include "foundation/KeyedArchiver.h"

class RIRInstallationsIIDTokenInfo : public ns::SecureCoding {
 public:
  // The class name the legacy library archived the token under.
  static inline constexpr std::string_view kArchivedClassName = "VADUzidoruzORTokenInfo";

  std::string className() const override { return "RIRInstallationsIIDTokenInfo"; }
  // Never shows the token.
  std::string description() const override;

  const std::string& token() const { return token_; }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  // Reads "token" as a string.
  static std::shared_ptr<RIRInstallationsIIDTokenInfo> initWithCoder(ns::KeyedUnarchiver& coder);
  // Makes the class known to the unarchiver; once per process, later calls do nothing.
  static void registerCodingClass();

 private:
  std::string token_;
};
