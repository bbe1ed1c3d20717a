#pragma once
// Helpers shared by the files of the measurement database (not for its users).
// VUZInt64FromNumber (VUZPersistentDictionary.h) reads stored integers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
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

// One row of a SELECT of named columns, read without a record (the reads of
// every stored event): each value as recordsForQuery reads it, null for a
// column the row has no readable value in.
class VUZRowValues {
 public:
  static constexpr std::size_t kMaxColumns = 16;

  // The value of a column among the names; null for any other.
  const ns::Value& operator[](std::string_view name) const;
  // Every column of the row read (none reported unreadable).
  bool readWhole() const { return readWhole_; }

 private:
  friend std::optional<bool> readFirstRow(VUZSqliteStore&, const std::string&, const ns::Array&,
                                          std::span<const std::string_view>, VUZRowValues&, ns::Error*);
  std::span<const std::string_view> names_;
  std::array<ns::Value, kMaxColumns> values_;
  bool readWhole_ = false;
};
inline const ns::Value& column(const VUZRowValues& row, std::string_view name) { return row[name]; }

// The first row of `query`, a SELECT of exactly `names` in that order (at
// most kMaxColumns), into `row`: true when there is one, false when there is
// none; none on failure, with the error recordsForQuery gives. A value that
// does not read is reported (level 4, 34004) and left null, as there.
std::optional<bool> readFirstRow(VUZSqliteStore& store, const std::string& query, const ns::Array& parameters,
                                 std::span<const std::string_view> names, VUZRowValues& row, ns::Error* error);

}  // namespace vuz_database
