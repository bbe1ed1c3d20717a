// Accepting the audience definitions of a fetched configuration: validation
// against the limits of the remote settings, translation to internal short
// names, replacement of the stored filter rows and deletion of stale results.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "measurement/consent/VUZAudience.h"
#include "measurement/consent/VUZAudienceConditions.h"
#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/storage/VUZAudienceFilter.h"
#include "measurement/storage/VUZDatabase.h"

namespace {

// The three codes tell the receiver of an error which level was rejected: the audience itself, one
// of its event filters, or one of its property filters.
constexpr std::int64_t kAudienceErrorCode = 9;
constexpr std::int64_t kEventFilterErrorCode = 10;
constexpr std::int64_t kPropertyFilterErrorCode = 11;


// Sets the error and returns false in one expression, so that each check can end its function on a
// single line and the first failing check determines the error.
bool fail(ns::Error* error, std::int64_t code, const char* description) {
  VUZSetError(error, code, description);
  return false;
}

// A field that is present but empty counts as missing, so names that pass this check can be used
// as they are.
bool hasNonEmptyString(NANOMessageRef message, std::int32_t field) {
  const auto text = NANOGetString(message, field);
  return text && !text->empty();
}

// The internal short form of a name, or the name itself.
std::optional<std::string> shortName(const std::optional<std::string>& name, const VUZNameTable& table) {
  // Gives none both for an absent name and for one without an entry in the table. Callers rename
  // only when they get a value, so a name without a short form stays in the message unchanged.
  if (!name) return std::nullopt;
  const auto found = table.find(*name);
  return found == table.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// The descriptions of the checks of one condition, per kind of filter.
struct ConditionTexts {
  const char* notExactlyOne;
  const char* invalidNumber;
  const char* invalidString;
};
// Event and property conditions pass through the same check; these two sets of texts keep the
// resulting errors distinguishable.
constexpr ConditionTexts kEventConditionTexts{"Event filter must have exactly one of number or string filter",
                                             "Event filter has invalid number filter",
                                             "Event filter has invalid string filter"};
constexpr ConditionTexts kPropertyConditionTexts{"Property filter must have exactly one of number or string filter",
                                                "Property filter has invalid number filter",
                                                "Property filter has invalid string filter"};

// Exactly one of a number and a string filter, and that one valid.
bool isValidCondition(const std::shared_ptr<ANMPBFilter>& condition, std::int64_t code, const ConditionTexts& texts,
                      ns::Error* error) {
  const auto number = NANOGetMessage<ANMPBNumberFilter>(condition, ANMPBFilterField::number_filter);
  const auto string = NANOGetMessage<ANMPBStringFilter>(condition, ANMPBFilterField::string_filter);
  // The negations turn the pointers into booleans, which are equal when both filters are absent or
  // both are present. Either case is an error; past this line exactly one pointer is set.
  if (!number == !string) return fail(error, code, texts.notExactlyOne);
  // Only the filter that is present is examined, so one of these two lines has no effect for any
  // given condition.
  if (number && !VUZAudienceIsValidNumberFilter(number)) return fail(error, code, texts.invalidNumber);
  if (string && !VUZAudienceIsValidStringFilter(string)) return fail(error, code, texts.invalidString);
  return true;
}

// Checks 5-15 of one event filter; `filterIDs` collects the audience's IDs.
bool isValidEventFilter(const std::shared_ptr<ANMPBEventFilter>& filter, std::set<std::int32_t>& filterIDs,
                        std::int32_t maxFilters, std::int32_t maxParameters, ns::Error* error) {
  constexpr std::int64_t code = kEventFilterErrorCode;
  if (!hasNonEmptyString(filter, ANMPBEventFilterField::event_name)) return fail(error, code, "Event filter missing event name");
  // 0 is a valid ID, so presence has to be asked separately; the value alone could not tell an ID
  // of 0 from a missing one.
  if (!NANOHasField(filter, ANMPBEventFilterField::filter_id)) return fail(error, code, "Missing event filter ID");
  const std::int32_t filterID = NANOGetInt32(filter, ANMPBEventFilterField::filter_id);
  // IDs run from 0 to one below the limit: with a limit of 50, 49 passes and 50 fails.
  if (filterID < 0 || filterID >= maxFilters) return fail(error, code, "Event filter ID is out of range");
  // The insertion is both test and record: its second member is false when the ID was there
  // already. The set must therefore be the same one for all filters of an audience, and a fresh
  // one for the next audience.
  if (!filterIDs.insert(filterID).second) return fail(error, code, "Duplicate event filter ID");
  // The count condition is optional, and a filter without one skips these checks.
  if (const auto count = NANOGetMessage<ANMPBNumberFilter>(filter, ANMPBEventFilterField::event_count_filter)) {
    // Tested before general validity, so a float count filter gets this description even if it has
    // other defects.
    if (NANOGetBool(count, ANMPBNumberFilterField::match_as_float)) {
      return fail(error, code, "Event filter has float event count filter");
    }
    if (!VUZAudienceIsValidNumberFilter(count)) return fail(error, code, "Event filter has invalid event count filter");
  }
  const auto conditions = VUZMessagesOfField<ANMPBFilter>(filter, ANMPBEventFilterField::filters);
  // The clamp to 0 matters for the cast: a negative limit converted to an unsigned size would
  // become huge and let any number of conditions pass. With a limit of 0 or less, only filters
  // without conditions are accepted.
  if (conditions.size() > static_cast<std::size_t>(std::max(maxParameters, 0))) {
    return fail(error, code, "Event filter parameters filters count out of range");
  }
  for (const auto& condition : conditions) {
    // An event carries many parameters, so each condition must say which one it tests. The
    // property check below has no such rule, because the property name already selects the value.
    if (!hasNonEmptyString(condition, ANMPBFilterField::param_name)) {
      return fail(error, code, "Event filter missing parameter name");
    }
    // The error has been filled in by the callee, so only the result is passed on.
    if (!isValidCondition(condition, code, kEventConditionTexts, error)) return false;
  }
  return true;
}

// Checks 16-23 of one property filter.
bool isValidPropertyFilter(const std::shared_ptr<ANMPBPropertyFilter>& filter, std::set<std::int32_t>& filterIDs,
                           std::int32_t maxFilters, ns::Error* error) {
  constexpr std::int64_t code = kPropertyFilterErrorCode;
  if (!hasNonEmptyString(filter, ANMPBPropertyFilterField::property_name)) {
    return fail(error, code, "Property filter missing property name");
  }
  if (!NANOHasField(filter, ANMPBPropertyFilterField::filter_id)) return fail(error, code, "Missing property filter ID");
  const std::int32_t filterID = NANOGetInt32(filter, ANMPBPropertyFilterField::filter_id);
  if (filterID < 0 || filterID >= maxFilters) return fail(error, code, "Property filter ID is out of range");
  // The set already holds the IDs of the audience's event filters, so an event filter and a
  // property filter that both use ID 3 fail here, with the property code.
  if (!filterIDs.insert(filterID).second) return fail(error, code, "Duplicate property filter ID");
  // Unlike an event filter, which may have no conditions at all, a property filter needs its
  // single one.
  const auto condition = NANOGetMessage<ANMPBFilter>(filter, ANMPBPropertyFilterField::filter);
  if (!condition) return fail(error, code, "Property filter has no filter");
  return isValidCondition(condition, code, kPropertyConditionTexts, error);
}

// The settings an audience's limits come from: those its database's owner
// handed the database.
std::shared_ptr<VUZRemoteSettings> audienceSettingsOf(const std::shared_ptr<VUZDatabase>& database) {
  // Without a database the limits come from the shared measurement configuration.
  return database ? database->remoteSettings() : VUZMeasurementRemoteConfig();
}

}  // namespace

// Checks against the shared configuration's limits, for callers that have no settings of their own
// at hand. The configuration is dereferenced, so it must exist by then.
bool VUZIsValidAudienceProto(const std::shared_ptr<ANMPBAudience>& audience,
                             const std::set<std::int32_t>& acceptedAudienceIDs, ns::Error* error) {
  return VUZIsValidAudienceProto(audience, acceptedAudienceIDs, *VUZMeasurementRemoteConfig(), error);
}

// Runs the checks from the audience down to its filters and stops at the first failure, so the
// error describes one problem only. The audience's ID is compared with the accepted ones but not
// added to them; the caller does that after success.
bool VUZIsValidAudienceProto(const std::shared_ptr<ANMPBAudience>& audience,
                             const std::set<std::int32_t>& acceptedAudienceIDs, VUZRemoteSettings& settings,
                             ns::Error* error) {
  constexpr std::int64_t code = kAudienceErrorCode;
  // A null audience is treated like one without an ID, which keeps the reads below from seeing
  // null.
  if (!audience || !NANOHasField(audience, ANMPBAudienceField::audience_id)) return fail(error, code, "Missing audience ID");
  const std::int32_t audienceID = NANOGetInt32(audience, ANMPBAudienceField::audience_id);
  if (audienceID < 0) return fail(error, code, "Audience ID is negative");
  if (acceptedAudienceIDs.contains(audienceID)) return fail(error, code, "Duplicate audience ID");

  const std::int32_t maxFilters = settings.maxFiltersPerAudience();
  const auto eventFilters = VUZMessagesOfField<ANMPBEventFilter>(audience, ANMPBAudienceField::event_filters);
  const auto propertyFilters = VUZMessagesOfField<ANMPBPropertyFilter>(audience, ANMPBAudienceField::property_filters);
  const std::size_t filterCount = eventFilters.size() + propertyFilters.size();
  // Both kinds count together: with a limit of 50, 30 event filters and 21 property filters are
  // too many. At least one filter is required, so a limit of 0 or less rejects every audience.
  if (filterCount < 1 || filterCount > static_cast<std::size_t>(std::max(maxFilters, 0))) {
    return fail(error, code, "Audience filter count out of range");
  }
  // Event and property filters of one audience share their IDs.
  std::set<std::int32_t> filterIDs;
  const std::int32_t maxParameters = settings.maxParametersPerFilter();
  // Event filters go first and fill the ID set, so a clash between the two kinds is reported
  // against the property filter.
  for (const auto& filter : eventFilters) {
    if (!isValidEventFilter(filter, filterIDs, maxFilters, maxParameters, error)) return false;
  }
  for (const auto& filter : propertyFilters) {
    if (!isValidPropertyFilter(filter, filterIDs, maxFilters, error)) return false;
  }
  return true;
}

// Prepares all new rows in memory first and touches the database only afterwards: stale results
// are cleaned up, the old filters deleted, the new ones written. False means that a database step
// failed and the replacement was not completed. Rejected definitions are logged and do not make
// the result false.
bool VUZAudience::updateAudiences(const std::vector<std::shared_ptr<ANMPBAudience>>& audiences) {
  const auto settings = audienceSettingsOf(database_);
  const std::int32_t maxAudiences = settings->maxAudienceCount();
  if (audiences.size() > static_cast<std::size_t>(std::max(maxAudiences, 0))) {
    VUZMeasurementMonitor().logWithLevel(2, 6008, "Configuration contains too many audiences. Audiences will not be saved. Audience count",
                           static_cast<std::int64_t>(audiences.size()));
    // Counts as handled: nothing has been deleted yet, so the filters stored earlier stay in
    // force.
    return true;
  }

  std::vector<std::shared_ptr<VUZEventFilter>> eventRows;
  std::vector<std::shared_ptr<VUZPropertyFilter>> propertyRows;
  // Serves twice: it exposes duplicate IDs during validation, and later tells the cleanup which
  // audiences the new configuration contains.
  std::set<std::int32_t> accepted;
  for (const auto& audience : audiences) {
    ns::Error invalid;
    // An invalid audience is skipped without affecting the others. Its ID is not recorded, so a
    // later valid audience with the same ID can still be accepted.
    if (!VUZIsValidAudienceProto(audience, accepted, *settings, &invalid)) {
      VUZMeasurementMonitor().logWithLevel(2, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
                             ns::Value(audience), invalid);
      continue;
    }
    const std::int32_t audienceID = NANOGetInt32(audience, ANMPBAudienceField::audience_id);
    // Has to follow validation, or the audience would be rejected as a duplicate of itself.
    accepted.insert(audienceID);

    for (const auto& filter : VUZMessagesOfField<ANMPBEventFilter>(audience, ANMPBAudienceField::event_filters)) {
      // The name is changed in the message itself, before the message is serialized for the row,
      // so that the row's name column and its stored bytes agree. Validation has already run on
      // the names as configured.
      if (const auto name = shortName(NANOGetString(filter, ANMPBEventFilterField::event_name), VUZInternalEventNames())) {
        NANOSetString(filter, ANMPBEventFilterField::event_name, *name);
      }
      auto conditions = VUZMessagesOfField<ANMPBFilter>(filter, ANMPBEventFilterField::filters);
      // Tracks whether any parameter name changed, so that the list is written back only when
      // needed.
      bool renamed = false;
      for (const auto& condition : conditions) {
        if (const auto name =
                shortName(NANOGetString(condition, ANMPBFilterField::param_name), VUZInternalParameterNames())) {
          NANOSetString(condition, ANMPBFilterField::param_name, *name);
          renamed = true;
        }
      }
      // Must come before the row is built below, since the serialized filter is taken from the
      // message at that point.
      if (renamed) NANOSetArray(filter, ANMPBEventFilterField::filters, ns::Value(ns::Array(conditions.begin(), conditions.end())));
      eventRows.push_back(VUZEventFilter::initWithAudienceID(
          audienceID, NANOGetInt32(filter, ANMPBEventFilterField::filter_id),
          NANOGetString(filter, ANMPBEventFilterField::event_name).value_or(std::string()),
          filter->protoBuffer().value_or(ns::Data()), NANOGetBool(filter, ANMPBEventFilterField::session_scoped),
          NANOGetBool(filter, ANMPBEventFilterField::dynamic), NANOGetBool(filter, ANMPBEventFilterField::sequence)));
    }
    for (const auto& filter : VUZMessagesOfField<ANMPBPropertyFilter>(audience, ANMPBAudienceField::property_filters)) {
      // Only the property's name is translated here; the condition inside is stored as received.
      if (const auto name = shortName(NANOGetString(filter, ANMPBPropertyFilterField::property_name),
                                      VUZInternalUserPropertyNames())) {
        NANOSetString(filter, ANMPBPropertyFilterField::property_name, *name);
      }
      propertyRows.push_back(VUZPropertyFilter::initWithAudienceID(
          audienceID, NANOGetInt32(filter, ANMPBPropertyFilterField::filter_id),
          NANOGetString(filter, ANMPBPropertyFilterField::property_name).value_or(std::string()),
          filter->protoBuffer().value_or(ns::Data()), NANOGetBool(filter, ANMPBPropertyFilterField::session_scoped),
          NANOGetBool(filter, ANMPBPropertyFilterField::dynamic), NANOGetBool(filter, ANMPBPropertyFilterField::sequence)));
    }
  }

  // Runs before the old filters are deleted, because it asks the database which audiences the
  // previous configuration had. If it fails, the old filters are still untouched.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  ns::Error error;
  // Replacement is complete rather than merged: filters of audiences that are absent from this
  // configuration, or were rejected above, disappear too. An empty configuration therefore clears
  // the filters.
  if (!database_->deleteAllEventFilters(&error)) {
    VUZMeasurementMonitor().logWithLevel(1, 6010, "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
                           error);
    return false;
  }
  if (!database_->deleteAllPropertyFilters(&error)) {
    VUZMeasurementMonitor().logWithLevel(
        1, 6011, "Unable to delete existing Audience user property filters. Audiences will not be saved. Error", error);
    return false;
  }
  // With no rows there is nothing to write, and the update is skipped instead of being called with
  // an empty list.
  if (!eventRows.empty() && !database_->updateEventFilters(eventRows, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error", error);
    return false;
  }
  if (!propertyRows.empty() && !database_->updatePropertyFilters(propertyRows, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 6013, "Unable to save Audience user property filters. Audiences will not be saved. Error",
                           error);
    return false;
  }
  return true;
}

// Limits the number of stored results by removing those of audiences in neither the previous nor
// the new configuration. Stale results are tolerated while the total is within the limit. False
// means a query or deletion failed, which makes updateAudiences stop before replacing filters.
bool VUZAudience::maybeDeleteStaleFilterResults(const std::set<std::int32_t>& audienceIDs) {
  ns::Error error;
  const auto stored = database_->allFilterResults(&error);
  if (!stored) {
    VUZMeasurementMonitor().logWithLevel(1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error", error);
    return false;
  }
  const std::int32_t maxResults = audienceSettingsOf(database_)->maxFilterResultCount();
  // Reaching the limit is still acceptable: with a limit of 200, 200 results stay untouched and
  // 201 start the cleanup. A negative limit is treated as 0.
  if (stored->size() <= static_cast<std::size_t>(std::max(maxResults, 0))) return true;
  VUZMeasurementMonitor().logWithLevel(3, 6016,
                         "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter "
                         "result count, max filter result count",
                         static_cast<std::int64_t>(stored->size()), maxResults);
  // The audiences of the configuration applied before: the new rows are not stored yet.
  const auto current = database_->allAudienceIDs(&error);
  if (!current) {
    VUZMeasurementMonitor().logWithLevel(1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error", error);
    return false;
  }
  // Copied into a set for the membership tests in the loop below.
  const std::set<std::int32_t> kept(current->begin(), current->end());
  std::vector<std::shared_ptr<VUZFilterResult>> stale;
  for (const auto& [audienceID, result] : *stored) {
    // With results stored for audiences 1, 2 and 3, audience 1 in the previous configuration and 2
    // in the new one, only the result of 3 is stale. An audience dropped just now still counts as
    // previous, so its result survives this run.
    if (!kept.contains(audienceID) && !audienceIDs.contains(audienceID)) stale.push_back(result);
  }
  // Every result may belong to a live audience: nothing to delete is no failure.
  if (stale.empty()) return true;
  if (!database_->deleteFilterResults(stale, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 6018, "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
                           error);
    return false;
  }
  return true;
}
