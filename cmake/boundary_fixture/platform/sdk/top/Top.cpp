#include "sdk/top/Top.h"
#include "sdk/bottom/Bottom.h"
