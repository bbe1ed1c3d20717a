// The body of the attribution service's reply is outside input. Any bytes go
// through the reading the search-ad reporter does after a successful status.
// Checked: an answer comes only from a JSON object with a boolean
// "attribution", and then with no parse error; a body that is no JSON object
// gives the JSON reader's error; every identifier is valid UTF-8, and one
// written as a finite number reads back as that same number.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MeasurementFuzzSupport.h"
#include "foundation/JSON.h"
#include "foundation/Unicode.h"
#include "measurement/reporters/VUZSearchAdReporter.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The identifier's text stands for the value it was read from.
void checkIdentifier(const std::optional<std::string>& text, const ns::Dictionary& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    check(!text);
    return;
  }
  const ns::Value& value = found->second;
  const double* number = value.ifDouble();
  if (value.isNull() || value.isBool() || value.isArray() || value.isDictionary() ||
      (number && !std::isfinite(*number))) {
    check(!text);
    return;
  }
  check(text.has_value() && ns::isValidUTF8(*text));
  const char* begin = text->data();
  const char* end = begin + text->size();
  if (const std::int64_t* integer = value.ifInteger()) {
    std::int64_t back = 0;
    const auto read = std::from_chars(begin, end, back);
    check(read.ec == std::errc() && read.ptr == end && back == *integer);
  } else if (number) {
    double back = 0;
    const auto read = std::from_chars(begin, end, back);
    check(read.ec == std::errc() && read.ptr == end && back == *number);
  } else if (value.ifObject<ns::JSONOutOfRangeInteger>()) {
    // Digits as written, beyond what 64 bits hold.
    std::int64_t back = 0;
    check(!text->empty() && std::from_chars(begin, end, back).ec == std::errc::result_out_of_range);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("measurement_search_ad_reply");
  const ns::Data body(data, data + size);
  std::optional<ns::Error> parseError;
  const auto answer = VUZSearchAdReporter::answerFromReplyBody(body, &parseError);

  ns::JSONReadingOptions options;
  options.keepsOutOfRangeIntegers = true;
  const auto parsed = ns::JSON::parse(body, nullptr, options);
  const ns::Dictionary* object = parsed ? parsed->ifDictionary() : nullptr;
  if (!object) {
    check(!answer);
    check(parseError && parseError->domain == "NSCocoaErrorDomain" && parseError->code == 3840);
  } else {
    check(!parseError);
    const auto attribution = object->find("attribution");
    const bool answers = attribution != object->end() && attribution->second.isBool();
    check(answer.has_value() == answers);
    if (answer) {
      check(answer->isSearchAdCampaign == attribution->second.asBool());
      checkIdentifier(answer->campaignID, *object, "campaignId");
      checkIdentifier(answer->adID, *object, "adId");
      checkIdentifier(answer->keywordID, *object, "keywordId");
    }
  }
  fuzzsupport::settleAtExit();
  return 0;
}
