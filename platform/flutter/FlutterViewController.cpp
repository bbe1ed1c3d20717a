/*
 * Passes each plugin registry call on to the engine that the constructor makes, so the controller
 * holds no registry state of its own and its answers are the engine's.
 */
#include "flutter/FlutterViewController.h"

FlutterViewController::FlutterViewController() : engine_(FlutterEngine::create()) {}

FlutterViewController::~FlutterViewController() = default;

std::shared_ptr<FlutterPluginRegistrar> FlutterViewController::registrarForPlugin(const std::string& pluginKey) {
  return engine_->registrarForPlugin(pluginKey);
}

bool FlutterViewController::hasPlugin(const std::string& pluginKey) { return engine_->hasPlugin(pluginKey); }

ns::Value FlutterViewController::valuePublishedByPlugin(const std::string& pluginKey) {
  return engine_->valuePublishedByPlugin(pluginKey);
}
