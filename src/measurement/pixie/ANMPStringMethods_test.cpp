// The string methods, called through Apply as a program calls them.
#include <gtest/gtest.h>

#include "measurement/pixie/ANMPPatterns.h"
#include "measurement/pixie/PixieTestCases.h"

namespace {

using pixietest::call;
using pixietest::expectAll;

// Builds small programs as text that call one string method on a literal receiver, and compares
// what each run shows with an expected text: a quoted string, a number, an array or "error" and a
// code. This helper quotes the receiver, and the tables pass its result to expectAll. The receiver
// goes in unescaped, so a double quote inside it would end the literal early, while the arguments
// are program source and string arguments must carry their own quotes. Tests that need more than
// the shown text, such as counters, limits or the error's domain, create their own ANMPRuntime and
// run the program on it.
std::string on(const char* text, const char* method, const std::string& arguments = "") {
  return call(std::string("\"") + text + "\"", method, arguments);
}

// The index is truncated, so 1.9 reads unit 1, and "x" has no number form and counts as 0. The
// range check works on the double before any cast to a size, so 1e300 and Infinity give the empty
// string. hasOwnProperty does not truncate: 1.5 is no index, while true counts as 1 and lies below
// the length 3. "length" and "push" end in error 17 because the method table has no such row.
TEST(ANMPStringMethods, CharactersAndProperties) {
  expectAll({
      {on("abc", "charAt"), "\"a\""},
      {on("abc", "charAt", "2"), "\"c\""},
      {on("abc", "charAt", "3"), "\"\""},
      {on("abc", "charAt", "-1"), "\"\""},
      {on("abc", "charAt", R"("x")"), "\"a\""},
      {on("abc", "charAt", "1.9"), "\"b\""},
      {on("abc", "charAt", "Infinity"), "\"\""},
      {on("abc", "charAt", "1e300"), "\"\""},
      {on("abc", "charAt", "1 2"), "error 9"},
      {on("abc", "hasOwnProperty", R"("length")"), "true"},
      {on("", "hasOwnProperty", R"("length")"), "true"},
      {on("abc", "hasOwnProperty", "2"), "true"},
      {on("abc", "hasOwnProperty", R"("2")"), "true"},
      {on("abc", "hasOwnProperty", "3"), "false"},
      {on("abc", "hasOwnProperty", "1.5"), "false"},
      {on("abc", "hasOwnProperty", "-1"), "false"},
      {on("abc", "hasOwnProperty", R"("x")"), "false"},
      {on("abc", "hasOwnProperty", "true"), "true"},
      {on("abc", "hasOwnProperty", "(Null)"), "true"},
      {on("abc", "hasOwnProperty", "Infinity"), "false"},
      {on("abc", "hasOwnProperty"), "error 9"},
      {on("abc", "toString"), "\"abc\""},
      {on("abc", "toString", "1"), "error 9"},
      {on("ab", "concat", R"(1 (Null) (CreateArray 2 3))"), "\"ab1null2,3\""},
      {on("ab", "concat"), "\"ab\""},
      {on("ab", "concat", "(Break)"), "error 5"},
      {on("abc", "length"), "error 17"},
      {on("abc", "push", "1"), "error 17"},
  });
}

// Without a search text the methods look for "undefined", hence the match at 1 in "xundefinedx". A
// start position is clamped into the text: 9 becomes 4 in "abcb", where nothing is left to find.
// lastIndexOf limits where a match may start, not where it ends: "bc" from 4 in "abcabc" gives a
// search end of 6, so the match at 4 counts.
TEST(ANMPStringMethods, Searches) {
  expectAll({
      {on("abcb", "indexOf", R"("b")"), "1"},
      {on("abcb", "indexOf", R"("b" 2)"), "3"},
      {on("abcb", "indexOf", R"("b" 9)"), "-1"},
      {on("abcb", "indexOf", R"("b" -5)"), "1"},
      {on("abcb", "indexOf", R"("")"), "-1"},
      {on("abcb", "indexOf"), "-1"},
      {on("xundefinedx", "indexOf"), "1"},
      {on("abcb", "indexOf", R"("b" Infinity)"), "-1"},
      {on("abcb", "indexOf", R"("b" -Infinity)"), "1"},
      {on("abcb", "indexOf", R"("cb")"), "2"},
      {on("abcb", "indexOf", R"("bcbx")"), "-1"},
      {on("abcb", "lastIndexOf", R"("b")"), "3"},
      {on("abcb", "lastIndexOf", R"("b" 2)"), "1"},
      {on("abcb", "lastIndexOf", R"("b" -5)"), "-1"},
      {on("abcb", "lastIndexOf", R"("a" -5)"), "0"},
      {on("abcb", "lastIndexOf", R"("b" NaN)"), "3"},
      {on("abcb", "lastIndexOf", R"("b" 1e300)"), "3"},
      {on("abcabc", "lastIndexOf", R"("c" 2)"), "2"},
      {on("abcabc", "lastIndexOf", R"("bc" 4)"), "4"},
      {on("abcb", "lastIndexOf", "\"\""), "-1"},
      {on("aaa", "lastIndexOf", R"("aa")"), "1"},
      {on("abcb", "indexOf", R"("b" 1 2)"), "error 9"},
  });
}

// The recorder declares "seen" outside the function, so a later Get in the same program can tell
// whether the function ran and with which arguments.
TEST(ANMPStringMethods, ReplaceIsPlainTextAndOnce) {
  // A replacement function that records its three arguments.
  const std::string recorder = R"((Var "seen") (DefineFunction "f" (Quote "p" "i" "s")
      (Assign "seen" (CreateArray (Get "p") (Get "i") (Get "s"))) (Return "X")) )";
  // When "z" is not found the receiver is returned before the function is called, so "seen" stays
  // undefined. For "c" in "abc" the function gets the pattern, position 2 and the whole text. An
  // empty pattern matches the range 0 to 0, which puts the replacement in front. An error raised
  // in the function ends the call with that error.
  expectAll({
      {on("abcb", "replace", R"("b" "X")"), "\"aXcb\""},
      {on("abc", "replace", R"("." "X")"), "\"abc\""},
      {on("abc", "replace", R"("b")"), "\"aundefinedc\""},
      {on("abc", "replace", R"("" "X")"), "\"Xabc\""},
      {on("abc", "replace", R"("c" "$&$1")"), "\"ab$&$1\""},
      {on("abc", "replace", R"("b" 7)"), "\"a7c\""},
      {on("a undefined", "replace"), "\"a undefined\""},
      {recorder + on("abc", "replace", R"("z" (Get "f"))") + R"( (Get "seen"))", "undefined"},
      {recorder + on("abc", "replace", R"("c" (Get "f"))"), "\"abX\""},
      {recorder + on("abc", "replace", R"("c" (Get "f"))") + R"( (Get "seen"))", "[\"c\",2,\"abc\"]"},
      {on("abc", "replace", R"("b" (Fn "" (Quote) (Assign "undeclared" 1)))"), "error 2"},
      {on("abc", "replace", R"x("b" (Fn "" (Quote) (Return (Break))))x"), "error 5"},
      {on("abc", "replace", R"("a" "b" "c")"), "error 9"},
  });
}

TEST(ANMPStringMethods, SliceSubstringAndSplit) {
  // Crossed positions separate the two methods: slice 3 1 is empty, while substring swaps them to
  // 1 3. A given undefined counts as position 0, unlike a missing argument. The split limit wraps
  // at 32 bits, so 4294967297 becomes 1 and leaves one piece. An empty receiver is answered before
  // separator and limit are read, which is why a limit of 0 still gives one piece there.
  expectAll({
      {on("hello", "slice", "1"), "\"ello\""},
      {on("hello", "slice", "-3"), "\"llo\""},
      {on("hello", "slice", "1 -1"), "\"ell\""},
      {on("hello", "slice", "3 1"), "\"\""},
      {on("hello", "slice", "1 (Undefined)"), "\"\""},
      {on("hello", "slice"), "\"hello\""},
      {on("hello", "slice", "-Infinity Infinity"), "\"hello\""},
      {on("hello", "slice", "-1e300 2"), "\"he\""},
      {on("hello", "substring", "1 3"), "\"el\""},
      {on("hello", "substring", "3 1"), "\"el\""},
      {on("hello", "substring", "-2 2"), "\"he\""},
      {on("hello", "substring", "2 99"), "\"llo\""},
      {on("hello", "substring", "2 (Undefined)"), "\"he\""},
      {on("hello", "substring", "Infinity -Infinity"), "\"hello\""},
      {on("hello", "substring"), "\"hello\""},
      {on("a,,b,", "split", R"(",")"), R"(["a","","b",""])"},
      {on("a,,b,", "split", R"("," 2)"), R"(["a",""])"},
      {on("a,,b,", "split"), R"(["a,,b,"])"},
      {on("a,,b,", "split", R"("," 0)"), "[]"},
      {on("a,,b,", "split", R"("," (Undefined))"), "[]"},
      {on("a,,b,", "split", R"("," -1)"), R"(["a","","b",""])"},  // ToUint32: 4294967295
      {on("a,,b,", "split", R"("," 4294967297)"), R"(["a"])"},
      {on("abc", "split", R"("")"), R"(["a","b","c"])"},
      {on("abc", "split", R"("" 2)"), R"(["a","b"])"},
      {on("", "split", R"(",")"), R"([""])"},
      {on("", "split", R"("" 0)"), R"([""])"},
      {on("a--b--", "split", R"("--")"), R"(["a","b",""])"},
      {on("aaa", "split", R"("aa")"), R"(["","a"])"},
      {on("aundefinedb", "split", "(Undefined)"), R"(["a","b"])"},
      {on("abc", "split", "1 2 3"), "error 9"},
  });
}

TEST(ANMPStringMethods, CaseMappingAndTrim) {
  // Mapping may change the length: "straße" has 6 units and its upper case 7. The locale variants
  // follow the process's default locale, so their rows use letters without an i, whose mapping
  // differs under Turkish rules. Trimming leaves the space between "a" and "b" alone.
  expectAll({
      {on("straße", "toUpperCase"), "\"STRASSE\""},
      {on("ÀÉÎ", "toLowerCase"), "\"àéî\""},
      {on("ΌΣΟΣ", "toLowerCase"), "\"όσος\""},  // a final sigma
      {on("ǅ", "toUpperCase"), "\"Ǆ\""},
      {on("abc", "toUpperCase", "1"), "error 9"},
      {on("abc", "toLocaleUpperCase"), "\"ABC\""},
      {on("ABC", "toLocaleLowerCase"), "\"abc\""},
      {on("  a b \n", "trim"), "\"a b\""},
      {on("\t\u00a0\u2028\u3000\u0085a\u2029\r", "trim"), "\"a\""},
      {on("\ufeffa", "trim"), "\"\ufeffa\""},  // not a separator
      {on("", "trim"), "\"\""},
      {on("a", "trim", "1"), "error 9"},
  });
}

TEST(ANMPStringMethods, RegularExpressions) {
  // A missing argument means different things here: match takes the empty pattern and gives an
  // array with an empty string, while search looks for "undefined" and gives -1. An empty pattern
  // is answered without asking the pattern cache.
  expectAll({
      {on("abbbc", "match", R"("b+")"), R"(["bbb"])"},
      {on("abbbc", "match", R"("x")"), "null"},
      {on("abbbc", "match"), R"([""])"},
      {on("abbbc", "match", "\"\""), R"([""])"},
      {on("abc", "match", R"x("(b)(c)")x"), R"(["bc"])"},  // no groups
      {on("a\nb", "match", R"("a.b")"), "null"},           // "." stops at line breaks
      {on("a\nb", "match", R"("^b")"), "null"},            // "^" only at the start of the text
      {on("ABC", "match", R"("b")"), "null"},              // case-sensitive
      {on("ab3", "search", R"("[0-9]")"), "2"},
      {on("ab3", "search", "\"\""), "0"},
      {on("ab3", "search"), "-1"},
      {on("xundefined", "search"), "1"},
      {on("ab3", "search", R"("z")"), "-1"},
      {on("abc", "match", R"("a" "b")"), "error 9"},
  });
  // A pattern that does not compile fails with the engine's error, outside the runtime's domain.
  for (const std::string& program : {on("abbbc", "match", R"("(")"), on("abc", "search", R"("[a-")")}) {
    ANMPRuntime runtime;
    auto outcome = pixietest::run(runtime, program);
    EXPECT_EQ(outcome.code, ANMPErrorCode::OutsideDomain) << program;
    // A second run, in a context the test holds itself, gives access to the error object with its
    // domain and the engine's own code.
    auto bytes = pixietest::programBytes(program);
    ANMPContext cx(runtime);
    runtime.executeStatements(ANMPEntityList::instructionsOf(*pixietest::decodeProgram(bytes)), cx);
    // Must be an ASSERT, since the next lines dereference the error.
    ASSERT_TRUE(cx.error());
    EXPECT_EQ(cx.error()->domain, ANMPPatternErrorDomain);
    EXPECT_NE(cx.error()->code, 0);
  }
}

TEST(ANMPStringMethods, BacktrackingPatternsStopAtTheirLimits) {
  // Exponential backtracking: without a limit this match would not end.
  std::string text(40, 'a');
  // The final "!" keeps "$" from matching after the run of a's, so the engine tries the many ways
  // to divide 40 letters among the nested repeats.
  text += "!";
  ANMPRuntime runtime;
  auto outcome = pixietest::run(runtime, call("\"" + text + "\"", "search", R"("(a+)+$")"));
  EXPECT_EQ(outcome.shown(), "error 18");
  // So low a count shows that the stop came from within the single search, not from a long run of
  // statements.
  EXPECT_LT(runtime.getInstructionCount(), 20);
  // Deep backtracking state: the stack limit ends it.
  ANMPLimits limits;
  limits.patternStackBytes = 64 * 1024;
  ANMPRuntime small(limits);
  std::string longText = R"((Var "s") (Assign "s" "ab"))";
  // Each pass doubles the text: 2 units times 2 to the 15th gives 65536. The pattern needs a "c"
  // that never comes, and each "ab" leaves an alternative to return to.
  for (int i = 0; i < 15; ++i) longText += R"((Assign "s" (Add (Get "s") (Get "s"))))";
  EXPECT_EQ(pixietest::run(small, longText + call(R"((Get "s"))", "search", R"("(?:ab|a)*c")")).shown(), "error 18");
  // Many matches in one run stop at the run's work meter.
  ANMPLimits metered;
  metered.work = 1 << 24;
  ANMPRuntime meter(metered);
  // A search without a match answers -1 and is no error, so the loop, whose condition stays true,
  // goes on until a meter stops it.
  std::string loop = R"((Var "s") (Assign "s" ")" + std::string(22, 'a') + R"(!") (While true (Undefined) true
      (Quote )" + call(R"((Get "s"))", "search", R"("(a|aa)+$")") + "))";
  EXPECT_EQ(pixietest::run(meter, loop).shown(), "error 18");
  EXPECT_LT(meter.getInstructionCount(), 100000);
}

TEST(ANMPStringMethods, EachPatternIsCompiledOncePerRun) {
  ANMPRuntime runtime;
  // Only "a1" and "c22" hold a digit, so two of the four searches give a position above -1 and "n"
  // ends at 2. All four use the same pattern, which must be compiled once.
  std::string program = R"((Var "n") (Assign "n" 0) (ForOf "s" (CreateArray "a1" "b" "c22" "d")
      (Quote (If (GreaterThan )" + call(R"((Get "s"))", "search", R"("[0-9]")") +
                        R"( -1) (Quote (Assign "n" (Add (Get "n") 1)))))) (Get "n"))";
  EXPECT_EQ(pixietest::run(runtime, program).shown(), "2");
  ASSERT_TRUE(runtime.meters().patterns);
  EXPECT_EQ(runtime.meters().patterns->compiledCountForTesting(), 1u);
  // A new run compiles afresh.
  runtime.resetInstructionCount();
  // The compiled patterns hang on the runtime's meters, and resetting the count drops them.
  EXPECT_FALSE(runtime.meters().patterns);
}

TEST(ANMPStringMethods, CanonicallyEquivalentTextMatches) {
  // "é" precomposed (U+00E9) and as "e" with a combining acute (U+0301).
  expectAll({
      {on("caf\u00e9!", "indexOf", "\"e\u0301\""), "3"},
      {on("cafe\u0301!", "indexOf", "\"\u00e9\""), "3"},
      {on("cafe\u0301!", "indexOf", "\"!\""), "5"},
      {on("cafe\u0301", "indexOf", "\"e\""), "-1"},  // not inside a character
      {on("cafe\u0301", "indexOf", "\"\u0301\""), "-1"},
      {on("e\u0301e\u0301", "lastIndexOf", "\"\u00e9\""), "2"},
      {on("xe\u0301y", "replace", "\"\u00e9\" \"E\""), "\"xEy\""},
      {on("a\u00e9b\u00e9c", "split", "\"e\u0301\""), R"(["a","b","c"])"},
      // Marks in another order are the same text.
      {on("q\u0323\u0307!", "indexOf", "\"q\u0307\u0323\""), "0"},
  });
}

// In "a\U0001F600b" the pair fills units 1 and 2, so "b" is at 3 and slice 1 3 keeps the pair
// whole. Splitting by the empty separator cuts it into two halves, each shown as U+FFFD.
TEST(ANMPStringMethods, TextBeyondTheBasicPlaneCountsTwoUnits) {
  // U+1F600 is the pair D83D DE00.
  expectAll({
      {"(GetProperty \"a\U0001F600b\" \"length\")", "4"},
      {on("a\U0001F600b", "indexOf", "\"b\""), "3"},
      {on("a\U0001F600b", "slice", "1 3"), "\"\U0001F600\""},
      {on("a\U0001F600b", "split", "\"\""), "[\"a\",\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\",\"b\"]"},
      {on("\U0001F600", "charAt", "1"), "\"\xEF\xBF\xBD\""},
      {on("\U0001F600", "toUpperCase"), "\"\U0001F600\""},
      {on("\U00010428", "toUpperCase"), "\"\U00010400\""},  // a case pair outside the basic plane
  });
}

TEST(ANMPStringMethods, HalvesOfPairsBecomeReplacementCharactersOnTheWayOut) {
  ANMPRuntime runtime;
  // charAt 0 takes only the first half of the pair, while slice 1 skips "x" and keeps both halves
  // together.
  auto outcome = pixietest::run(runtime, R"((CreateObject "high" )" + on("\U0001F600", "charAt", "0") + R"( "both" )" +
                                             on("x\U0001F600", "slice", "1") + ")");
  ASSERT_EQ(outcome.code, ANMPErrorCode::None);
  // Inside, the half is one code unit of its own.
  const ANMPRuntimeValue high = outcome.value.as<ANMPMapValue>()->valueForProperty(*ANMPStringValue::create(u"high"));
  ASSERT_TRUE(high.isString());
  EXPECT_EQ(high.as<ANMPStringValue>()->view(), std::u16string(1, char16_t{0xD83D}));
  ANMPContext cx(runtime);
  // The conversion to an entity is where text leaves the runtime: the lone half turns into the
  // three UTF-8 bytes of U+FFFD, and the complete pair comes out as its character.
  auto object = ANMPRuntimeEntityConverter::objectFromRuntimeValue(outcome.value, cx);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->asDictionary().at("high").asString(), "\xEF\xBF\xBD");
  EXPECT_EQ(object->asDictionary().at("both").asString(), "\U0001F600");
}

}  // namespace
