#pragma once
// A module that reads settings by name: calling the module itself does
// nothing (undefined); its property "getValue" answers the value of a key.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/pixie/ANMPFunctionValue.h"

// The lookup: a key (UTF-8) to its value as text, or nothing when there is none.
using ANMPKeyValueStoreGetValueBlock = std::function<std::optional<std::string>(const std::string& key)>;

class ANMPKeyValueStore final : public ANMPFunctionValue {
 public:
  ANMPKeyValueStore(std::u16string_view functionName, ANMPKeyValueStoreGetValueBlock getValueBlock);
};

// getValue(key, fallback): exactly two arguments (else error 9), both
// evaluated in the calling scope (an error ends the call); the key is the
// string form of the first. A value found is a new string; none answers the
// fallback itself, whatever kind it is. Undefined on any error.
class ANMPKeyValueStoreGetValue final : public ANMPFunctionValue {
 public:
  explicit ANMPKeyValueStoreGetValue(ANMPKeyValueStoreGetValueBlock block);
  ANMPRuntimeValue invokeWithArguments(std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                       ANMPContext& cx) override;

 private:
  ANMPKeyValueStoreGetValueBlock getValueBlock_;
};
