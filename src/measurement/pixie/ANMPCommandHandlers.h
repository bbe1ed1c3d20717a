#pragma once
// The rows of the seven command tables, one function per family (each
// family's handlers live in its own file).

#include <span>

#include "measurement/pixie/ANMPEvaluator.h"

std::span<const ANMPTableCommandEvaluator::Row> ANMPBitwiseCommandRows();
std::span<const ANMPTableCommandEvaluator::Row> ANMPComparisonCommandRows();
std::span<const ANMPTableCommandEvaluator::Row> ANMPControlCommandRows();
std::span<const ANMPTableCommandEvaluator::Row> ANMPLogicalCommandRows();
std::span<const ANMPTableCommandEvaluator::Row> ANMPLoopCommandRows();
std::span<const ANMPTableCommandEvaluator::Row> ANMPMathCommandRows();
std::span<const ANMPTableCommandEvaluator::Row> ANMPVariableCommandRows();

// Three-way comparison of the ordering commands: -1, 0 or 1 (1 when either
// number form is NaN or a conversion fails).
int ANMPCompare(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx);
// Loose equality (the Equals command); false with the error when a conversion fails.
bool ANMPLooseEquals(const ANMPRuntimeValue& a, const ANMPRuntimeValue& b, ANMPContext& cx);
// Code-unit order of two texts: -1, 0 or 1.
int ANMPCompareText(std::u16string_view a, std::u16string_view b);

// Sets the error and answers undefined: the failure of every handler.
inline ANMPRuntimeValue ANMPRefuse(ANMPErrorCode code, ANMPContext& cx, const char* detail = nullptr) {
  cx.fail(code, detail);
  return {};
}

// Evaluates a test and takes its boolean form; false with the error when either step fails.
inline bool ANMPEvaluateCondition(const ANMPRuntimeValue& test, ANMPScope& scope, ANMPContext& cx) {
  ANMPRuntimeValue value = ANMPEvaluator::evaluateStatement(test, scope, cx);
  if (cx.failed()) return false;
  return value.booleanValueOrError(cx);
}

class ANMPArrayValue;
// Runs the elements of a quoted statement list in order in the scope (a hole
// runs as undefined): undefined after an error, the first control value met,
// else the last value (undefined for none). The elements are read one at a
// time, so statements that change the array are safe: the run sees the
// array as it is at each step.
ANMPRuntimeValue ANMPRunStatementArray(ANMPArrayValue& statements, ANMPScope& scope, ANMPContext& cx);
