#pragma once
// The controller of the Flutter view: it owns the engine and is the plugin
// registry the host registers its plugins with.

#include <memory>
#include <string>
#include <vector>

#include "flutter/FlutterEngine.h"
#include "flutter/FlutterPlugin.h"

class FlutterViewController : public FlutterPluginRegistry {
 public:
  // Makes its own engine.
  FlutterViewController();
  ~FlutterViewController() override;

  const std::shared_ptr<FlutterEngine>& engine() const { return engine_; }

  std::shared_ptr<FlutterPluginRegistrar> registrarForPlugin(const std::string& pluginKey) override;
  bool hasPlugin(const std::string& pluginKey) override;
  ns::Value valuePublishedByPlugin(const std::string& pluginKey) override;

  // The view that shows the Dart side's frames; the window layer sets it.
  std::shared_ptr<FlutterView> view() const { return engine_->view(); }
  void setView(std::shared_ptr<FlutterView> view) { engine_->setView(std::move(view)); }

 private:
  std::shared_ptr<FlutterEngine> engine_;
};
