#pragma once
// Preferences domains as a standard writer (Python's plistlib) lays them
// out, for the tests of what the store reads and writes back. The XML forms
// are the writer's without its document-type line, which a reader skips.

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>

#include "foundation/Date.h"
#include "foundation/Value.h"

namespace testsupport {

// 2100-01-01T00:00:00Z and 1900-01-01T00:00:00Z, the dates of the domain below.
inline constexpr double kYear2100 = 4102444800.0;
inline constexpr double kYear1900 = -2208988800.0;

// The domain the two files below hold.
inline ns::Dictionary datesDomain() {
  return ns::Dictionary{{"flutter.counter", 3},
                        {"flutter.name", "Ada"},
                        {"flutter.list", ns::Array{"a", "b"}},
                        {"flutter.far", ns::Date{kYear2100}},
                        {"flutter.early", ns::Date{kYear1900}}};
}

// plistlib.dumps(datesDomain, fmt=FMT_BINARY, sort_keys=False): 165 bytes.
inline std::string datesDomainBinary() {
  static const char bytes[] =
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd5\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x5f\x10\x0f\x66\x6c"
      "\x75\x74\x74\x65\x72\x2e\x63\x6f\x75\x6e\x74\x65\x72\x5c\x66\x6c\x75\x74\x74\x65\x72\x2e\x6e\x61"
      "\x6d\x65\x5c\x66\x6c\x75\x74\x74\x65\x72\x2e\x6c\x69\x73\x74\x5b\x66\x6c\x75\x74\x74\x65\x72\x2e"
      "\x66\x61\x72\x5d\x66\x6c\x75\x74\x74\x65\x72\x2e\x65\x61\x72\x6c\x79\x10\x03\x53\x41\x64\x61\xa2"
      "\x09\x0a\x51\x61\x51\x62\x33\x41\xe7\x46\xd1\xd0\x00\x00\x00\x33\xc1\xe7\xbf\x48\xe0\x00\x00\x00"
      "\x08\x13\x25\x32\x3f\x4b\x59\x5b\x5f\x62\x64\x66\x6f\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00"
      "\x00\x00\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x78";
  return std::string(bytes, sizeof bytes - 1);
}

// plistlib.dumps(datesDomain, fmt=FMT_XML, sort_keys=False).
inline std::string datesDomainXML() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>flutter.counter</key>\n\t<integer>3</integer>\n"
         "\t<key>flutter.name</key>\n\t<string>Ada</string>\n"
         "\t<key>flutter.list</key>\n\t<array>\n\t\t<string>a</string>\n\t\t<string>b</string>\n\t</array>\n"
         "\t<key>flutter.far</key>\n\t<date>2100-01-01T00:00:00Z</date>\n"
         "\t<key>flutter.early</key>\n\t<date>1900-01-01T00:00:00Z</date>\n"
         "</dict>\n</plist>\n";
}

// Writes to `path` what plistlib writes in XML for a dictionary of the keys
// "flutter.amp.1" to "flutter.amp.<strings>", each a string of `length`
// '&', every one of which XML spells "&amp;": five bytes of the file for one
// of the value. Written as it is made, never whole in memory.
inline bool writeAmpersandsDomainXML(const std::string& path, int strings, std::size_t length) {
  std::string run = "&amp;";
  run.reserve(5 * length);
  while (run.size() < 5 * length) run.append(run, 0, std::min(run.size(), 5 * length - run.size()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (int i = 1; i <= strings; ++i) out << "\t<key>flutter.amp." << i << "</key>\n\t<string>" << run << "</string>\n";
  out << "</dict>\n</plist>\n";
  out.close();
  return static_cast<bool>(out);
}

inline ns::Dictionary ampersandsDomain(int strings, std::size_t length) {
  ns::Dictionary domain;
  for (int i = 1; i <= strings; ++i) domain["flutter.amp." + std::to_string(i)] = std::string(length, '&');
  return domain;
}

}  // namespace testsupport
