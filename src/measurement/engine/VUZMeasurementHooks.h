#pragma once
// Where the engine and its entry class (VUZAnalytics) call into parts of the
// measurement SDK that are not built yet. Each hook is named after the operation that will replace it,
// and says what the engine does while it is unset. When the part lands, its
// operation is called directly where the engine calls the hook, and the hook
// is removed (not kept beside it).
//
// The engine reads the hooks in force at the moment of each call
// (VUZMeasurement::hooks()); a test sets them with
// VUZMeasurement::setHooksForTesting, and a restart of the process
// (a reset of the shared instances) unsets them all.
//
// Threads: each hook is called where the operation it stands for runs: the
// "worker" ones on the engine's worker queue, the others on the thread
// named beside them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZDatabase;
class VUZEvent;
class VUZIdentity;
class VUZMeasurement;
class VUZPersistedConfig;
class VUZRemoteConfig;

// The log-event interceptor of the entry class: (origin, name, parameters, timestamp).
using VUZLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                       double timestamp)>;

struct VUZMeasurementHooks {

};
