// The measurement database's smaller tables: user properties, audience
// filters and results, purchase and subscription keys, conditional user
// properties, on-device measurement values and the stored remote configuration.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NanoCodec.h"
#include "measurement/storage/VUZAudienceFilter.h"
#include "measurement/storage/VUZConditionalUserProperty.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZDatabaseInternal.h"
#include "measurement/storage/VUZPersistentDictionary.h"
#include "foundation/NoDestroy.h"

using namespace vuz_database;

namespace {

// Constant: read by the drain of the worker queue at exit, after plain statics go.
constexpr std::string_view kUserAttributesTable = "user_attributes";

// The one row of the metadata table.
constexpr char kMetadataRowID[] = "1";

// Any value that is not text, a number or a null for instance, reads as an empty string. Callers
// therefore cannot tell a missing text from an empty one and must check for empty where that
// matters.
std::string stringColumn(const VUZRecord& row, const std::string& name) {
  const ns::Value& value = column(row, name);
  return value.isString() ? value.asString() : std::string();
}

// What differs between the two kinds of filter row.
template <class Filter>
struct FilterKind;

// The filter templates below take whatever is specific to event filters from here. The table and
// column names are joined into SQL text as they stand, so they must remain constants; `word` only
// appears in error messages, and the three field numbers say where a decoded filter message holds
// its flags.
template <>
struct FilterKind<VUZEventFilter> {
  using Message = ANMPBEventFilter;
  static constexpr const char* table = "event_filters";
  static constexpr const char* nameColumn = "event_name";
  static constexpr const char* word = "event";
  static constexpr std::int32_t sessionScopedField = ANMPBEventFilterField::session_scoped;
  static constexpr std::int32_t dynamicField = ANMPBEventFilterField::dynamic;
  static constexpr std::int32_t sequenceField = ANMPBEventFilterField::sequence;
  static const std::string& name(const VUZEventFilter& f) { return f.eventName(); }
  static std::shared_ptr<VUZEventFilter> make(std::int32_t audience, std::int32_t filter, std::string name,
                                              ns::Data data, bool session, bool dynamic, bool sequence) {
    return VUZEventFilter::initWithAudienceID(audience, filter, std::move(name), std::move(data), session, dynamic,
                                              sequence);
  }
};

// Mirrors the event specialization member by member. filtersForName, updateFilters and
// deleteFilters are written once against these names, so a member they come to need has to be
// added to both specializations.
template <>
struct FilterKind<VUZPropertyFilter> {
  using Message = ANMPBPropertyFilter;
  static constexpr const char* table = "property_filters";
  static constexpr const char* nameColumn = "property_name";
  static constexpr const char* word = "property";
  static constexpr std::int32_t sessionScopedField = ANMPBPropertyFilterField::session_scoped;
  static constexpr std::int32_t dynamicField = ANMPBPropertyFilterField::dynamic;
  static constexpr std::int32_t sequenceField = ANMPBPropertyFilterField::sequence;
  static const std::string& name(const VUZPropertyFilter& f) { return f.propertyName(); }
  static std::shared_ptr<VUZPropertyFilter> make(std::int32_t audience, std::int32_t filter, std::string name,
                                                 ns::Data data, bool session, bool dynamic, bool sequence) {
    return VUZPropertyFilter::initWithAudienceID(audience, filter, std::move(name), std::move(data), session, dynamic,
                                                 sequence);
  }
};

// A column of the current row as the record reading gives it: null when it
// has no readable value (reported, 34004).
ns::Value readColumn(const sqlite::Statement& statement, int index, const char* name, bool* read = nullptr) {
  std::optional<ns::Value> value = VUZSqliteStore::valueAtColumn(index, statement);
  if (value) return std::move(*value);
  VUZMeasurementMonitor().logWithLevel(4, 34004, "Value is nil for column", std::string(name));
  // The flag is only ever cleared here. One flag can thus be passed for several columns and many
  // rows and still tell at the end whether any reading was reported, provided the caller starts it
  // as true.
  if (read) *read = false;
  return ns::Value();
}

// Steps a statement read row by row: true at a row, false past the last,
// none when the step failed (the store's error filled in, as the record
// reading does).
std::optional<bool> nextRow(sqlite::Statement& statement, VUZSqliteStore& store, ns::Error* error) {
  ns::Error cause;
  switch (statement.step(&cause)) {
    case sqlite::Step::Row: return true;
    case sqlite::Step::Done: return false;
    case sqlite::Step::Error: break;
  }
  // Only a failed step gets here, since the row and end cases return from inside the switch.
  // Callers must test the optional first and the bool second: none is a failure, while false is a
  // normal end of the rows.
  store.setDatabaseError(error, "query records", &cause);
  return std::nullopt;
}

// Elements that do not hold a T, such as the null a maker returned for an unreadable row, are
// dropped without a report. The result can therefore be shorter than `values`, and positions in
// the two need not match.
template <class T>
std::vector<std::shared_ptr<T>> recordsOf(const ns::Array& values) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(values.size());
  for (const ns::Value& value : values) {
    if (auto record = value.ifObject<T>()) out.push_back(std::move(record));
  }
  return out;
}

// Failure, no rows and a first element that is not a T all come back as null. A caller that has to
// tell a missing row from a failed query must look at the error it passed along.
template <class T>
std::shared_ptr<T> firstRecord(const std::optional<ns::Array>& values) {
  return values && !values->empty() ? values->front().ifObject<T>() : nullptr;
}

}  // namespace

// ---- User properties --------------------------------------------------------------

std::shared_ptr<VUZUserAttribute> VUZUserAttributeFromDictionary(const VUZRecord& row, ns::Error* error) {
  if (row.empty()) {
    VUZSetError(error, 3, "Received empty dictionary for getting user property");
    return nullptr;
  }
  // A value that cannot be converted gives null without an error being set at this point, so a
  // caller that treats it as a failure has to set its own, as allLifetimeValueUserAttributes does.
  auto value = VUZValue::valueFromObject(column(row, "value"));
  if (!value) return nullptr;
  // A row without a text name or origin still gets this far, with empty strings in their place,
  // and 0.0 is the fallback for the timestamp. Only the value is required.
  return VUZUserAttribute::initWithOrigin(stringColumn(row, "origin"), stringColumn(row, "name"), std::move(value),
                                          doubleFromValue(column(row, "set_timestamp"), 0.0));
}

std::shared_ptr<VUZUserAttribute> VUZDatabase::userAttributeWithName(const std::string& name, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The maker runs on the row found and wraps the property as an object value, which firstRecord
  // then unwraps. Null stands for no such property as well as for a failure.
  return firstRecord<VUZUserAttribute>(
      dataTypesFromTableWithName("user_attributes", "name", name, error, [](const VUZRecord& row, ns::Error* e) {
        return ns::Value(VUZUserAttributeFromDictionary(row, e));
      }));
}

std::optional<bool> VUZDatabase::containsUserAttributeWithName(const std::string& name, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (name.empty()) {
    VUZSetError(error, 1, "Received empty user property name for exists query");
    return std::nullopt;
  }
  // EXISTS yields one row holding 0 or 1 whether or not the name is stored. An answer of none
  // therefore means the query failed, and it is passed on as none, not as false.
  const auto answer =
      integerForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", {name}, error);
  return answer ? std::optional<bool>(*answer != 0) : std::nullopt;
}

// Only the first character is tested: "_ltv_x" is not counted, "level" is. The filtering in
// userAttributesIncludingInternal is stricter, as it also removes reserved prefixes and internal
// names, so this count may be higher than the length of that list.
std::optional<std::int64_t> VUZDatabase::publicUserAttributeCount(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return integerForQuery("SELECT count(1) FROM user_attributes WHERE substr(name, 1, 1) != '_'", {}, error);
}

std::optional<std::int64_t> VUZDatabase::userAttributeCountForOrigin(const std::string& origin, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (origin.empty()) {
    VUZSetError(error, 1, "Received empty user property origin for count query");
    return std::nullopt;
  }
  return integerForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {origin}, error);
}

// Serves the list from memory when the table's generation is the one the list was read at, and
// otherwise steps through the rows. Internal names are removed last, from the caller's copy, so
// one kept list answers both values of `includeInternal`.
std::optional<std::vector<std::shared_ptr<VUZUserAttribute>>> VUZDatabase::userAttributesIncludingInternal(
    bool includeInternal, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // Read for every stored event (its template carries them all): a fixed
  // statement of the table's columns, in the order a record takes them (a
  // column that cannot be read is reported in that order), made straight
  // into properties without a record per row.
  static const std::string& kQuery =
      *new std::string("SELECT name, origin, set_timestamp, value FROM " + std::string(kUserAttributesTable) +
                       " ORDER BY rowid LIMIT " + std::to_string(VUZDatabaseAllUserAttributeMaxCount));
  // Without a generation there is nothing to compare a kept list with, so in that case the list is
  // neither taken from memory nor put there.
  const auto generation = generationOfTableInTransaction(kUserAttributesTable);
  std::vector<std::shared_ptr<VUZUserAttribute>> attributes;
  if (generation && keptUserAttributes_ && keptUserAttributesGeneration_ == *generation) {
    // The vector is copied, so the removal of internal names further down leaves the kept list
    // whole. The properties themselves are shared between the copies.
    attributes = *keptUserAttributes_;
  } else {
    sqlite::Statement statement = s->statementForQuery(kQuery, {}, error);
    if (!statement) return std::nullopt;
    // Rows that report nothing when read (every value read, every property
    // made) may be kept: a hit would not repeat a report.
    bool quiet = true;
    for (;;) {
      const auto row = nextRow(statement, *s, error);
      if (!row) return std::nullopt;
      if (!*row) break;
      // The column indexes follow the order of the SELECT list above, counted from 0. Changing the
      // query means changing these four calls with it.
      const ns::Value name = readColumn(statement, 0, "name", &quiet);
      const ns::Value origin = readColumn(statement, 1, "origin", &quiet);
      const ns::Value setTimestamp = readColumn(statement, 2, "set_timestamp", &quiet);
      auto value = VUZValue::valueFromObject(readColumn(statement, 3, "value", &quiet));
      if (!value) {
        // An unreadable property is skipped and does not fail the call. Clearing the flag prevents
        // this shorter list from being kept, so the next call reads the rows and reports the
        // problem again.
        quiet = false;
        continue;
      }
      auto attribute = VUZUserAttribute::initWithOrigin(origin.isString() ? origin.asString() : std::string(),
                                                        name.isString() ? name.asString() : std::string(),
                                                        std::move(value), doubleFromValue(setTimestamp, 0.0));
      if (attribute) {
        attributes.push_back(std::move(attribute));
      } else {
        quiet = false;
      }
    }
    // Reached only when the rows were read to their end, because a failed step has already
    // returned. A partial list can therefore never be kept. List and generation are set together,
    // since a hit is judged by the generation alone.
    if (generation && quiet) {
      keptUserAttributesGeneration_ = *generation;
      keptUserAttributes_ = attributes;
    }
  }
  if (includeInternal) return attributes;
  // Three separate tests, because an internal name need not start with an underscore: the leading
  // "_", the validator's reserved prefixes, and the table of names used internally.
  std::erase_if(attributes, [](const std::shared_ptr<VUZUserAttribute>& attribute) {
    const std::string& name = attribute->name();
    return name.starts_with("_") || VUZDataTypeValidator::hasReservedPrefixes(name) ||
           VUZInternalUserPropertyNames().count(name) > 0;
  });
  return attributes;
}

std::optional<std::vector<std::shared_ptr<VUZUserAttribute>>> VUZDatabase::allLifetimeValueUserAttributes(
    ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // substr, not LIKE: "_" is no wildcard and "_LTV_" is another name.
  const auto rows = s->recordsForQuery(
      "SELECT rowid AS rowid, * FROM user_attributes WHERE substr(name, 1, 5) = '_ltv_' ORDER BY set_timestamp DESC",
      {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<VUZUserAttribute>> attributes;
  for (const VUZRecord& row : *rows) {
    // One unreadable row fails the whole call here, whereas userAttributesIncludingInternal skips
    // such a row. The caller gets either each matching property, the latest set first, or none at
    // all.
    auto attribute = VUZUserAttributeFromDictionary(row, error);
    if (!attribute) {
      VUZSetError(error, 2, "Failed to read lifetime value user property");
      return std::nullopt;
    }
    attributes.push_back(std::move(attribute));
  }
  return attributes;
}

bool VUZDatabase::updateUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The checks run from the object to its origin, name and value, and each returns before anything
  // is written, so a refused property leaves the table as it was.
  if (!userAttribute) {
    VUZSetError(error, 3, "Received empty user property for getting dictionary representation");
    return false;
  }
  if (userAttribute->origin().empty()) {
    VUZSetError(error, 3, "Received user property with empty origin for getting dictionary representation");
    return false;
  }
  if (userAttribute->name().empty()) {
    VUZSetError(error, 1, "Received user property with empty name for getting dictionary representation");
    return false;
  }
  // Only an empty string is refused as a value. A number 0 passes, as it is not a string, and is
  // stored like any other number.
  const auto& value = userAttribute->value();
  if (value && value->isString() && value->stringValue().value_or("").empty()) {
    VUZSetError(error, 1, "Received empty string value for user property");
    return false;
  }
  // The name is given twice, as a column to write and as the key to look the row up by. The limit
  // is the same constant as the LIMIT in userAttributesIncludingInternal; with a higher one here,
  // that query could leave stored properties out.
  return upsertDataType({{"origin", userAttribute->origin()},
                         {"name", userAttribute->name()},
                         {"value", VUZObjectFromValue(value)},
                         {"set_timestamp", userAttribute->lastSetTimestamp()}},
                        "user_attributes", "name", userAttribute->name(), VUZDatabaseAllUserAttributeMaxCount, error);
}

bool VUZDatabase::deleteUserAttributeWithName(const std::string& name, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // The list in keptUserAttributes_ is not cleared here, nor in updateUserAttribute. Its validity
  // hangs on the table's generation, which userAttributesIncludingInternal compares before using
  // it.
  return s && s->deleteRecordFromTableWithName("user_attributes", "name", ns::Value(name), error);
}

// ---- Audience filters -----------------------------------------------------------

template <>
VUZDatabase::LoadedFilters<VUZEventFilter>& VUZDatabase::loadedFilters<VUZEventFilter>() {
  // Filters made so far, keyed by audience and filter ID. filtersForName fills the map and
  // deleteAllEventFilters empties it; the specializations let the template pick the right map by
  // type.
  return loadedEventFilters_;
}

template <>
VUZDatabase::LoadedFilters<VUZPropertyFilter>& VUZDatabase::loadedFilters<VUZPropertyFilter>() {
  return loadedPropertyFilters_;
}

template <>
VUZDatabase::FilterLists<VUZEventFilter>& VUZDatabase::filterLists<VUZEventFilter>() {
  // For each event name, the list last handed out together with the bytes of the columns it was
  // made from, which is what rowHolds compares new rows with.
  return eventFilterLists_;
}

template <>
VUZDatabase::FilterLists<VUZPropertyFilter>& VUZDatabase::filterLists<VUZPropertyFilter>() {
  return propertyFilterLists_;
}

namespace {

// More loaded rows than a configuration may hold (500 audiences of 100
// filters) means rows of earlier configurations linger: start afresh.
constexpr std::size_t kLoadedFiltersLimit = 2 * 500 * 100;

// Four 32-bit words at offsets 0, 4, 8 and 12. A row with an 8-byte name and 20 bytes of data
// takes 16 + 8 + 20 = 44 bytes, and the next row's head starts right after it without padding.
constexpr std::size_t kKeptColumnsHead = 16;  // audience ID, filter ID, name size, data size

// Writes the lowest byte first, so 0x01020304 becomes 04 03 02 01. keptWord must read in the same
// order; the two functions are only of use as a pair.
void appendKeptWord(std::vector<std::uint8_t>& out, std::uint32_t word) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                 static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  out.insert(out.end(), bytes, bytes + 4);
}

// Each byte is widened to 32 unsigned bits before its shift. Left as a plain byte it would be
// promoted to a signed int, and a top byte of 128 or more shifted by 24 would not fit. A negative
// ID survives the trip: -1 is written as FF FF FF FF and cast back to -1.
std::uint32_t keptWord(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// A row's columns as kept with its name's list.
template <class Filter, class Kind>
void appendKeptColumns(std::vector<std::uint8_t>& out, const Filter& filter) {
  // Sizes go ahead of the bytes, so a name or data may contain any byte, zero included, without a
  // separator. They fit in 32 bits because SQLite does not store a text or blob larger than that.
  // Rows are appended in list order, the order in which rowHolds uses them up.
  const std::string& name = Kind::name(filter);
  const ns::Data& data = filter.data();
  appendKeptWord(out, static_cast<std::uint32_t>(filter.audienceID()));
  appendKeptWord(out, static_cast<std::uint32_t>(filter.filterID()));
  appendKeptWord(out, static_cast<std::uint32_t>(name.size()));
  appendKeptWord(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
}

// The current row holds exactly the kept row's columns at the front of
// `kept`, each of the storage class it was read from (so that reading the
// row would give that row's filter and report nothing); `kept` then moves
// past them.
bool rowHolds(const sqlite::Statement& statement, std::span<const std::uint8_t>& kept) {
  // The head must be complete before any of its words is read, and the name and data must be
  // complete before they are compared. This first test also keeps the subtraction in the second
  // one from going below zero.
  if (kept.size() < kKeptColumnsHead) return false;
  const auto audienceID = static_cast<std::int32_t>(keptWord(kept.data()));
  const auto filterID = static_cast<std::int32_t>(keptWord(kept.data() + 4));
  const std::size_t nameSize = keptWord(kept.data() + 8);
  const std::size_t dataSize = keptWord(kept.data() + 12);
  if (kept.size() - kKeptColumnsHead < nameSize + dataSize) return false;
  // The storage class is tested before the value because SQLite converts on reading: the text '5'
  // would also read as the integer 5. A row with another class never matches, so it goes through
  // readColumn on each call and its report is repeated.
  if (statement.type(0) != sqlite::Type::Integer || statement.integer(0) != audienceID ||
      statement.type(1) != sqlite::Type::Integer || statement.integer(1) != filterID ||
      statement.type(2) != sqlite::Type::Text || statement.type(3) != sqlite::Type::Blob) {
    return false;
  }
  const auto* name = reinterpret_cast<const char*>(kept.data() + kKeptColumnsHead);
  if (statement.textView(2) != std::string_view(name, nameSize)) return false;
  const std::span<const std::uint8_t> data = statement.blobView(3);
  const std::uint8_t* keptData = kept.data() + kKeptColumnsHead + nameSize;
  // The sizes have to be compared first. This form of std::equal reads as many kept bytes as the
  // row's blob has, so a longer blob would run on into the next kept row or past the end.
  if (data.size() != dataSize || !std::equal(data.begin(), data.end(), keptData)) return false;
  // The span moves only after a full match. On any mismatch it stays where it was, and the caller
  // does no further comparing with it.
  kept = kept.subspan(kKeptColumnsHead + nameSize + dataSize);
  return true;
}

}  // namespace

// Null means failure; a name without filters gives an empty list. While the stored rows stay the
// same, the same shared list is returned each time, without copying a blob or decoding a filter.
// Otherwise only rows that are new or changed are decoded.
template <class Filter>
std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> VUZDatabase::filtersForName(const std::string& name,
                                                                                         ns::Error* error) {
  using Kind = FilterKind<Filter>;
  using List = std::vector<std::shared_ptr<Filter>>;
  if (name.empty()) {
    VUZSetError(error, 1,
                std::string("Received empty ") + Kind::word + " name for getting " + Kind::word + " filters");
    return nullptr;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return nullptr;
  // Every bundled event asks for the filters of its name: the columns are
  // read straight from the kept statement.
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kQuery(std::string("SELECT audience_id, filter_id, ") + Kind::nameColumn +
                                                 ", data FROM " + Kind::table + " WHERE " + Kind::nameColumn + " = ?");
  // The name is bound as a parameter while the table and column names are part of the text, so a
  // single statement per filter kind serves every event or property name.
  sqlite::Statement statement = s->statementForQuery(*kQuery, {ns::Value(name)}, error);
  if (!statement) return nullptr;
  auto& loaded = loadedFilters<Filter>();
  auto& lists = filterLists<Filter>();
  // The maps must be emptied before the lookup below, since clearing them afterwards would leave
  // `keptList`, `kept` and the column span pointing at freed entries. Lists already handed out
  // live on through their shared pointers. The limit works out at 100,000 entries for either map.
  if (loaded.size() > kLoadedFiltersLimit || lists.size() > kLoadedFiltersLimit) {
    loaded.clear();
    lists.clear();
  }
  // The rows are compared in order with the list last handed out for the
  // name; from the first that differs on, a new list is made, its rows found
  // by their IDs among those loaded before or made anew.
  const auto keptList = lists.find(name);
  // A plain pointer into the map's entry, as is the span of its columns. Both hold through the
  // loop because `lists` is not modified until the rows have been read.
  const List* kept = keptList != lists.end() ? keptList->second.filters.get() : nullptr;
  std::span<const std::uint8_t> keptColumns;
  if (kept) keptColumns = keptList->second.columns;
  // Counts the leading rows that equal the kept list. With kept rows A, B, C and stored rows A, X,
  // C, it stops at 1: the new list starts with a copy of A, X is made, and C is found again in
  // `loaded`.
  std::size_t matched = 0;
  std::optional<List> fresh;
  for (;;) {
    const auto row = nextRow(statement, *s, error);
    // A failed step leaves the map entry as it was, so the previous list is still there to be
    // compared with on the next call.
    if (!row) return nullptr;
    if (!*row) break;
    // Once a new list has been started, rows are no longer compared with the kept bytes: a row
    // inserted or removed shifts those after it, so positions stop matching. The lookup by ID
    // takes over from there.
    if (!fresh) {
      if (kept && matched < kept->size() && rowHolds(statement, keptColumns)) {
        ++matched;
        continue;
      }
      fresh.emplace();
      if (kept) fresh->assign(kept->begin(), kept->begin() + static_cast<std::ptrdiff_t>(matched));
    }
    const std::int32_t audienceID = int32FromValue(readColumn(statement, 0, "audience_id"), 0);
    const std::int32_t filterID = int32FromValue(readColumn(statement, 1, "filter_id"), 0);
    ns::Value nameValue = readColumn(statement, 2, Kind::nameColumn);
    ns::Value dataValue = readColumn(statement, 3, "data");
    std::string rowName = nameValue.isString() ? nameValue.asString() : std::string();
    ns::Data data = dataValue.isData() ? dataValue.asData() : ns::Data();
    // The audience ID fills the upper 32 bits and the filter ID the lower: audience 2 and filter 7
    // give 0x0000000200000007. Without the casts to unsigned, a negative filter ID would be
    // sign-extended and overwrite the audience half. A key seen for the first time yields a null
    // pointer, which the next test catches.
    std::shared_ptr<Filter>& known =
        loaded[std::uint64_t{static_cast<std::uint32_t>(audienceID)} << 32 | static_cast<std::uint32_t>(filterID)];
    // Name and data are enough to compare, because the flags are read from the data. A changed row
    // gets a new filter object and the old one is not altered, so lists that still hold the old
    // one see no change.
    if (!known || Kind::name(*known) != rowName || known->data() != data) {
      // The flags come from the filter itself; one that does not decode has none.
      const auto message = Kind::Message::initWithBuffer(data);
      // The name and data are moved away in this call, which is why the message is decoded from
      // `data` before it. The flags are then taken from the message alone.
      known = Kind::make(audienceID, filterID, std::move(rowName), std::move(data),
                         message && NANOGetBool(message, Kind::sessionScopedField),
                         message && NANOGetBool(message, Kind::dynamicField),
                         message && NANOGetBool(message, Kind::sequenceField));
      // Hands the filter the message decoded a moment ago, so that the work need not be done
      // twice. For data that does not decode, this is null.
      known->setDecodedData(message);
    }
    fresh->push_back(known);
  }
  // No row differed from the kept list. If all kept rows were seen, the same list is returned. If
  // the table now has fewer, say 2 of 3, the new list is the first 2. With no kept list and no
  // rows, it is empty.
  if (!fresh) {
    if (kept && matched == kept->size()) return keptList->second.filters;
    fresh.emplace();
    if (kept) fresh->assign(kept->begin(), kept->begin() + static_cast<std::ptrdiff_t>(matched));
  }
  auto list = std::make_shared<const List>(std::move(*fresh));
  // A name without rows is not kept: the names asked for are every event's.
  if (list->empty()) {
    // The old entry goes as well, since its rows have left the table. The empty list is returned
    // as a real object, because null is taken for a failure by the callers.
    if (keptList != lists.end()) lists.erase(keptList);
    return list;
  }
  // An entry is created only at this point, after the rows were read to the end and at least one
  // was found.
  KeptFilterList<Filter>& entry = keptList != lists.end() ? keptList->second : lists[name];
  entry.filters = list;
  // The bytes are written anew for the whole list, matched rows included, so that `columns` and
  // `filters` describe the same rows in the same order. A row whose data was not a blob is
  // recorded with size 0, yet will not match later, as rowHolds insists on a blob.
  entry.columns.clear();
  for (const auto& filter : *list) appendKeptColumns<Filter, Kind>(entry.columns, *filter);
  return list;
}

std::optional<std::vector<std::shared_ptr<VUZEventFilter>>> VUZDatabase::eventFiltersForEventName(
    const std::string& eventName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Copies the shared list into a vector the caller may change. For frequent reading,
  // sharedEventFiltersForEventName avoids the copy by returning the kept list itself, which is
  // const because later calls hand out and compare the same object.
  const auto filters = filtersForName<VUZEventFilter>(eventName, error);
  if (!filters) return std::nullopt;
  return *filters;
}

std::optional<std::vector<std::shared_ptr<VUZPropertyFilter>>> VUZDatabase::propertyFiltersForPropertyName(
    const std::string& propertyName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto filters = filtersForName<VUZPropertyFilter>(propertyName, error);
  if (!filters) return std::nullopt;
  return *filters;
}

std::shared_ptr<const VUZDatabase::VUZEventFilterList> VUZDatabase::sharedEventFiltersForEventName(
    const std::string& eventName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Null on failure, an empty list when the name has no filters. The pointer stays usable after
  // the maps are cleared or the entry is replaced, but it then shows the filters as they were.
  return filtersForName<VUZEventFilter>(eventName, error);
}

std::shared_ptr<const VUZDatabase::VUZPropertyFilterList> VUZDatabase::sharedPropertyFiltersForPropertyName(
    const std::string& propertyName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return filtersForName<VUZPropertyFilter>(propertyName, error);
}

template <class Filter>
bool VUZDatabase::updateFilters(const std::vector<std::shared_ptr<Filter>>& filters, ns::Error* error) {
  using Kind = FilterKind<Filter>;
  const std::string word = Kind::word;
  if (filters.empty()) {
    VUZSetError(error, 1, "Received empty " + word + " filters to update");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Each filter is checked just before its own row is written. When a later one is refused, the
  // rows before it have already gone to the store, so a caller that wants all or nothing has to
  // run this inside a transaction.
  for (const auto& filter : filters) {
    if (!filter) {
      VUZSetError(error, 3, "Received empty " + word + " filter for getting dictionary representation");
      return false;
    }
    if (Kind::name(*filter).empty()) {
      VUZSetError(error, 3,
                  "Received " + word + " filter with empty " + word + " name for getting dictionary representation");
      return false;
    }
    if (filter->data().empty()) {
      VUZSetError(error, 3, "Received " + word + " filter with empty data for getting dictionary representation");
      return false;
    }
    // Of the three flags only session_scoped gets a column, which allSessionScopedFilters selects
    // on. The dynamic and sequence flags are decoded from the data when a filter is loaded. The
    // filters in memory are left alone, as filtersForName compares them with the rows.
    const VUZRecord row{{"audience_id", filter->audienceID()},
                        {"filter_id", filter->filterID()},
                        {Kind::nameColumn, Kind::name(*filter)},
                        {"data", filter->data()},
                        {"session_scoped", filter->isSessionScoped()}};
    if (!s->upsertRecord(row, Kind::table, error)) return false;
  }
  return true;
}

bool VUZDatabase::updateEventFilters(const std::vector<std::shared_ptr<VUZEventFilter>>& eventFilters,
                                     ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return updateFilters(eventFilters, error);
}

bool VUZDatabase::updatePropertyFilters(const std::vector<std::shared_ptr<VUZPropertyFilter>>& propertyFilters,
                                        ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return updateFilters(propertyFilters, error);
}

template <class Filter>
bool VUZDatabase::deleteFilters(const std::vector<std::shared_ptr<Filter>>& filters, ns::Error* error) {
  using Kind = FilterKind<Filter>;
  const std::string word = Kind::word;
  if (filters.empty()) {
    VUZSetError(error, 1, "Received empty " + word + " filters to delete");
    return false;
  }
  // The keys lie flat, two per filter, in the order of the column list given to
  // deleteRowsInChunks: filters (1, 4) and (1, 9) become 1, 4, 1, 9. Swapping the two appends or
  // the column names alone would delete other rows. Deletion starts only after the whole vector
  // has been checked.
  ns::Array keys;
  keys.reserve(2 * filters.size());
  for (const auto& filter : filters) {
    if (!filter) {
      VUZSetError(error, 1, "Received unknown type to delete " + word + " filter");
      return false;
    }
    keys.emplace_back(filter->audienceID());
    keys.emplace_back(filter->filterID());
  }
  return deleteRowsInChunks(Kind::table, "audience_id, filter_id", 2, keys, error);
}

bool VUZDatabase::deleteEventFilters(const std::vector<std::shared_ptr<VUZEventFilter>>& eventFilters,
                                     ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return deleteFilters(eventFilters, error);
}

bool VUZDatabase::deletePropertyFilters(const std::vector<std::shared_ptr<VUZPropertyFilter>>& propertyFilters,
                                        ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return deleteFilters(propertyFilters, error);
}

bool VUZDatabase::deleteAllEventFilters(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // Both maps are emptied even when the store is unavailable or the deletion fails. That costs no
  // more than decoding the filters again, since the rows are what counts. Lists handed out earlier
  // stay alive with their holders.
  loadedEventFilters_.clear();
  eventFilterLists_.clear();
  return s && s->deleteAllRecordsFromTableWithName("event_filters", error);
}

bool VUZDatabase::deleteAllPropertyFilters(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // The two property maps go together: a list left behind without the loaded filters would be
  // harmless, but it would hold memory for names that no longer have rows.
  loadedPropertyFilters_.clear();
  propertyFilterLists_.clear();
  return s && s->deleteAllRecordsFromTableWithName("property_filters", error);
}

std::optional<std::vector<std::int32_t>> VUZDatabase::allAudienceIDs(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // UNION removes duplicates, so an audience with both event and property filters is listed once.
  // There is no ORDER BY, so callers should not count on an order.
  const auto rows = s->recordsForQuery(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::int32_t> ids;
  for (const VUZRecord& row : *rows) {
    const ns::Value& id = column(row, "audience_id");
    // An ID that is not a number fails the whole query. Falling back to 0, as other readers here
    // do, would invent an audience.
    if (!id.isNumber()) {
      VUZSetError(error, 1, "Received nil audience ID for querying all audience IDs");
      return std::nullopt;
    }
    ids.push_back(int32FromValue(id, 0));
  }
  return ids;
}

std::optional<std::map<std::int32_t, std::vector<std::int32_t>>> VUZDatabase::allSessionScopedFilters(
    ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // UNION also merges equal pairs from the two tables: event filter (3, 1) with property filters
  // (3, 1) and (3, 2) gives audience 3 the filters 1 and 2, each once. The kind of filter is not
  // recorded in the result.
  const auto rows = s->recordsForQuery(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT audience_id, filter_id "
      "FROM property_filters WHERE session_scoped = 1",
      {}, error);
  if (!rows) return std::nullopt;
  std::map<std::int32_t, std::vector<std::int32_t>> filters;
  for (const VUZRecord& row : *rows) {
    // The map's entry is created by its first filter, so an audience without session-scoped
    // filters has no key at all. Look up with find, not by expecting an empty vector.
    filters[int32FromValue(column(row, "audience_id"), 0)].push_back(int32FromValue(column(row, "filter_id"), 0));
  }
  return filters;
}

// ---- Audience results -----------------------------------------------------------

std::shared_ptr<VUZFilterResult> VUZFilterResultFromDictionary(const VUZRecord& row, ns::Error* error) {
  if (row.empty()) {
    VUZSetError(error, 3, "Received empty dictionary for getting filter result");
    return nullptr;
  }
  // Keeps a column without a blob apart from one with a blob: the first gives none, the second its
  // bytes. A missing previous result is normal, because updateFilterResult writes null for it.
  auto data = [&](const std::string& name) -> std::optional<ns::Data> {
    const ns::Value& value = column(row, name);
    return value.isData() ? std::optional<ns::Data>(value.asData()) : std::nullopt;
  };
  return VUZFilterResult::initWithAudienceID(int32FromValue(column(row, "audience_id"), 0), data("current_results"),
                                             data("previous_results"));
}

std::optional<std::map<std::int32_t, std::shared_ptr<VUZFilterResult>>> VUZDatabase::allFilterResults(
    ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto records = allDataTypesFromTableWithName(
      "audience_filter_values", -1, error,
      [](const VUZRecord& row, ns::Error* e) { return ns::Value(VUZFilterResultFromDictionary(row, e)); });
  if (!records) return std::nullopt;
  std::map<std::int32_t, std::shared_ptr<VUZFilterResult>> results;
  // Keyed by audience ID; if two records had the same ID, the later one would win. Records that
  // could not be made have already been dropped by recordsOf.
  for (auto& result : recordsOf<VUZFilterResult>(*records)) results[result->audienceID()] = result;
  return results;
}

namespace {

// Steps the kept query of an audience's result row: `read` reads the row
// from the statement. True for a row, false for none, none on failure.
template <class Read>
std::optional<bool> stepFilterResult(VUZSqliteStore* s, std::int32_t audienceID, ns::Error* error, Read&& read) {
  // Accepts a null store so that callers can pass store(error) straight in without a check of
  // their own.
  if (!s) return std::nullopt;
  // Read for every audience each bundled event concerns: the columns are
  // read straight from the kept statement, the results copied once.
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kQuery(
      "SELECT audience_id, current_results, previous_results FROM audience_filter_values WHERE audience_id = ?");
  ns::Error cause;
  sqlite::Statement statement = s->sqliteHandle()->cached(*kQuery, &cause);
  if (!statement) {
    s->setDatabaseError(error, "prepare statement", &cause);
    return std::nullopt;
  }
  // Parameters are numbered from 1 but result columns from 0, so the audience ID is parameter 1
  // here and column 0 in the readers.
  statement.bindInteger(1, audienceID);
  switch (statement.step(&cause)) {
    case sqlite::Step::Done: return false;
    case sqlite::Step::Error: s->setDatabaseError(error, "query records", &cause); return std::nullopt;
    case sqlite::Step::Row: break;
  }
  // The reading happens while the statement still stands on the row. Views of its blobs end with
  // the statement's next step or reset, so `read` must copy whatever is to outlive the call.
  read(statement);
  return true;
}

// A result column: a blob, or none for a value of any other kind (read as
// the record reading would, for its report of an unreadable one).
std::optional<ns::Data> resultColumn(const sqlite::Statement& statement, int column, const char* name) {
  if (statement.type(column) != sqlite::Type::Blob) {
    readColumn(statement, column, name);
    return std::nullopt;
  }
  // Returns a copy that owns its bytes, fit to be moved into the result object. readResultColumn
  // does the same job for callers that bring their own buffer.
  return statement.blob(column);
}

// The same into `out`, whose buffer is kept when it already holds one.
void readResultColumn(const sqlite::Statement& statement, int column, const char* name,
                      std::optional<ns::Data>& out) {
  if (statement.type(column) != sqlite::Type::Blob) {
    readColumn(statement, column, name);
    out.reset();
    return;
  }
  const std::span<const std::uint8_t> bytes = statement.blobView(column);
  if (!out) out.emplace();
  // Assigning replaces the old contents and reuses the buffer where its capacity is enough. The
  // bytes are copied out before the statement can move on and end the view.
  out->assign(bytes.begin(), bytes.end());
}

}  // namespace

std::shared_ptr<VUZFilterResult> VUZDatabase::filterResultForAudienceID(std::int32_t audienceID, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  std::shared_ptr<VUZFilterResult> result;
  // The outcome of the step is not passed on: `result` simply stays null both when there is no row
  // and when the query fails. readFilterResultForAudienceID keeps the two cases apart.
  stepFilterResult(store(error), audienceID, error, [&](const sqlite::Statement& statement) {
    result = VUZFilterResult::initWithAudienceID(int32FromValue(readColumn(statement, 0, "audience_id"), 0),
                                                 resultColumn(statement, 1, "current_results"),
                                                 resultColumn(statement, 2, "previous_results"));
  });
  return result;
}

std::optional<bool> VUZDatabase::readFilterResultForAudienceID(std::int32_t audienceID,
                                                               std::optional<ns::Data>& current,
                                                               std::optional<ns::Data>& previous, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Every event reads the rows of its audiences into the same buffers:
  // their capacity is kept from row to row.
  const auto read = stepFilterResult(store(error), audienceID, error, [&](const sqlite::Statement& statement) {
    readResultColumn(statement, 1, "current_results", current);
    readResultColumn(statement, 2, "previous_results", previous);
  });
  // Without a row the readers never ran, and the buffers would still hold the results of the
  // audience read before. Emptying them keeps those bytes from being taken for this audience's.
  if (!read || !*read) {
    current.reset();
    previous.reset();
  }
  return read;
}

bool VUZDatabase::updateFilterResults(const std::vector<std::shared_ptr<VUZFilterResult>>& filterResults,
                                      ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (filterResults.empty()) {
    VUZSetError(error, 1, "Received empty filter results to update");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  for (const auto& result : filterResults) {
    if (!result) {
      VUZSetError(error, 3, "Received empty filter result for getting dictionary representation");
      return false;
    }
    // The presence of the current results is tested here because they are dereferenced in the call
    // below. As in updateFilters, results ahead of a refused one have already been written by
    // then.
    if (!result->currentResults() || result->currentResults()->empty()) {
      VUZSetError(error, 3, "Received filter result with empty data for getting dictionary representation");
      return false;
    }
    if (!updateFilterResult(result->audienceID(), *result->currentResults(), result->previousResults(), error)) {
      return false;
    }
  }
  return true;
}

bool VUZDatabase::updateFilterResult(std::int32_t audienceID, std::span<const std::uint8_t> currentResults,
                                     const std::optional<ns::Data>& previousResults, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Current results are mandatory and previous ones optional. The check is repeated here, after
  // the one in updateFilterResults, because this method can also be called on its own.
  if (currentResults.empty()) {
    VUZSetError(error, 3, "Received filter result with empty data for getting dictionary representation");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Every bundled event writes the results of the audiences it changed:
  // the statement is kept and bound straight from the bytes.
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kUpsert(
      "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results, previous_results) VALUES (?, ?, "
      "?)");
  ns::Error cause;
  sqlite::Statement statement = s->sqliteHandle()->cached(*kUpsert, &cause);
  if (!statement) {
    s->setDatabaseError(error, "prepare statement", &cause);
    return false;
  }
  statement.bindInteger(1, audienceID);
  statement.bindBlob(2, currentResults.data(), currentResults.size());
  // Absent and empty previous results are both stored as null and read back as none. The third
  // parameter is bound on either path, since SQLite keeps bindings when a statement is reset. The
  // row is replaced as a whole, so the caller has to pass the previous results again to preserve
  // them.
  if (previousResults && !previousResults->empty()) {
    statement.bindBlob(3, *previousResults);
  } else {
    statement.bindNull(3);
  }
  // A failed bind is reported by the step.
  if (statement.step(&cause) != sqlite::Step::Done) {
    s->setDatabaseError(error, "execute statement", &cause);
    return false;
  }
  return true;
}

bool VUZDatabase::deleteFilterResults(const std::vector<std::shared_ptr<VUZFilterResult>>& filterResults,
                                      ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (filterResults.empty()) {
    VUZSetError(error, 1, "Received empty filter results to delete");
    return false;
  }
  // The set merges results that share an audience, so each ID is bound only once however often it
  // occurs. Nothing is deleted until every element has been checked.
  std::set<std::int32_t> ids;
  for (const auto& result : filterResults) {
    if (!result) {
      VUZSetError(error, 1, "Received unknown type to delete filter result");
      return false;
    }
    ids.insert(result->audienceID());
  }
  return deleteRowsInChunks("audience_filter_values", "audience_id", 1, ns::Array(ids.begin(), ids.end()), error);
}

// ---- Purchases and subscriptions ------------------------------------------------

std::optional<bool> VUZDatabase::containsKey(const std::string& tableName, const std::string& columnName,
                                             const std::string& key, ns::Error* error) {
  // An empty key counts as not stored and sets no error, unlike containsUserAttributeWithName,
  // which reports an empty name and returns none.
  if (key.empty()) return false;
  // SQL cannot bind table or column names, so these are joined into the text. The callers pass
  // fixed literals, and it must stay that way; only the key itself is bound.
  const auto exists = integerForQuery(
      "SELECT EXISTS (SELECT 1 FROM " + tableName + " WHERE " + columnName + " = ? LIMIT 1)", {key}, error);
  return exists ? std::optional<bool>(*exists != 0) : std::nullopt;
}

std::optional<bool> VUZDatabase::insertIfNotDuplicateKey(const std::string& tableName, const std::string& columnName,
                                                         const std::string& key, ns::Error* error) {
  if (key.empty()) return false;
  // Looks first and inserts second, so that the answer can tell the two apart: true for a key just
  // stored, false for one already there or empty, none for a failure. An unreadable answer must
  // not lead to an insert, hence the test for none before the test for true.
  const auto exists = containsKey(tableName, columnName, key, error);
  if (!exists) return std::nullopt;
  if (*exists) return false;
  VUZSqliteStore* s = store(error);
  if (!s || !s->upsertRecord({{columnName, key}}, tableName, error)) return std::nullopt;
  return true;
}

std::optional<bool> VUZDatabase::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                                         ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto inserted = insertIfNotDuplicateKey("purchase_transactions", "fingerprint", fingerprint, error);
  // Comparing the optional with true lets both false and none through to this return unchanged.
  // Only a newly stored fingerprint can push the table over its limit, so the trimming is skipped
  // for the rest.
  if (inserted != true) return inserted;
  VUZSqliteStore* s = store(error);
  // Keeps the rows with the highest rowids. SQLite wants a LIMIT before an OFFSET, and a negative
  // one means no limit. With a maximum of 3 and rowids 1 to 5, the inner query skips 5, 4 and 3
  // and yields 2 and 1 for deletion.
  if (!s || !s->deleteRecordsFromTableWithName(
                "purchase_transactions",
                "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
                {VUZDatabasePurchaseTransactionsMaxCount}, error)) {
    return std::nullopt;
  }
  return true;
}

std::optional<bool> VUZDatabase::containsPurchaseFingerprint(const std::string& fingerprint, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return containsKey("purchase_transactions", "fingerprint", fingerprint, error);
}

std::optional<bool> VUZDatabase::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                                    ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Does not trim the table, unlike the purchase counterpart. Subscriptions grow until
  // deleteSubscriptionsOverLimit is called.
  return insertIfNotDuplicateKey("subscriptions", "subscription_id", subscriptionID, error);
}

std::optional<bool> VUZDatabase::containsSubscriptionID(const std::string& subscriptionID, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return containsKey("subscriptions", "subscription_id", subscriptionID, error);
}

std::optional<std::int64_t> VUZDatabase::deleteSubscriptionsOverLimit(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // The same trimming as for purchases, under the same maximum, so changing that constant affects
  // both tables.
  return s->deleteRecordsFromTableWithName(
      "subscriptions", "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {VUZDatabasePurchaseTransactionsMaxCount}, error);
}

// ---- Conditional user properties ------------------------------------------------

namespace {

// A stored row that does not read whole: an error naming the property.
void reportDamagedConditionalUserProperty(const VUZRecord& row, const ns::Error& error) {
  VUZMeasurementMonitor().logWithLevel(1, 11009, "Cannot query conditional user property. Name, origin, error",
                                       VUZFormattedUserPropertyName(ns::Value(stringColumn(row, "name"))),
                                       stringColumn(row, "origin"), error);
}

}  // namespace

// Builds a property from a row, with `keepUndecodableEvents` deciding what a damaged event does:
// when false, the whole row is given up and null returned; when true, the property comes back
// without that event. An empty row gives null without an error.
std::shared_ptr<VUZConditionalUserProperty> VUZConditionalUserPropertyFromDictionary(const VUZRecord& row,
                                                                                     ns::Error* error,
                                                                                     bool keepUndecodableEvents) {
  if (row.empty()) return nullptr;
  auto property = std::make_shared<VUZConditionalUserProperty>();
  property->setName(stringColumn(row, "name"));
  property->setOrigin(stringColumn(row, "origin"));
  const ns::Value& value = column(row, "value");
  property->setValue(value.isNull() ? nullptr : VUZValue::valueFromObject(value));
  property->setTriggerTimeout(doubleFromValue(column(row, "trigger_timeout"), 0.0));
  property->setTimeToLive(doubleFromValue(column(row, "time_to_live"), 0.0));
  // The trigger name is set only from a text column. Otherwise it stays unset, which
  // updateConditionalUserProperty treats like an empty name.
  if (const std::string* trigger = column(row, "trigger_event_name").ifString()) property->setTriggerEventName(*trigger);
  using Setter = void (VUZConditionalUserProperty::*)(std::shared_ptr<VUZEvent>);
  // Pairs each column with its setter so that one loop decodes all three events under the same
  // rules. The column names must match those in updateConditionalUserProperty.
  const std::pair<const char*, Setter> events[] = {{"triggered_event", &VUZConditionalUserProperty::setTriggeredEvent},
                                                   {"timed_out_event", &VUZConditionalUserProperty::setTimedOutEvent},
                                                   {"expired_event", &VUZConditionalUserProperty::setExpiredEvent}};
  for (const auto& [name, setter] : events) {
    const ns::Value& data = column(row, name);
    // A null column means that no event was stored, which is not damage, so it is passed over
    // before any decoding is tried.
    if (data.isNull()) continue;
    ns::Error eventError;
    auto event = VUZEventFromNSData(data, &eventError);
    if (!event) {
      // When damaged events are kept, the error can be filled in although a property is returned,
      // and with several damaged events the last one is what remains. The caller must therefore
      // check the error as well as the result.
      if (error) *error = eventError;
      if (!keepUndecodableEvents) return nullptr;
      continue;
    }
    ((*property).*setter)(std::move(event));
  }
  property->setActive(VUZInt64FromNumber(column(row, "active")) != 0);
  property->setCreationTimestamp(doubleFromValue(column(row, "creation_timestamp"), 0.0));
  property->setTriggeredTimestamp(doubleFromValue(column(row, "triggered_timestamp"), 0.0));
  return property;
}

std::shared_ptr<VUZConditionalUserProperty> VUZDatabase::conditionalUserPropertyWithName(const std::string& name,
                                                                                         ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // A row one of whose events does not decode comes back without that event
  // (reported), so that setting the name again mends the row and clearing it
  // removes the row.
  return firstRecord<VUZConditionalUserProperty>(dataTypesFromTableWithName(
      "conditional_properties", "name", name, error, [](const VUZRecord& row, ns::Error*) {
        ns::Error eventError;
        auto property = VUZConditionalUserPropertyFromDictionary(row, &eventError, true);
        // An error with an empty domain was never filled in, so a non-empty one shows that an
        // event was lost. The failure goes to the log and not to the caller's error, because the
        // property is still returned.
        if (property && !eventError.domain.empty()) reportDamagedConditionalUserProperty(row, eventError);
        return ns::Value(std::move(property));
      }));
}

bool VUZDatabase::updateConditionalUserProperty(const std::shared_ptr<VUZConditionalUserProperty>& property,
                                                ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!property) {
    VUZSetError(error, 3, "Received empty conditional user property for getting dictionary representation");
    return false;
  }
  if (property->name().empty()) {
    VUZSetError(error, 3, "Received conditional user property with empty name for getting dictionary representation");
    return false;
  }
  if (property->origin().empty()) {
    VUZSetError(error, 3,
                "Received conditional user property with empty origin for getting dictionary representation");
    return false;
  }
  // A value is required for writing, while reading accepts a row whose value is null. A property
  // read in that state has to be given a value before it can be stored again.
  if (!property->value()) {
    VUZSetError(error, 3, "Received conditional user property with nil value for getting dictionary representation");
    return false;
  }
  VUZRecord row{{"name", property->name()},
                {"origin", property->origin()},
                {"value", VUZObjectFromValue(property->value())},
                {"creation_timestamp", property->creationTimestamp()},
                {"active", property->isActive()},
                {"trigger_timeout", property->triggerTimeout()},
                {"triggered_timestamp", property->triggeredTimestamp()},
                {"time_to_live", property->timeToLive()}};
  // An empty trigger name is left out of the row and not written as an empty text, which matches
  // the reading side, where only a text sets the name.
  if (property->triggerEventName() && !property->triggerEventName()->empty()) {
    row["trigger_event_name"] = *property->triggerEventName();
  }
  const std::pair<const char*, std::shared_ptr<VUZEvent>> events[] = {{"triggered_event", property->triggeredEvent()},
                                                                      {"timed_out_event", property->timedOutEvent()},
                                                                      {"expired_event", property->expiredEvent()}};
  for (const auto& [name, event] : events) {
    // An event that yields no data adds no column to the row, so absent events need no special
    // treatment here.
    if (auto data = ANMNSDataFromEvent(event)) row[name] = std::move(*data);
  }
  return upsertDataType(row, "conditional_properties", "name", property->name(),
                        VUZDatabaseConditionalUserPropertyMaxCount, error);
}

bool VUZDatabase::deleteConditionalUserPropertyWithName(const std::string& name, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  return s && s->deleteRecordFromTableWithName("conditional_properties", "name", ns::Value(name), error);
}

std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>>
VUZDatabase::timedOutConditionalUserPropertiesWithError(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Measured from creation, for properties not yet active. With creation at 1000 and a timeout of
  // 60, time 1060 is still in time and 1061 is not. abs covers a clock that was set back: at 930
  // the distance is 70, so the property times out instead of waiting for the clock to catch up.
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                {ns::Clock::now()}, error);
}

std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>>
VUZDatabase::expiredConditionalUserPropertiesWithError(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Once active, a property is measured from its trigger time against time_to_live, again by
  // distance in either direction. The test on `active` keeps these rows apart from the timed-out
  // ones.
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                {ns::Clock::now()}, error);
}

std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>>
VUZDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (eventName.empty()) {
    VUZSetError(error, 1, "Received nil/empty event name for querying triggered conditional user properties");
    return std::nullopt;
  }
  // The comparison is the exact opposite of the one for timed-out properties: at a given time, an
  // inactive property either can still be triggered or has timed out, never both. The parameters
  // follow the order of the question marks, name first and time second.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {eventName, ns::Clock::now()}, error);
}

std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>>
VUZDatabase::conditionalUserPropertiesWithPrefix(const std::string& prefix, const std::string& origin,
                                                 ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Exact comparisons: with LIKE, "_" and "%" in a prefix or origin would be
  // wildcards and case would not count.
  std::string condition;
  ns::Array parameters;
  // The pieces of the condition and their parameters must be added in the same order, because the
  // question marks are filled by position.
  if (!origin.empty()) {
    condition = "origin = ?";
    parameters.emplace_back(origin);
  }
  if (!prefix.empty()) {
    // The prefix is bound twice, once for its length and once for the comparison. length and
    // substr both count characters, so a prefix with multi-byte letters works too. For "ab_" the
    // test is substr(name, 1, 3) = 'ab_', which "ab_x" passes and "abcx" does not.
    condition += std::string(condition.empty() ? "" : " AND ") + "substr(name, 1, length(?)) = ?";
    parameters.emplace_back(prefix);
    parameters.emplace_back(prefix);
  }
  // With neither origin nor prefix, every property is wanted, but
  // conditionalUserPropertiesWithCondition refuses an empty condition. This one is true for each
  // row.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, parameters, error);
}

std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>>
VUZDatabase::conditionalUserPropertiesWithCondition(const std::string& condition, const ns::Array& parameterValues,
                                                    ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The condition becomes part of the SQL text, so it must be built from fixed pieces with all
  // values passed as parameters. An empty one would leave a WHERE with nothing after it.
  if (condition.empty()) {
    VUZSetError(error, 1, "Received empty condition for querying a conditional user property");
    return std::nullopt;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  const auto rows =
      s->recordsForQuery("SELECT rowid AS rowid, * FROM conditional_properties WHERE " + condition, parameterValues,
                         error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<VUZConditionalUserProperty>> properties;
  for (const VUZRecord& row : *rows) {
    // A row whose stored event does not decode is reported and left out: it
    // must not stop every other property from timing out, expiring or
    // triggering. Clearing its name removes it.
    ns::Error rowError;
    // Called without asking to keep damaged events, in contrast to
    // conditionalUserPropertyWithName, where the caller needs the row in order to mend or remove
    // it.
    auto property = VUZConditionalUserPropertyFromDictionary(row, &rowError);
    if (!property) {
      reportDamagedConditionalUserProperty(row, rowError);
      continue;
    }
    properties.push_back(std::move(property));
  }
  return properties;
}

// ---- On-device measurement values -----------------------------------------------

std::optional<ns::Dictionary> VUZDatabase::ODMValueWithName(const std::string& name, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (name.empty()) {
    VUZSetError(error, 1, "Received ODM value with empty name for query");
    return std::nullopt;
  }
  // The row itself is returned as the dictionary, so the caller finds the value and its timestamp
  // under their column names.
  const auto records = dataTypesFromTableWithName("odm_values", "name", name, error,
                                                  [](const VUZRecord& row, ns::Error*) { return ns::Value(row); });
  // No row and a failed query both give none; the error tells them apart.
  if (!records || records->empty() || !records->front().isDictionary()) return std::nullopt;
  return records->front().asDictionary();
}

std::optional<std::map<std::string, ns::Dictionary>> VUZDatabase::allODMValues(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  const auto rows = s->recordsForQuery("SELECT rowid AS rowid, * FROM odm_values", {}, error);
  if (!rows) return std::nullopt;
  std::map<std::string, ns::Dictionary> values;
  for (const VUZRecord& row : *rows) {
    const auto name = row.find("name");
    // Rows without a text name are passed over silently, as there is no key to file them under. If
    // a name occurred twice, emplace would keep the first row and ignore the second.
    if (name != row.end() && name->second.isString()) values.emplace(name->second.asString(), row);
  }
  return values;
}

bool VUZDatabase::updateODMValue(const std::string& value, const std::string& name, double setTimestamp,
                                 ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (value.empty()) {
    VUZSetError(error, 1, "Received empty ODM value for update");
    return false;
  }
  if (name.empty()) {
    VUZSetError(error, 1, "Received ODM value with empty name for update");
    return false;
  }
  // The timestamp comes from the caller and is stored as given; the current time is not consulted.
  // As with user properties, the name serves both as a column and as the key.
  return upsertDataType({{"name", name}, {"value", value}, {"set_timestamp", setTimestamp}}, "odm_values", "name",
                        name, VUZDatabaseODMValuesMaxCount, error);
}

bool VUZDatabase::deleteODMValueWithName(const std::string& name, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (name.empty()) {
    VUZSetError(error, 1, "Received ODM value with empty name for delete");
    return false;
  }
  VUZSqliteStore* s = store(error);
  return s && s->deleteRecordFromTableWithName("odm_values", "name", ns::Value(name), error);
}

// ---- Remote configuration -------------------------------------------------------

bool VUZDatabase::updateRemoteConfig(const std::shared_ptr<ANMPBMeasurementConfig>& config, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // A null configuration takes the same path as one that does not encode or encodes to nothing.
  // The check that follows must come before the app ID is read, as it also ensures that `config`
  // is not null.
  const auto encoding = config ? config->protoBuffer() : std::nullopt;
  if (!encoding || encoding->empty()) {
    VUZSetError(error, 1, "Invalid measurement config data");
    return false;
  }
  if (NANOGetString(config, ANMPBMeasurementConfigField::ziv_app_id).value_or("").empty()) {
    VUZSetError(error, 1, "Missing Rarure app ID in measurement configuration");
    return false;
  }
  // The same limit that queryMeasurementConfigWithError applies on loading. Refusing here means
  // that a configuration accepted for storage is not dropped for its size when it is read back.
  if (encoding->size() > VUZDatabaseMaxRemoteConfigBytes) {
    VUZSetError(error, 1,
                "Measurement config of " + std::to_string(encoding->size()) + " bytes is over the limit of " +
                    std::to_string(VUZDatabaseMaxRemoteConfigBytes) + " bytes");
    return false;
  }
  // Bytes and timestamp are written in one update, so the time always belongs to the configuration
  // beside it.
  return updateDataType({{"remote_config_data", *encoding}, {"remote_config_timestamp", ns::Clock::now()}},
                        "app_metadata", "rowid", kMetadataRowID, error);
}

bool VUZDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Moves the time forward and leaves the stored bytes alone, for a check that brought no new
  // configuration to store.
  return updateDataType({{"remote_config_timestamp", timestamp}}, "app_metadata", "rowid", kMetadataRowID, error);
}

std::shared_ptr<ANMPBMeasurementConfig> VUZDatabase::queryMeasurementConfigWithError(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return nullptr;
  // The size is read without the bytes: a blob over the cap is never loaded.
  const auto rows = s->recordsForQuery(
      "SELECT length(remote_config_data) AS size, "
      "CASE WHEN length(remote_config_data) <= ? THEN remote_config_data END AS remote_config_data "
      "FROM app_metadata LIMIT 1",
      {static_cast<std::int64_t>(VUZDatabaseMaxRemoteConfigBytes)}, error);
  // Without a metadata row there is no configuration, and null is returned with no error set for
  // it. The same holds further down for a column that is null or empty.
  if (!rows || rows->empty()) return nullptr;
  const ns::Value& size = column(rows->front(), "size");
  // The CASE has no ELSE, so for a blob over the limit the data column is null while the size
  // column still holds its length. This test must come before the data is looked at, or such a row
  // would pass for one without a configuration.
  if (size.isNumber() && size.numberAsDouble() > static_cast<double>(VUZDatabaseMaxRemoteConfigBytes)) {
    ns::Error dropError;
    // Both columns are cleared together, so no timestamp stays behind for bytes that are gone. The
    // update gets its own error, whose text is added to the message for the caller in case the
    // clearing fails too.
    const bool dropped = updateDataType({{"remote_config_data", ns::Value()}, {"remote_config_timestamp", ns::Value()}},
                                        "app_metadata", "rowid", kMetadataRowID, &dropError);
    VUZSetError(error, 2,
                "Stored measurement config of " + std::to_string(size.asInteger()) + " bytes is over the limit of " +
                    std::to_string(VUZDatabaseMaxRemoteConfigBytes) + " bytes" +
                    (dropped ? "; it was dropped" : "; it could not be dropped: " + dropError.localizedDescription()));
    return nullptr;
  }
  const ns::Data* data = column(rows->front(), "remote_config_data").ifData();
  if (!data || data->empty()) return nullptr;
  bool tooLarge = false;
  // Passing the limit on stored bytes is not enough, since a small encoding can decode into much
  // more. The decoding has its own budget, and `tooLarge` picks the matching error text when it
  // fails.
  auto config = VUZMeasurementConfigFromBytes(*data, &tooLarge);
  if (!config) {
    VUZSetError(error, 2, tooLarge ? "Remote config data is too large once decoded" : "Remote config data is corrupted");
  }
  return config;
}

std::shared_ptr<ANMPBMeasurementConfig> VUZMeasurementConfigFromBytes(std::span<const std::uint8_t> bytes,
                                                                      bool* tooLarge) {
  nano::DecodeBudget budget{VUZRemoteConfigMaxDecodedBytes};
  auto config = ANMPBMeasurementConfig::initWithBuffer(bytes, &budget);
  // Written on success as well as on failure, so the caller need not rely on the value it started
  // with. It separates bytes that ran over the budget from bytes that are malformed, both of which
  // return null.
  if (tooLarge) *tooLarge = budget.exceeded;
  return config;
}

std::optional<double> VUZDatabase::lastRemoteConfigUpdateTimestamp(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  // A missing store is turned into the same empty answer as a query without a number, so both end
  // as none and are not mistaken for a time of 0.
  const auto value =
      s ? s->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error) : std::nullopt;
  return value ? std::optional<double>(value->numberAsDouble()) : std::nullopt;
}
