#include "sdk/middle/Middle.h"
// Planted: the folder above.
#include "sdk/top/Top.h"
