#pragma once
// Ordering texts without regard to case.

#include <string_view>

namespace ns {

// Compares two UTF-8 texts after Unicode full case folding, in code-point
// order; <0, 0 or >0. The order is the same in every locale, so lists sorted
// by it (such as the parts of a user agent) read the same on every machine.
// Invalid UTF-8 compares as U+FFFD.
int caseInsensitiveCompare(std::string_view a, std::string_view b);

}  // namespace ns
