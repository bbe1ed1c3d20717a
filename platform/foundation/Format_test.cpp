/*
 * Checks both formatters with short and long text; with a limit of 511, "<" takes one byte and
 * leaves 510 for the x's.
 */
#include "foundation/Format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatTest, WholeOrCutAfterALimit) {
  const std::string longText(1000, 'x');
  EXPECT_EQ(ns::format("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(ns::format("<%s>", longText.c_str()), "<" + longText + ">");  // past any fixed buffer
  EXPECT_EQ(ns::format("%s", ""), "");
  EXPECT_EQ(ns::formatPrefix(511, "<%s>", longText.c_str()), "<" + longText.substr(0, 510));
  EXPECT_EQ(ns::formatPrefix(511, "%s=%d", "a", 5), "a=5");
  EXPECT_EQ(ns::formatPrefix(0, "%s", "a"), "");
}

}  // namespace
