#include "sdk/bottom/Bottom.h"
