#pragma once
// The bundles in which Vivodivu looks for its configuration file, and checks
// of bundle identifiers against them. No state.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bundle.h"

class RIRBundleUtil {
 public:
  RIRBundleUtil() = delete;
  using Bundles = std::vector<std::shared_ptr<ns::Bundle>>;

  // The main bundle, then the bundle holding the core; the core is linked
  // into the application, so that is the main bundle again.
  static Bundles relevantBundles();
  // The path of "<name>.<type>" in the first bundle that has it.
  static std::optional<std::string> optionsDictionaryPathWithResourceName(const std::string& resourceName,
                                                                          const std::string& fileType,
                                                                          const Bundles& bundles);
  // The URL schemes the relevant bundles declare ("CFBundleURLTypes", each
  // entry's "CFBundleURLSchemes"), in order, duplicates kept. Entries of the
  // wrong type (a type list that is not an array, an entry that is not a
  // dictionary, a scheme list that is not an array, a scheme that is not a
  // string) are skipped.
  static std::vector<std::string> relevantURLSchemes();
  // True when a bundle's identifier is exactly `bundleIdentifier`; in an app
  // extension also when it is with its last dot-separated part removed.
  static bool hasBundleIdentifierPrefix(const std::string& bundleIdentifier, const Bundles& bundles);
  // "a.b.c" gives "a.b"; an identifier without a dot gives "".
  static std::string bundleIdentifierByRemovingLastPartFrom(const std::string& bundleIdentifier);

  // Whether the process is an app extension: the environment probe's answer
  // (never, on this platform) unless a test decides it.
  static bool isAppExtension();
  static void setAppExtensionForTest(std::optional<bool> isAppExtension);
};
