/*
 * Converts a name and a loosely typed value into a wire flag and reads the value back. Writing
 * uses the integer, double and string fields, while reading also understands the boolean one. A
 * boolean therefore does not survive the round trip as such: true is stored and read back as the
 * integer 1.
 */
#include "measurement/storage/ANMEFlags.h"

#include "measurement/proto/ANMPBFields.h"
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
  // Checked before the flag is made, so a null, array or object never leads to a flag without a
  // value.
  if (!value.isNumber() && !value.isString()) {
    ANMESharedMonitor().logWithLevel(1, 850002, "Flag value is invalid", ns::classNameOf(value));
    return nullptr;
  }
  auto flag = ANMPBFlag::initWithMessageInfo();
  if (!flag) return nullptr;
  NANOSetString(flag, ANMPBFlagField::name, name);
  if (value.isString()) {
    NANOSetString(flag, ANMPBFlagField::string_value, value);
  } else if (value.isDouble()) {
    // Doubles and booleans are taken out first; what reaches the last branch is an integer.
    NANOSetDouble(flag, ANMPBFlagField::double_value, value.asDouble());
  } else if (value.isBool()) {
    NANOSetInt64(flag, ANMPBFlagField::int_value, value.asBool() ? 1 : 0);
  } else {
    NANOSetInt64(flag, ANMPBFlagField::int_value, value.asInteger());
  }
  return flag;
}

ns::Value ANMEValueFromFlagProto(const std::shared_ptr<ANMPBFlag>& flag) {
  if (!flag) return {};
  // The first field present wins, in the order integer, double, string, boolean. Presence is asked
  // for, not the value, because 0 is a real value and not a missing one.
  if (NANOHasField(flag, ANMPBFlagField::int_value)) return ns::Value(NANOGetInt64(flag, ANMPBFlagField::int_value));
  if (NANOHasField(flag, ANMPBFlagField::double_value))
    return ns::Value(NANOGetDouble(flag, ANMPBFlagField::double_value));
  if (NANOHasField(flag, ANMPBFlagField::string_value)) {
    // A string field whose bytes are no UTF-8 reads as absent: no value.
    const auto text = NANOGetString(flag, ANMPBFlagField::string_value);
    return text ? ns::Value(*text) : ns::Value();
  }
  if (NANOHasField(flag, ANMPBFlagField::bool_value)) return ns::Value(NANOGetBool(flag, ANMPBFlagField::bool_value));
  return {};
}
