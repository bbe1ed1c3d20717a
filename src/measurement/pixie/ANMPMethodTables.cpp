#include "measurement/pixie/ANMPMethodTables.h"

#include <utility>

namespace {

// The method sets of strings and arrays are rows of these tables; none is built yet.
constexpr std::pair<std::u16string_view, ANMPStringMethod> kStringMethods[] = {
    {u"", nullptr},
};
constexpr std::pair<std::u16string_view, ANMPArrayMethod> kArrayMethods[] = {
    {u"", nullptr},
};

template <class Method, std::size_t N>
Method find(const std::pair<std::u16string_view, Method> (&table)[N], std::u16string_view name) {
  for (const auto& [rowName, method] : table) {
    if (method != nullptr && rowName == name) return method;
  }
  return nullptr;
}

}  // namespace

ANMPStringMethod ANMPFindStringMethod(std::u16string_view name) { return find(kStringMethods, name); }
ANMPArrayMethod ANMPFindArrayMethod(std::u16string_view name) { return find(kArrayMethods, name); }
