/*
 * The empty body leaves the registrar untouched, whatever is passed.
 */
#include "Runner/PluginSeams.h"

void VivodivuAnalyticsPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>&) {}
