// Planted: a folder of the library with no place in its order.
#include "sdk/bottom/Bottom.h"
