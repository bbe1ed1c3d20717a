/*
 * Keeps a request's header fields as an ordered list and supplies the name and value checks used
 * when the fields are sent. Lookups and changes go through HTTPHeaderNameEquals, so the list holds
 * at most one entry per name whatever its case.
 */
#include "network/URLRequest.h"

#include <algorithm>
#include <cctype>

namespace ns {

// Sizes are compared first because this form of std::equal reads as many characters from b as a
// has.
bool HTTPHeaderNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HTTPIsToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
  });
}

bool HTTPIsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
  for (const auto& [name, value] : headers_) {
    if (HTTPHeaderNameEquals(name, field)) return value;
  }
  return std::nullopt;
}

void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const auto& h) { return HTTPHeaderNameEquals(h.first, field); });
  if (!value) {
    if (it != headers_.end()) headers_.erase(it);
    return;
  }
  if (it != headers_.end()) {
    // Replacing keeps the entry's position and its first spelling.
    it->second = std::move(*value);
  } else {
    headers_.emplace_back(std::string(field), std::move(*value));
  }
}

void URLRequest::addValue(const std::string& value, std::string_view field) {
  auto existing = valueForHTTPHeaderField(field);
  setValue(existing ? *existing + ", " + value : value, field);
}

HTTPHeaderFields URLRequest::allHTTPHeaderFields() const {
  HTTPHeaderFields fields;
  for (const auto& [name, value] : headers_) fields.emplace(name, value);
  return fields;
}

void URLRequest::setAllHTTPHeaderFields(const HTTPHeaderFields& fields) {
  headers_.clear();
  // Going through setValue merges names that differ only in case: with "Accept" and "accept" in
  // the map, "Accept" sorts first and gives the spelling, and the value of "accept" wins.
  for (const auto& [name, value] : fields) setValue(value, name);
}

}  // namespace ns
