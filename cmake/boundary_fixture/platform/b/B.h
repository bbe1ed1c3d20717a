/*
 * Supplies b(), inline so several sources can include it without clashing.
 */
#pragma once
#include "testsupport/Helper.h"
inline int b() { return 2; }
