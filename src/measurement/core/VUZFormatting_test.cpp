/*
 * Pins the exact log text of names and parameter dictionaries, first with debug mode off and then
 * with it on. The debug tests must call debugMode() before formatting, since the output depends on
 * the shared monitor's switch and on a class registered with the runtime.
 */
#include "measurement/core/VUZFormatting.h"

#include <gtest/gtest.h>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZValue.h"
#include "objc/Runtime.h"

namespace {

using core_test::MeasurementCoreTest;

// Wraps a plain value in a VUZValue object; the code name for "_err" is shown only for such a
// wrapped int64.
ns::Value value(ns::Value v) { return ns::Value(VUZValue::valueFromObject(v, true)); }

class VUZFormattingTest : public MeasurementCoreTest {
 protected:
  // Debug mode on, with the public analytics class present.
  void debugMode() {
    // A registered class stays for the life of the process, so a second test finds it here and
    // must not register the name again.
    if (!objc::objc_getClass("RIZEzedidevo")) {
      objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIZEzedidevo", 0);
      ASSERT_NE(cls, nullptr);
      objc::objc_registerClassPair(cls);
    }
    settle();  // the start-up work allows debug mode
    // The monitor turns the mode off when asked to enable it before it is allowed, which is why
    // settle() has to come first.
    VUZMeasurementMonitor().setDebugModeEnabled(true);
    ASSERT_TRUE(VUZMeasurementMonitor().isDebugModeEnabled());
  }
};

TEST_F(VUZFormattingTest, NamesArePlainOutsideDebugMode) {
  EXPECT_EQ(VUZFormattedParameterName("_o"), "_o");
  EXPECT_EQ(VUZFormattedEventName("_f"), "_f");
  EXPECT_EQ(VUZFormattedUserPropertyName("_exp_123"), "experiment_id (_exp_123)");
  // The whole dictionary is described as it stands, so the key keeps its internal name and its
  // quotes.
  EXPECT_EQ(VUZFormattedParametersDescription(ns::Dictionary{{"_o", value("app")}}), "{\"_o\": app}");
}

TEST_F(VUZFormattingTest, NamesInDebugMode) {
  debugMode();
  struct Case {
    const char* name;
    std::string (*format)(const ns::Value&);
    ns::Value argument;
    const char* text;
  };
  // The table covers each way out of the lookup: a preferred key, a fallback key, a name returned
  // unchanged, and a number, which is described as text.
  const Case cases[] = {
      {"va_ key preferred over vivodivu_", VUZFormattedParameterName, "_o", "va_event_origin (_o)"},
      {"event", VUZFormattedEventName, "_f", "first_open (_f)"},
      {"shared internal event name", VUZFormattedEventName, "_cmp", "va_campaign (_cmp)"},
      {"only a vivodivu_ key", VUZFormattedParameterName, "_ffr", "vivodivu_feature_rollouts (_ffr)"},
      {"user property", VUZFormattedUserPropertyName, "_fot", "first_open_time (_fot)"},
      {"experiment", VUZFormattedUserPropertyName, "_exp_7", "experiment_id (_exp_7)"},
      {"public name", VUZFormattedEventName, "level_up", "level_up"},
      {"unknown internal name", VUZFormattedEventName, "_zz", "_zz"},
      {"empty", VUZFormattedEventName, "", ""},
      {"not a string", VUZFormattedEventName, 12, "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.format(c.argument), c.text);
  }
}

TEST_F(VUZFormattingTest, ParameterDescriptionsInDebugMode) {
  debugMode();
  // "Zeta" and "alpha" differ in case on purpose: a case-sensitive sort would put "Zeta" first,
  // while the expected text has it last.
  const ns::Dictionary parameters = {
      {"_o", value("auto")},
      {"_err", value(2)},
      {"Zeta", value(1.5)},
      {"alpha", value(std::int64_t{3})},
      {"items", value(ns::Array{ns::Dictionary{{"item_id", value("a")}}, ns::Dictionary{{"_c", value(1)}}})},
  };
  // Array items start at four spaces and their entries at eight, the item's indentation plus four.
  // "va_error" precedes "va_event_origin" because r sorts before v.
  EXPECT_EQ(VUZFormattedParametersDescription(parameters),
            "{\n"
            "    alpha = 3;\n"
            "    items = [\n"
            "    {\n"
            "        item_id = a;\n"
            "    },\n"
            "    {\n"
            "        va_conversion (_c) = 1;\n"
            "    }\n"
            "    ];\n"
            "    va_error (_err) = InvalidEventName (2);\n"
            "    va_event_origin (_o) = auto;\n"
            "    Zeta = 1.5;\n"
            "}");
}

}  // namespace
