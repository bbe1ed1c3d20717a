#pragma once
// The VPN plugin. Its tunnel runs as a separate system component; the host's
// only contact with it is handing it a registrar at start-up, and it relies
// on nothing the plugin installs.

#include <memory>

#include "flutter/FlutterPlugin.h"

class FlutterVpnPlugin : public FlutterPlugin {
 public:
  // Accepts the registrar; registers nothing.
  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);
};
