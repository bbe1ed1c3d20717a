#pragma once
// Tables of programs and what running each gives (tests only).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "measurement/pixie/PixieTestSupport.h"

namespace pixietest {

struct Case {
  std::string program;
  std::string expected;  // as Outcome::shown() writes it
};

// Each program in a fresh runtime.
inline void expectAll(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.program), c.expected) << c.program;
}

// A method call through Apply: the receiver and the arguments are S-expression forms.
inline std::string call(const std::string& receiver, const std::string& method, const std::string& arguments = "") {
  return "(Apply " + receiver + " \"" + method + "\" (CreateArray " + arguments + "))";
}

}  // namespace pixietest
