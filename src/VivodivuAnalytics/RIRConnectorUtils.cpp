/*
 * Decides by name alone whether an origin, event, parameter key or user property may pass. Six
 * accessors each hold one fixed set, and most predicates test membership in one of them, so a
 * changed table entry changes the matching answer. Set lookups are exact and case-sensitive, so
 * prefix and pattern rules are written out as code.
 */
#include "VivodivuAnalytics/RIRConnectorUtils.h"

#include "foundation/NoDestroy.h"

namespace RIRConnectorUtils {

const std::set<std::string>& allowedListenerOrigins() {
  // Initialisation of a function-local static runs once even when threads race on the first call,
  // so readers need no lock afterwards.
  static const std::set<std::string>& table = ns::neverDestroyed<std::set<std::string>>({"viam", "crash", "vcx"});
  return table;
}
const std::set<std::string>& blocklistedOrigins() {
  static const std::set<std::string>& table = ns::neverDestroyed<std::set<std::string>>({"auto", "app", "am"});
  return table;
}
const std::set<std::string>& blocklistedEventNames() {
  static const std::set<std::string>& table =
      ns::neverDestroyed<std::set<std::string>>({"_e", "_f", "_iap", "_s", "_au"});
  return table;
}
const std::set<std::string>& blocklistedParameters() {
  static const std::set<std::string>& table = ns::neverDestroyed<std::set<std::string>>({"_r", "_dbg"});
  return table;
}
const std::set<std::string>& blocklistedUserProperties() {
  static const std::set<std::string>& table =
      ns::neverDestroyed<std::set<std::string>>({"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"});
  return table;
}
const std::set<std::string>& hiddenEventNames() {
  static const std::set<std::string>& table = ns::neverDestroyed<std::set<std::string>>(
      {"_xa", "_xu", "_aq", "_aa", "_ai", "_ac", "campaign_details", "_iapx", "_ug", "_exp_set", "_exp_clear",
       "_exp_activate", "_exp_timeout", "_exp_expire"});
  return table;
}

namespace {

// The two blocked patterns, "^_ltv_[A-Z]{3}$" and "^_cc[1-5]{1}$", matched
// case-sensitively over the whole name.
bool matchesBlockedPattern(const std::string& name) {
  if (name.size() == 8 && name.starts_with("_ltv_")) {
    bool upper = true;
    // Indices 5 to 7 follow the five-character prefix, and the size check keeps them in range:
    // "_ltv_USD" matches, "_ltv_usd" does not.
    for (std::size_t i = 5; i < 8; ++i) upper = upper && name[i] >= 'A' && name[i] <= 'Z';
    if (upper) return true;
  }
  return name.size() == 4 && name.starts_with("_cc") && name[3] >= '1' && name[3] <= '5';
}

}  // namespace

bool isOriginAllowed(const std::string& origin) { return !blocklistedOrigins().contains(origin); }

// The plus sign keeps "apps" out. "app+x" counts as an app origin here, yet isOriginAllowed
// accepts it because only the exact "app" is blocked.
bool isAppOrigin(const std::string& origin) { return origin == "app" || origin.starts_with("app+"); }

bool isListenerOriginAllowed(const std::string& origin) { return allowedListenerOrigins().contains(origin); }

bool isEventNameAllowedForListeners(const std::string& name) { return !hiddenEventNames().contains(name); }

bool isEventNameAllowedForListenerOrigin(const std::string& name, const std::string& origin) {
  return name == "_vs" && origin == "vcx";
}

bool shouldLogEventWithName(const std::string& name, const ns::Dictionary& parameters) {
  if (name.empty() || blocklistedEventNames().contains(name)) return false;
  // Only the presence of a key counts, whatever its value.
  for (const auto& key : blocklistedParameters()) {
    if (parameters.contains(key)) return false;
  }
  return true;
}

bool isUserPropertyAllowed(const std::string& name, const std::string& origin) {
  if (name.empty()) return false;
  // Must come before the set lookup: "_ln" is also in the blocked set, which would refuse it for
  // every origin.
  if (name == "_ln") return origin == "vcm" || origin == "viam";
  return !blocklistedUserProperties().contains(name) && !matchesBlockedPattern(name);
}

bool isUserPropertyAllowedForQuery(const std::string& name) {
  return !name.empty() && (name == "_fot" || !name.starts_with("_"));
}

}  // namespace RIRConnectorUtils
