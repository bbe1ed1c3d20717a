// What a server sends before the body: the response head, read line by line
// as the transfer layer hands it over, and the redirect targets it names.
// Any input ends in a head, a refusal or an unusable target, never a crash,
// and the reader's limits hold.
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
  for (const auto& [name, value] : reader.fields()) {
    if (name.empty()) std::abort();
    if (auto target = ns::http::resolveLocation(base, value)) {
      if (target->scheme() != "http" && target->scheme() != "https") std::abort();
    }
  }
  ns::http::resolveLocation(base, input);
  return 0;
}
