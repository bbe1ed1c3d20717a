#pragma once
// What on-device conversion measurement shares: the user-data keys, the
// names of its rows, user properties, persisted values and "_fx" sources,
// the wire form of a stored value, and the URL parameters of a
// set-membership query. The operations themselves are the engine's
// (VUZMeasurement, "On-device conversion measurement"); the contexts of a
// running query are ANMPSMContext and VUZGroupContext.
//
// Every function here is pure and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/NoDestroy.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZUserAttribute;

// Keys of the user data handed to the engine.
inline const std::string& VUZUserDataFieldEmailAddress = ns::neverDestroyed<std::string>("email_address");
inline const std::string& VUZUserDataFieldPhoneNumber = ns::neverDestroyed<std::string>("phone_number");
inline const std::string& VUZUserDataFieldHashedEmailAddress = ns::neverDestroyed<std::string>("hashed_email_address");
inline const std::string& VUZUserDataFieldHashedPhoneNumber = ns::neverDestroyed<std::string>("hashed_phone_number");

// Input types a set-membership client answers.
inline constexpr std::int64_t ANMPSMInputTypeEmail = 1;
inline constexpr std::int64_t ANMPSMInputTypePhone = 2;
inline constexpr std::int64_t ANMPSMInputTypeHashedEmail = 3;
inline constexpr std::int64_t ANMPSMInputTypeHashedPhone = 4;

// User properties (origin "auto").
inline const std::string& VUZUserPropertyPSMValue = ns::neverDestroyed<std::string>("_psmvalue");
inline const std::string& VUZUserPropertyPSMValueRADS = ns::neverDestroyed<std::string>("_psmvalue_rads");
inline const std::string& VUZUserPropertyPSMCount = ns::neverDestroyed<std::string>("_psmcount");
inline const std::string& VUZUserPropertyPSMCountPhone = ns::neverDestroyed<std::string>("_psmcountph");
inline const std::string& VUZUserPropertyPSMCountHashed = ns::neverDestroyed<std::string>("_psmcounth");
inline const std::string& VUZUserPropertyPSMCountHashedPhone = ns::neverDestroyed<std::string>("_psmcounthph");

// The "_fxs" parameter of the "_fx" event of each kind of result.
inline const std::string& VUZParameterFirstOpenConsentedSource = ns::neverDestroyed<std::string>("_fxs");
inline const std::string& VUZParameterFirstOpenConsentedODM1Source = ns::neverDestroyed<std::string>("psm");
inline const std::string& VUZParameterFirstOpenConsentedODM2Source = ns::neverDestroyed<std::string>("psm_rads");
inline const std::string& VUZParameterFirstOpenConsentedODM2GroupSource = ns::neverDestroyed<std::string>("muf2");
inline const std::string& VUZParameterFirstOpenConsentedODFSource = ns::neverDestroyed<std::string>("odf");

// Info.plist switches of the conversion service: a number gives its
// boolean, anything else (absent included) means on.
inline const std::string& ANMODM2EnabledPlistKey =
    ns::neverDestroyed<std::string>("RARURE_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_ENABLED");
inline const std::string& ANMODM2SessionStartEnabledPlistKey =
    ns::neverDestroyed<std::string>("RARURE_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_SESSION_ENABLED");

// The launch argument that lets a debug key travel with a query.
inline const std::string& ANMPSMDebugLaunchArgument =
    ns::neverDestroyed<std::string>("-DebugOnDeviceConversionMeasurement");

inline const std::string& ANMPSMRetryAlarmName =
    ns::neverDestroyed<std::string>("On-device conversion measurement timer");
// A set-membership reply is a short value; a longer body fails the query.
inline constexpr std::size_t VUZPSMMaxReplyBytes = 64 * 1024;

// Set-membership results expire after 90 days.
inline constexpr double ANMPSMValueExpirationTimeInterval = 7776000.0;

// A conversion service whose version is below this is the deprecated one.
inline constexpr std::int64_t ANMODCCurrentFrameworkMinimumVersion = 10001;

// The row {"set_timestamp" seconds, "value" string} as its wire message:
// field 0 the time in whole milliseconds (truncated), field 1 the value.
// None when either is missing or of another kind, or the time has no
// 64-bit millisecond form.
std::shared_ptr<ANMPBOnDeviceMeasurementValue> ANMODMValueFromDictionary(const ns::Dictionary& row);

// `url` with "&name=value" appended (the value percent-encoded) when both
// are non-empty, else `url` unchanged.
std::string ANMURLStringAfterAppendingParam(const std::string& url, const std::string& name,
                                            const std::string& value);

// A time in seconds moved to the whole minute after it (one already on a
// whole minute moves on by 60): trunc(seconds) / 60 * 60 + 60. None for a
// time without an integer form.
std::optional<std::int64_t> ANMWholeMinuteAfter(double seconds);

// A cached hashed input that holds nothing: none, or an empty string or data.
bool ANMIsEmptyCachedInput(const ns::Value& input);

// The stored row's "value" is this text.
bool ANMODMRowHoldsValue(const std::optional<ns::Dictionary>& row, const std::string& value);

// The user property (origin "auto", set at `now`) that carries a match:
// "_psmvalue" or "_psmvalue_rads". A value the property cannot hold (longer
// than its 512 UTF-16 units) gives none, logged at level 2 with code
// ANMPSMValueRefusedCode and the name and length; the match's row and event
// are kept all the same.
inline constexpr std::int64_t ANMPSMValueRefusedCode = 23395;
std::shared_ptr<VUZUserAttribute> ANMPSMValueUserAttribute(const std::string& name, const std::string& value,
                                                           double now);

// An Info.plist switch of the main bundle: a number's boolean, else on.
bool ANMInfoPlistSwitch(const std::string& key);

// A day index: floor((now - midnight offset) / 86400), none when it does
// not fit 32 bits.
std::optional<std::int32_t> ANMDayIndex(double now, double midnightOffset);
