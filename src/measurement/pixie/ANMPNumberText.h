#pragma once
// The number text of programs lives with the event record, whose parameter
// normalisation writes numbers as programs print them; this header keeps the
// runtime's own include path working.
#include "measurement/core/ANMPNumberText.h"
