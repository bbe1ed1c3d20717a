#include "c/C.h"
#include "b/BTestSupport.h"
