#include "measurement/storage/ANMEFlags.h"

#include "measurement/storage/ANMEMonitor.h"

std::shared_ptr<ANMPBFlag> ANMEFlagWithName(const ns::Value& name, const ns::Value& value) {
  if (name.isNull()) {
    ANMESharedMonitor().logWithLevel(1, 850000, "Flag name must not be nil");
    return nullptr;
  }
  if (!name.isString()) {
    ANMESharedMonitor().logWithLevel(1, 850001, "Flag name must be a string", ns::classNameOf(name));
    return nullptr;
  }
  if (!value.isNumber() && !value.isString()) {
    ANMESharedMonitor().logWithLevel(1, 850002, "Flag value is invalid", ns::classNameOf(value));
    return nullptr;
  }
  auto flag = ANMPBFlag::initWithMessageInfo();
  if (!flag) return nullptr;
  NANOSetString(flag, kANMEFlagName, name);
  if (value.isString()) {
    NANOSetString(flag, kANMEFlagStringValue, value);
  } else if (value.isDouble()) {
    NANOSetDouble(flag, kANMEFlagDoubleValue, value.asDouble());
  } else if (value.isBool()) {
    NANOSetInt64(flag, kANMEFlagIntValue, value.asBool() ? 1 : 0);
  } else {
    NANOSetInt64(flag, kANMEFlagIntValue, value.asInteger());
  }
  return flag;
}

ns::Value ANMEValueFromFlagProto(const std::shared_ptr<ANMPBFlag>& flag) {
  if (!flag) return {};
  if (NANOHasField(flag, kANMEFlagIntValue)) return ns::Value(NANOGetInt64(flag, kANMEFlagIntValue));
  if (NANOHasField(flag, kANMEFlagDoubleValue)) return ns::Value(NANOGetDouble(flag, kANMEFlagDoubleValue));
  if (NANOHasField(flag, kANMEFlagStringValue)) {
    // A string field whose bytes are no UTF-8 reads as absent: no value.
    const auto text = NANOGetString(flag, kANMEFlagStringValue);
    return text ? ns::Value(*text) : ns::Value();
  }
  if (NANOHasField(flag, kANMEFlagBoolValue)) return ns::Value(NANOGetBool(flag, kANMEFlagBoolValue));
  return {};
}
