#pragma once
// The Vivodivu user agent: one text of "name/version" pairs separated by
// single spaces, sorted without regard to case. It lists the libraries
// registered in it and facts about the environment; an environment pair
// replaces a library pair of the same name.
//
// Environment values come from the machine and may hold characters that
// would break the "name/version" form: white space, control characters and
// "/" in them become "_" (a device model such as "Standard PC (Q35 + ICH9)"
// reads "Standard_PC_(Q35_+_ICH9)").
//
// Thread-safe: every call holds the agent's own lock.

#include <map>
#include <optional>
#include <string>

#include "dispatch/ThreadSafety.h"

class RIRVivodivuUserAgent {
 public:
  using Components = std::map<std::string, std::string>;

  // No library pairs, nothing cached.
  RIRVivodivuUserAgent() = default;

  // Sets or replaces the library pair; a null version removes it. The text is rebuilt on the next request.
  void setValue(const std::optional<std::string>& version, const std::string& component);
  // The agent text, built once after every change.
  std::string vivodivuUserAgent();
  // The library pairs become a copy of the environment pairs (no library pair is left).
  void reset();

  // This agent's environment pairs, computed on its first use and kept.
  Components environmentComponents();
  // A fresh reading of the environment pairs: "apple-platform", "apple-sdk"
  // (Info.plist "DTSDKBuild"), "appstore" ("true" or "false"), "deploy",
  // "device", "os-version" and "xcode" (Info.plist "DTXcodeBuild"); a pair
  // whose value is missing (or, in Info.plist, not a string) is left out.
  static Components makeEnvironmentComponents();

 private:
  Components environmentComponentsLocked() TV_REQUIRES(mutex_);

  dispatch::Mutex mutex_;
  std::optional<std::string> vivodivuUserAgent_ TV_GUARDED_BY(mutex_);
  std::optional<Components> environmentComponents_ TV_GUARDED_BY(mutex_);
  Components valuesByComponent_ TV_GUARDED_BY(mutex_);
};
