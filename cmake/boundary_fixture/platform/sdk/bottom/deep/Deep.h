#pragma once
// Below the bottom folder, so part of it. Planted: the folder above.
#include "sdk/middle/Middle.h"
