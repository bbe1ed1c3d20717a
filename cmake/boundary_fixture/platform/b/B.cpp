/*
 * Sums the two inline constants, so bb() gives 1 + 2 = 3.
 */
#include "b/B.h"
#include "a/A.h"
#include <string>
#include "generated.pb.h"
int bb() { return a() + b(); }
