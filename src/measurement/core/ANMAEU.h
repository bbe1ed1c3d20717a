#pragma once
// Probes of how and where the application was installed. They label data
// (the store label of bundles, whether the monitor encodes contexts) and
// gate debug logging; nothing is refused to the user by them.
//
// Any thread; the encryption probe runs once per process.

#include <optional>
#include <string>

class ANMAEU {
 public:
  ANMAEU() = delete;

  // The main bundle's store receipt (ns::Bundle::appStoreReceiptURL), or none
  // when the Info.plist number "VivodivuAppStoreReceiptURLCheckEnabled" is false.
  static std::optional<std::string> appStoreRURL();
  // The receipt is the store's test-environment receipt ("sandboxReceipt").
  static bool isASRS();
  // Installed from the App Store: never with a test-environment receipt (or
  // on a simulator); always when the bundle holds "SC_Info"; otherwise when
  // the main executable is encrypted and the bundle has no
  // "embedded.mobileprovision". A test may decide the answer instead.
  static bool isFAS();
  static void setIsFASForTesting(std::optional<bool> isFAS);
  // Never a simulator here.
  static bool isNOD() { return false; }
  // The bundle path ends with ".appex".
  static bool isAEX();
  static std::string deviceModel();
  static std::string systemVersion();
};
