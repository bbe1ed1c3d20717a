#include "foundation/Error.h"

namespace ns {

std::string Error::localizedDescription() const {
  if (auto it = userInfo.find(NSLocalizedDescriptionKey); it != userInfo.end()) {
    if (auto s = it->second.ifString()) return *s;
  }
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::optional<Error> Error::underlyingError() const {
  if (auto it = userInfo.find(NSUnderlyingErrorKey); it != userInfo.end()) {
    if (auto e = it->second.ifObject<ErrorObject>()) return e->error;
  }
  return std::nullopt;
}

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " UserInfo=" + Value(userInfo).description();
}

bool ErrorObject::isEqual(const Object& other) const {
  auto o = dynamic_cast<const ErrorObject*>(&other);
  return o && o->error == error;
}

}  // namespace ns
