#pragma once
// Gzip compression and expansion of byte buffers over zlib's streaming
// interface. Compression writes the gzip format; expansion accepts a gzip or a
// zlib wrapper (detected automatically) and expands the first member only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"

inline constexpr std::string_view DUVNSDataZlibErrorDomain = "com.rarure.DUVNSDataZlibErrorDomain";
// User-info keys of the errors below.
inline constexpr char DUVNSDataZlibErrorKey[] = "DUVNSDataZlibErrorKey";                    // zlib status (integer)
inline constexpr char DUVNSDataZlibRemainingBytesKey[] = "DUVNSDataZlibRemainingBytesKey";  // unconsumed input bytes
inline constexpr char DUVNSDataZlibOutputLimitKey[] = "DUVNSDataZlibOutputLimitKey";        // the cap that was hit

enum DUVNSDataZlibErrorCode : std::int64_t {
  // The input does not fit zlib's 32-bit length (more than 4,294,967,295 bytes).
  DUVNSDataZlibErrorInputTooLarge = 1024,
  // zlib reported an error while initialising or streaming.
  DUVNSDataZlibErrorZlib = 1025,
  // The compressed stream ended before the input did.
  DUVNSDataZlibErrorDataRemaining = 1026,
  // Expansion would produce more than the caller's output limit.
  DUVNSDataZlibErrorOutputLimitExceeded = 1027,
};

// Default ceiling on the size of expanded data.
inline constexpr std::size_t kDUVGzipDefaultInflateLimit = ns::limits::kInflatedBytes;

// Returns the gzip form of `data`, or nullopt. Empty input gives nullopt with
// no error; input longer than 4 GiB - 1 gives error 1024; a zlib failure 1025.
std::optional<ns::Data> duv_dataByGzippingData(std::span<const std::uint8_t> data, ns::Error* error = nullptr);

// Returns the expanded form of gzip- or zlib-wrapped `data`, or nullopt.
// Empty input gives nullopt with no error (callers rely on it). Errors: 1024
// input longer than 4 GiB - 1; 1025 zlib failure (status and zlib's message);
// 1026 bytes left after the end of the stream; 1027 more than `maxOutputBytes`
// of output.
std::optional<ns::Data> duv_dataByInflatingGzippedData(std::span<const std::uint8_t> data, ns::Error* error = nullptr,
                                                       std::size_t maxOutputBytes = kDUVGzipDefaultInflateLimit);
