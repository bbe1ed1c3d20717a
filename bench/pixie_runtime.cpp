// The script runtime beside a general JavaScript engine (duktape) on the
// same workloads, in the same binary, with a native loop as the floor:
//  - a straight-line program of about a million nodes (x = x + 1, repeated);
//  - map property reads and writes (o.kN = o.kM + 1);
//  - array element reads and writes (a[N] = a[M] + 1).
// "ConvertAndRun" includes turning the decoded program into runtime values,
// as "CompileAndRun" includes duktape's compiler; "Run" times the prepared
// program alone. Items are statements.
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "measurement/pixie/PixieTestSupport.h"

namespace {

constexpr int kStraightLine = 166665;  // 6 nodes each: with the declarations, just under a million
constexpr int kPropertyStatements = 99000;  // 10 nodes each

struct Workload {
  std::string prefix;  // declarations, S-expression
  std::vector<std::string> statements;
  std::string script;  // the same in JavaScript
};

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

Workload mapReadWrite() {
  Workload w;
  w.prefix = R"((Var "o") (Assign "o" (CreateObject)))";
  w.script = "var o = {};\n";
  for (int k = 0; k < 32; ++k) {
    w.prefix += "(SetProperty (Get \"o\") \"k" + std::to_string(k) + "\" 0)";
    w.script += "o.k" + std::to_string(k) + " = 0;\n";
  }
  for (int i = 0; i < kPropertyStatements; ++i) {
    std::string to = std::to_string(i * 7 % 32), from = std::to_string(i * 13 % 32);
    w.statements.push_back("(SetProperty (Get \"o\") \"k" + to + "\" (Add (GetProperty (Get \"o\") \"k" + from +
                           "\") 1))");
    w.script += "o.k" + to + " = o.k" + from + " + 1;\n";
  }
  return w;
}

Workload arrayReadWrite() {
  Workload w;
  w.prefix = R"((Var "a") (Assign "a" (CreateArray)) (SetProperty (Get "a") "length" 100))";
  w.script = "var a = []; for (var i = 0; i < 100; i++) a[i] = 0;\n";
  for (int k = 0; k < 100; ++k) w.prefix += "(SetProperty (Get \"a\") " + std::to_string(k) + " 0)";
  for (int i = 0; i < kPropertyStatements; ++i) {
    std::string to = std::to_string(i * 7 % 100), from = std::to_string(i * 13 % 100);
    w.statements.push_back("(SetProperty (Get \"a\") " + to + " (Add (GetProperty (Get \"a\") " + from + ") 1))");
    w.script += "a[" + to + "] = a[" + from + "] + 1;\n";
  }
  return w;
}

std::shared_ptr<ANMPBProgram> decoded(const Workload& w) {
  std::string text = w.prefix;
  for (const auto& s : w.statements) text += s;
  return pixietest::decodeProgram(pixietest::programBytes(text));
}

// The program converted once, run again and again in one runtime.
class Prepared {
 public:
  explicit Prepared(const Workload& w) : program_(decoded(w)) {
    ANMPContext cx(runtime_);
    ANMPTextInterner interner;
    auto entities = ANMPEntityList::instructionsOf(*program_);
    for (std::size_t i = 0; i < entities.size(); ++i) {
      statements_.push_back(ANMPRuntimeEntityConverter::runtimeValueFromRecord(entities[i], cx, interner));
    }
  }
  bool run() {
    runtime_.resetInstructionCount();
    ANMPContext cx(runtime_);
    ANMPEvaluator::executeStatements(statements_, runtime_.globalScope(), cx);
    return !cx.failed();
  }

 private:
  std::shared_ptr<ANMPBProgram> program_;
  ANMPRuntime runtime_;
  std::vector<ANMPRuntimeValue> statements_;
};

class Duktape {
 public:
  Duktape() : ctx_(duk_create_heap_default()) {}
  ~Duktape() { duk_destroy_heap(ctx_); }
  bool evaluate(const std::string& source) {
    bool ok = duk_peval_lstring(ctx_, source.data(), source.size()) == 0;
    duk_pop(ctx_);
    return ok;
  }
  // Compiles once; the function stays on the stack.
  void compile(const std::string& source) {
    duk_push_lstring(ctx_, source.data(), source.size());
    duk_push_string(ctx_, "bench");
    duk_compile(ctx_, 0);
  }
  bool call() {
    duk_dup(ctx_, -1);
    bool ok = duk_pcall(ctx_, 0) == 0;
    duk_pop(ctx_);
    return ok;
  }

 private:
  duk_context* ctx_;
};

template <Workload (*Make)()>
const Workload& workload() {
  static const Workload w = Make();
  return w;
}

template <Workload (*Make)()>
void PixieConvertAndRun(benchmark::State& state) {
  auto program = decoded(workload<Make>());
  for (auto _ : state) {
    ANMPRuntime runtime;
    ANMPContext cx(runtime);
    runtime.executeStatements(ANMPEntityList::instructionsOf(*program), cx);
    if (cx.failed()) state.SkipWithError("the program failed");
  }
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
    Duktape duktape;
    if (!duktape.evaluate(workload<Make>().script)) state.SkipWithError("the script failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(workload<Make>().statements.size()));
}

template <Workload (*Make)()>
void DuktapeRun(benchmark::State& state) {
  Duktape duktape;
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
      benchmark::DoNotOptimize(x);
    }
  }
  state.SetItemsProcessed(state.iterations() * kStraightLine);
}

void NativeMapReadWrite(benchmark::State& state) {
  std::unordered_map<std::string, double> o;
  std::vector<std::string> keys;
  for (int k = 0; k < 32; ++k) keys.push_back("k" + std::to_string(k)), o[keys.back()] = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPropertyStatements; ++i) {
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
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPropertyStatements);
}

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
