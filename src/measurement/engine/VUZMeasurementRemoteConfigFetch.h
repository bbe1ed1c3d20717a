#pragma once
// What the configuration fetch reads out of a reply body before it stores
// anything (the engine's part is in VUZMeasurement.h, "Remote configuration
// fetch").

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Limits.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

inline constexpr std::string_view VUZMeasurementPlatform = "macos";
// The configuration is fetched again when the application becomes active and
// the last fetch is this old (only while internal blocklisting is on).
inline constexpr double VUZRemoteConfigRefreshBlocklistTimeInterval = 604800.0;
// The largest reply body taken. The fetch's transfer stops at it (a larger
// body fails the fetch); the reading of a body checks it again.
inline constexpr std::size_t VUZRemoteConfigMaxReplyBytes = ns::limits::kRemoteConfigReplyBytes;

// A reply's configuration without its audiences, and the audiences.
struct VUZFetchedConfiguration {
  std::shared_ptr<ANMPBMeasurementConfig> config;
  std::vector<std::shared_ptr<ANMPBAudience>> audiences;
};

// The configuration a reply body carries, when it is one for this app: none
// for a body over VUZRemoteConfigMaxReplyBytes (level 2, 23361), bytes whose
// decode would take more than VUZRemoteConfigMaxDecodedBytes (level 2, 23367),
// bytes that do not decode or do not encode again (level 2, 23135), or another
// app ID (level 2, 23136). Any thread; touches nothing but the body.
std::optional<VUZFetchedConfiguration> VUZFetchedConfigurationFromReply(const ns::Data& body,
                                                                        const std::optional<std::string>& appID);
