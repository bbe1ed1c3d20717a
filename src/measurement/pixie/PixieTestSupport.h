#pragma once
// Test support (tests, benchmarks and the fuzz corpus only): a small
// S-expression notation for programs, written straight into the protocol
// buffer bytes a server would send, so that every test goes through decode
// and conversion.
//
//   (Head arg ...)   a statement entity. A head that names a command
//                    ("Add", "GetProperty", ...) becomes its opcode numeral;
//                    any other head is the statement's name as written
//                    ("require", "11"); a quoted head ("Add") is taken as written.
//   "text"           a string literal (escapes \" \\ \n \t \uXXXX)
//   12, -1.5e3, NaN, Infinity, -Infinity, -0
//                    number literals
//   true, false      boolean literals
//   #kind:N          an entity of kind N with no other field
//   #empty           an entity without any field (its kind reads as 0)
//   #string #number #boolean
//                    a literal of that kind without its value field
//   (#nameless ...)  a statement without a name
//   ; comment        to the end of the line

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Unicode.h"
#include "measurement/pixie/ANMPArrayValue.h"
#include "measurement/pixie/ANMPEvaluator.h"
#include "measurement/pixie/ANMPFunctionValue.h"
#include "measurement/pixie/ANMPMapValue.h"
#include "measurement/core/ANMPNumberText.h"
#include "measurement/pixie/ANMPOpcodes.h"
#include "measurement/pixie/ANMPRuntime.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/proto/ProtoTestSupport.h"

namespace pixietest {

using Bytes = std::vector<std::uint8_t>;

// Field tags of RuntimeEntity and Program.
inline constexpr std::uint32_t kTagKind = 1, kTagArguments = 2, kTagName = 3, kTagString = 4, kTagBoolean = 5,
                               kTagNumber = 6, kTagInstructions = 1;

inline std::string_view opcodeForName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"Add", ANMPCommandAdd}, {"And", ANMPCommandAnd}, {"Apply", ANMPCommandApply},
      {"Assign", ANMPCommandAssign}, {"Break", ANMPCommandBreak}, {"Case", ANMPCommandCase},
      {"Continue", ANMPCommandContinue}, {"CreateArray", ANMPCommandCreateArray},
      {"CreateObject", ANMPCommandCreateObject}, {"Default", ANMPCommandDefault}, {"Divide", ANMPCommandDivide},
      {"Equals", ANMPCommandEquals}, {"ExpressionList", ANMPCommandExpressionList}, {"Get", ANMPCommandGet},
      {"GetIndex", ANMPCommandGetIndex}, {"GetProperty", ANMPCommandGetProperty},
      {"GreaterThan", ANMPCommandGreaterThan}, {"GreaterThanEquals", ANMPCommandGreaterThanEquals},
      {"IdentityEquals", ANMPCommandIdentityEquals}, {"IdentityNotEquals", ANMPCommandIdentityNotEquals},
      {"If", ANMPCommandIf}, {"LessThan", ANMPCommandLessThan}, {"LessThanEquals", ANMPCommandLessThanEquals},
      {"Modulus", ANMPCommandModulus}, {"Multiply", ANMPCommandMultiply}, {"Negate", ANMPCommandNegate},
      {"Not", ANMPCommandNot}, {"NotEquals", ANMPCommandNotEquals}, {"Or", ANMPCommandOr},
      {"PostDecrement", ANMPCommandPostDecrement}, {"PostIncrement", ANMPCommandPostIncrement},
      {"PreDecrement", ANMPCommandPreDecrement}, {"PreIncrement", ANMPCommandPreIncrement},
      {"Return", ANMPCommandReturn}, {"Subtract", ANMPCommandSubtract}, {"Switch", ANMPCommandSwitch},
      {"Ternary", ANMPCommandTernary}, {"Typeof", ANMPCommandTypeof}, {"Var", ANMPCommandVar},
      {"While", ANMPCommandWhile}, {"SetProperty", ANMPCommandSetProperty}, {"Undefined", ANMPCommandUndefined},
      {"Null", ANMPCommandNull}, {"Quote", ANMPCommandQuote}, {"ForIn", ANMPCommandForIn},
      {"DefineFunction", ANMPCommandDefineFunction}, {"Fn", ANMPCommandFn}, {"Const", ANMPCommandConst},
      {"Block", ANMPCommandBlock}, {"ForInConst", ANMPCommandForInConst}, {"ForInLet", ANMPCommandForInLet},
      {"BitwiseAnd", ANMPCommandBitwiseAnd}, {"BitwiseLeftShift", ANMPCommandBitwiseLeftShift},
      {"BitwiseNot", ANMPCommandBitwiseNot}, {"BitwiseOr", ANMPCommandBitwiseOr},
      {"BitwiseRightShift", ANMPCommandBitwiseRightShift},
      {"BitwiseUnsignedRightShift", ANMPCommandBitwiseUnsignedRightShift}, {"BitwiseXor", ANMPCommandBitwiseXor},
      {"ForLet", ANMPCommandForLet}, {"ForOf", ANMPCommandForOf}, {"ForOfConst", ANMPCommandForOfConst},
      {"ForOfLet", ANMPCommandForOfLet},
  };
  for (const auto& [n, opcode] : table) {
    if (n == name) return opcode;
  }
  return {};
}

// One entity's bytes from one form.
class SExpression {
 public:
  explicit SExpression(std::string_view text) : text_(text) {}

  // Every form of the text, each as entity bytes.
  std::vector<Bytes> forms() {
    std::vector<Bytes> out;
    for (skip(); pos_ < text_.size(); skip()) out.push_back(form().data());
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::invalid_argument("S-expression: " + what + " at " + std::to_string(pos_) + " in: " + std::string(text_));
  }
  void skip() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }
  std::string_view token() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::strchr(" \n\t\r()\";", text_[pos_]) == nullptr) ++pos_;
    if (start == pos_) fail("expected a token");
    return text_.substr(start, pos_ - start);
  }
  std::string quoted() {
    ++pos_;  // the opening quote
    std::u16string units;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        // Copy one UTF-8 sequence.
        std::size_t start = pos_ - 1;
        while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80) ++pos_;
        units += ns::utf8ToUTF16(text_.substr(start, pos_ - start));
        continue;
      }
      if (pos_ >= text_.size()) fail("dangling escape");
      char e = text_[pos_++];
      switch (e) {
        case 'n': units += u'\n'; break;
        case 't': units += u'\t'; break;
        case 'r': units += u'\r'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) fail("short \\u escape");
          unsigned v = 0;
          std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
          pos_ += 4;
          units += static_cast<char16_t>(v);
          break;
        }
        default: units += static_cast<char16_t>(e); break;
      }
    }
    return ns::utf16ToUTF8(units);
  }
  static bool number(std::string_view t, double& out) {
    if (t == "NaN") return out = std::numeric_limits<double>::quiet_NaN(), true;
    if (t == "Infinity") return out = std::numeric_limits<double>::infinity(), true;
    if (t == "-Infinity") return out = -std::numeric_limits<double>::infinity(), true;
    std::string_view digits = t;
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) {
      return false;
    }
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    if (negative) out = -out;
    return true;
  }
  prototest::Wire form() {
    prototest::Wire w;
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      skip();
      bool nameless = false;
      std::string name;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        name = quoted();
      } else {
        std::string_view head = token();
        if (head == "#nameless") {
          nameless = true;
        } else {
          std::string_view opcode = opcodeForName(head);
          name = std::string(opcode.empty() ? head : opcode);
        }
      }
      w.varint(kTagKind, 4);
      if (!nameless) w.string(kTagName, name);
      for (skip(); pos_ < text_.size() && text_[pos_] != ')'; skip()) w.message(kTagArguments, form());
      if (pos_ >= text_.size()) fail("missing )");
      ++pos_;
      return w;
    }
    if (c == ')') fail("unexpected )");
    if (c == '"') {
      w.varint(kTagKind, 1).string(kTagString, quoted());
      return w;
    }
    std::string_view t = token();
    double d = 0;
    if (t == "true" || t == "false") {
      w.varint(kTagKind, 3).varint(kTagBoolean, t == "true" ? 1 : 0);
    } else if (t == "#empty") {
      // no field at all
    } else if (t == "#string") {
      w.varint(kTagKind, 1);
    } else if (t == "#number") {
      w.varint(kTagKind, 2);
    } else if (t == "#boolean") {
      w.varint(kTagKind, 3);
    } else if (t.starts_with("#kind:")) {
      w.varint(kTagKind, std::stoull(std::string(t.substr(6))));
    } else if (number(t, d)) {
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      w.varint(kTagKind, 2).fixed64(kTagNumber, bits);
    } else {
      fail("unknown atom '" + std::string(t) + "'");
    }
    return w;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The bytes of a Program whose instructions are the forms of the text.
inline Bytes programBytes(std::string_view forms) {
  prototest::Wire program;
  for (const Bytes& entity : SExpression(forms).forms()) program.bytes(kTagInstructions, entity);
  return program.data();
}

// The bytes of one entity.
inline Bytes entityBytes(std::string_view form) {
  auto all = SExpression(form).forms();
  if (all.size() != 1) throw std::invalid_argument("S-expression: expected exactly one form");
  return all.front();
}

inline std::shared_ptr<ANMPBProgram> decodeProgram(const Bytes& bytes) { return ANMPBProgram::initWithBuffer(bytes); }
inline std::shared_ptr<ANMPBRuntimeEntity> entity(std::string_view form) {
  return ANMPBRuntimeEntity::initWithBuffer(entityBytes(form));
}

// A program of `count` copies of one statement, written without going
// through the text once per copy.
inline Bytes repeatedProgramBytes(std::string_view form, std::size_t count, std::string_view prefix = {}) {
  Bytes one = entityBytes(form);
  prototest::Wire program;
  for (const Bytes& entity : SExpression(prefix).forms()) program.bytes(kTagInstructions, entity);
  for (std::size_t i = 0; i < count; ++i) program.bytes(kTagInstructions, one);
  return program.data();
}

// A Program of one statement nested `depth` entities deep: each level a
// Negate of the next, the innermost the number 1. Written outside in with
// the lengths worked out first, so any depth costs linear time.
inline Bytes nestedProgramBytes(std::size_t depth) {
  auto varintSize = [](std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
  };
  const Bytes leaf = entityBytes("1");
  const Bytes head = {0x08, 0x04, 0x1A, 0x02, '2', '7', 0x12};  // kind 4, name "27", then the argument
  std::vector<std::size_t> sizes(depth + 1);
  sizes[0] = leaf.size();
  for (std::size_t i = 1; i <= depth; ++i) sizes[i] = head.size() + varintSize(sizes[i - 1]) + sizes[i - 1];
  prototest::Wire out;
  out.raw((std::uint64_t{kTagInstructions} << 3) | 2).raw(sizes[depth]);
  Bytes bytes = out.data();
  bytes.reserve(bytes.size() + sizes[depth]);
  for (std::size_t i = depth; i >= 1; --i) {
    bytes.insert(bytes.end(), head.begin(), head.end());
    for (std::uint64_t v = sizes[i - 1];; v >>= 7) {
      if (v < 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(v | 0x80));
    }
  }
  bytes.insert(bytes.end(), leaf.begin(), leaf.end());
  return bytes;
}

// A readable form of a value for expectations: numbers as printed (with -0
// told apart), strings quoted, arrays in brackets, maps in braces (names in
// insertion order), functions as function:name.
inline std::string show(const ANMPRuntimeValue& v, int depth = 0) {
  if (depth > 8) return "...";
  switch (v.type()) {
    case ANMPRuntimeValue::Type::Undefined: return "undefined";
    case ANMPRuntimeValue::Type::Null: return "null";
    case ANMPRuntimeValue::Type::Boolean: return v.booleanFlag() ? "true" : "false";
    case ANMPRuntimeValue::Type::Number:
      return v.numberValue() == 0 && std::signbit(v.numberValue()) ? "-0" : ANMPNumberToText(v.numberValue());
    case ANMPRuntimeValue::Type::String: return "\"" + v.as<ANMPStringValue>()->utf8() + "\"";
    case ANMPRuntimeValue::Type::Hole: return "<hole>";
    case ANMPRuntimeValue::Type::Break: return "<break>";
    case ANMPRuntimeValue::Type::Continue: return "<continue>";
    case ANMPRuntimeValue::Type::Return: return "<return " + show(v.controlData(), depth + 1) + ">";
    case ANMPRuntimeValue::Type::Statement: return "<statement>";
    case ANMPRuntimeValue::Type::Function: return "function:" + v.as<ANMPFunctionValue>()->functionName().utf8();
    case ANMPRuntimeValue::Type::Array: {
      std::string out = "[";
      auto slots = v.as<ANMPArrayValue>()->slots();
      for (std::size_t i = 0; i < slots.size(); ++i) out += (i ? "," : "") + show(slots[i], depth + 1);
      return out + "]";
    }
    case ANMPRuntimeValue::Type::Map: {
      std::string out = "{";
      bool first = true;
      v.as<ANMPMapValue>()->propertyMap().forEach([&](const ANMPStringValue& name, const ANMPRuntimeValue& value) {
        out += (first ? "" : ",") + name.utf8() + ":" + show(value, depth + 1);
        first = false;
      });
      return out + "}";
    }
  }
  return "?";
}

// What running a program gave: the shown value, or "error N".
struct Outcome {
  ANMPRuntimeValue value;
  ANMPErrorCode code = ANMPErrorCode::None;
  std::string shown() const {
    return code == ANMPErrorCode::None ? show(value) : "error " + std::to_string(static_cast<int>(code));
  }
};

// Decodes the bytes, converts and runs them as a new run (the budget starts at 0).
inline Outcome runBytes(ANMPRuntime& runtime, const Bytes& bytes) {
  auto program = decodeProgram(bytes);
  if (!program) throw std::invalid_argument("program bytes do not decode");
  runtime.resetInstructionCount();
  ANMPContext cx(runtime);
  Outcome out;
  out.value = runtime.executeStatements(ANMPEntityList::instructionsOf(*program), cx);
  out.code = cx.code();
  return out;
}

inline Outcome run(ANMPRuntime& runtime, std::string_view forms) { return runBytes(runtime, programBytes(forms)); }

// In a fresh runtime.
inline std::string evaluate(std::string_view forms) {
  ANMPRuntime runtime;
  return run(runtime, forms).shown();
}

}  // namespace pixietest
