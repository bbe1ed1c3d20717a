#include "measurement/consent/ANMTCFRegistration.h"

std::shared_ptr<ANMTCFRegistration> ANMTCFRegistration::sharedInstance() {
  // Never changes, so it needs no reset between tests.
  static const std::shared_ptr<ANMTCFRegistration> shared(new ANMTCFRegistration());
  return shared;
}
