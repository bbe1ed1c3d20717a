#pragma once
// DUVUserDefaults wraps one user-defaults object (a named suite or the
// standard defaults) with key and value checks and typed getters that
// tolerate a stored value of the wrong type.
//
// A valid key is a non-empty string; a valid value is a property-list value
// (string, number, date, data, or arrays and dictionaries of those). Invalid
// keys and values are refused with a warning through the utilities' logger
// (codes "I-DUV000001" to "I-DUV000003"), shown only while the logger's level
// admits warnings. The wrapper never calls synchronize: the defaults write
// their file on every change.
//
// When the suite name is refused (ns::UserDefaults::initWithSuiteName answers
// null) the wrapper holds no store: making it logs an error ("I-DUV000004"),
// reads answer nothing, and every write is lost with a warning ("I-DUV000005").
//
// No synchronisation of its own: as thread-safe as ns::UserDefaults (fully).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

class DUVUserDefaults {
 public:
  // One wrapper of the standard defaults per process, made on first use.
  static std::shared_ptr<DUVUserDefaults> standardUserDefaults();

  // The standard defaults.
  DUVUserDefaults();
  // The suite of that name; none or the empty string: the standard defaults.
  explicit DUVUserDefaults(const std::optional<std::string>& suiteName);

  // The stored value; null when absent or for an invalid key (with warning "I-DUV000001").
  ns::Value objectForKey(const std::string& key) const;
  // Stores the value; a null value removes the key.
  void setObject(const ns::Value& object, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // A stored number's or string's value (strings are read as numbers, "YES"
  // and "true" as true); 0 (false) when absent or of another type.
  std::int64_t integerForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  // A stored string, or a stored number as text; none otherwise.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<ns::Array> arrayForKey(const std::string& key) const;
  std::optional<ns::Dictionary> dictionaryForKey(const std::string& key) const;

  void setInteger(std::int64_t value, const std::string& key);
  void setFloat(float value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setBool(bool value, const std::string& key);

 private:
  // The stored value when it is a number or a string, else null.
  ns::Value numericObjectForKey(const std::string& key) const;

  std::string suiteName_;
  std::shared_ptr<ns::UserDefaults> userDefaults_;  // null when the suite was refused
};
