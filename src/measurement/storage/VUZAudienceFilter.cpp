/*
 * Renders the filter rows and the evaluated result as one line of text: each row kind appends its
 * own name field to the base's shared text, and encoded bytes show only as a size.
 */
#include "measurement/storage/VUZAudienceFilter.h"

#include <string>

std::string VUZAudienceFilter::flagsDescription() const {
  return "audienceID: " + std::to_string(audienceID_) + ", filterID: " + std::to_string(filterID_) +
         ", sessionScoped: " + (sessionScoped_ ? "YES" : "NO") + ", dynamic: " + (dynamic_ ? "YES" : "NO") +
         ", sequence: " + (sequence_ ? "YES" : "NO") + ", data: " + std::to_string(data_.size()) + " bytes";
}

std::string VUZEventFilter::description() const { return flagsDescription() + ", eventName: " + eventName_; }

std::string VUZPropertyFilter::description() const {
  return flagsDescription() + ", propertyName: " + propertyName_;
}

std::string VUZFilterResult::description() const {
  // A missing result prints "(null)" and an empty one "0 bytes", so the two stay distinct.
  auto size = [](const std::optional<ns::Data>& data) {
    return data ? std::to_string(data->size()) + " bytes" : std::string("(null)");
  };
  return "audienceID: " + std::to_string(audienceID_) + ", currentResults: " + size(currentResults_) +
         ", previousResults: " + size(previousResults_);
}
