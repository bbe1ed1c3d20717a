// The array methods, called through Apply as a program calls them.
#include <gtest/gtest.h>

#include "measurement/pixie/PixieTestCases.h"

namespace {

using pixietest::call;
using pixietest::expectAll;

// Functions the cases pass as callbacks, declared before each case.
constexpr const char* kCallbacks = R"(
    (DefineFunction "double" (Quote "x") (Return (Multiply (Get "x") 2)))
    (DefineFunction "sum" (Quote "a" "b") (Return (Add (Get "a") (Get "b"))))
    (DefineFunction "big" (Quote "x") (Return (GreaterThan (Get "x") 1)))
    (DefineFunction "fails" (Quote "x") (Assign "undeclared" (Get "x")))
    (Var "log") (Assign "log" (CreateArray))
    (DefineFunction "record" (Quote "e" "i" "a") (Apply (Get "log") "push" (CreateArray (CreateArray (Get "e") (Get "i") (Typeof (Get "a"))))))
)";

// A program that declares the callbacks and an array "a" holding
// `elements`, forms separated by spaces ("_" is a hole), then runs `body`.
std::string withArray(const std::string& elements, const std::string& body) {
  // The callbacks go in first, because both the element forms and the body may refer to them by
  // name.
  std::string program = kCallbacks;
  program += R"((Var "a") (Assign "a" (CreateArray)))";
  std::size_t index = 0;
  std::size_t i = 0;
  // Splits `elements` at spaces that lie outside quotes and parentheses. For "1 (CreateArray 2 3)
  // _" the pieces are 1, (CreateArray 2 3) and _, so `index` ends at 3.
  while (i < elements.size()) {
    if (elements[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t start = i;
    int depth = 0;
    bool quoted = false;
    for (; i < elements.size(); ++i) {
      char c = elements[i];
      if (quoted) {
        // Steps over the escaped character, so that an escaped quote does not end the text. `c`
        // still holds the backslash, so the next test ignores the skipped character.
        if (c == '\\') ++i;
        if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (c == ' ' && depth == 0) {
        // Leaves `i` on the space, which the outer loop then skips.
        break;
      }
    }
    std::string element = elements.substr(start, i - start);
    // A hole writes nothing but still uses up its index. The next element is then set past the
    // end, and the array pads the gap with a hole.
    if (element != "_") program += R"((SetProperty (Get "a") )" + std::to_string(index) + " " + element + ")";
    ++index;
  }
  // Setting the length is what creates holes at the end: for "1 2 _" two slots are written and the
  // length 3 adds the third. With only holes in `elements`, this line makes all of them.
  program += R"((SetProperty (Get "a") "length" )" + std::to_string(index) + ")";
  return program + " " + body;
}

// Runs one method on "a" as the last form of the program, so the program's value is the method's
// result.
std::string on(const std::string& elements, const std::string& method, const std::string& arguments = "") {
  return withArray(elements, call(R"((Get "a"))", method, arguments));
}

// The call's result and then the array.
std::string both(const std::string& elements, const std::string& method, const std::string& arguments = "") {
  // The call stands before the second (Get "a"), so the array is shown as the call left it: "1 2"
  // with pop gives [2,[1]].
  return withArray(elements, "(CreateArray " + call(R"((Get "a"))", method, arguments) + R"( (Get "a")))");
}

// The "fails" callback assigns to a variable that was not declared, which is error 2. A case that
// passes it and still expects a value therefore proves that the callback was not called; "map"
// over "1" shows the error when it is.
TEST(ANMPArrayMethods, WalksSkipHolesAndSeeOnlyTheSlotsOfTheStart) {
  // In the "pop" case the call for slot 0 removes 3 and the call for slot 1 removes 2. Slot 2 is
  // gone by then, so the count is 2. In map's result an inner hole stays a hole, while one at the
  // end is not kept. A wrong number of arguments is error 9, and an argument that is not a
  // function is error 10.
  expectAll({
      {on("", "every", R"((Get "fails"))"), "true"},
      {on("", "some", R"((Get "fails"))"), "false"},
      {on("1 2 3", "every", R"((Get "big"))"), "false"},
      {on("2 3", "every", R"((Get "big"))"), "true"},
      {on("1 2 3", "some", R"((Get "big"))"), "true"},
      {on("0 1", "some", R"((Get "big"))"), "false"},
      {withArray("1 _ 3", call(R"((Get "a"))", "forEach", R"((Get "record"))") + R"( (Get "log"))"),
       R"([[1,0,"object"],[3,2,"object"]])"},
      {on("1 _ 3", "forEach", R"((Get "record"))"), "undefined"},
      {on("1 _ 3", "map", R"((Get "double"))"), "[2,<hole>,6]"},
      {on("1 2 _", "map", R"((Get "double"))"), "[2,4]"},
      {on("1 2 3", "filter", R"((Get "big"))"), "[2,3]"},
      {on("1 _ 3", "filter", R"((Get "big"))"), "[3]"},
      // A callback that appends is called only for the slots present at the start.
      {withArray("1 2", R"((Var "n") (Assign "n" 0)
                 (Apply (Get "a") "forEach" (CreateArray (Fn "" (Quote "x")
                   (Apply (Get "a") "push" (CreateArray (Get "x"))) (Assign "n" (Add (Get "n") 1)))))
                 (CreateArray (Get "n") (Get "a")))"),
       "[2,[1,2,1,2]]"},
      // Slots that disappear are skipped.
      {withArray("1 2 3", R"((Var "n") (Assign "n" 0)
                 (Apply (Get "a") "forEach" (CreateArray (Fn "" (Quote "x")
                   (Apply (Get "a") "pop" (CreateArray)) (Assign "n" (Add (Get "n") 1))))) (Get "n"))"),
       "2"},
      {on("1", "map", R"((Get "fails"))"), "error 2"},
      {on("1", "forEach"), "error 9"},
      {on("1", "forEach", "1 2"), "error 9"},
      {on("1", "every", "1"), "error 10"},
      {on("1", "map", R"((Get "a"))"), "error 10"},
  });
}

// Without a start value the first filled slot becomes the accumulator, so "1 2 3" takes two calls:
// 1 + 2, then 3 + 3. If only one slot is filled, it is returned without a call, which the "fails"
// cases rely on. With no filled slot there is nothing to start from, and that is error 8.
TEST(ANMPArrayMethods, Reduce) {
  // An explicit (Undefined) counts as a start value: the empty array then gives undefined instead
  // of error 8. In the index case the accumulator starts as "", so adding the indices 0 and 1
  // appends their text and gives "01".
  expectAll({
      {on("1 2 3", "reduce", R"((Get "sum"))"), "6"},
      {withArray("1 2 3", R"((Var "calls") (Assign "calls" 0)
                 (Apply (Get "a") "reduce" (CreateArray (Fn "" (Quote "x" "y")
                   (Assign "calls" (Add (Get "calls") 1)) (Return (Add (Get "x") (Get "y")))))) (Get "calls"))"),
       "2"},
      {on("", "reduce", R"((Get "sum"))"), "error 8"},
      {on("_ _", "reduceRight", R"((Get "sum"))"), "error 8"},
      {on("", "reduce", R"((Get "fails") 0)"), "0"},
      {on("", "reduce", R"((Get "fails") (Undefined))"), "undefined"},
      {on(R"("a" "b" "c")", "reduceRight", R"((Get "sum"))"), "\"cba\""},
      {on(R"("a" "b" "c")", "reduce", R"((Get "sum") ">")"), "\">abc\""},
      {on("_ _ 5", "reduce", R"((Get "fails"))"), "5"},
      {on("_ 5 _", "reduceRight", R"((Get "fails"))"), "5"},
      // The callback gets the accumulator, the element, its index and the array.
      {on("10 20", "reduce", R"((Fn "" (Quote "acc" "e" "i" "arr") (Return (Add (Get "acc") (Get "i")))) "")"),
       "\"01\""},
      {on("1", "reduce"), "error 9"},
      {on("1", "reduce", R"((Get "sum") 1 2)"), "error 9"},
      {on("1", "reduce", "1"), "error 10"},
      {on("1", "reduce", R"((Get "sum") (Break))"), "error 10"},
      {on("1 2", "reduce", R"((Get "fails"))"), "error 2"},
  });
}

// A negative start counts from the end: with four elements, -1 means slot 3. For lastIndexOf, -5
// lands before slot 0 and finds nothing, while for indexOf a start that far below zero searches
// the whole array.
TEST(ANMPArrayMethods, SearchesAndPositions) {
  // The search for 2 from slot 2 shows the two directions: indexOf goes up and finds slot 3,
  // lastIndexOf goes down and finds slot 1. The clamping cases matter because converting a double
  // that does not fit into an integer type is undefined in C++.
  expectAll({
      {on("1 2 3 2", "indexOf", "2"), "1"},
      {on("1 2 3 2", "indexOf", "2 2"), "3"},
      {on("1 2 3 2", "indexOf", "2 -1"), "3"},
      {on("1 2 3 2", "indexOf", "2 4"), "-1"},
      {on("1 2 3 2", "indexOf", R"("2")"), "-1"},  // strict
      {on("1 _ 3", "indexOf", "(Undefined)"), "-1"},  // a hole matches nothing
      {on("(Undefined)", "indexOf"), "0"},
      {on("NaN", "indexOf", "NaN"), "-1"},
      {on("1 2 3 2", "lastIndexOf", "2"), "3"},
      {on("1 2 3 2", "lastIndexOf", "2 2"), "1"},
      {on("1 2 3 2", "lastIndexOf", "2 -5"), "-1"},
      {on("1 2 3 2", "lastIndexOf", "2 -1"), "3"},
      {on("1 2 3 2", "lastIndexOf", "2 NaN"), "3"},
      {on("", "lastIndexOf", "2 5"), "-1"},
      // Infinities and 1e300 are clamped as doubles before they become indices.
      {on("1 2 3 2", "indexOf", "2 -Infinity"), "1"},
      {on("1 2 3 2", "indexOf", "2 Infinity"), "-1"},
      {on("1 2 3 2", "indexOf", "2 -1e300"), "1"},
      {on("1 2 3 2", "lastIndexOf", "2 Infinity"), "3"},
      {on("1 2 3 2", "lastIndexOf", "2 1e300"), "3"},
      {on("1 2 3 2", "lastIndexOf", "2 -Infinity"), "-1"},
      {on("1 2", "indexOf", "1 2 3"), "error 9"},
      {on("1", "hasOwnProperty", R"("length")"), "true"},
      {on("1", "hasOwnProperty", "0"), "true"},
      {on("1", "hasOwnProperty", R"("0")"), "true"},
      {on("_ 1", "hasOwnProperty", "0"), "false"},
      {on("1", "hasOwnProperty", "1"), "false"},
      {on("1", "hasOwnProperty"), "error 9"},
  });
}

// The separator given to join applies to the outer array only; a nested array is written with
// commas, so ";" gives "1;2,3". Null, undefined and holes add no text but keep their separators,
// which is why toString ends in a comma when the last slot is a hole.
TEST(ANMPArrayMethods, JoinSliceAndToString) {
  // A missing separator means a comma, while an explicit undefined or null joins with nothing. For
  // slice, "-2 -1" on three elements means from slot 1 up to but not including slot 2. A missing
  // end runs to the end of the array, but an explicit (Undefined) after start 1 gives an empty
  // slice.
  expectAll({
      {on("1 (Null) 3", "join"), "\"1,,3\""},
      {on("1 (Null) 3", "join", "(Undefined)"), "\"13\""},
      {on("1 (Null) 3", "join", "(Null)"), "\"13\""},
      {on("1 (Null) 3", "join", R"("-")"), "\"1--3\""},
      {on("1 2", "join", "0"), "\"102\""},
      {on("", "join", R"("-")"), "\"\""},
      {on("1 (CreateArray 2 3)", "join", R"(";")"), "\"1;2,3\""},
      {on("1 2", "join", R"("a" "b")"), "error 9"},
      {on("1 (CreateArray 2 3) _", "toString"), "\"1,2,3,\""},
      {on("1", "toString", "1"), "error 9"},
      {on(R"("a" "b" "c")", "slice", "1"), "[\"b\",\"c\"]"},
      {on(R"("a" "b" "c")", "slice", "-2 -1"), "[\"b\"]"},
      {on(R"("a" "b" "c")", "slice", "2 1"), "[]"},
      {on(R"("a" "b" "c")", "slice", "1 (Undefined)"), "[]"},
      {on(R"("a" "b" "c")", "slice"), "[\"a\",\"b\",\"c\"]"},
      {on(R"("a" _ "c")", "slice", "1"), "[<hole>,\"c\"]"},
      {on(R"("a" "b" "c")", "slice", "-1e300 1e300"), "[\"a\",\"b\",\"c\"]"},
      {on(R"("a" "b" "c")", "slice", "-Infinity -Infinity"), "[]"},
      {on(R"("a" "b" "c")", "slice", "NaN 2"), "[\"a\",\"b\"]"},
      {on(R"("a" "b" "c")", "slice", "1 2 3"), "error 9"},
  });
}

// Most cases use `both`, since these methods have two effects to check: what they return and what
// they leave in the array. splice returns the removed slots with their holes, push and unshift
// return the new length, and reverse returns the same array, not a copy.
TEST(ANMPArrayMethods, ChangesInPlace) {
  // With "1 1" and two new values, splice removes "b" and puts "x" and "y" in its place. A start
  // of 10 is cut to the length, so the value is appended, and a negative count removes nothing.
  // concat leaves its receiver alone, even when the array is joined to itself.
  expectAll({
      {both(R"("a" "b" "c")", "splice", R"(1 1 "x" "y")"), R"([["b"],["a","x","y","c"]])"},
      {both(R"("a" "b" "c")", "splice", "-1"), R"([["c"],["a","b"]])"},
      {both(R"("a" "b" "c")", "splice", R"(10 0 "x")"), R"([[],["a","b","c","x"]])"},
      {both(R"("a" "b" "c")", "splice"), R"([[],["a","b","c"]])"},
      {both(R"("a" _ "c")", "splice", "0 2"), R"([["a",<hole>],["c"]])"},
      {both(R"("a" "b" "c")", "splice", "1e300"), R"([[],["a","b","c"]])"},
      {both(R"("a" "b" "c")", "splice", "0 Infinity"), R"([["a","b","c"],[]])"},
      {both(R"("a" "b" "c")", "splice", "-Infinity 1"), R"([["a"],["b","c"]])"},
      {both(R"("a" "b" "c")", "splice", "1 -5"), R"([[],["a","b","c"]])"},
      {both("1 2", "push"), "[2,[1,2]]"},
      {both("1 2", "push", "3 4"), "[4,[1,2,3,4]]"},
      {both(R"("c")", "unshift", R"("x" "y")"), R"([3,["x","y","c"]])"},
      {both("", "pop"), "[undefined,[]]"},
      {both("1 _", "pop"), "[undefined,[1]]"},
      {both("1 2", "pop"), "[2,[1]]"},
      {both("1 2", "shift"), "[1,[2]]"},
      {both("", "shift"), "[undefined,[]]"},
      {both("1 _ 3", "reverse"), "[[3,<hole>,1],[3,<hole>,1]]"},
      {withArray("1 2", call(R"((Get "a"))", "reverse") + R"( (IdentityEquals (Apply (Get "a") "reverse" (CreateArray)) (Get "a")))"),
       "true"},
      {withArray("1 2", R"((Var "b") (Assign "b" (CreateArray 4)) (SetProperty (Get "b") 2 5) )" +
                            call(R"((Get "a"))", "concat", R"(3 (Get "b"))")),
       "[1,2,3,4,<hole>,5]"},
      {both("1", "concat", R"((Get "a"))"), "[[1,1],[1]]"},
      {on("1", "concat", "(Break)"), "error 10"},
      {on("1", "pop", "1"), "error 9"},
      {on("1", "shift", "1"), "error 9"},
      {on("1", "reverse", "1"), "error 9"},
  });
}

// Without a comparator, elements are ordered by their text, so 20 comes before 3. Undefined
// elements follow all other values, and holes come last.
TEST(ANMPArrayMethods, Sort) {
  // The comparator 5 is accepted for arrays of no or one element and refused with error 10 once
  // there are two to compare. An explicit (Undefined) is refused as well; it is not the same as
  // leaving the comparator out.
  expectAll({
      {on("3 (Undefined) _ 1 20", "sort"), "[1,20,3,undefined,<hole>]"},
      {on("3 1 2", "sort", R"((Fn "" (Quote "x" "y") (Return (Subtract (Get "x") (Get "y")))))"), "[1,2,3]"},
      {on("3 1 2", "sort", R"((Fn "" (Quote "x" "y") (Return (Subtract (Get "y") (Get "x")))))"), "[3,2,1]"},
      // Equal elements keep their order.
      {on(R"((CreateArray 1 "a") (CreateArray 0 "b") (CreateArray 1 "c"))", "sort",
          R"((Fn "" (Quote "x" "y") (Return (Subtract (GetProperty (Get "x") 0) (GetProperty (Get "y") 0)))))"),
       R"([[0,"b"],[1,"a"],[1,"c"]])"},
      {on("5", "sort", "5"), "[5]"},
      {on("", "sort", "5"), "[]"},
      {on("2 1", "sort", "5"), "error 10"},
      {on("2 1", "sort", "(Undefined)"), "error 10"},
      {on("2 1", "sort", "1 2"), "error 9"},
      // A comparator that fails: the first error is reported once the sort is done.
      {on("2 1", "sort", R"((Get "fails"))"), "error 2"},
      {on("2 1", "sort", R"((Fn "" (Quote "x" "y") (Return (Break))))"), "error 4"},
  });
}

// The last two comparators change "a" while it is being sorted. The sort works on its own copy and
// writes that back, so the emptied array gets its 200 elements back and the "z" texts vanish.
TEST(ANMPArrayMethods, SortSurvivesComparatorsThatBreakItsRules) {
  // Two hundred numbers 199 .. 0, and comparators that answer at random,
  // always -1, or empty the array being sorted. Each sort ends, in bounds,
  // with the same elements (the sanitizers watch the rest).
  std::string setup = R"((Var "a") (Assign "a" (CreateArray)) (Var "seed") (Assign "seed" 7))";
  for (int i = 199; i >= 0; --i) setup += "(Apply (Get \"a\") \"push\" (CreateArray " + std::to_string(i) + "))";
  // The program sorts twice: first with the comparator under test, then with a correct one. The
  // second sort puts the number i into slot i only if the first one neither lost nor doubled an
  // element.
  const char* comparators[] = {
      // A linear congruential sequence, read as -1, 0 or 1.
      R"((Fn "" (Quote "x" "y") (Assign "seed" (Modulus (Add (Multiply (Get "seed") 1103515245) 12345) 2147483648))
           (Return (Subtract (Modulus (Get "seed") 3) 1))))",
      R"((Fn "" (Quote "x" "y") (Return -1)))",
      R"((Fn "" (Quote "x" "y") (SetProperty (Get "a") "length" 0) (Return -1)))",
      R"((Fn "" (Quote "x" "y") (Apply (Get "a") "splice" (CreateArray 0 1 "z" "z" "z")) (Return 1)))",
  };
  for (const char* comparator : comparators) {
    // A new runtime for each comparator, so that none starts with the variables another one left
    // behind.
    ANMPRuntime runtime;
    std::string program = setup + "(Apply (Get \"a\") \"sort\" (CreateArray " + comparator + "))" +
                          R"((Apply (Get "a") "sort" (CreateArray (Fn "" (Quote "x" "y") (Return (Subtract (Get "x") (Get "y")))))))";
    auto outcome = pixietest::run(runtime, program);
    // ASSERT rather than EXPECT, because the next lines read the outcome as an array, which it
    // need not be after an error.
    ASSERT_EQ(outcome.code, ANMPErrorCode::None) << comparator;
    auto slots = outcome.value.as<ANMPArrayValue>()->slots();
    ASSERT_EQ(slots.size(), 200u) << comparator;
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(pixietest::show(slots[i]), std::to_string(i)) << comparator;
  }
}

TEST(ANMPArrayMethods, DefaultSortMakesEachStringFormOnce) {
  // 500 elements whose string forms are 2,000 units long (nested arrays of
  // 400 five-unit texts) but differ in their first units. Made once each,
  // the forms cost about two million units of work; made per comparison,
  // over thirty million, far past this run's work limit.
  ANMPLimits limits;
  // Lies between the two costs given above: enough for making each form once, too little for
  // making forms at each comparison.
  limits.work = 6000000;
  ANMPRuntime runtime(limits);
  // 7919 and 500 share no factor, so over 500 consecutive values of "i" the remainder takes each
  // value from 0 to 499 once, in scattered order. All elements share the one "row", which keeps
  // the heap small although each string form is long.
  std::string program = R"((Var "row") (Assign "row" (CreateArray)) (Var "a") (Assign "a" (CreateArray))
      (While (LessThan (GetProperty (Get "row") "length") 400) (Undefined) false
        (Quote (Apply (Get "row") "push" (CreateArray "xxxx"))))
      (Var "i") (Assign "i" 0)
      (While (LessThan (Get "i") 500) (Assign "i" (Add (Get "i") 1)) false
        (Quote (Apply (Get "a") "push" (CreateArray (CreateArray (Modulus (Multiply (Get "i") 7919) 500) (Get "row"))))))
      (Apply (Get "a") "sort" (CreateArray))
      (Add (GetProperty (GetProperty (Get "a") 0) 0) (Add "," (GetProperty (GetProperty (Get "a") 499) 0))))";
  // In text order "99,..." comes last.
  EXPECT_EQ(pixietest::run(runtime, program).shown(), "\"0,99\"");
}

TEST(ANMPArrayMethods, GrowthStaysWithinTheLongestArray) {
  ANMPLimits limits;
  // Small enough to reach with a few elements. Exactly 8 is still allowed: 7 and one pushed
  // element pass, 7 and two are error 11.
  limits.arrayLength = 8;
  // The splice that inserts two and removes one ends at 7 - 1 + 2 = 8 and passes, so the final
  // length counts. The concat loop doubles the array through 1, 2, 4 and 8 elements and is stopped
  // at 16.
  for (const auto& c : std::initializer_list<pixietest::Case>{
           {on("1 2 3 4 5 6 7", "push", "8"), "8"},
           {on("1 2 3 4 5 6 7", "push", "8 9"), "error 11"},
           {on("1 2 3 4 5 6 7", "unshift", "8 9"), "error 11"},
           {on("1 2 3 4 5 6 7", "splice", "0 0 8 9"), "error 11"},
           {on("1 2 3 4 5 6 7", "splice", "0 1 8 9"), "[1]"},
           {on("1 2 3 4", "concat", R"((Get "a") 1)"), "error 11"},
           {withArray("1", R"((While true (Undefined) false
                                (Quote (Assign "a" (Apply (Get "a") "concat" (CreateArray (Get "a")))))))"),
            "error 11"},
       }) {
    ANMPRuntime runtime(limits);
    EXPECT_EQ(pixietest::run(runtime, c.program).shown(), c.expected) << c.program;
  }
}

// A property stored on the array hides the built-in method of the same name. If it is a function
// it is called instead, so "push" with 2 gives 4 through "double". If it is not, the call is error
// 17, with no return to the built-in method.
TEST(ANMPArrayMethods, CallsByOtherNames) {
  expectAll({
      {on("1", "charAt", "0"), "error 17"},
      {on("1", "length"), "error 17"},
      {withArray("1", R"((SetProperty (Get "a") "push" 5) )" + call(R"((Get "a"))", "push", "2")), "error 17"},
      {withArray("1", R"((SetProperty (Get "a") "push" (Get "double")) )" + call(R"((Get "a"))", "push", "2")), "4"},
  });
}

}  // namespace
