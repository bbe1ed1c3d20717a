#pragma once
// The application bundle: a folder holding Info.plist and the resources.
//
// The main bundle is the folder named by $TARVOLEN_BUNDLE when that is set
// and not empty, else the folder "Resources" beside the executable. Its
// Info.plist is read once, when the bundle is made; a missing file gives an
// empty dictionary, a malformed one an empty dictionary and a warning in the
// system log ("com.tarvolen.foundation", "bundle").

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace ns {

class Bundle {
 public:
  static std::shared_ptr<Bundle> mainBundle();
  // A bundle over the given folder; null when it is not a folder.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

  // Test hooks: replace the main bundle, or forget it so that the next
  // mainBundle() looks at $TARVOLEN_BUNDLE again.
  static void setMainBundleForTest(std::shared_ptr<Bundle> bundle);
  static void resetMainBundleForTest();

  const std::string& bundlePath() const { return path_; }
  const std::string& resourcePath() const { return path_; }
  const Dictionary& infoDictionary() const { return info_; }
  // The Info.plist value, null when absent.
  Value objectForInfoDictionaryKey(const std::string& key) const;
  // "CFBundleIdentifier" when it is a non-empty string.
  std::optional<std::string> bundleIdentifier() const;

  // The path of the resource "<name>.<type>" (or "<name>" when type is empty),
  // optionally in a subfolder, when such a file exists. Names that climb out
  // of the bundle ("..") find nothing.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                             const std::string& subdirectory = "") const;

  // The one place of the application's store receipt: the file
  // "_MASReceipt/sandboxReceipt" of the bundle when it exists (a receipt of
  // the store's test environment), else "_MASReceipt/receipt" when that
  // exists; none when neither does. Receipts are put there, and read back
  // from there, by everything that deals with purchases.
  std::optional<std::string> appStoreReceiptURL() const;

  explicit Bundle(std::string path);

 private:
  std::string path_;
  Dictionary info_;
};

}  // namespace ns
