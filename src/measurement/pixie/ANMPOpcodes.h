/*
 * Names the opcode text of the runtime's commands, for use in tables that pair an opcode with a
 * command name and a handler. The values are strings, so they differ as text: "7" is an opcode,
 * "07" is not. They view literals that live as long as the program, which lets constexpr tables
 * hold them. Numerals up to 42 follow the alphabetical order of the names; from 43 on they do not,
 * so read a value rather than infer it from its position.
 */
#pragma once
// The opcode of every command: the decimal numeral a statement entity
// carries as its name. The numerals 11, 14, 31, 48 and 49 are no command: a
// statement so named calls a function of that name.

#include <string_view>

inline constexpr std::string_view ANMPCommandAdd = "0";
inline constexpr std::string_view ANMPCommandAnd = "1";
inline constexpr std::string_view ANMPCommandApply = "2";
// Answers the value it assigned: a program ending in (Assign "a" (Null)) gives null.
inline constexpr std::string_view ANMPCommandAssign = "3";
inline constexpr std::string_view ANMPCommandBreak = "4";
inline constexpr std::string_view ANMPCommandCase = "5";
inline constexpr std::string_view ANMPCommandContinue = "6";
inline constexpr std::string_view ANMPCommandCreateArray = "7";
// Arguments alternate name and value: (CreateObject "k" 1) makes {k:1}.
inline constexpr std::string_view ANMPCommandCreateObject = "8";
// The control table lists this under the name "Case", as it does opcode 5, so the name in a row
// does not tell the two apart.
inline constexpr std::string_view ANMPCommandDefault = "9";
inline constexpr std::string_view ANMPCommandDivide = "10";
inline constexpr std::string_view ANMPCommandEquals = "12";
inline constexpr std::string_view ANMPCommandExpressionList = "13";
inline constexpr std::string_view ANMPCommandGet = "15";
inline constexpr std::string_view ANMPCommandGetIndex = "16";
inline constexpr std::string_view ANMPCommandGetProperty = "17";
inline constexpr std::string_view ANMPCommandGreaterThan = "18";
inline constexpr std::string_view ANMPCommandGreaterThanEquals = "19";
// Two maps made separately are not identical, even with equal contents.
inline constexpr std::string_view ANMPCommandIdentityEquals = "20";
inline constexpr std::string_view ANMPCommandIdentityNotEquals = "21";
inline constexpr std::string_view ANMPCommandIf = "22";
inline constexpr std::string_view ANMPCommandLessThan = "23";
inline constexpr std::string_view ANMPCommandLessThanEquals = "24";
inline constexpr std::string_view ANMPCommandModulus = "25";
inline constexpr std::string_view ANMPCommandMultiply = "26";
inline constexpr std::string_view ANMPCommandNegate = "27";
inline constexpr std::string_view ANMPCommandNot = "28";
inline constexpr std::string_view ANMPCommandNotEquals = "29";
inline constexpr std::string_view ANMPCommandOr = "30";
inline constexpr std::string_view ANMPCommandPostDecrement = "32";
inline constexpr std::string_view ANMPCommandPostIncrement = "33";
inline constexpr std::string_view ANMPCommandPreDecrement = "34";
inline constexpr std::string_view ANMPCommandPreIncrement = "35";
inline constexpr std::string_view ANMPCommandReturn = "36";
inline constexpr std::string_view ANMPCommandSubtract = "37";
inline constexpr std::string_view ANMPCommandSwitch = "38";
inline constexpr std::string_view ANMPCommandTernary = "39";
inline constexpr std::string_view ANMPCommandTypeof = "40";
// Declares a name without giving it a value and answers undefined; an Assign can fill it
// afterwards.
inline constexpr std::string_view ANMPCommandVar = "41";
// The loop opcodes are not one range: 42, 47, 54, 55 and 63 to 66 share the loop table.
inline constexpr std::string_view ANMPCommandWhile = "42";
// Answers the value stored: setting "more" to 1 gives 1.
inline constexpr std::string_view ANMPCommandSetProperty = "43";
inline constexpr std::string_view ANMPCommandUndefined = "44";
inline constexpr std::string_view ANMPCommandNull = "45";
inline constexpr std::string_view ANMPCommandQuote = "46";
inline constexpr std::string_view ANMPCommandForIn = "47";
inline constexpr std::string_view ANMPCommandDefineFunction = "50";
inline constexpr std::string_view ANMPCommandFn = "51";
// Unlike Var, takes the value along with the name.
inline constexpr std::string_view ANMPCommandConst = "52";
inline constexpr std::string_view ANMPCommandBlock = "53";
inline constexpr std::string_view ANMPCommandForInConst = "54";
inline constexpr std::string_view ANMPCommandForInLet = "55";
inline constexpr std::string_view ANMPCommandBitwiseAnd = "56";
inline constexpr std::string_view ANMPCommandBitwiseLeftShift = "57";
inline constexpr std::string_view ANMPCommandBitwiseNot = "58";
inline constexpr std::string_view ANMPCommandBitwiseOr = "59";
inline constexpr std::string_view ANMPCommandBitwiseRightShift = "60";
inline constexpr std::string_view ANMPCommandBitwiseUnsignedRightShift = "61";
inline constexpr std::string_view ANMPCommandBitwiseXor = "62";
inline constexpr std::string_view ANMPCommandForLet = "63";
inline constexpr std::string_view ANMPCommandForOf = "64";
inline constexpr std::string_view ANMPCommandForOfConst = "65";
inline constexpr std::string_view ANMPCommandForOfLet = "66";
