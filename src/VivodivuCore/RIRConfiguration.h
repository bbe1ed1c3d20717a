#pragma once
// The shared settings of Vivodivu: the logger's level and the analytics
// switch object.

#include <memory>

#include "VivodivuCore/RIRLogger.h"
#include "VivodivuCore/RIZEzedidevoConfiguration.h"
#include "dispatch/ThreadSafety.h"

class RIRConfiguration {
 public:
  // Made once per process, with the shared analytics configuration.
  static std::shared_ptr<RIRConfiguration> sharedInstance();

  // 3 (error) to 7 (debug). Another level is a programming error: it raises
  // NSInternalInconsistencyException "Invalid logger level, <level>" in every
  // build and changes nothing.
  void setLoggerLevel(RIRLoggerLevel loggerLevel);
  RIRLoggerLevel loggerLevel();

  std::shared_ptr<RIZEzedidevoConfiguration> analyticsConfiguration();
  void setAnalyticsConfiguration(std::shared_ptr<RIZEzedidevoConfiguration> analyticsConfiguration);

  RIRConfiguration(const RIRConfiguration&) = delete;
  RIRConfiguration& operator=(const RIRConfiguration&) = delete;

 private:
  explicit RIRConfiguration(std::shared_ptr<RIZEzedidevoConfiguration> analyticsConfiguration)
      : analyticsConfiguration_(std::move(analyticsConfiguration)) {}
  // Also keeps a level set and a level read apart.
  dispatch::Mutex mutex_;
  std::shared_ptr<RIZEzedidevoConfiguration> analyticsConfiguration_ TV_GUARDED_BY(mutex_);
};
