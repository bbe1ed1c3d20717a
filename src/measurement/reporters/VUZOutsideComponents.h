#pragma once
// The optional components outside this program that the search-ad reporter
// and on-device conversion measurement talk to. Each is a class found by name
// in the object runtime at the moment of use; the shipped build has none of
// them, so every feature that needs one stays off. Tests register stand-ins
// under the same names, keeping the message shapes below.
//
// Message shapes (selector: arguments -> answer). An out-parameter error
// (NSError **) is a VUZErrorOut argument the callee fills; an error handed
// to a completion is an ns::ErrorObject, or null; a completion is an
// objc::Block called once, on any thread, with the values named.
//
// "AAAttribution" (class methods):
//   attributionTokenWithError: (VUZErrorOut) -> token string, or null
//
// Set-membership client: class "VUZPrivateSetMembershipClient", else
// "ODCPrivateSetMembershipClient"; instances (protocol
// "VUZPrivateSetMembershipClient"), made by sending an initialiser to an
// allocated instance (VUZAllocInit). Capabilities are probed on the class
// before use.
//   initWithEmailAddress:appID:prefixBitLength: (string, string, int32) -> self or null
//   initWithEmailAddress:appID:, initWithPhoneNumber:appID:[prefixBitLength:],
//   initWithHashedEmailAddress:appID:prefixBitLength:,
//   initWithHashedPhoneNumber:appID:prefixBitLength: (the same shapes)
//   initWithHashedInput:inputType:appID:prefixBitLength: (hashed input as
//     given by hashedInput, int64 input type, string, int32)
//   hashedInput -> any value, kept unchanged
//   inputType -> integer: 1 email, 2 phone number, 3 hashed email, 4 hashed phone
//   payloadWithPSMRequest -> data (the request body; empty: unusable)
//   PSMRequestURLWithRetryCount: (int32) -> URL string, or null
//   parsedPSMValueFromResponse: (data) -> string (empty: no match)
//   debugKey (optional) -> string
//
// Group client "ODCPrivateSetMembershipGroupClient" (protocol of the same name):
//   initWithHashedInput:inputType:appID:prefixBitLength: as above
//   fetchGroupIDWithNetwork:completion: (the DUVNetwork object, block(group
//     ID string or null, error or null))
//
// Conversion service "ODCConversionService": its class method "sharedInstance"
// answers the service, used only when it adopts protocol "ODCConversionService":
//   resetAndWipeData
//   setFirstLaunchTime: (date or null)
//   fetchAggregateConversionInfoForInteraction:completion: (int64, block(string, error)); never sent
//   fetchMeasurementInfoForInteraction:completion: (int64: 0 first open, 1
//     session start; block(value string, error))
//   fetchODFAppInstallationIDWithCompletion: (block(string))
//   fetchODFMatchingIDWithCompletion:, fetchGroupInfoWithCompletion: (block(string, error))
//   fetchSBTWithCompletion: (block(int64, error))
//   versionString -> string; versionNumber -> integer (below 10001: the deprecated framework)
//
// Every function here may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "objc/Runtime.h"

inline constexpr std::string_view VUZAttributionClassName = "AAAttribution";
inline constexpr std::string_view VUZPrivateSetMembershipClientClassName = "VUZPrivateSetMembershipClient";
inline constexpr std::string_view ODCPrivateSetMembershipClientClassName = "ODCPrivateSetMembershipClient";
inline constexpr std::string_view ODCPrivateSetMembershipGroupClientClassName = "ODCPrivateSetMembershipGroupClient";
inline constexpr std::string_view ODCConversionServiceClassName = "ODCConversionService";

inline constexpr std::string_view VUZPrivateSetMembershipClientProtocolName = "VUZPrivateSetMembershipClient";
inline constexpr std::string_view ODCPrivateSetMembershipGroupClientProtocolName = "ODCPrivateSetMembershipGroupClient";
inline constexpr std::string_view ODCConversionServiceProtocolName = "ODCConversionService";

// An NSError ** argument: the callee stores its error here.
class VUZErrorOut final : public ns::Object {
 public:
  std::string className() const override { return "NSErrorPointer"; }
  std::optional<ns::Error> error;
};

// The three protocols of the on-device components, registered once.
void VUZRegisterOnDeviceConversionProtocols();

// The class of that name, or null.
objc::Class* VUZOutsideClass(std::string_view name);
// The class answers `selector` for its instances (instancesRespondToSelector:).
bool VUZInstancesRespondToSelector(objc::Class* cls, std::string_view selector);
// [[cls alloc] <initialiser>...]: an instance (the class method "alloc" when
// the class has one, else a plain instance) sent the initialiser; its
// answer, or null. A null class gives null.
objc::Id VUZAllocInit(objc::Class* cls, std::string_view initialiser, const objc::Args& args);

// Reading answers and completion values.
// A string that is valid UTF-8, else none.
std::optional<std::string> VUZStringAnswer(const ns::Value& value);
// An integer, or a number's integer part (checked), else 0.
std::int64_t VUZInt64Answer(const ns::Value& value);
// Data, else empty data.
ns::Data VUZDataAnswer(const ns::Value& value);
// An error object's error, else none.
std::optional<ns::Error> VUZErrorAnswer(const ns::Value& value);
// The completion argument at `index`, null when it was not passed.
const ns::Value& VUZArgument(const objc::Args& args, std::size_t index);
