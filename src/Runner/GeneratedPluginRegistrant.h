#pragma once
// Connects every native plugin of the host to the engine, in a fixed order.

#include <memory>

#include "flutter/FlutterPlugin.h"

void RegisterGeneratedPlugins(const std::shared_ptr<FlutterPluginRegistry>& registry);
