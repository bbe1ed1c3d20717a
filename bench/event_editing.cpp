// What the event editor adds to every logged event, beside the floor any
// editor pays (copying the event's parameters for the output event and
// comparing the result with the input):
//  - handleEvent with no callbacks, with one callback that only returns, and
//    with a realistic program of five callbacks (rename, set a parameter,
//    remove a parameter, read all parameters, and one create callback that
//    logs an event);
//  - loading a program of about 50,000 nodes from its decoded message, beside
//    decoding the same bytes.
// Items are events, or loads.
#include <benchmark/benchmark.h>

#include <string>

#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/pixie/PixieEditingTestSupport.h"

namespace {

using pixietest::kEditingPrelude;
using pixietest::onEvent;
using pixietest::registration;

std::shared_ptr<ANMPEvent> sampleEvent() {
  return ANMPEvent::initWithName("purchase", 1700000000.25,
                                 {{"currency", "EUR"},
                                  {"value", 19.99},
                                  {"count", 2},
                                  {"item_id", "sku-1234"},
                                  {"item_name", "Annual plan"},
                                  {"coupon", "WINTER"},
                                  {"email", "someone@example.com"},
                                  {"_err", 0}});
}

std::string fiveCallbacks() {
  std::string p(kEditingPrelude);
  p += registration("edit", "1",
                    "(If (Equals " + onEvent("getEventName") + R"( "purchase") (Quote )" +
                        onEvent("setEventName", R"("buy")") + ")) (Return 0)");
  p += registration("edit", "2", onEvent("setParamValue", R"("source" "editor")") + "(Return 0)");
  p += registration("edit", "3", onEvent("setParamValue", R"("email" (Null))") + "(Return 0)");
  p += registration("edit", "4", R"((Var "all") (Assign "all" )" + onEvent("getParams") + ") (Return 1)");
  p += registration("create", "1",
                    R"((logEvent "purchase_copy" )" + onEvent("getTimestamp") + R"( (CreateObject "value" )" +
                        onEvent("getParamValue", R"("value")") + ")) (Return 0)");
  return p;
}

std::unique_ptr<ANMPEventEditing> loaded(const std::string& instructions) {
  auto editing = std::make_unique<ANMPEventEditing>();
  auto program = pixietest::decodeProgram(pixietest::editingProgramBytes(instructions));
  ns::Error error;
  editing->loadProgram(*program, &error);
  if (!error.domain.empty()) std::abort();
  return editing;
}

void HandleEvent(benchmark::State& state, const std::string& program) {
  auto editing = loaded(program);
  auto event = sampleEvent();
  for (auto _ : state) {
    ns::Error error;
    benchmark::DoNotOptimize(editing->handleEvent(event, &error));
  }
  state.SetItemsProcessed(state.iterations());
}

void Floor_CopyAndCompare(benchmark::State& state) {
  auto event = sampleEvent();
  for (auto _ : state) {
    auto copy = event->copy();
    benchmark::DoNotOptimize(copy->isEqualToEvent(*event));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Floor_CopyAndCompare);

void HandleEvent_NoCallbacks(benchmark::State& state) { HandleEvent(state, std::string(kEditingPrelude)); }
BENCHMARK(HandleEvent_NoCallbacks);

void HandleEvent_OneTrivialCallback(benchmark::State& state) {
  HandleEvent(state, std::string(kEditingPrelude) + registration("edit", "", "(Return 0)"));
}
BENCHMARK(HandleEvent_OneTrivialCallback);

void HandleEvent_FiveCallbacks(benchmark::State& state) { HandleEvent(state, fiveCallbacks()); }
BENCHMARK(HandleEvent_FiveCallbacks);

// About 50,000 nodes: a function per rule kind and many top-level
// statements (6 nodes each), then one activity.
const pixietest::Bytes& largeProgram() {
  static const pixietest::Bytes bytes = [] {
    std::string text = fiveCallbacks() + R"((Var "x") (Assign "x" 0))";
    for (int i = 0; i < 8200; ++i) text += R"((Assign "x" (Add (Get "x") 1)))";
    text += R"((DefineFunction "act" (Quote "rule") )" +
            registration("edit", "", onEvent("setEventName", R"((GetProperty (Get "rule") "to"))") + "(Return 0)") +
            ")";
    return pixietest::editingProgramBytes(text, {{"act", {R"((CreateObject "to" "renamed"))"}}});
  }();
  return bytes;
}

void Floor_DecodeLargeProgram(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pixietest::decodeProgram(largeProgram()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Floor_DecodeLargeProgram)->Unit(benchmark::kMillisecond);

void LoadLargeProgram(benchmark::State& state) {
  auto program = pixietest::decodeProgram(largeProgram());
  for (auto _ : state) {
    ANMPEventEditing editing;
    ns::Error error;
    editing.loadProgram(*program, &error);
    if (!error.domain.empty()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LoadLargeProgram)->Unit(benchmark::kMillisecond);

}  // namespace
