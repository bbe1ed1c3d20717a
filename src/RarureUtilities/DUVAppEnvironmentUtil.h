#pragma once
// Facts about the running application and machine. They label data (user
// agent, device fields) and gate the logger's debug switches; nothing is
// enabled or refused for the user by them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/ProcessInfo.h"

class DUVAppEnvironmentUtil {
 public:
  DUVAppEnvironmentUtil() = delete;

  // No for a simulator or a sandbox receipt; otherwise whether the main
  // executable was delivered encrypted (probed once per process).
  static bool isFromAppStore();
  // Yes when the main bundle's receipt is a sandbox receipt, unless the
  // Info.plist number "VivodivuAppStoreReceiptURLCheckEnabled" is false.
  static bool isAppStoreReceiptSandbox();
  static bool isSimulator() { return false; }

  // The value of a system setting by its dotted name, decoded as UTF-8 up to
  // the first NUL; nullopt when the setting is unknown, empty or not UTF-8.
  static std::optional<std::string> getSysctlEntry(const char* name);
  // The hardware model ("hw.model", else the uname machine); computed once.
  static std::string deviceModel();
  // "hw.model" with no fallback; computed once.
  static std::optional<std::string> deviceSimulatorModel();
  // "major.minor" and ".patch" when the patch is not 0, from processInfo()
  // (here the kernel release); "0.0" without a process-info object.
  static std::string systemVersion();
  // The object set by setProcessInfoForTest, else the shared process info.
  static std::shared_ptr<ns::ProcessInfo> processInfo();
  // Replaces (or, with null, clears) what processInfo() returns.
  static void setProcessInfoForTest(std::shared_ptr<ns::ProcessInfo> processInfo);

  static bool isAppExtension() { return false; }
  static bool isAppClip() { return false; }
  static bool supportsBackgroundURLSessionUploads() { return !isAppExtension() && !isAppClip(); }
  static std::string applePlatform() { return "macos"; }
  static std::string appleDevicePlatform() { return applePlatform(); }
  static std::string deploymentType() { return "swiftpm"; }

  // Test hook: decides the encryption probe instead of the loaded images
  // (nullopt goes back to the probe).
  static void setAppEncryptedForTest(std::optional<bool> encrypted);
};

class DUVNetworkInfo {
 public:
  DUVNetworkInfo() = delete;
  // No network-type information on this platform.
  static std::int64_t getNetworkType() { return -1; }
  static std::string getNetworkRadioType() { return ""; }
};

// Whether the main executable carries an encryption-information load command
// with a non-zero crypt ID. Walks the images loaded in the process and lets
// the first executable image decide; none (as on this platform, whose images
// are not Mach-O) gives no.
bool IsAppEncrypted();

// The probe over one image's bytes, starting at its header.
enum class DUVImageEncryption {
  NotExecutable,  // not a Mach-O header, or not of the executable file type
  Unencrypted,    // an executable without a non-zero encryption command
  Encrypted,      // an executable whose first encryption command has a non-zero crypt ID
};
DUVImageEncryption DUVImageEncryptionOfImage(std::span<const std::uint8_t> image);

// A system setting's raw value as a string: the bytes up to the first NUL, or
// all of them when there is none; nullopt when that is not valid UTF-8.
std::optional<std::string> DUVStringFromSysctlValue(std::string_view raw);
