#pragma once
// Random identifiers: a new version 4 UUID in its usual upper-case text,
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". The bits come from the kernel's
// random source; any thread.

#include <string>

namespace ns {

std::string UUIDString();

}  // namespace ns
