// The access-control flag words of a request, and every query built from
// them: the first byte picks the accessibility word and whether the request
// is sealed, the rest is the flag text. Flags hold only known bits; an access
// control that cannot be made is an errSecParam, never a query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "security/SecItem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kWords[] = {
      nullptr, "passcode", "unlocked", "unlocked_this_device", "first_unlock", "first_unlock_this_device", "Unlocked"};
  if (size == 0) return 0;
  KeychainQueryParameters params;
  params.key = "k";
  params.service = "s";
  const std::uint8_t selector = data[0];
  if (const char* word = kWords[selector % std::size(kWords)]) params.accessibilityLevel = word;
  params.useSecureEnclave = (selector & 0x80) != 0;
  params.accessControlFlags = std::string(reinterpret_cast<const char*>(data + 1), size - 1);

  const SecAccessControlCreateFlags flags = SecureStorageEngine::parseAccessControlFlags(params.accessControlFlags);
  if ((flags & ~kSecAccessControlAllFlags) != 0) std::abort();
  try {
    const ns::Dictionary query = SecureStorageEngine::baseQuery(params);
    if (query.count(kSecAttrAccessControl) && query.count(kSecAttrAccessible)) std::abort();
    SecureStorageEngine::legacyQuery(params);
    SecureStorageEngine::compatibilityQuery(params);
    SecureStorageEngine::crossAccessibilityQueries(params);
  } catch (const OSSecError& e) {
    if (e.status != errSecParam) std::abort();
  }
  return 0;
}
