#include "measurement/consent/ANMTCFRegistration.h"

#include "foundation/NoDestroy.h"

std::shared_ptr<ANMTCFRegistration> ANMTCFRegistration::sharedInstance() {
  // Never changes, so it needs no reset between tests; never destroyed: work
  // still running while the process exits may ask for it.
  static const ns::NoDestroy<std::shared_ptr<ANMTCFRegistration>> shared(
      std::shared_ptr<ANMTCFRegistration>(new ANMTCFRegistration()));
  return *shared;
}
