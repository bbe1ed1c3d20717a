#pragma once
#include "testsupport/Helper.h"
