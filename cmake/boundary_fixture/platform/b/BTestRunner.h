#pragma once
// Included by tests alone: test code, not checked.
#include "testsupport/Helper.h"
