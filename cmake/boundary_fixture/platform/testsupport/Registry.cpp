/*
 * Gives registerReset() an empty body, so calling it changes nothing.
 */
#include "testsupport/Registry.h"
void registerReset() {}
