#pragma once
// The version of the Vivodivu libraries, as it starts every log line and
// appears in the user agent.

#include <string>

std::string RIRVivodivuVersion();
