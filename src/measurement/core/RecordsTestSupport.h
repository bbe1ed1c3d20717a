#pragma once
// Helpers of the tests of values, records, normalisation and their wire
// form (header only; tests and benchmarks include it).

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"
#include "measurement/core/EngineAnswersTestSupport.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZValue.h"

namespace records_test {

// A plain value with every string, number and array turned into a VUZValue
// (array items too), as normalisation leaves parameters.
inline ns::Value valued(const ns::Value& plain);
inline ns::Dictionary valued(const ns::Dictionary& plain) {
  ns::Dictionary out;
  for (const auto& [key, value] : plain) out.emplace(key, valued(value));
  return out;
}
inline ns::Value valued(const ns::Value& plain) {
  if (plain.isArray()) {
    ns::Array items;
    for (const auto& item : plain.asArray()) items.push_back(item.isDictionary() ? ns::Value(valued(item.asDictionary())) : item);
    return ns::Value(VUZValue::initWithArray(ns::Value(std::move(items))));
  }
  if (auto value = VUZValue::valueFromObject(plain)) return ns::Value(value);
  return plain;
}

inline std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Settings as a server would send them (numbers by key), bounded like the
// remote configuration bounds them; every other key answers its default.
class ServerSettings : public VUZRemoteSettings {
 public:
  explicit ServerSettings(std::map<std::string, ns::Value> values) : values_(std::move(values)) {}

  ns::Value numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue, const ns::Value& maxValue,
                                   const ns::Value& minValue, const NumberBlock& block) override {
    const auto it = values_.find(key);
    if (it == values_.end()) return VUZRemoteSettings::numberFromCacheWithKey(key, defaultValue, maxValue, minValue, block);
    const ns::Value value = block ? block(it->second) : it->second;
    if (!value.isNumber()) return defaultValue;
    const double number = value.numberAsDouble();
    if (minValue.isNumber() && number < minValue.numberAsDouble()) return defaultValue;
    if (maxValue.isNumber() && number > maxValue.numberAsDouble()) return defaultValue;
    return value;
  }

 private:
  std::map<std::string, ns::Value> values_;
};

// Makes these the settings the measurement code reads (until the test's reset).
inline void useServerSettings(std::map<std::string, ns::Value> values) {
  core_test::changeEngineAnswers([&](VUZEngineAnswers& answers) {
    answers.remoteSettings = std::make_shared<ServerSettings>(std::move(values));
  });
}

// The error events logged while it lives.
class ErrorEvents {
 public:
  struct Event {
    std::string origin;
    std::string name;
    ns::Dictionary parameters;
  };
  ErrorEvents() {
    core_test::changeEngineAnswers([this](VUZEngineAnswers& answers) {
      answers.errorEventSink = [this](const std::string& origin, const std::string& name,
                                      const ns::Dictionary& parameters) { events_.push_back({origin, name, parameters}); };
    });
  }
  ~ErrorEvents() {
    core_test::changeEngineAnswers([](VUZEngineAnswers& answers) { answers.errorEventSink = nullptr; });
  }
  ErrorEvents(const ErrorEvents&) = delete;
  ErrorEvents& operator=(const ErrorEvents&) = delete;

  const std::vector<Event>& events() const { return events_; }

 private:
  std::vector<Event> events_;
};

}  // namespace records_test
