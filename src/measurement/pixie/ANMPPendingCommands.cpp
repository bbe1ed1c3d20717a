// The control and loop commands have their opcodes registered without
// handlers for now: a program that uses one fails with error 12 naming the
// command, rather than getting undefined from it.
#include "measurement/pixie/ANMPCommandHandlers.h"
#include "measurement/pixie/ANMPOpcodes.h"

namespace {

constexpr ANMPTableCommandEvaluator::Row kControlRows[] = {
    {ANMPCommandApply, "Apply", nullptr},
    {ANMPCommandBreak, "Break", nullptr},
    {ANMPCommandCase, "Case", nullptr},
    {ANMPCommandContinue, "Continue", nullptr},
    {ANMPCommandDefault, "Case", nullptr},
    {ANMPCommandExpressionList, "ExpressionList", nullptr},
    {ANMPCommandIf, "If", nullptr},
    {ANMPCommandReturn, "Return", nullptr},
    {ANMPCommandSwitch, "Switch", nullptr},
    {ANMPCommandTernary, "Ternary", nullptr},
    {ANMPCommandQuote, "Quote", nullptr},
    {ANMPCommandDefineFunction, "DefineFunction", nullptr},
    {ANMPCommandFn, "Fn", nullptr},
    {ANMPCommandBlock, "Block", nullptr},
};

constexpr ANMPTableCommandEvaluator::Row kLoopRows[] = {
    {ANMPCommandWhile, "While", nullptr},
    {ANMPCommandForIn, "ForIn", nullptr},
    {ANMPCommandForInConst, "ForInConst", nullptr},
    {ANMPCommandForInLet, "ForInLet", nullptr},
    {ANMPCommandForLet, "ForLet", nullptr},
    {ANMPCommandForOf, "ForOf", nullptr},
    {ANMPCommandForOfConst, "ForOfConst", nullptr},
    {ANMPCommandForOfLet, "ForOfLet", nullptr},
};

}  // namespace

std::span<const ANMPTableCommandEvaluator::Row> ANMPControlCommandRows() { return kControlRows; }
std::span<const ANMPTableCommandEvaluator::Row> ANMPLoopCommandRows() { return kLoopRows; }
