#pragma once
// printf-style formatting into a std::string, with the compiler checking the
// arguments against the format.

#include <cstddef>
#include <string>

namespace ns {

// The whole text; "" when the format cannot be applied (an encoding error).
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text cut after `limit` bytes, as a fixed buffer of limit + 1 bytes
// would hold it.
std::string formatPrefix(std::size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ns
