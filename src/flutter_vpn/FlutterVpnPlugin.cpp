/*
 * Implements the plugin's registration entry point, which ignores its registrar.
 */
#include "flutter_vpn/FlutterVpnPlugin.h"

void FlutterVpnPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>&) {}
