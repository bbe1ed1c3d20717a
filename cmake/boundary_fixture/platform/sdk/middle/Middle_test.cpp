// A test may include any folder of its library.
#include "sdk/top/Top.h"
