#include "c/C.h"
#include "a/A.h"
#include "testsupport/Registry.h"
#include "testsupport/Helper.h"
