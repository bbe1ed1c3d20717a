/*
 * Gives access to the process-wide logger level, which is stored in the logger, and to the
 * analytics configuration, which is stored here. One mutex covers the reads and writes of both
 * made through this object.
 */
#include "VivodivuCore/RIRConfiguration.h"

#include "RarureUtilities/DUVFormat.h"
#include "foundation/Error.h"
#include "foundation/NoDestroy.h"

std::shared_ptr<RIRConfiguration> RIRConfiguration::sharedInstance() {
  // Bound once even when first calls race. Plain new is needed because the constructor is private
  // and out of make_shared's reach.
  static const std::shared_ptr<RIRConfiguration>& instance = ns::neverDestroyed<std::shared_ptr<RIRConfiguration>>([] {
    return std::shared_ptr<RIRConfiguration>(new RIRConfiguration(RIZEzedidevoConfiguration::sharedInstance()));
  }());
  return instance;
}

void RIRConfiguration::setLoggerLevel(RIRLoggerLevel loggerLevel) {
  // Checked before locking or storing, so a refused level leaves the current one.
  if (loggerLevel < RIRLoggerLevelMin || loggerLevel > RIRLoggerLevelMax) {
    throw ns::Exception(ns::NSInternalInconsistencyException,
                        DUVStringWithFormatArgs("Invalid logger level, %ld", loggerLevel));
  }
  dispatch::MutexLock lock(mutex_);
  RIRSetLoggerLevel(loggerLevel);
}

RIRLoggerLevel RIRConfiguration::loggerLevel() {
  dispatch::MutexLock lock(mutex_);
  return RIRGetLoggerLevel();
}

std::shared_ptr<RIZEzedidevoConfiguration> RIRConfiguration::analyticsConfiguration() {
  dispatch::MutexLock lock(mutex_);
  return analyticsConfiguration_;
}

void RIRConfiguration::setAnalyticsConfiguration(std::shared_ptr<RIZEzedidevoConfiguration> analyticsConfiguration) {
  dispatch::MutexLock lock(mutex_);
  analyticsConfiguration_ = std::move(analyticsConfiguration);
}
