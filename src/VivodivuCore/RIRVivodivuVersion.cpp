/*
 * Hands out the fixed version text as a new string.
 */
#include "VivodivuCore/RIRVivodivuVersion.h"

std::string RIRVivodivuVersion() { return "12.19.0"; }
