// Random expressions over the operators whose meaning the runtime shares
// with a general JavaScript engine, run in both: the type and text of every
// result must agree. Where the meanings part on purpose, a direct test below
// shows both answers.
#include <duktape.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

class Duktape {
 public:
  Duktape() : ctx_(duk_create_heap_default()) {}
  ~Duktape() { duk_destroy_heap(ctx_); }
  Duktape(const Duktape&) = delete;
  Duktape& operator=(const Duktape&) = delete;

  // "type:text" of the expression's value ("-0" for negative zero), or "throws: ...".
  std::string evaluate(const std::string& expression) {
    std::string source = "(function(){ var r = (" + expression +
                         "); return typeof r + ':' + (r === 0 && 1 / r < 0 ? '-0' : String(r)); })()";
    std::string out;
    if (duk_peval_lstring(ctx_, source.data(), source.size()) != 0) {
      out = std::string("throws: ") + duk_safe_to_string(ctx_, -1);
    } else {
      out = duk_safe_to_string(ctx_, -1);
    }
    duk_pop(ctx_);
    return out;
  }

 private:
  duk_context* ctx_;
};

// The same for the runtime: "type:text".
std::string describe(const pixietest::Outcome& outcome) {
  if (outcome.code != ANMPErrorCode::None) return outcome.shown();
  const ANMPRuntimeValue& v = outcome.value;
  std::string type;
  switch (v.type()) {
    case ANMPRuntimeValue::Type::Boolean: type = "boolean"; break;
    case ANMPRuntimeValue::Type::Number: type = "number"; break;
    case ANMPRuntimeValue::Type::String: type = "string"; break;
    case ANMPRuntimeValue::Type::Undefined: type = "undefined"; break;
    case ANMPRuntimeValue::Type::Function: type = "function"; break;
    default: type = "object"; break;
  }
  if (v.isNumber() && v.numberValue() == 0 && std::signbit(v.numberValue())) return type + ":-0";
  ANMPContext cx;
  auto text = v.stringValueOrError(cx);
  return type + ":" + (text ? text->utf8() : "<no string form>");
}

std::string runBoth(const std::string& sexpr) {
  ANMPRuntime runtime;
  return describe(pixietest::run(runtime, sexpr));
}

// One expression, written both ways.
struct Expression {
  std::string sexpr;
  std::string js;
};

std::string jsNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "(-Infinity)";
  if (d == 0 && std::signbit(d)) return "(-0)";
  std::string text = ANMPNumberToText(d);
  return d < 0 ? "(" + text + ")" : text;
}

std::string quoted(const std::u16string& text, bool json) {
  std::string out = "\"";
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  (void)json;
  return out + "\"";
}

// Operators whose meaning both sides share. Strings avoid the letters of
// the hexadecimal, binary and octal prefixes (x, b, o), so no concatenation
// spells a number the runtime does not read; property keys are canonical
// indices, "length" and plain names; property reads go to strings, arrays
// and maps only.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  Expression expression(int depth) {
    if (depth <= 0 || pick(4) == 0) return leaf();
    switch (pick(10)) {
      case 0: return binary(depth, arithmetic_);
      case 1: return binary(depth, bitwise_);
      case 2: return binary(depth, comparison_);
      case 3: return binary(depth, logical_);
      case 4: return unary(depth);
      case 5: return property(depth);
      case 6: return array(depth);
      case 7: return map(depth);
      case 8: return binary(depth, arithmetic_);
      default: return binary(depth, comparison_);
    }
  }

  // Which operators the expressions used, for the coverage check.
  std::vector<std::string> used;

 private:
  struct Operator {
    const char* command;
    const char* js;
  };
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  Expression leaf() {
    static const double numbers[] = {0,   -0.0, 1,    -1,   2,   0.5,  1.5,        3,     10,   255,   -7,
                                     31,  32,   0.1,  1e21, 1e-7, 123.456, 2147483648.0, 4294967296.0, 1e300,
                                     NAN, INFINITY, -INFINITY, 9007199254740993.0};
    static const std::u16string strings[] = {u"",     u" ",  u"0",  u"1",    u"01",  u"12",   u" 12 ", u"1e3",
                                             u"ad",   u"a",  u"A",  u"-5",   u".5",  u"5.",   u"Infinity",
                                             u"-Infinity", u"NaN", u"true", u"\n7\t", u"\u00a09", u"1,2", u"é",
                                             u"2e-7", u"1e21"};
    switch (pick(5)) {
      case 0:
      case 1: {
        double d = numbers[pick(std::size(numbers))];
        return {d == 0 && std::signbit(d) ? "-0" : (std::isnan(d) ? "NaN" : ANMPNumberToText(d)), jsNumber(d)};
      }
      case 2: {
        const std::u16string& s = strings[pick(std::size(strings))];
        return {quoted(s, false), quoted(s, true)};
      }
      case 3: return pick(2) ? Expression{"true", "true"} : Expression{"false", "false"};
      default: return pick(2) ? Expression{"(Null)", "null"} : Expression{"(Undefined)", "undefined"};
    }
  }

  template <std::size_t N>
  Expression binary(int depth, const Operator (&ops)[N]) {
    const Operator& op = ops[pick(N)];
    used.emplace_back(op.command);
    Expression a = expression(depth - 1), b = expression(depth - 1);
    return {std::string("(") + op.command + " " + a.sexpr + " " + b.sexpr + ")",
            "(" + a.js + " " + op.js + " " + b.js + ")"};
  }

  Expression unary(int depth) {
    static const Operator ops[] = {{"Negate", "-"}, {"Not", "!"}, {"BitwiseNot", "~"}, {"Typeof", "typeof "}};
    const Operator& op = ops[pick(std::size(ops))];
    used.emplace_back(op.command);
    Expression a = expression(depth - 1);
    return {std::string("(") + op.command + " " + a.sexpr + ")", std::string("(") + op.js + "(" + a.js + "))"};
  }

  Expression array(int depth) {
    used.emplace_back("CreateArray");
    Expression out{"(CreateArray", "["};
    std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      Expression e = expression(depth - 1);
      out.sexpr += " " + e.sexpr;
      out.js += (i ? ", " : "") + e.js;
    }
    return {out.sexpr + ")", out.js + "]"};
  }

  Expression map(int depth) {
    used.emplace_back("CreateObject");
    static const char* keys[] = {"k", "0", "1", "length", "name"};
    Expression out{"(CreateObject", "({"};
    std::size_t n = pick(3);
    for (std::size_t i = 0; i < n; ++i) {
      const char* key = keys[pick(std::size(keys))];
      Expression e = expression(depth - 1);
      out.sexpr += std::string(" \"") + key + "\" " + e.sexpr;
      out.js += std::string(i ? ", " : "") + "\"" + key + "\": " + e.js;
    }
    return {out.sexpr + ")", out.js + "})"};
  }

  Expression property(int depth) {
    used.emplace_back("GetProperty");
    static const char* keys[] = {"0", "1", "2", "5", "-1", "1.5", "\"length\"", "\"0\"", "\"1\"", "\"k\"", "\"name\""};
    Expression object;
    switch (pick(3)) {
      case 0: object = leafString(); break;
      case 1: object = array(depth - 1); break;
      default: object = map(depth - 1); break;
    }
    const char* key = keys[pick(std::size(keys))];
    std::string jsKey = key[0] == '-' ? std::string("(") + key + ")" : key;
    return {std::string("(GetProperty ") + object.sexpr + " " + key + ")", "(" + object.js + ")[" + jsKey + "]"};
  }

  Expression leafString() {
    static const std::u16string strings[] = {u"", u"abc", u"a1", u"\u00e9t\u00e9"};
    const std::u16string& s = strings[pick(std::size(strings))];
    return {quoted(s, false), quoted(s, true)};
  }

  static constexpr Operator arithmetic_[] = {
      {"Add", "+"}, {"Subtract", "-"}, {"Multiply", "*"}, {"Divide", "/"}, {"Modulus", "%"}};
  static constexpr Operator bitwise_[] = {{"BitwiseAnd", "&"},        {"BitwiseOr", "|"},
                                          {"BitwiseXor", "^"},        {"BitwiseLeftShift", "<<"},
                                          {"BitwiseRightShift", ">>"}, {"BitwiseUnsignedRightShift", ">>>"}};
  static constexpr Operator comparison_[] = {{"Equals", "=="},         {"NotEquals", "!="},
                                             {"IdentityEquals", "==="}, {"IdentityNotEquals", "!=="},
                                             {"LessThan", "<"},         {"LessThanEquals", "<="},
                                             {"GreaterThan", ">"},      {"GreaterThanEquals", ">="}};
  static constexpr Operator logical_[] = {{"And", "&&"}, {"Or", "||"}};

  std::mt19937 random_;
};

TEST(ANMPAgainstDuktape, RandomExpressionsAgree) {
  Duktape duktape;
  Generator generator(20240611);
  ANMPRuntime runtime;
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    Expression e = generator.expression(4);
    std::string ours = describe(pixietest::run(runtime, e.sexpr));
    std::string theirs = duktape.evaluate(e.js);
    ASSERT_EQ(ours, theirs) << "program: " << e.sexpr << "\nscript: " << e.js;
    ++compared;
  }
  // Every operator of the subset took part.
  for (const char* op : {"Add", "Subtract", "Multiply", "Divide", "Modulus", "BitwiseAnd", "BitwiseOr", "BitwiseXor",
                         "BitwiseLeftShift", "BitwiseRightShift", "BitwiseUnsignedRightShift", "Equals", "NotEquals",
                         "IdentityEquals", "IdentityNotEquals", "LessThan", "LessThanEquals", "GreaterThan",
                         "GreaterThanEquals", "And", "Or", "Negate", "Not", "BitwiseNot", "Typeof", "GetProperty",
                         "CreateArray", "CreateObject"}) {
    EXPECT_NE(std::find(generator.used.begin(), generator.used.end(), op), generator.used.end()) << op;
  }
  EXPECT_EQ(compared, 20000);
}

// ---------------------------------------------------------------- divergences

struct Divergence {
  const char* program;
  const char* ours;
  const char* script;
  const char* theirs;
};

void expectDivergence(const Divergence& d) {
  Duktape duktape;
  EXPECT_EQ(runBoth(d.program), d.ours) << d.program;
  EXPECT_EQ(duktape.evaluate(d.script), d.theirs) << d.script;
}

TEST(ANMPAgainstDuktape, OnlyExactlyInfinityAndMinusInfinityReadAsInfinities) {
  expectDivergence({R"((Multiply "+Infinity" 1))", "number:NaN", R"("+Infinity" * 1)", "number:Infinity"});
}

TEST(ANMPAgainstDuktape, NoHexadecimalBinaryOrOctalText) {
  expectDivergence({R"((Multiply "0x10" 1))", "number:NaN", R"("0x10" * 1)", "number:16"});
  expectDivergence({R"((Multiply "0b11" 1))", "number:NaN", R"("0b11" * 1)", "number:3"});
  expectDivergence({R"((Multiply "0o7" 1))", "number:NaN", R"("0o7" * 1)", "number:7"});
}

TEST(ANMPAgainstDuktape, WhiteSpaceOfTheTextToNumberConversion) {
  expectDivergence({R"((Multiply "\ufeff5" 1))", "number:NaN", R"("\ufeff5" * 1)", "number:5"});
  expectDivergence({R"((Multiply "\u00855" 1))", "number:5", R"("\u00855" * 1)", "number:NaN"});
}

TEST(ANMPAgainstDuktape, FunctionsPrintTheirName) {
  Duktape duktape;
  EXPECT_EQ(runBoth(R"((Add (require "internal.platform") ""))"), "string:internal.platform");
  EXPECT_NE(duktape.evaluate(R"((function platform() {}) + "")"), "string:platform");
}

TEST(ANMPAgainstDuktape, IndexKeysAreReadByTheirNumberForm) {
  expectDivergence({R"((GetProperty (CreateArray "a" "b") "01"))", "string:b", R"(["a", "b"]["01"])",
                    "undefined:undefined"});
  expectDivergence({R"((GetProperty (CreateArray "a" "b") " 1 "))", "string:b", R"(["a", "b"][" 1 "])",
                    "undefined:undefined"});
  expectDivergence({R"((GetProperty (CreateArray "a" "b") ""))", "string:a", R"(["a", "b"][""])",
                    "undefined:undefined"});
  expectDivergence({R"((GetProperty "abc" "1.0"))", "string:b", R"("abc"["1.0"])", "undefined:undefined"});
}

TEST(ANMPAgainstDuktape, PropertiesOfNullAndUndefinedReadAsUndefined) {
  Duktape duktape;
  EXPECT_EQ(runBoth(R"((GetProperty (Null) "x"))"), "undefined:undefined");
  EXPECT_EQ(duktape.evaluate("null.x").rfind("throws: TypeError", 0), 0u);
}

TEST(ANMPAgainstDuktape, AssigningAnUndeclaredNameIsAnError) {
  Duktape duktape;
  EXPECT_EQ(runBoth(R"((Assign "fresh" 1))"), "error 2");
  EXPECT_EQ(duktape.evaluate("fresh = 1"), "number:1");
}

TEST(ANMPAgainstDuktape, LengthsAndTextsHaveLimits) {
  expectDivergence({R"((Var "a") (Assign "a" (CreateArray)) (SetProperty (Get "a") "length" 4294967295))", "error 11",
                    "(function(){ var a = []; a.length = 4294967295; return a.length; })()", "number:4294967295"});
  std::string doubling = R"((Var "s") (Assign "s" "x"))";
  std::string script = "(function(){ var s = 'x'; for (var i = 0; i < 21; i++) s = s + s; return s.length; })()";
  for (int i = 0; i < 21; ++i) doubling += R"((Assign "s" (Add (Get "s") (Get "s"))))";
  expectDivergence({doubling.c_str(), "error 18", script.c_str(), "number:2097152"});
}

TEST(ANMPAgainstDuktape, AnArrayInsideItselfAddsNoText) {
  Duktape duktape;
  EXPECT_EQ(runBoth(R"((Var "a") (Assign "a" (CreateArray 1 2)) (SetProperty (Get "a") 0 (Get "a")) (Add (Get "a") ""))"),
            "string:,2");
  std::string theirs = duktape.evaluate("(function(){ var a = [1, 2]; a[0] = a; return a + ''; })()");
  EXPECT_NE(theirs, "string:,2") << theirs;
}

}  // namespace
