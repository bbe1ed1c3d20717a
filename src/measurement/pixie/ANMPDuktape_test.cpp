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

// Checks the runtime against a general script engine by running the same program in both and
// comparing one "type:text" string from each. A seeded generator builds an Expression, which holds
// the program in both spellings; describe turns the runtime's outcome into text and evaluate does
// the same for the script. The agreement tests reuse one runtime and one engine heap for many
// programs, so a program that needs names assigns them before it reads them. The later tests pin
// both answers where the two sides differ. This class owns the engine heap.
class Duktape {
 public:
  Duktape() : ctx_(duk_create_heap_default()) {}
  ~Duktape() { duk_destroy_heap(ctx_); }
  // A copy would hold the same heap pointer, and the second destructor would destroy a heap
  // already gone.
  Duktape(const Duktape&) = delete;
  Duktape& operator=(const Duktape&) = delete;

  // "type:text" of the expression's value ("-0" for negative zero), or "throws: ...".
  std::string evaluate(const std::string& expression) {
    // The function keeps r out of the global scope, so expressions run one after another in the
    // same heap do not meet. String(-0) is "0", which would hide the sign; 1 / r is -Infinity for
    // negative zero only, so that case is spelled by hand as "number:-0".
    std::string source = "(function(){ var r = (" + expression +
                         "); return typeof r + ':' + (r === 0 && 1 / r < 0 ? '-0' : String(r)); })()";
    std::string out;
    // The protected call returns nonzero when the script fails to compile or throws, and in both
    // outcomes leaves exactly one value on the engine's stack: the result or the error.
    if (duk_peval_lstring(ctx_, source.data(), source.size()) != 0) {
      out = std::string("throws: ") + duk_safe_to_string(ctx_, -1);
    } else {
      // The text belongs to the engine and is copied into out here, before the pop below releases
      // the value it comes from.
      out = duk_safe_to_string(ctx_, -1);
    }
    // Takes off the one value left by the call, whether result or error. Without it the engine's
    // stack would grow by one entry for each of the thousands of expressions run in one heap.
    duk_pop(ctx_);
    return out;
  }

 private:
  duk_context* ctx_;
};

// The same for the runtime: "type:text".
std::string describe(const pixietest::Outcome& outcome) {
  // A failed run is shown as its error, such as "error 2", which is neither "type:text" nor
  // "throws: ...". A generated program must therefore succeed on both sides: even if both refuse
  // it, the comparison fails.
  if (outcome.code != ANMPErrorCode::None) return outcome.shown();
  const ANMPRuntimeValue& v = outcome.value;
  std::string type;
  // The names are those typeof gives in a script. Whatever is not listed, such as null, an array
  // or a map, falls to "object", which is also what typeof answers for null.
  switch (v.type()) {
    case ANMPRuntimeValue::Type::Boolean: type = "boolean"; break;
    case ANMPRuntimeValue::Type::Number: type = "number"; break;
    case ANMPRuntimeValue::Type::String: type = "string"; break;
    case ANMPRuntimeValue::Type::Undefined: type = "undefined"; break;
    case ANMPRuntimeValue::Type::Function: type = "function"; break;
    default: type = "object"; break;
  }
  // Negative zero compares equal to 0, so only the sign bit tells the two apart. The text has to
  // match the "-0" that the engine side spells out.
  if (v.isNumber() && v.numberValue() == 0 && std::signbit(v.numberValue())) return type + ":-0";
  // The conversion gets a context of its own, apart from the run that made the value. A null
  // result means the value could not be turned into text, and the marker then stands in its place.
  ANMPContext cx;
  auto text = v.stringValueOrError(cx);
  return type + ":" + (text ? text->utf8() : "<no string form>");
}

// Runs the runtime's side only; the callers evaluate the script themselves. Each call makes a new
// runtime, so names declared by one program are not there for the next.
std::string runBoth(const std::string& sexpr) {
  ANMPRuntime runtime;
  return describe(pixietest::run(runtime, sexpr));
}

// One expression, written both ways.
struct Expression {
  // Both spellings must mean the same program, drawn from the same random choices; a choice made
  // separately for each would show up as a false difference.
  std::string sexpr;
  std::string js;
};

// Writes a double as a script expression. Negative numbers are put in parentheses, so -7 becomes
// "(-7)" and the sign stays with the number wherever the text is inserted. NaN, the infinities and
// negative zero are handled first, because they need spellings of their own.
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
      // A backslash, the u, four digits and the terminator take 7 bytes. A char16_t is at most
      // ffff, so four digits are enough.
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

  // Builds a random tree by calling itself with a smaller depth for the operands. Arithmetic and
  // comparison each own two of the ten cases, so they come up twice as often as the other kinds.
  Expression expression(int depth) {
    // The test is <= 0 and not == 0 because property() hands depth - 1 to array() or map(), which
    // subtract one more: a property at depth 1 asks for elements at depth -1. Above zero, one node
    // in four still ends as a leaf, which varies the shapes.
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
  // Gives 0 to n - 1, both included. n must be at least 1: for 0 the subtraction would wrap to the
  // largest std::size_t and the result would index far outside any table.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  Expression leaf() {
    // Values near the edges of the conversions: 2147483648 and 4294967296 are 2^31 and 2^32, where
    // 32-bit operators wrap; a shift by 32 counts as a shift by 0 in a script; 1e21 and 1e-7 are
    // where number text changes to exponent form. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so it is stored as 9007199254740992.
    static const double numbers[] = {0,   -0.0, 1,    -1,   2,   0.5,  1.5,        3,     10,   255,   -7,
                                     31,  32,   0.1,  1e21, 1e-7, 123.456, 2147483648.0, 4294967296.0, 1e300,
                                     NAN, INFINITY, -INFINITY, 9007199254740993.0};
    // Mostly texts that probe the conversion to a number: surrounding white space, leading zeros,
    // a bare point at either end, exponents, and words that name numbers or booleans. Some, such
    // as "ad" and "1,2", are not numbers at all.
    static const std::u16string strings[] = {u"",     u" ",  u"0",  u"1",    u"01",  u"12",   u" 12 ", u"1e3",
                                             u"ad",   u"a",  u"A",  u"-5",   u".5",  u"5.",   u"Infinity",
                                             u"-Infinity", u"NaN", u"true", u"\n7\t", u"\u00a09", u"1,2", u"é",
                                             u"2e-7", u"1e21"};
    switch (pick(5)) {
      // Numbers take two of the five cases; texts, booleans and the null or undefined pair take
      // one each.
      case 0:
      case 1: {
        double d = numbers[pick(std::size(numbers))];
        // Negative zero and NaN are spelled by hand on this side too, so that both programs start
        // from exactly the same value.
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

  // Joins two subtrees with an operator from one table; N comes from the table itself, so the pick
  // stays inside it. The outer parentheses in the script keep the shape of the tree whatever the
  // precedence: (Multiply (Add 1 2) 3) becomes ((1 + 2) * 3).
  template <std::size_t N>
  Expression binary(int depth, const Operator (&ops)[N]) {
    const Operator& op = ops[pick(N)];
    used.emplace_back(op.command);
    // Separate declarators are initialised from left to right, so the draws for a come before
    // those for b. As two arguments of one call their order would be up to the compiler, and a
    // seed would not give the same programs everywhere.
    Expression a = expression(depth - 1), b = expression(depth - 1);
    return {std::string("(") + op.command + " " + a.sexpr + " " + b.sexpr + ")",
            "(" + a.js + " " + op.js + " " + b.js + ")"};
  }

  // The operand gets parentheses of its own, so a minus never meets another minus and turns into a
  // decrement: negating -1 is written (-((-1))).
  Expression unary(int depth) {
    static const Operator ops[] = {{"Negate", "-"}, {"Not", "!"}, {"BitwiseNot", "~"}, {"Typeof", "typeof "}};
    const Operator& op = ops[pick(std::size(ops))];
    used.emplace_back(op.command);
    Expression a = expression(depth - 1);
    return {std::string("(") + op.command + " " + a.sexpr + ")", std::string("(") + op.js + "(" + a.js + "))"};
  }

  // An array literal of 0 to 3 elements. In the runtime's text each element brings its leading
  // space; the script needs a comma before all but the first.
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

  // A map literal of 0 to 2 entries. The same key may be drawn twice, so the two sides must also
  // agree on which value a repeated key keeps.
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
    // The parentheses make the script read the braces as an object and not as a block.
    return {out.sexpr + ")", out.js + "})"};
  }

  // The receiver is made here and not taken from expression(), because that could give null or
  // undefined, where the engine throws and the runtime answers undefined.
  Expression property(int depth) {
    used.emplace_back("GetProperty");
    // Keys come as numbers and as quoted texts, so 0 and "0" have to reach the same element, while
    // -1 and 1.5 name no element.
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
  // In a script these give back one of their operands and not a boolean, so the type of the result
  // depends on the operands and the runtime has to match that as well.
  static constexpr Operator logical_[] = {{"And", "&&"}, {"Or", "||"}};

  // One stream feeds every choice, so adding, removing or reordering a single pick changes all
  // expressions that follow for the same seed.
  std::mt19937 random_;
};

// The fixed seed repeats the same run with the same standard library, so a failure can be
// reproduced. The first difference ends the test and prints both spellings, ready to be run alone.
TEST(ANMPAgainstDuktape, RandomExpressionsAgree) {
  Duktape duktape;
  Generator generator(20240611);
  // One runtime serves all expressions. They declare and assign no names, so an earlier one leaves
  // no variable behind that a later one could read.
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
    // Agreement says nothing about an operator that was never drawn, so its absence is a failure
    // too. EXPECT goes on after a miss and names every operator left out.
    EXPECT_NE(std::find(generator.used.begin(), generator.used.end(), op), generator.used.end()) << op;
  }
  EXPECT_EQ(compared, 20000);
}

// ---------------------------------------------------------------- methods

// Calls of the string and array methods whose meaning both sides share.
// Left out, because the meanings part on purpose (each has its own test
// below or in the method tests): an empty search text for indexOf and
// lastIndexOf; an undefined end for slice and substring, an undefined
// separator or limit for split, and an undefined or null separator for join;
// a NaN position for an array's lastIndexOf; "$" in replacement texts;
// patterns with groups; text that canonical equivalence would match.
class MethodGenerator {
 public:
  explicit MethodGenerator(std::uint32_t seed) : random_(seed) {}

  Expression next() { return pick(2) == 0 ? stringCall() : arrayCall(); }

  // Entries carry the kind of receiver, as in "string.slice" and "array.slice", because a method
  // of the same name has to be covered for both.
  std::vector<std::string> used;

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  template <std::size_t N>
  Expression text(const char* const (&choices)[N]) {
    std::u16string t = ANMPText(choices[pick(N)]);
    return {quoted(t, false), quoted(t, true)};
  }
  Expression receiverText() {
    // Chosen to give the methods something to do: repeated letters for the two index searches,
    // empty pieces between commas for split, outer white space for trim, and letters beyond ASCII
    // for the case changes.
    static const char* const texts[] = {"abc", "abcb", "a,,b,", "hello world", "  pad me\t", "aXbXc", "",
                                        "x1y22z333", "caf\u00e9", "\u00c0la CARTE", "b"};
    return text(texts);
  }
  Expression searchText() {
    // None of these is empty, which split relies on below when it draws a separator again. "zz"
    // occurs in no receiver, so the path where nothing is found is taken as well.
    static const char* const texts[] = {"b", "c", "X", ",", "l", "o w", "zz", "abc", "\u00e9", "333", " "};
    return text(texts);
  }
  Expression position() {
    // Covers counting from the end, rounding towards zero (1.5 acts as 1, -0.5 as 0) and clamping
    // of positions far beyond either end.
    static const char* const positions[] = {"-5", "-1", "0", "1", "2", "3", "4", "10", "1.5", "-0.5",
                                            "NaN", "Infinity", "-Infinity", "1e300", "-1e300"};
    std::string p = positions[pick(std::size(positions))];
    std::string js = p == "-Infinity" ? "(-Infinity)" : (p[0] == '-' ? "(" + p + ")" : p);
    return {p, js};
  }
  // Half of the elements are numbers. The texts "10" and "9" and the number 10 matter for the
  // default sort, which orders by text and so puts 10 before 9.
  Expression element() {
    switch (pick(6)) {
      case 0: return {"(Null)", "null"};
      case 1: return {"(Undefined)", "undefined"};
      case 2: {
        static const char* const texts[] = {"a", "b", "10", "9", "", "x y"};
        return text(texts);
      }
      default: {
        static const char* const numbers[] = {"0", "1", "2", "3", "10", "-4", "1.5", "100"};
        std::string n = numbers[pick(std::size(numbers))];
        return {n, n[0] == '-' ? "(" + n + ")" : n};
      }
    }
  }
  // A literal of 0 to 5 elements; with `numbers`, small whole numbers only.
  Expression arrayLiteral(bool numbers, std::size_t least = 0) {
    Expression out{"(CreateArray", "["};
    // With least 0 this gives 0 to 5 elements, with least 1 it gives 1 to 5.
    std::size_t n = least + pick(6 - least);
    for (std::size_t i = 0; i < n; ++i) {
      std::string digit = std::to_string(pick(7));
      Expression e = numbers ? Expression{digit, digit} : element();
      out.sexpr += " " + e.sexpr;
      out.js += (i ? ", " : "") + e.js;
    }
    return {out.sexpr + ")", out.js + "]"};
  }
  // One function written both ways. The pair must take the same parameters and do the same steps,
  // since it also meets null, undefined and text elements: doubling null gives 0 and doubling
  // undefined gives NaN.
  struct Callback {
    const char* sexpr;
    const char* js;
  };
  static constexpr Callback kDouble{R"((Fn "" (Quote "x") (Return (Multiply (Get "x") 2))))",
                                    "function(x){ return x * 2; }"};
  static constexpr Callback kBig{R"((Fn "" (Quote "x") (Return (GreaterThan (Get "x") 1))))",
                                 "function(x){ return x > 1; }"};
  static constexpr Callback kSum{R"((Fn "" (Quote "a" "b") (Return (Add (Get "a") (Get "b")))))",
                                 "function(a, b){ return a + b; }"};
  // Also uses the index, which checks the second argument of the callback. For a text element the
  // sum joins: "a" at index 0 gives "a0".
  static constexpr Callback kWithIndex{R"((Fn "" (Quote "x" "i") (Return (Add (Get "x") (Get "i")))))",
                                       "function(x, i){ return x + i; }"};
  static constexpr Callback kAscending{R"((Fn "" (Quote "a" "b") (Return (Subtract (Get "a") (Get "b")))))",
                                       "function(a, b){ return a - b; }"};
  // Uses the match, its position and the whole text, so all three arguments are checked. Replacing
  // "b" in "abc" calls it with "b", 1 and "abc", which gives "b13" and the result "ab13c".
  static constexpr Callback kReplacement{
      R"((Fn "" (Quote "m" "i" "s") (Return (Add (Add (Get "m") (Get "i")) (GetProperty (Get "s") "length")))))",
      "function(m, i, s){ return m + i + s.length; }"};

  // A call with up to `most` of the given argument makers.
  struct Call {
    std::string method;
    std::vector<Expression> arguments;
  };
  // Puts the receiver in a variable, so that the array can be looked at again after the call. For
  // pop on [1, 2] the script returns [r.pop(), r], which is [2, [1]] and prints as "2,1"; a wrong
  // result and a wrong remainder both show.
  static Expression callOn(const Expression& receiver, const Call& c, bool mutates) {
    std::string sexprArgs, jsArgs;
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
      sexprArgs += " " + c.arguments[i].sexpr;
      jsArgs += (i ? ", " : "") + c.arguments[i].js;
    }
    std::string sexprCall = "(Apply (Get \"r\") \"" + c.method + "\" (CreateArray" + sexprArgs + "))";
    std::string jsCall = "r." + c.method + "(" + jsArgs + ")";
    // A method that changes the array answers its result and the array after it.
    if (mutates) {
      sexprCall = "(CreateArray " + sexprCall + " (Get \"r\"))";
      jsCall = "[" + jsCall + ", r]";
    }
    // The runtime is shared by many programs, so r is declared and given its new receiver before
    // the call. On the script side the function keeps r local.
    return {"(Var \"r\") (Assign \"r\" " + receiver.sexpr + ") " + sexprCall,
            "(function(){ var r = " + receiver.js + "; return " + jsCall + "; })()"};
  }

  // hasOwnProperty with keys whose meaning both sides share (no "01" and the like).
  Call ownProperty() {
    static const char* const keys[] = {"0", "1", "5", "\"length\"", "\"0\"", "\"x\""};
    std::string key = keys[pick(std::size(keys))];
    return {"hasOwnProperty", {{key, key}}};
  }

  // Draws the receiver first, then one of 15 kinds of call, and notes the method only after the
  // choice, when its name is settled.
  Expression stringCall() {
    Expression receiver = receiverText();
    Call c;
    switch (pick(15)) {
      case 0: c = {"charAt", {position()}}; break;
      case 1: c = {"slice", {position(), position()}}; break;
      case 2: c = {"slice", {position()}}; break;
      case 3: c = {"substring", {position(), position()}}; break;
      case 4: c = {"indexOf", {searchText(), position()}}; break;
      case 5: c = {"lastIndexOf", pick(2) ? std::vector<Expression>{searchText(), position()}
                                          : std::vector<Expression>{searchText()}};
        break;
      case 6: c = {"concat", {element(), element()}}; break;
      case 7: {
        static const char* const limits[] = {"0", "1", "2", "5", "-1"};
        Expression separator = pick(4) == 0 ? Expression{"\"\"", "\"\""} : searchText();
        // Splitting an empty text by an empty separator gives one piece in the runtime and none in
        // the engine, so this one pair is drawn again. A single redraw is enough, as searchText()
        // has no empty choice.
        if (separator.sexpr == "\"\"" && receiver.sexpr == "\"\"") separator = searchText();
        c = {"split", pick(2) ? std::vector<Expression>{separator} : std::vector<Expression>{separator, {limits[pick(5)], limits[pick(5)]}}};
        if (c.arguments.size() == 2) {
          // The script's limit is derived from the runtime's, because the two picks above are
          // separate and may name different limits. A limit of -1 becomes "(-1)"; in a script it
          // wraps to 4294967295 and so cuts nothing off.
          c.arguments[1].js = c.arguments[1].sexpr[0] == '-' ? "(" + c.arguments[1].sexpr + ")" : c.arguments[1].sexpr;
        }
        break;
      }
      case 8: {
        static const char* const replacements[] = {"", "Q", "--", "\u00df"};
        c = {"replace", {searchText(), text(replacements)}};
        break;
      }
      case 9: c = {"replace", {searchText(), {kReplacement.sexpr, kReplacement.js}}}; break;
      case 10: c = {pick(2) ? "toUpperCase" : "toLowerCase", {}}; break;
      case 11: c = {"trim", {}}; break;
      case 12: {
        // The patterns are pasted between quotes in both programs, so the backslash of \s is
        // doubled twice: once for C++ and once for the string literal that the two parsers read.
        static const char* const patterns[] = {"b+", "[0-9]+", "X|l", "^a", "c$", "\\\\s", "a.c", "zz", "o w"};
        std::string pattern = patterns[pick(std::size(patterns))];
        c = {pick(2) ? "search" : "match", {{"\"" + pattern + "\"", "\"" + pattern + "\""}}};
        break;
      }
      case 13: c = ownProperty(); break;
      default: c = {"toString", {}}; break;
    }
    used.push_back("string." + c.method);
    return callOn(receiver, c, false);
  }

  // Draws a general receiver first; the cases that need a special one replace it. mutates is set
  // for the methods that change the array, so callOn also shows what is left in it.
  Expression arrayCall() {
    Expression receiver = arrayLiteral(false);
    Call c;
    bool mutates = false;
    switch (pick(20)) {
      case 0: c = {"indexOf", {element(), position()}}; break;
      case 1: c = {"indexOf", {element()}}; break;
      case 2: {
        Expression from = position();
        while (from.sexpr == "NaN") from = position();
        c = {"lastIndexOf", {element(), from}};
        break;
      }
      case 3: {
        static const char* const separators[] = {",", "-", "", " and "};
        c = {"join", {text(separators)}};
        break;
      }
      case 4: c = {"join", {}}; break;
      case 5: c = {"slice", {position(), position()}}; break;
      case 6: c = {"concat", {arrayLiteral(false), element()}}; break;
      case 7: c = {"push", {element(), element()}}, mutates = true; break;
      case 8: c = {"unshift", {element()}}, mutates = true; break;
      case 9: c = {pick(2) ? "pop" : "shift", {}}, mutates = true; break;
      case 10: c = {"reverse", {}}, mutates = true; break;
      case 11: c = {"splice", {position(), position(), element()}}, mutates = true; break;
      // The default order compares texts. Elements that tie, such as 10 and "10", print alike, so
      // the comparison does not depend on how either side orders equal elements.
      case 12: c = {"sort", {}}, mutates = true; break;
      case 13:
        // Whole numbers only: subtracting texts or undefined can give NaN, which is no consistent
        // order, and the outcome would then depend on the sorting algorithm of each side.
        receiver = arrayLiteral(true);
        c = {"sort", {{kAscending.sexpr, kAscending.js}}}, mutates = true;
        break;
      case 14: c = {"map", {pick(2) ? Expression{kDouble.sexpr, kDouble.js} : Expression{kWithIndex.sexpr, kWithIndex.js}}}; break;
      // One third each for the three methods: the first pick takes filter in one case of three,
      // and the second halves the rest.
      case 15: c = {pick(3) == 0 ? "filter" : (pick(2) ? "every" : "some"), {{kBig.sexpr, kBig.js}}}; break;
      case 16:
        // Without a starting value, reducing an empty array throws in the engine, so the receiver
        // has at least one element. The next case passes a starting value and may keep an empty
        // receiver.
        receiver = arrayLiteral(false, 1);
        c = {pick(2) ? "reduce" : "reduceRight", {{kSum.sexpr, kSum.js}}};
        break;
      case 17: c = {pick(2) ? "reduce" : "reduceRight", {{kSum.sexpr, kSum.js}, element()}}; break;
      case 18: c = ownProperty(); break;
      default: c = {"toString", {}}; break;
    }
    used.push_back("array." + c.method);
    return callOn(receiver, c, mutates);
  }

  std::mt19937 random_;
};

// Runs `count` programs of the generator both ways; every answer must agree.
template <class Generator>
void expectAgreement(Generator& generator, int count) {
  // One engine and one runtime are kept for all programs of the call. The runtime keeps its names
  // from one program to the next, so a generator used here must set every variable before reading
  // it.
  Duktape duktape;
  ANMPRuntime runtime;
  for (int i = 0; i < count; ++i) {
    Expression e = generator.next();
    std::string ours = describe(pixietest::run(runtime, e.sexpr));
    std::string theirs = duktape.evaluate(e.js);
    // In a helper, ASSERT returns only from the helper and the calling test goes on; a caller with
    // further steps has to check for the fatal failure itself.
    ASSERT_EQ(ours, theirs) << "program: " << e.sexpr << "\nscript: " << e.js;
  }
}

TEST(ANMPAgainstDuktape, RandomMethodCallsAgree) {
  MethodGenerator generator(20240612);
  // Stops the test when a difference was found. The generator has then been cut short, and the
  // coverage check below would report methods that simply had not been reached.
  ASSERT_NO_FATAL_FAILURE(expectAgreement(generator, 6000));
  for (const char* method : {"string.charAt", "string.slice", "string.substring", "string.indexOf",
                             "string.lastIndexOf", "string.concat", "string.split", "string.replace",
                             "string.toUpperCase", "string.toLowerCase", "string.trim", "string.search",
                             "string.match", "string.hasOwnProperty", "string.toString", "array.indexOf",
                             "array.lastIndexOf", "array.join", "array.slice", "array.concat", "array.push",
                             "array.unshift", "array.pop", "array.shift", "array.reverse", "array.splice",
                             "array.sort", "array.map", "array.filter", "array.every", "array.some", "array.reduce",
                             "array.reduceRight", "array.hasOwnProperty", "array.toString"}) {
    EXPECT_NE(std::find(generator.used.begin(), generator.used.end(), method), generator.used.end()) << method;
  }
}

// ---------------------------------------------------------------- programs

// Small programs of conditionals, switches, loops, functions and closures,
// with random bounds, steps and cases, written both ways.
class ProgramGenerator {
 public:
  explicit ProgramGenerator(std::uint32_t seed) : random_(seed) {}

  Expression next() {
    switch (pick(6)) {
      case 0: return forLoop();
      case 1: return whileLoops();
      case 2: return switchStatement();
      case 3: return walks();
      case 4: return closures();
      default: return recursion();
    }
  }

 private:
  // Both ends are included, unlike pick(), which stops at n - 1.
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(between(0, static_cast<int>(n) - 1)); }
  static std::string n(int v) { return std::to_string(v); }
  // A negative number in parentheses for the script, so -2 becomes "(-2)"; the runtime's text
  // takes the plain form from n().
  static std::string js(int v) { return v < 0 ? "(" + n(v) + ")" : n(v); }

  // acc = acc + i * k over i = a, a + c, ... below b, skipping (continue) or
  // stopping (break) where i % m == r.
  Expression forLoop() {
    // r can be as large as or larger than m, and then the skip or stop never happens. Negative i
    // matter too: % keeps the sign of the left side, so -3 % 2 is -1 and does not equal 1. With a
    // = 0, b = 5, c = 1, k = 2, m = 2 and r = 1, continue adds up 0, 4 and 8 and gives 12, while
    // break stops at i = 1 with 0.
    int a = between(-3, 3), b = between(-2, 12), c = between(1, 3), k = between(-2, 3), m = between(2, 4),
        r = between(0, 3);
    bool stop = pick(2);
    std::string sexpr = R"((Var "acc") (Assign "acc" 0) (Var "i") (Assign "i" )" + n(a) +
                        R"() (ForLet (Quote "i") (LessThan (Get "i") )" + n(b) +
                        R"() (Assign "i" (Add (Get "i") )" + n(c) + R"()) (Quote (If (IdentityEquals (Modulus (Get "i") )" +
                        n(m) + ") " + n(r) + ") (Quote (" + (stop ? "Break" : "Continue") +
                        R"())) (Assign "acc" (Add (Get "acc") (Multiply (Get "i") )" + n(k) +
                        R"())))) (CreateArray (Get "acc") (Get "i")))";
    // The engine has no block scopes: the loop's own i lives in a function of its own.
    std::string script = "(function(){ var acc = 0; var i = " + js(a) + "; (function(){ for (var i = " + js(a) +
                         "; i < " + js(b) + "; i = i + " + n(c) + ") { if (i % " + n(m) + " === " + n(r) + ") " +
                         (stop ? "break" : "continue") + "; acc = acc + i * " + js(k) + "; } })(); return [acc, i]; })()";
    // The result carries the outer i as well. It must still be a after the loop, which shows that
    // the loop counted in a variable of its own.
    return {sexpr, script};
  }

  // A while loop (first test = test) and a do-while loop (first test true)
  // counting from s towards t, each logging its passes.
  Expression whileLoops() {
    // s may start at or above t, which is where the two loops differ: for s = 4 and t = 2 the
    // while loop logs nothing and the do-while loop logs "4". For s = 2 and t = 4 both log "23",
    // as the log starts as text and each number is joined to it.
    int s = between(0, 5), t = between(0, 6);
    bool doWhile = pick(2);
    std::string test = R"((LessThan (Get "i") )" + n(t) + ")";
    std::string sexpr = R"((Var "log") (Assign "log" "") (Var "i") (Assign "i" )" + n(s) + ") (While " + test +
                        " (Undefined) " + (doWhile ? "true" : test) +
                        R"( (Quote (Assign "log" (Add (Get "log") (Get "i"))) (Assign "i" (Add (Get "i") 1)))) (Get "log"))";
    std::string body = "{ log = log + i; i = i + 1; }";
    std::string script = "(function(){ var log = ''; var i = " + n(s) + "; " +
                         (doWhile ? "do " + body + " while (i < " + n(t) + ");" : "while (i < " + n(t) + ") " + body) +
                         " return log; })()";
    return {sexpr, script};
  }

  // switch (x) { case 1: log += "a"; case 2: log += "b"; [break;] case "1": log += "c"; default: log += "d"; }
  Expression switchStatement() {
    // The number 1 and the text "1" are both tests, so strict matching is visible: the text skips
    // the first two clauses and starts at "c". For x = 2 with a default, the log is "b" with the
    // break and "bcd" without it.
    static const char* const values[] = {"1", "2", "\"1\"", "3", "NaN"};
    std::string x = values[pick(std::size(values))];
    bool breakAfterB = pick(2);
    bool withDefault = pick(2);
    auto clause = [](const char* letter, bool breaks) {
      return std::string(R"( (Case (Quote (Assign "log" (Add (Get "log") ")") + letter + "\"))" +
             (breaks ? " (Break)" : "") + "))";
    };
    // There are three tests, so a fourth body is the one past the tests, which the switch command
    // takes as the default clause. Leaving it out gives a switch without a default.
    std::string sexpr = R"((Var "log") (Assign "log" "") (Switch )" + x + R"( (Quote 1 2 "1") (Quote)" +
                        clause("a", false) + clause("b", breakAfterB) + clause("c", false) +
                        (withDefault ? clause("d", false) : "") + R"()) (Get "log"))";
    std::string script = "(function(){ var log = ''; switch (" + x + ") { case 1: log += 'a'; case 2: log += 'b'; " +
                         (breakAfterB ? "break; " : "") + "case '1': log += 'c'; " +
                         (withDefault ? "default: log += 'd'; " : "") + "} return log; })()";
    return {sexpr, script};
  }

  // for-in and for-of over strings, arrays and maps without index-like keys.
  Expression walks() {
    static const struct {
      const char* sexpr;
      const char* js;
    } subjects[] = {
        {"\"abc\"", "'abc'"},
        {"\"\"", "''"},
        {"(CreateArray 3 \"x\" (Null) 4)", "[3, 'x', null, 4]"},
        {"(CreateArray)", "[]"},
        {"(CreateObject \"p\" 1 \"q\" 2)", "({p: 1, q: 2})"},
    };
    const auto& subject = subjects[pick(std::size(subjects))];
    // for-of over a map is error 16 (a test of its own); here maps get for-in only.
    bool items = pick(2) == 1 && std::string_view(subject.sexpr).find("CreateObject") == std::string_view::npos;
    static const char* const flavours[][3] = {{"ForIn", "ForInLet", "ForInConst"}, {"ForOf", "ForOfLet", "ForOfConst"}};
    std::size_t flavour = pick(3);
    // The bool picks the row, 0 for the walks over keys and 1 for those over items. Over [3, 'x',
    // null, 4] the first logs "0|1|2|3|" and the second "3|x|null|4|".
    std::string sexpr = R"((Var "log") (Assign "log" "") ()" + std::string(flavours[items][flavour]) + R"( "k" )" +
                        subject.sexpr + R"( (Quote (Assign "log" (Add (Add (Get "log") (Get "k")) "|")))) (Get "log"))";
    // The engine has no for-of: the items are read by index.
    std::string loop = items ? std::string("var s = ") + subject.js + "; for (var j = 0; j < s.length; j++) { var k = s[j]; "
                             : std::string("for (var k in ") + subject.js + ") { ";
    // Either loop header above ends inside an open brace; the brace that closes it is added here.
    std::string script = "(function(){ var log = ''; " + loop + "log = log + k + '|'; } return log; })()";
    return {sexpr, script};
  }

  // Closures made in let passes keep their pass's value; a counter keeps its own.
  Expression closures() {
    // For count = 3 and calls = 2 the three closures give "0,10,20,", the counter is called twice,
    // and the final call adds 3, so the answer is "0,10,20,3". Had the closures shared one i, the
    // first numbers would all be the same.
    int count = between(0, 4), calls = between(0, 3);
    std::string sexpr = R"((Var "fs") (Assign "fs" (CreateArray)) (Var "i") (Assign "i" 0)
        (ForLet (Quote "i") (LessThan (Get "i") )" + n(count) + R"() (Assign "i" (Add (Get "i") 1))
          (Quote (Apply (Get "fs") "push" (CreateArray (Fn "" (Quote) (Multiply (Get "i") 10))))))
        (DefineFunction "counter" (Quote) (Var "c") (Assign "c" 0) (Return (Fn "" (Quote) (Assign "c" (Add (Get "c") 1)))))
        (Var "next") (Assign "next" (counter)) (Var "log") (Assign "log" "")
        (ForOf "g" (Get "fs") (Quote (Assign "log" (Add (Add (Get "log") (g)) ","))))
        (Var "k") (Assign "k" 0) (While (LessThan (Get "k") )" + n(calls) + R"() (Assign "k" (Add (Get "k") 1)) false (Quote (next)))
        (Add (Get "log") (next)))";
    // A var is shared by all passes of a script loop, so each pass calls a function with i as its
    // parameter, which gives every closure its own copy.
    std::string script = "(function(){ var fs = []; for (var i = 0; i < " + n(count) +
                         "; i = i + 1) { (function(i){ fs.push(function(){ return i * 10; }); })(i); } "
                         "function counter(){ var c = 0; return function(){ c = c + 1; return c; }; } "
                         "var next = counter(); var log = ''; for (var j = 0; j < fs.length; j++) { log = log + fs[j]() + ','; } "
                         "for (var k = 0; k < " + n(calls) + "; k = k + 1) next(); return log + next(); })()";
    return {sexpr, script};
  }

  Expression recursion() {
    // The bounds reach both branches of the final choice: fib(7) is 13 and comes back as a number,
    // while from fib(8), which is 21, the answer is the text "big".
    int v = between(0, 12);
    std::string sexpr = R"((DefineFunction "fib" (Quote "n")
          (If (LessThan (Get "n") 2) (Quote (Return (Get "n"))) (Quote (Return (Add (fib (Subtract (Get "n") 1)) (fib (Subtract (Get "n") 2)))))))
        (Ternary (GreaterThan (fib )" + n(v) + R"() 20) "big" (fib )" + n(v) + "))";
    std::string script = "(function(){ function fib(n){ if (n < 2) { return n; } else { return fib(n - 1) + fib(n - 2); } } "
                         "return fib(" + n(v) + ") > 20 ? 'big' : fib(" + n(v) + "); })()";
    return {sexpr, script};
  }

  std::mt19937 random_;
};

TEST(ANMPAgainstDuktape, RandomProgramsAgree) {
  ProgramGenerator generator(20240613);
  // This is the last step of the test, so a failure inside the helper needs no further check here.
  expectAgreement(generator, 1500);
}

// ---------------------------------------------------------------- divergences

struct Divergence {
  // The four pointers are only borrowed. Text built at run time has to stay alive until
  // expectDivergence returns.
  const char* program;
  const char* ours;
  const char* script;
  const char* theirs;
};

// Pins both answers, not just that they differ, so a change on either side is noticed, even one
// that makes the two agree. Each call starts with a new engine and a new runtime.
void expectDivergence(const Divergence& d) {
  Duktape duktape;
  EXPECT_EQ(runBoth(d.program), d.ours) << d.program;
  EXPECT_EQ(duktape.evaluate(d.script), d.theirs) << d.script;
}

TEST(ANMPAgainstDuktape, OnlyExactlyInfinityAndMinusInfinityReadAsInfinities) {
  // Multiplying by 1 is there to force the conversion from text to a number without changing the
  // value; the next tests use it the same way.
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
  // How an engine prints a function can vary, so the test only requires that it is not the bare
  // name.
  EXPECT_NE(duktape.evaluate(R"((function platform() {}) + "")"), "string:platform");
}

TEST(ANMPAgainstDuktape, IndexKeysAreReadByTheirNumberForm) {
  // "01" and " 1 " both convert to 1 and the empty text to 0, and the runtime reads the element at
  // that index. A script takes a text as an index only in its canonical form, so these are
  // ordinary property names there, and no such property exists.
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
  // Finding the text at position 0 means the answer starts with it. Only the kind of error is
  // pinned, not the engine's wording after it.
  EXPECT_EQ(duktape.evaluate("null.x").rfind("throws: TypeError", 0), 0u);
}

TEST(ANMPAgainstDuktape, AssigningAnUndeclaredNameIsAnError) {
  Duktape duktape;
  EXPECT_EQ(runBoth(R"((Assign "fresh" 1))"), "error 2");
  // The script is not in strict mode, where assigning an unknown name creates a global variable.
  EXPECT_EQ(duktape.evaluate("fresh = 1"), "number:1");
}

TEST(ANMPAgainstDuktape, LengthsAndTextsHaveLimits) {
  // 4294967295 is 2^32 - 1, the largest length a script array can have. The runtime refuses it
  // with an error.
  expectDivergence({R"((Var "a") (Assign "a" (CreateArray)) (SetProperty (Get "a") "length" 4294967295))", "error 11",
                    "(function(){ var a = []; a.length = 4294967295; return a.length; })()", "number:4294967295"});
  std::string doubling = R"((Var "s") (Assign "s" "x"))";
  std::string script = "(function(){ var s = 'x'; for (var i = 0; i < 21; i++) s = s + s; return s.length; })()";
  // Each statement doubles the text, so 21 of them ask for 2^21 = 2097152 characters, the length
  // the engine reports. They are written out one after another, so the runtime's program needs no
  // loop.
  for (int i = 0; i < 21; ++i) doubling += R"((Assign "s" (Add (Get "s") (Get "s"))))";
  expectDivergence({doubling.c_str(), "error 18", script.c_str(), "number:2097152"});
}

TEST(ANMPAgainstDuktape, AnArrayInsideItselfAddsNoText) {
  Duktape duktape;
  // The array holds itself at index 0. The inner occurrence prints as nothing, which leaves the
  // comma and the 2.
  EXPECT_EQ(runBoth(R"((Var "a") (Assign "a" (CreateArray 1 2)) (SetProperty (Get "a") 0 (Get "a")) (Add (Get "a") ""))"),
            "string:,2");
  std::string theirs = duktape.evaluate("(function(){ var a = [1, 2]; a[0] = a; return a + ''; })()");
  // What an engine does with such an array is left open; the test asks only for a different answer
  // and prints the one it got.
  EXPECT_NE(theirs, "string:,2") << theirs;
}

// The undefined cases follow from reading undefined as the number NaN, which counts as 0. slice(1,
// 0) on "hello" is empty, substring(2, 0) swaps its ends and gives "he", and a split limit of 0
// leaves no pieces.
TEST(ANMPAgainstDuktape, MethodsWhoseMeaningsPart) {
  // The raw strings use the delimiter x because some programs contain a closing parenthesis
  // followed by a quote, as in "(b)(c)", which would end a plain raw string early.
  const Divergence cases[] = {
      // An empty search text is never found.
      {R"x((Apply "abc" "indexOf" (CreateArray "")))x", "number:-1", R"x("abc".indexOf(""))x", "number:0"},
      {R"x((Apply "abc" "lastIndexOf" (CreateArray "")))x", "number:-1", R"x("abc".lastIndexOf(""))x", "number:3"},
      // An undefined end, separator or limit is its number or string form, not "absent".
      {R"x((Apply "hello" "slice" (CreateArray 1 (Undefined))))x", "string:", R"x("hello".slice(1, undefined))x",
       "string:ello"},
      {R"x((Apply "hello" "substring" (CreateArray 2 (Undefined))))x", "string:he",
       R"x("hello".substring(2, undefined))x", "string:llo"},
      {R"x((Apply "a,b" "split" (CreateArray "," (Undefined))))x", "object:", R"x("a,b".split(",", undefined))x",
       "object:a,b"},
      {R"x((Apply "aundefinedb" "split" (CreateArray (Undefined))))x", "object:a,b",
       R"x("aundefinedb".split(undefined))x", "object:aundefinedb"},
      {R"x((Apply "ab" "search" (CreateArray)))x", "number:-1", R"x("ab".search())x", "number:0"},
      {R"x((Apply (CreateArray 1 2) "join" (CreateArray (Undefined))))x", "string:12",
       R"x([1, 2].join(undefined))x", "string:1,2"},
      {R"x((Apply (CreateArray 1 2) "slice" (CreateArray 0 (Undefined))))x", "object:", R"x([1, 2].slice(0, undefined))x",
       "object:1,2"},
      // An array's lastIndexOf from NaN searches the whole array.
      {R"x((Apply (CreateArray 1 2 1) "lastIndexOf" (CreateArray 1 NaN)))x", "number:2",
       R"x([1, 2, 1].lastIndexOf(1, NaN))x", "number:0"},
      // Splitting the empty string always gives one piece.
      {R"x((GetProperty (Apply "" "split" (CreateArray "")) "length"))x", "number:1", R"x("".split("").length)x",
       "number:0"},
      // Replacement texts are plain; matches carry no groups.
      {R"x((Apply "abc" "replace" (CreateArray "b" "[$&]")))x", "string:a[$&]c", R"x("abc".replace("b", "[$&]"))x",
       "string:a[b]c"},
      {R"x((Apply "abc" "match" (CreateArray "(b)(c)")))x", "object:bc", R"x("abc".match("(b)(c)"))x",
       "object:bc,b,c"},
      // Canonically equivalent text is found.
      {R"x((Apply "cafe\u0301" "indexOf" (CreateArray "\u00e9")))x", "number:3", R"x("cafe\u0301".indexOf("\u00e9"))x",
       "number:-1"},
  };
  for (const Divergence& d : cases) expectDivergence(d);
}

}  // namespace
