#pragma once

// Tracking-consent statuses as the identity stores them and the consent
// stamping reads them.

#include <cstdint>

inline constexpr std::int64_t VUZTrackingStatusRestricted = 1;
inline constexpr std::int64_t VUZTrackingStatusDenied = 2;
inline constexpr std::int64_t VUZTrackingStatusAuthorized = 3;
inline constexpr std::int64_t VUZTrackingStatusNotDetermined = 4;
inline constexpr std::int64_t VUZTrackingStatusUnknown = 5;
inline constexpr std::int64_t VUZTrackingStatusNoAnswer = 6;
