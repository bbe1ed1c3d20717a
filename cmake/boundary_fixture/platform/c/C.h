#pragma once
#include "b/B.h"
#include "Local.h"
