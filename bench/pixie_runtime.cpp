// The script runtime beside a general JavaScript engine (duktape) on the
// same workloads, in the same binary, with native code as the floor:
//  - a straight-line program of about a million nodes (x = x + 1, repeated);
//  - map property reads and writes (o.kN = o.kM + 1);
//  - array element reads and writes (a[N] = a[M] + 1);
//  - a tight loop of about a million nodes, fib(20) by recursion, map,
//    filter, reduce and sort over 10,000 numbers, split, join and replace
//    over a text of 10,000 words, and 20,000 appends to one string.
// "ConvertAndRun" includes turning the decoded program into runtime values,
// as "CompileAndRun" includes duktape's compiler; "Run" times the prepared
// program alone. Items are statements, or for the later workloads, runs.
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

// 166,665 statements at 6 nodes come to 999,990, which leaves ten nodes below a million for the
// declaration and the first assignment.
constexpr int kStraightLine = 166665;  // 6 nodes each: with the declarations, just under a million
// These come to 990,000 nodes, to which the property and element workloads add the writes of their
// own prefix.
constexpr int kPropertyStatements = 99000;  // 10 nodes each

// Both forms of one workload must do the same work, or the two engines can't be compared. The
// statements are kept apart from the prefix so that their number can be reported as the items
// processed; the declarations aren't counted.
struct Workload {
  std::string prefix;  // declarations, S-expression
  std::vector<std::string> statements;
  std::string script;  // the same in JavaScript
};

// Each statement needs the result of the one before it. The prefix sets x to 0 again, so a
// repeated run in the same runtime or heap starts from the same state.
Workload straightLine() {
  Workload w;
  w.prefix = R"((Var "x") (Assign "x" 0))";
  w.script = "var x = 0;\n";
  for (int i = 0; i < kStraightLine; ++i) {
    w.statements.emplace_back(R"((Assign "x" (Add (Get "x") 1)))");
    w.script += "x = x + 1;\n";
  }
  return w;
}

// Creates 32 properties first, so the measured statements read and write existing keys and the
// object doesn't grow during them.
Workload mapReadWrite() {
  Workload w;
  w.prefix = R"((Var "o") (Assign "o" (CreateObject)))";
  w.script = "var o = {};\n";
  for (int k = 0; k < 32; ++k) {
    w.prefix += "(SetProperty (Get \"o\") \"k" + std::to_string(k) + "\" 0)";
    w.script += "o.k" + std::to_string(k) + " = 0;\n";
  }
  for (int i = 0; i < kPropertyStatements; ++i) {
    // 7 and 13 have no factor in common with 32, so both sequences visit all 32 keys before
    // repeating, in different orders. For i = 1 the statement is o.k7 = o.k13 + 1, for i = 2 it is
    // o.k14 = o.k26 + 1. At multiples of 16 the two keys coincide, as in o.k16 = o.k16 + 1.
    std::string to = std::to_string(i * 7 % 32), from = std::to_string(i * 13 % 32);
    w.statements.push_back("(SetProperty (Get \"o\") \"k" + to + "\" (Add (GetProperty (Get \"o\") \"k" + from +
                           "\") 1))");
    w.script += "o.k" + to + " = o.k" + from + " + 1;\n";
  }
  return w;
}

// Fills elements 0 to 99 before the measured statements, so their reads find numbers. The
// S-expression sets the length first, while the script lets the array grow as it is filled.
Workload arrayReadWrite() {
  Workload w;
  w.prefix = R"((Var "a") (Assign "a" (CreateArray)) (SetProperty (Get "a") "length" 100))";
  w.script = "var a = []; for (var i = 0; i < 100; i++) a[i] = 0;\n";
  for (int k = 0; k < 100; ++k) w.prefix += "(SetProperty (Get \"a\") " + std::to_string(k) + " 0)";
  for (int i = 0; i < kPropertyStatements; ++i) {
    // As with the keys above, 7 and 13 share no factor with 100, so each sequence covers all 100
    // indices. For i = 20 the statement is a[40] = a[60] + 1.
    std::string to = std::to_string(i * 7 % 100), from = std::to_string(i * 13 % 100);
    w.statements.push_back("(SetProperty (Get \"a\") " + to + " (Add (GetProperty (Get \"a\") " + from + ") 1))");
    w.script += "a[" + to + "] = a[" + from + "] + 1;\n";
  }
  return w;
}

// Joins the prefix and the statements into one program text, encodes it to bytes and decodes those
// again. Callers do this ahead of their timed loop, so that neither step counts in the result.
std::shared_ptr<ANMPBProgram> decoded(const Workload& w) {
  std::string text = w.prefix;
  for (const auto& s : w.statements) text += s;
  return pixietest::decodeProgram(pixietest::programBytes(text));
}

// The program converted once, run again and again in one runtime.
class Prepared {
 public:
  // The program is decoded by the first initializer, and the body then converts its records one by
  // one, with one interner shared by them all. The prefix is converted along with the rest, so
  // run() executes the declarations again each time.
  explicit Prepared(const Workload& w) : program_(decoded(w)) {
    ANMPContext cx(runtime_);
    ANMPTextInterner interner;
    auto entities = ANMPEntityList::instructionsOf(*program_);
    for (std::size_t i = 0; i < entities.size(); ++i) {
      statements_.push_back(ANMPRuntimeEntityConverter::runtimeValueFromRecord(entities[i], cx, interner));
    }
  }
  bool run() {
    // The instruction count belongs to the runtime, which outlives the run. Without this reset the
    // counts of successive runs would add up.
    runtime_.resetInstructionCount();
    // A new context for each run, so the result below tells of this run and not of an earlier one.
    ANMPContext cx(runtime_);
    ANMPEvaluator::executeStatements(statements_, runtime_.globalScope(), cx);
    return !cx.failed();
  }

 private:
  std::shared_ptr<ANMPBProgram> program_;
  ANMPRuntime runtime_;
  std::vector<ANMPRuntimeValue> statements_;
};

// Owns one duktape heap and keeps its value stack balanced. evaluate() leaves nothing behind,
// compile() leaves the function on top, and call() relies on finding it there, so compile() must
// come before call() and nothing else may be left above the function.
class Duktape {
 public:
  Duktape() : ctx_(duk_create_heap_default()) {}
  ~Duktape() { duk_destroy_heap(ctx_); }
  bool evaluate(const std::string& source) {
    // duk_peval_lstring returns 0 on success and pushes one value in both cases, the result or the
    // error, so the pop below is right for either outcome.
    bool ok = duk_peval_lstring(ctx_, source.data(), source.size()) == 0;
    duk_pop(ctx_);
    return ok;
  }
  // Compiles once; the function stays on the stack.
  void compile(const std::string& source) {
    duk_push_lstring(ctx_, source.data(), source.size());
    duk_push_string(ctx_, "bench");
    // Takes the source and the file name off the stack and pushes the compiled function. This is
    // not a protected call, so the source has to be valid: a syntax error would not come back as a
    // return value.
    duk_compile(ctx_, 0);
  }
  bool call() {
    // duk_pcall consumes the function it calls, so a copy is called and the original stays for the
    // next run. The pop afterwards removes the result or the error.
    duk_dup(ctx_, -1);
    bool ok = duk_pcall(ctx_, 0) == 0;
    duk_pop(ctx_);
    return ok;
  }

 private:
  duk_context* ctx_;
};

// Builds the workload at the first call and keeps it for the rest of the process. Each Make has
// its own static, so the benchmarks of one workload share the same long text and the reference
// stays valid.
template <Workload (*Make)()>
const Workload& workload() {
  static const Workload w = Make();
  return w;
}

template <Workload (*Make)()>
void PixieConvertAndRun(benchmark::State& state) {
  auto program = decoded(workload<Make>());
  for (auto _ : state) {
    // A new runtime for each iteration, so no converted values or globals carry over. Creating and
    // destroying it are part of the measured time, as the heap is in the duktape counterpart.
    ANMPRuntime runtime;
    ANMPContext cx(runtime);
    runtime.executeStatements(ANMPEntityList::instructionsOf(*program), cx);
    if (cx.failed()) state.SkipWithError("the program failed");
  }
  // Statements of the prefix are left out: the array workload counts 99,000 items a run, although
  // 103 more statements set it up.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(workload<Make>().statements.size()));
}

template <Workload (*Make)()>
void PixieRun(benchmark::State& state) {
  Prepared prepared(workload<Make>());
  for (auto _ : state) {
    if (!prepared.run()) state.SkipWithError("the program failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(workload<Make>().statements.size()));
}

template <Workload (*Make)()>
void DuktapeCompileAndRun(benchmark::State& state) {
  for (auto _ : state) {
    // The heap is created and destroyed within the iteration, so the script is compiled anew each
    // time and finds no globals from before.
    Duktape duktape;
    if (!duktape.evaluate(workload<Make>().script)) state.SkipWithError("the script failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(workload<Make>().statements.size()));
}

template <Workload (*Make)()>
void DuktapeRun(benchmark::State& state) {
  Duktape duktape;
  // Compiling stays outside the loop. Calling the function again is sound because the script
  // begins by giving its variables their first values.
  duktape.compile(workload<Make>().script);
  for (auto _ : state) {
    if (!duktape.call()) state.SkipWithError("the script failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(workload<Make>().statements.size()));
}

// The floor: the same reads and writes as native code on native containers.
void NativeStraightLine(benchmark::State& state) {
  for (auto _ : state) {
    double x = 0;
    for (int i = 0; i < kStraightLine; ++i) {
      x = x + 1;
      // Forces x to be produced at every step; otherwise the compiler could reduce the loop to its
      // final value.
      benchmark::DoNotOptimize(x);
    }
  }
  state.SetItemsProcessed(state.iterations() * kStraightLine);
}

void NativeMapReadWrite(benchmark::State& state) {
  std::unordered_map<std::string, double> o;
  std::vector<std::string> keys;
  // The comma operator runs push_back first, so keys.back() is the key just added. The key strings
  // are built here, outside the loop, and the timed part pays for hashing and lookup only.
  for (int k = 0; k < 32; ++k) keys.push_back("k" + std::to_string(k)), o[keys.back()] = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPropertyStatements; ++i) {
      // The same key order as in mapReadWrite(). The values aren't set back between iterations;
      // they just go on growing, which doesn't change the work.
      o[keys[i * 7 % 32]] = o[keys[i * 13 % 32]] + 1;
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPropertyStatements);
}

void NativeArrayReadWrite(benchmark::State& state) {
  std::vector<double> a(100);
  for (auto _ : state) {
    for (int i = 0; i < kPropertyStatements; ++i) {
      a[i * 7 % 100] = a[i * 13 % 100] + 1;
      // Makes the compiler assume that memory may have been read or changed, so it can't keep
      // elements in registers from one step to the next.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPropertyStatements);
}

// ---------------------------------------------------------------- loops, calls and methods

// A setup run once, then a program run again and again in the same runtime
// (and the same two in duktape's heap).
struct Scenario {
  std::string setup;
  std::string run;
  std::string setupScript;
  std::string runScript;
};

// 58,823 passes at 17 nodes are 999,991 nodes.
constexpr int kLoopPasses = 58823;  // 17 nodes a pass: about a million nodes
constexpr int kElements = 10000;

// The run text sets i and s to 0 itself, as the setup only declares them; without that a second
// run would find the loop condition already false. The script's sum of 0 to 58,822 is
// 1,730,043,253, which a double holds exactly.
Scenario tightLoop() {
  return {R"((Var "i") (Var "s"))",
          R"((Assign "i" 0) (Assign "s" 0)
             (While (LessThan (Get "i") )" + std::to_string(kLoopPasses) + R"() (Assign "i" (Add (Get "i") 1)) false
               (Quote (Assign "s" (Add (Get "s") (Get "i"))))) (Get "s"))",
          "var i, s;", "i = 0; s = 0; while (i < " + std::to_string(kLoopPasses) + ") { s = s + i; i = i + 1; } s;"};
}

// The setup defines the function once, and the run is a single call. Plain recursion without
// memoisation makes 21,891 calls for fib(20), whose value is 6765, so the cost of a call
// dominates.
Scenario fibonacci() {
  return {R"((DefineFunction "fib" (Quote "n")
              (If (LessThan (Get "n") 2) (Quote (Return (Get "n"))))
              (Return (Add (fib (Subtract (Get "n") 1)) (fib (Subtract (Get "n") 2))))))",
          "(fib 20)", "function fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }", "fib(20);"};
}

// 10,000 numbers in a scrambled order, and the callbacks.
Scenario numbers(const char* run, const char* runScript) {
  // Multiplying by 7919 modulo the prime 10007 scrambles the order without repeating a number,
  // since there are fewer than 10007 elements. The script's array begins 0, 7919, 5831, 3743. The
  // callbacks are defined in the setup, so that creating them isn't part of a run.
  return {R"((Var "a") (Assign "a" (CreateArray)) (Var "i") (Assign "i" 0)
             (While (LessThan (Get "i") )" + std::to_string(kElements) + R"() (Assign "i" (Add (Get "i") 1)) false
               (Quote (Apply (Get "a") "push" (CreateArray (Modulus (Multiply (Get "i") 7919) 10007)))))
             (Var "double") (Assign "double" (Fn "" (Quote "x") (Return (Multiply (Get "x") 2))))
             (Var "odd") (Assign "odd" (Fn "" (Quote "x") (Return (Modulus (Get "x") 2))))
             (Var "sum") (Assign "sum" (Fn "" (Quote "p" "q") (Return (Add (Get "p") (Get "q")))))
             (Var "ascending") (Assign "ascending" (Fn "" (Quote "p" "q") (Return (Subtract (Get "p") (Get "q"))))))",
          run,
          "var a = []; for (var i = 0; i < " + std::to_string(kElements) + "; i++) a.push(i * 7919 % 10007);"
          "var double = function(x) { return x * 2; }; var odd = function(x) { return x % 2; };"
          "var sum = function(p, q) { return p + q; }; var ascending = function(p, q) { return p - q; };",
          runScript};
}
Scenario arrayMap() { return numbers(R"((Apply (Get "a") "map" (CreateArray (Get "double"))))", "a.map(double);"); }
Scenario arrayFilter() { return numbers(R"((Apply (Get "a") "filter" (CreateArray (Get "odd"))))", "a.filter(odd);"); }
// The initial value 0 makes the callback run for all 10,000 elements; without it the first element
// would be the start and there would be 9,999 calls.
Scenario arrayReduce() { return numbers(R"((Apply (Get "a") "reduce" (CreateArray (Get "sum") 0)))", "a.reduce(sum, 0);"); }
Scenario arraySort() {
  // sort works in place, so the run sorts a copy made by slice. Sorting the array itself would
  // give every run after the first an input already in order.
  return numbers(R"((Apply (Apply (Get "a") "slice" (CreateArray)) "sort" (CreateArray (Get "ascending"))))",
                 "a.slice().sort(ascending);");
}
Scenario arraySortDefault() {
  // With no comparator, JavaScript compares the elements as strings, so 10000 comes before 7919.
  // This measures string comparison instead of calls to a callback.
  return numbers(R"((Apply (Apply (Get "a") "slice" (CreateArray)) "sort" (CreateArray)))", "a.slice().sort();");
}

// A text of 10,000 words "w0,w7919,...", and the same words as an array.
Scenario words(const char* run, const char* runScript) {
  // The setup builds both the array and the joined text, so that splitting and replacing start
  // from a ready string and joining from a ready array. The runs change neither, as the string
  // methods return new values.
  return {R"((Var "t") (Var "w") (Assign "w" (CreateArray)) (Var "i") (Assign "i" 0)
             (While (LessThan (Get "i") )" + std::to_string(kElements) + R"() (Assign "i" (Add (Get "i") 1)) false
               (Quote (Apply (Get "w") "push" (CreateArray (Add "w" (Modulus (Multiply (Get "i") 7919) 10007))))))
             (Assign "t" (Apply (Get "w") "join" (CreateArray ","))))",
          run,
          "var w = []; for (var i = 0; i < " + std::to_string(kElements) + "; i++) w.push('w' + (i * 7919 % 10007));"
          "var t = w.join(',');",
          runScript};
}
Scenario stringSplit() { return words(R"((Apply (Get "t") "split" (CreateArray ",")))", "t.split(',');"); }
Scenario stringJoin() { return words(R"((Apply (Get "w") "join" (CreateArray "-")))", "w.join('-');"); }
// The word sought is the last one: the search crosses the whole text.
Scenario stringReplace() {
  return words(R"((Apply (Get "t") "replace" (CreateArray "w9993" "W")))", "t.replace('w9993', 'W');");
}

// 20,000 appends of ten units to a string: every append makes a string a
// little longer than the one it frees, up to 400 KB, the worst case for a
// system allocator that hands freed memory back and maps it again at each
// append. Each append copies the whole string, 2e9 units in all: past the
// default work meter, which the benchmarks raise.
constexpr int kAppends = 20000;
Scenario stringAppend() {
  // Each run starts from an empty string and ends at 200,000 units. Reading the length at the end
  // uses the string without making another copy.
  return {R"((Var "s") (Var "i"))",
          R"((Assign "s" "") (Assign "i" 0)
             (While (LessThan (Get "i") )" + std::to_string(kAppends) + R"() (Assign "i" (Add (Get "i") 1)) false
               (Quote (Assign "s" (Add (Get "s") "abcdefghij")))) (GetProperty (Get "s") "length"))",
          "var s, i;", "s = ''; for (i = 0; i < " + std::to_string(kAppends) + "; i++) s = s + 'abcdefghij'; s.length;"};
}

ANMPLimits benchLimits() {
  ANMPLimits limits;
  limits.instructions = 50000000;
  // The operand is widened before the shift, since shifting a plain int by 40 bits would be
  // undefined. 2^40 is about 1.1e12, well over the 2e9 units that the appends copy.
  limits.work = std::uint64_t{1} << 40;  // for the appends
  return limits;
}

// The setup and the program, converted once; the program run again and again.
class PreparedScenario {
 public:
  // Runs the setup at once, which leaves its globals in the runtime, and only converts the
  // program. The runtime is declared before the statements, so it is built ahead of them and
  // destroyed after them.
  explicit PreparedScenario(const Scenario& s)
      : runtime_(benchLimits()),
        setup_(pixietest::decodeProgram(pixietest::programBytes(s.setup))),
        program_(pixietest::decodeProgram(pixietest::programBytes(s.run))) {
    ANMPContext cx(runtime_);
    runtime_.executeStatements(ANMPEntityList::instructionsOf(*setup_), cx);
    // Read before the program is converted, so it records how the setup went. run() then refuses
    // to start, as the program depends on the globals that the setup defines.
    failed_ = cx.failed();
    ANMPTextInterner interner;
    auto entities = ANMPEntityList::instructionsOf(*program_);
    for (std::size_t i = 0; i < entities.size(); ++i) {
      statements_.push_back(ANMPRuntimeEntityConverter::runtimeValueFromRecord(entities[i], cx, interner));
    }
  }
  bool run() {
    if (failed_) return false;
    runtime_.resetInstructionCount();
    ANMPContext cx(runtime_);
    ANMPEvaluator::executeStatements(statements_, runtime_.globalScope(), cx);
    // Taken before a possible collection and set back at the next run, so nodes() gives the count
    // of the latest run and not a total.
    nodes_ = runtime_.getInstructionCount();
    // An event's run ends with a collection; here every 64 runs.
    if (++runs_ % 64 == 0) runtime_.collectGarbage();
    return !cx.failed();
  }
  std::int32_t nodes() const { return nodes_; }

 private:
  ANMPRuntime runtime_;
  std::shared_ptr<ANMPBProgram> setup_, program_;
  std::vector<ANMPRuntimeValue> statements_;
  bool failed_ = false;
  std::int32_t nodes_ = 0;
  std::uint64_t runs_ = 0;
};

// Preparing stays outside the loop. The node count is reported beside the time, so that the cost
// per node can be worked out for each scenario.
template <Scenario (*Make)()>
void PixieScenario(benchmark::State& state) {
  PreparedScenario prepared(Make());
  for (auto _ : state) {
    if (!prepared.run()) state.SkipWithError("the program failed");
  }
  state.counters["nodes"] = prepared.nodes();
  state.SetItemsProcessed(state.iterations());
}

template <Scenario (*Make)()>
void DuktapeScenario(benchmark::State& state) {
  const Scenario s = Make();
  Duktape duktape;
  // The globals made here stay in the heap for the compiled function to use. evaluate() takes its
  // result off the stack, so the function compiled next is on top, as call() expects.
  if (!duktape.evaluate(s.setupScript)) state.SkipWithError("the setup failed");
  duktape.compile(s.runScript);
  for (auto _ : state) {
    if (!duktape.call()) state.SkipWithError("the script failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The floors: the same work in native code.
void NativeTightLoop(benchmark::State& state) {
  for (auto _ : state) {
    double s = 0;
    for (int i = 0; i < kLoopPasses; ++i) {
      s = s + i;
      // Keeps the additions in the loop, which could otherwise be replaced by a formula for the
      // sum.
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

double fib(double n) {
  // Acts as a side effect in each call, so the compiler can't work out the result in advance or
  // merge equal calls. It works on double because script numbers are doubles.
  benchmark::ClobberMemory();
  return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

void NativeFibonacci(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fib(20));
  state.SetItemsProcessed(state.iterations());
}

// Here i runs from 1 to 10,000, so the array begins 7919, 5831, 3743. The largest product is
// 79,190,000, which fits an int.
std::vector<double> nativeNumbers() {
  std::vector<double> a;
  for (int i = 1; i <= kElements; ++i) a.push_back(i * 7919 % 10007);
  return a;
}

void NativeMap(benchmark::State& state) {
  const std::vector<double> a = nativeNumbers();
  for (auto _ : state) {
    // A new vector for each iteration, because map in the script also returns a new array; the
    // allocation belongs to the work compared.
    std::vector<double> out(a.size());
    std::transform(a.begin(), a.end(), out.begin(), [](double x) { return x * 2; });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void NativeSort(benchmark::State& state) {
  const std::vector<double> a = nativeNumbers();
  for (auto _ : state) {
    // The copy stands for slice() in the script and is timed with the sort. It also keeps the
    // input unsorted for the next iteration.
    std::vector<double> copy = a;
    std::stable_sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void NativeSplit(benchmark::State& state) {
  std::u16string text;
  // The first word gets no comma before it, so the 10,000 words have 9,999 separators and the text
  // doesn't start with an empty piece.
  for (int i = 1; i <= kElements; ++i) text += (i > 1 ? u",w" : u"w") + ANMPText(std::to_string(i * 7919 % 10007));
  for (auto _ : state) {
    std::vector<std::u16string> pieces;
    std::size_t at = 0;
    // Each piece runs from `at` up to the next comma, and `at` then moves past that comma. For
    // "w1,w2" the loop yields "w1" and ends with `at` = 3, where no comma follows.
    for (std::size_t comma; (comma = text.find(u',', at)) != std::u16string::npos; at = comma + 1) {
      pieces.emplace_back(text, at, comma - at);
    }
    // The rest after the last comma, which the loop doesn't reach. A text without commas gives one
    // piece, the whole text.
    pieces.emplace_back(text, at);
    benchmark::DoNotOptimize(pieces.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Registers one scenario for both engines under a shared prefix, so a filter on "Fib20" selects it
// with its native floor. The name must be a string literal, as it is joined to the suffix by
// literal concatenation, and make must name a function, as it is a template argument. The last
// semicolon comes from the place of use.
#define TV_SCENARIO(name, make)                                                                 \
  BENCHMARK(PixieScenario<make>)->Name(name "/Pixie/Run")->Unit(benchmark::kMillisecond);       \
  BENCHMARK(DuktapeScenario<make>)->Name(name "/Duktape/Run")->Unit(benchmark::kMillisecond)

TV_SCENARIO("TightLoop", tightLoop);
BENCHMARK(NativeTightLoop)->Name("TightLoop/Native")->Unit(benchmark::kMillisecond);
TV_SCENARIO("Fib20", fibonacci);
BENCHMARK(NativeFibonacci)->Name("Fib20/Native")->Unit(benchmark::kMillisecond);
TV_SCENARIO("ArrayMap", arrayMap);
BENCHMARK(NativeMap)->Name("ArrayMap/Native")->Unit(benchmark::kMillisecond);
// Filter and reduce have no native floor, nor do the default sort, join, replace and append; for
// these the engines are compared with each other alone.
TV_SCENARIO("ArrayFilter", arrayFilter);
TV_SCENARIO("ArrayReduce", arrayReduce);
TV_SCENARIO("ArraySort", arraySort);
BENCHMARK(NativeSort)->Name("ArraySort/Native")->Unit(benchmark::kMillisecond);
TV_SCENARIO("ArraySortDefault", arraySortDefault);
TV_SCENARIO("StringSplit", stringSplit);
BENCHMARK(NativeSplit)->Name("StringSplit/Native")->Unit(benchmark::kMillisecond);
TV_SCENARIO("StringJoin", stringJoin);
TV_SCENARIO("StringReplace", stringReplace);
TV_SCENARIO("StringAppend", stringAppend);

// From here on items are statements, so the item rates can't be set beside those of the scenarios
// above. The difference between ConvertAndRun and Run shows what conversion and a new runtime
// cost.
BENCHMARK(PixieConvertAndRun<straightLine>)->Name("StraightLine/Pixie/ConvertAndRun")->Unit(benchmark::kMillisecond);
BENCHMARK(DuktapeCompileAndRun<straightLine>)->Name("StraightLine/Duktape/CompileAndRun")->Unit(benchmark::kMillisecond);
BENCHMARK(PixieRun<straightLine>)->Name("StraightLine/Pixie/Run")->Unit(benchmark::kMillisecond);
BENCHMARK(DuktapeRun<straightLine>)->Name("StraightLine/Duktape/Run")->Unit(benchmark::kMillisecond);
BENCHMARK(NativeStraightLine)->Name("StraightLine/Native")->Unit(benchmark::kMillisecond);

BENCHMARK(PixieConvertAndRun<mapReadWrite>)->Name("MapReadWrite/Pixie/ConvertAndRun")->Unit(benchmark::kMillisecond);
BENCHMARK(DuktapeCompileAndRun<mapReadWrite>)->Name("MapReadWrite/Duktape/CompileAndRun")->Unit(benchmark::kMillisecond);
BENCHMARK(PixieRun<mapReadWrite>)->Name("MapReadWrite/Pixie/Run")->Unit(benchmark::kMillisecond);
BENCHMARK(DuktapeRun<mapReadWrite>)->Name("MapReadWrite/Duktape/Run")->Unit(benchmark::kMillisecond);
BENCHMARK(NativeMapReadWrite)->Name("MapReadWrite/Native")->Unit(benchmark::kMillisecond);

BENCHMARK(PixieConvertAndRun<arrayReadWrite>)->Name("ArrayReadWrite/Pixie/ConvertAndRun")->Unit(benchmark::kMillisecond);
BENCHMARK(DuktapeCompileAndRun<arrayReadWrite>)->Name("ArrayReadWrite/Duktape/CompileAndRun")->Unit(benchmark::kMillisecond);
BENCHMARK(PixieRun<arrayReadWrite>)->Name("ArrayReadWrite/Pixie/Run")->Unit(benchmark::kMillisecond);
BENCHMARK(DuktapeRun<arrayReadWrite>)->Name("ArrayReadWrite/Duktape/Run")->Unit(benchmark::kMillisecond);
BENCHMARK(NativeArrayReadWrite)->Name("ArrayReadWrite/Native")->Unit(benchmark::kMillisecond);

}  // namespace
