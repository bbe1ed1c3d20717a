#pragma once
// One readable line per request reaching the local services, as the services
// program (tarvolen_services.cpp) prints them: the method and the path, and
// for a measurement upload the names of its events, bundle by bundle.
//
// Secrets stay out: the query is left out (it carries identifiers), no header
// is shown (keys and tokens travel there), and the installation ID in an
// installations path is shown as "<redacted>".

#include <string>

#include "services/LocalServer.h"
#include "services/UploadCollector.h"

namespace services {

// `upload`: what the collector made of the request when it is an upload (null otherwise).
std::string requestLogLine(const RecordedRequest& request, const CollectedUpload* upload);

}  // namespace services
