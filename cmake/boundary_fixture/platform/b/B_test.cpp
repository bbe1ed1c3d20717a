#include "b/B.h"
#include "a/A.h"
#include "b/BTestRunner.h"
#include "testsupport/Helper.h"
