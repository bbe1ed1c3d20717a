/*
 * Compares by converting both texts to UTF-16 and letting ICU fold case and order them in one
 * call.
 */
#include "foundation/StringCompare.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "foundation/Unicode.h"

namespace ns {

int caseInsensitiveCompare(std::string_view a, std::string_view b) {
  const std::u16string ua = utf8ToUTF16(a);
  const std::u16string ub = utf8ToUTF16(b);
  // ICU counts lengths in int32_t; longer texts are compared on their first 2^31-1 units.
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  UErrorCode status = U_ZERO_ERROR;
  // Code-point order matters beyond U+FFFF: by plain UTF-16 units, a surrogate pair (from 0xD800)
  // would sort before U+E000 to U+FFFF.
  const int result =
      u_strCaseCompare(ua.data(), static_cast<std::int32_t>(std::min(ua.size(), kMax)), ub.data(),
                       static_cast<std::int32_t>(std::min(ub.size(), kMax)),
                       U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace ns
