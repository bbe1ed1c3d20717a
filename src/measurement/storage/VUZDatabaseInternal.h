#pragma once
// Helpers shared by the files of the measurement database (not for its users).
// VUZInt64FromNumber (VUZPersistentDictionary.h) reads stored integers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/storage/VUZPersistentDictionary.h"
#include "measurement/storage/VUZSqliteStore.h"

namespace vuz_database {

// A number's integer value cut to its low 32 bits (a double cut toward zero
// and saturated first); anything but a number gives the fallback.
std::int32_t int32FromValue(const ns::Value& value, std::int32_t fallback);
// A number as a double; anything else gives the fallback.
double doubleFromValue(const ns::Value& value, double fallback);
// The row's value of the column; null when it has none.
const ns::Value& column(const VUZRecord& row, const std::string& name);
// Hands the cause on, or, when there is none, a new error with the fallback.
void passError(ns::Error* error, const ns::Error& cause, std::int64_t fallbackCode, std::string_view fallback);
ns::Array boundRowIDs(const std::vector<std::int64_t>& rowIDs);

}  // namespace vuz_database
