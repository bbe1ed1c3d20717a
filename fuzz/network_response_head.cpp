// What a server sends before the body: the response head, read line by line
// as the transfer layer hands it over, and the redirect targets it names.
// Any input ends in a head, a refusal or an unusable target, never a crash;
// the reader's limits hold, and the fields it keeps are clean.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/HTTPResponseHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const ns::URL base = *ns::URL::URLWithString("http://127.0.0.1:8080/a/b?q=1");
  ns::http::ResponseHeadReader reader;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    if (reader.feed(input.substr(start, end - start)) == ns::http::ResponseHeadReader::Step::Invalid) break;
    start = end;
  }
  if (reader.fields().size() > ns::http::ResponseHeadReader::kMaxFields) std::abort();
  if (reader.isComplete() && (reader.statusCode() < 200 || reader.statusCode() > 999)) std::abort();
  std::size_t kept = 0;
  for (const auto& [name, value] : reader.fields()) {
    if (name.empty()) std::abort();
    // Names are tokens; values are trimmed and hold no line ends or other controls.
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= ' ' || u >= 0x7f || c == ':') std::abort();
    }
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' || value.back() == '\t'))
      std::abort();
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) std::abort();
    }
    kept += name.size() + value.size();
    if (auto target = ns::http::resolveLocation(base, value)) {
      if (target->scheme() != "http" && target->scheme() != "https") std::abort();
    }
  }
  if (kept > ns::http::ResponseHeadReader::kMaxHeadBytes) std::abort();
  ns::http::resolveLocation(base, input);
  return 0;
}
