// RARURE_APP_ID texts come from the configuration file or from the Dart side.
// The scanner-based check must agree with a plain reading of the form: a
// version of ASCII digits and a colon; for version "1", exactly
// "1:<sign?><digits>:ios:<0x?><hex digits>"; any other version is accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "VivodivuCore/RIRApp.h"
#include "oslog/OSLog.h"

namespace {

bool all(const std::string& s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool expected(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string version = text.substr(0, colon);
  if (!all(version, digit)) return false;
  if (version != "1") return true;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(':', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[2] != "ios") return false;
  std::string number = parts[1];
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) number.erase(0, 1);
  if (!all(number, digit)) return false;
  std::string tail = parts[3];
  if (tail.size() > 2 && tail[0] == '0' && (tail[1] == 'x' || tail[1] == 'X') && hex(tail[2])) tail.erase(0, 2);
  return all(tail, hex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    oslog::setWritesToStandardError(false);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (RIRApp::validateAppID(text) != expected(text)) std::abort();
  (void)RIRApp::validateAppIDFormat(text, "1");
  (void)RIRApp::validateBundleIDHashWithinAppID(text, "1");
  (void)RIRApp::applicationNameAllowedCharacters().containsAllCharactersOf(text);
  return 0;
}
