/*
 * Holds the interface's one out-of-line definition, its defaulted virtual destructor.
 */
#include "measurement/pixie/ANMPLoggerDelegate.h"

ANMPLoggerDelegate::~ANMPLoggerDelegate() = default;
