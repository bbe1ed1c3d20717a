#include "b/B.h"
#include "a/A.h"
#include "testsupport/Helper.h"
