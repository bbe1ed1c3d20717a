#pragma once
// RIRConnectorUtils: what other Vivodivu libraries may do through the
// analytics interop connector (RIZEzedidevoConnector.h) and which logged
// events their listeners hear of. The tables are fixed sets, built once.
//
// Thread-safety: every function may be called from any thread.

#include <set>
#include <string>

#include "foundation/Value.h"

namespace RIRConnectorUtils {

const std::set<std::string>& allowedListenerOrigins();
const std::set<std::string>& blocklistedOrigins();
const std::set<std::string>& blocklistedEventNames();
const std::set<std::string>& blocklistedParameters();
const std::set<std::string>& blocklistedUserProperties();
const std::set<std::string>& hiddenEventNames();

// Not "auto", "app" or "am".
bool isOriginAllowed(const std::string& origin);
// "app", or "app+" followed by anything.
bool isAppOrigin(const std::string& origin);
// "viam", "crash" or "vcx".
bool isListenerOriginAllowed(const std::string& origin);
bool isEventNameAllowedForListeners(const std::string& name);
// Only "_vs" for "vcx".
bool isEventNameAllowedForListenerOrigin(const std::string& name, const std::string& origin);
// A non-empty name outside the blocked names, with no blocked parameter key.
bool shouldLogEventWithName(const std::string& name, const ns::Dictionary& parameters);
// "_ln" only for "vcm" and "viam"; otherwise not a blocked name and not
// "_ltv_" with three capital letters or "_cc" with one digit 1 to 5.
bool isUserPropertyAllowed(const std::string& name, const std::string& origin);
// "_fot" and public names (not starting with "_").
bool isUserPropertyAllowedForQuery(const std::string& name);

}  // namespace RIRConnectorUtils
