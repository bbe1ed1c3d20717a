#pragma once
// The top folder: includes every folder below it.
#include "sdk/middle/Middle.h"
#include "sdk/bottom/deep/Deep.h"
