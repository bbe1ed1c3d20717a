#pragma once
// The error conventions of the measurement code: errors of the domain
// "com.rarure.ziv.measurement.ErrorDomain" with the caller's code, the
// description under NSLocalizedDescriptionKey and an optional monitor context
// under "VUZMonitorContext" (each only when not empty). None of these functions
// raises; given no out-parameter they only answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"

// The logging subsystem and category of measurement log lines: the monitor's,
// and those of the stores below it that write to the utilities logger directly.
inline constexpr std::string_view VUZLogSubsystem = "com.rarure.vivodivu.analytics";
inline constexpr std::string_view VUZMonitorLoggingTag = "<ZadIvuredozuro>";

inline constexpr std::string_view VUZErrorDomain = "com.rarure.ziv.measurement.ErrorDomain";
inline constexpr std::string_view VUZMonitorContextKey = "VUZMonitorContext";

ns::Error vuz_errorWithCode(std::int64_t code, std::string_view description);
ns::Error vuz_errorWithCode(std::int64_t code, std::string_view description, std::string_view monitorContext);

// Stores the new error through `error` when it is given.
void VUZSetErrorWithMonitorContext(ns::Error* error, std::int64_t code, std::string_view description,
                                   std::string_view monitorContext);
void VUZSetError(ns::Error* error, std::int64_t code, std::string_view description);

// Each answers whether its first argument holds (true, not null, non-zero);
// when it does not, it sets the error (no context) and answers false.
bool VUZAssertTrue(bool condition, ns::Error* error, std::int64_t code, std::string_view description);
bool VUZAssertNotNil(const ns::Value& object, ns::Error* error, std::int64_t code, std::string_view description);
bool VUZAssertNotNull(const void* pointer, ns::Error* error, std::int64_t code, std::string_view description);
bool VUZAssertNotZero(std::int64_t value, ns::Error* error, std::int64_t code, std::string_view description);

// The monitor contexts of the measurement errors among the objects (errors of
// the measurement domain with a non-empty "VUZMonitorContext" string), joined
// by ","; empty when there are none.
std::string VUZMonitorContextString(const ns::Array& objects);
