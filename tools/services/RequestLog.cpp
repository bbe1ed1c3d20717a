/*
 * Builds the log line in one stream and returns as soon as nothing more applies: after the path
 * without an upload, after the problem when there is no batch, otherwise after the events.
 */
#include "services/RequestLog.h"

#include <sstream>


namespace services {

namespace {

// "/v1/projects/p/installations/<fid>/..." with the segment after
// "installations" redacted.
std::string redactedPath(const std::string& path) {
  static constexpr std::string_view marker = "/installations/";
  const auto at = path.find(marker);
  if (at == std::string::npos) return path;
  const auto start = at + marker.size();
  // A path that ends at the marker has no ID to hide and stays as it is.
  if (start >= path.size()) return path;
  const auto end = path.find('/', start);
  return path.substr(0, start) + "<redacted>" + (end == std::string::npos ? "" : path.substr(end));
}

}  // namespace

std::string requestLogLine(const RecordedRequest& request, const CollectedUpload* upload) {
  std::ostringstream line;
  line << request.method << ' ' << redactedPath(request.path);
  if (!upload) return line.str();
  if (!upload->batch) {
    line << " (not an upload: " << upload->problem << ')';
    return line.str();
  }
  line << " events:";
  for (std::size_t b = 0; b < upload->bundles.size(); ++b) {
    // Separators go before every item but the first, giving for example " _f, _e | level_up".
    line << (b ? " |" : "");
    const auto names = upload->bundles[b].eventNames();
    if (names.empty()) line << " (none)";
    for (std::size_t i = 0; i < names.size(); ++i) line << (i ? ", " : " ") << names[i];
  }
  if (upload->bundles.empty()) line << " (no bundle)";
  return line.str();
}

}  // namespace services
