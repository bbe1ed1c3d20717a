#pragma once
#include "sdk/bottom/Bottom.h"
