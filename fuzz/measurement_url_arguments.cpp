// The query of an opened URL is read with the URL-argument parser. Whatever
// the bytes, the pairs that come out are valid UTF-8, an unescaped text is
// valid UTF-8 or refused, and the pairs written back as a query string read
// back as the same pairs (a key or value holding "&", "=", "+" or "?" must not
// split the query).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/Unicode.h"
#include "measurement/core/VUZURLArguments.h"
#include "oslog/OSLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    oslog::setWritesToStandardError(false);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto unescaped = vuz_stringByUnescapingFromURLArgument(text); unescaped && !ns::isValidUTF8(*unescaped)) {
    std::abort();
  }

  const auto arguments = vuz_dictionaryWithHttpArgumentsString(text);
  ns::Dictionary pairs;
  for (const auto& [key, value] : arguments) {
    if (!ns::isValidUTF8(key) || !ns::isValidUTF8(value)) std::abort();
    pairs[key] = value;
  }
  if (vuz_dictionaryWithHttpArgumentsString(vuz_queryString(pairs)) != arguments) std::abort();
  return 0;
}
