/*
 * Lets an editor change an event's parameters and then tells whether the result differs from the
 * event it started from. setParameter passes a new number through a normalisation that depends on
 * the name and the value already stored, while the constructor and the live dictionary take values
 * as they are given. Comparison goes down through arrays and dictionaries and requires equal kinds
 * at each level, so a change from integer to floating point counts as an edit. Doubles become
 * integers through one saturating conversion.
 */
#include "measurement/core/ANMPEvent.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "measurement/core/ANMPNumberText.h"

// The constructor is private, so std::make_shared could not reach it.
std::shared_ptr<ANMPEvent> ANMPEvent::initWithName(std::string name, double timestamp, ns::Dictionary parameters) {
  return std::shared_ptr<ANMPEvent>(new ANMPEvent(std::move(name), timestamp, std::move(parameters)));
}

std::shared_ptr<ANMPEvent> ANMPEvent::copy() const { return initWithName(name_, timestamp_, parameters_); }

std::string ANMPEvent::description() const {
  return "name: " + name_ + ", timestamp: " + ns::Value(timestamp_).description() +
         ", parameters: " + ns::Value(parameters_).description();
}

// The pointer reaches into the live dictionary, so it must not be kept past the removal of that
// parameter.
const ns::Value* ANMPEvent::parameterForName(const std::string& name) const {
  auto found = parameters_.find(name);
  return found == parameters_.end() ? nullptr : &found->second;
}

void ANMPEvent::setParameter(const std::optional<ns::Value>& object, const std::string& name) {
  if (!object || object->isNull()) {
    parameters_.erase(name);
    return;
  }
  auto found = parameters_.find(name);
  if (found == parameters_.end()) {
    parameters_.emplace(name, ANMPNormalizedParameter(name, nullptr, *object));
  } else {
    // The normalised value is complete before the assignment overwrites the current one it was
    // computed from.
    found->second = ANMPNormalizedParameter(name, &found->second, *object);
  }
}

namespace {

bool sameParameterValue(const ns::Value& a, const ns::Value& b);

bool sameDictionary(const ns::Dictionary& a, const ns::Dictionary& b) {
  if (a.size() != b.size()) return false;
  // Walking both in step relies on equal key sets iterating in the same order; the size check
  // above keeps j inside b.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !sameParameterValue(i->second, j->second)) return false;
  }
  return true;
}

// Value equality in which NaN equals NaN, down through item parameters.
bool sameParameterValue(const ns::Value& a, const ns::Value& b) {
  // Equal kinds are what make the unchecked dereferences of b below valid.
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.ifDouble()) {
    const double y = *b.ifDouble();
    return *x == y || (std::isnan(*x) && std::isnan(y));
  }
  if (const ns::Array* x = a.ifArray()) {
    const ns::Array& y = *b.ifArray();
    // Copies of an event may share an array; since NaN equals NaN here, the shortcut gives the
    // same answer as the full walk.
    if (x == &y) return true;
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!sameParameterValue((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const ns::Dictionary* x = a.ifDictionary()) return x == b.ifDictionary() || sameDictionary(*x, *b.ifDictionary());
  return a == b;
}

}  // namespace

bool ANMPEvent::isEqualToEvent(const ANMPEvent& other) const {
  if (this == &other) return true;
  // Near 1.7e9 neighbouring doubles are about 2.4e-7 apart, far more than DBL_EPSILON, so for
  // present-day times this amounts to exact equality.
  if (std::fabs(timestamp_ - other.timestamp_) > DBL_EPSILON) return false;
  if (name_ != other.name_) return false;
  return sameDictionary(parameters_, other.parameters_);
}

std::int64_t ANMPSaturatedInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; everything below it in magnitude truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 is itself the smallest int64 and casts exactly; 2^63 is one past
  // the largest, hence the >= above.
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

namespace {

std::int64_t integerOf(const ns::Value& number) {
  // An integer is returned without passing through a double, which would round values beyond 2^53.
  if (const std::int64_t* i = number.ifInteger()) return *i;
  if (const bool* b = number.ifBool()) return *b ? 1 : 0;
  return ANMPSaturatedInt64(number.asDouble());
}

std::string textOf(const ns::Value& number) {
  if (number.isDouble()) return ANMPNumberToText(number.asDouble());
  return std::to_string(integerOf(number));
}

bool isIntegerNumber(const ns::Value& v) { return v.isInteger() || v.isBool(); }

}  // namespace

ns::Value ANMPNormalizedParameter(const std::string& name, const ns::Value* current, const ns::Value& newValue) {
  if (!newValue.isNumber()) return newValue;
  // Tested before the current value, so "_err" holding 1 takes 7.5 as 7, where "_c" holding 1
  // would stay 1.
  if (name == "_syn" || name == "_err" || name == "_el") return ns::Value(integerOf(newValue));
  if (current == nullptr) return newValue;
  if (current->isDouble()) return newValue;
  if (isIntegerNumber(*current)) {
    if (name.starts_with('_')) return *current;
    return ns::Value(integerOf(newValue));
  }
  if (current->isString()) return ns::Value(textOf(newValue));
  return newValue;
}
