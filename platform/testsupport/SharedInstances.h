#pragma once
// Tests forget the process-wide shared instances (the monitor, the shared
// preference store, the engine's answers, ...) between tests through the
// registry of foundation/SharedInstance.h, so that each test meets fresh ones
// as a restarted process would.

#include "foundation/SharedInstance.h"

namespace testsupport {

// Forgets every registered instance, the latest registered first.
inline void resetSharedInstancesForTesting() { ns::resetSharedInstancesForTesting(); }

}  // namespace testsupport
