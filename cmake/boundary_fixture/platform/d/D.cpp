#include "c/C.h"
#include "a/A.h"
