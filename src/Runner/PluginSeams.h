#pragma once
// Registration entries of the plugins whose libraries are not part of the
// host yet. Each takes its registrar and installs nothing. When a plugin's
// library lands, its lines here and in PluginSeams.cpp go, and the
// registrant includes the plugin's own header instead.

#include <memory>

#include "flutter/FlutterPlugin.h"

class VivodivuAnalyticsPlugin {
 public:
  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);
};
