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
#include <string_view>

#include "foundation/Limits.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZUserAttribute;

// Keys of the user data handed to the engine.
inline constexpr std::string_view VUZUserDataFieldEmailAddress = "email_address";
inline constexpr std::string_view VUZUserDataFieldPhoneNumber = "phone_number";
inline constexpr std::string_view VUZUserDataFieldHashedEmailAddress = "hashed_email_address";
inline constexpr std::string_view VUZUserDataFieldHashedPhoneNumber = "hashed_phone_number";

// Input types a set-membership client answers.
inline constexpr std::int64_t ANMPSMInputTypeEmail = 1;
inline constexpr std::int64_t ANMPSMInputTypePhone = 2;
inline constexpr std::int64_t ANMPSMInputTypeHashedEmail = 3;
inline constexpr std::int64_t ANMPSMInputTypeHashedPhone = 4;

// User properties (origin "auto").
inline constexpr std::string_view VUZUserPropertyPSMValue = "_psmvalue";
inline constexpr std::string_view VUZUserPropertyPSMValueRADS = "_psmvalue_rads";
inline constexpr std::string_view VUZUserPropertyPSMCount = "_psmcount";
inline constexpr std::string_view VUZUserPropertyPSMCountPhone = "_psmcountph";
inline constexpr std::string_view VUZUserPropertyPSMCountHashed = "_psmcounth";
inline constexpr std::string_view VUZUserPropertyPSMCountHashedPhone = "_psmcounthph";

// The "_fxs" parameter of the "_fx" event of each kind of result.
inline constexpr std::string_view VUZParameterFirstOpenConsentedSource = "_fxs";
inline constexpr std::string_view VUZParameterFirstOpenConsentedODM1Source = "psm";
inline constexpr std::string_view VUZParameterFirstOpenConsentedODM2Source = "psm_rads";
inline constexpr std::string_view VUZParameterFirstOpenConsentedODM2GroupSource = "muf2";
inline constexpr std::string_view VUZParameterFirstOpenConsentedODFSource = "odf";

// Info.plist switches of the conversion service: a number gives its
// boolean, anything else (absent included) means on.
inline constexpr std::string_view ANMODM2EnabledPlistKey = "RARURE_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_ENABLED";
inline constexpr std::string_view ANMODM2SessionStartEnabledPlistKey = "RARURE_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_SESSION_ENABLED";

// The launch argument that lets a debug key travel with a query.
inline constexpr std::string_view ANMPSMDebugLaunchArgument = "-DebugOnDeviceConversionMeasurement";

inline constexpr std::string_view ANMPSMRetryAlarmName = "On-device conversion measurement timer";
// A longer set-membership reply fails the query.
inline constexpr std::size_t VUZPSMMaxReplyBytes = ns::limits::kSetMembershipReplyBytes;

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
