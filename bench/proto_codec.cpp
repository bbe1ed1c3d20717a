// Wire messages: decode and encode of an upload batch, one event's encoding,
// reading a bundle's events, and building a bundle's event list. The codec
// paths run beside protobuf C++ on the same message (the *Protobuf
// benchmarks), whose classes come from the same definition.
#include <benchmark/benchmark.h>

#include <string>

#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/ANMPBMessages.h"
#include "protobuf_peer/zadivuredozuro.pb.h"

namespace {

// The event depends on n alone, so two calls with the same n build equal messages; the benchmarks
// of one event rely on this to compare the same work. Names repeat every 17 events, while
// timestamps differ.
std::shared_ptr<ANMPBEvent> makeEvent(int n) {
  auto event = ANMPBEvent::initWithMessageInfo();
  NANOSetString(event, ANMPBEventField::name, "screen_view_" + std::to_string(n % 17));
  NANOSetInt64(event, ANMPBEventField::timestamp_millis, 1700000000000 + n);
  ns::Array params;
  for (int p = 0; p < 10; ++p) {
    auto param = ANMPBEventParam::initWithMessageInfo();
    NANOSetString(param, ANMPBEventParamField::name, "param_" + std::to_string(p));
    // Each parameter gets one value field, chosen by p % 3: 0, 3, 6 and 9 hold a string, 1, 4 and
    // 7 an integer, 2, 5 and 8 a double. One event thus takes the codec through all three kinds of
    // value.
    if (p % 3 == 0) {
      NANOSetString(param, ANMPBEventParamField::string_value, "value of parameter " + std::to_string(p));
    } else if (p % 3 == 1) {
      NANOSetInt64(param, ANMPBEventParamField::int_value, n * 31 + p);
    } else {
      NANOSetDouble(param, ANMPBEventParamField::double_value, n * 0.5 + p);
    }
    params.emplace_back(param);
  }
  NANOSetArray(event, ANMPBEventField::params, params);
  return event;
}

// Events are numbered from 0, so the first 17 have distinct names and event 17 has the name of
// event 0 again.
ns::Array makeEvents(int count) {
  ns::Array events;
  for (int e = 0; e < count; ++e) events.emplace_back(makeEvent(e));
  return events;
}

std::shared_ptr<ANMPBMeasurementBundle> makeBundle(const ns::Array& events) {
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(bundle, ANMPBMeasurementBundleField::platform, "macos");
  NANOSetString(bundle, ANMPBMeasurementBundleField::app_id, "com.example.app");
  NANOSetInt64(bundle, ANMPBMeasurementBundleField::end_timestamp_millis, 1700000000000);
  NANOSetArray(bundle, ANMPBMeasurementBundleField::events, events);
  return bundle;
}

// 20 bundles of 200 events with 10 parameters each.
const std::shared_ptr<ANMPBMeasurementBatch>& batch() {
  // Built at the first call and kept for the whole run, so the batch benchmarks all work on the
  // same message.
  static const auto b = [] {
    ns::Array events = makeEvents(200);
    ns::Array bundles;
    // Every bundle is given the same list, so only 200 events are built, yet the encoding holds 20
    // * 200 = 4,000 events and 40,000 parameters.
    for (int i = 0; i < 20; ++i) bundles.emplace_back(makeBundle(events));
    auto out = ANMPBMeasurementBatch::initWithMessageInfo();
    NANOSetArray(out, ANMPBMeasurementBatchField::bundles, bundles);
    return out;
  }();
  return b;
}

// The same message in protobuf C++, parsed from our encoding; our bytes and
// its serialisation must agree, or the pair measures different work.
template <class Peer>
bool peerOf(const ns::Data& bytes, Peer& peer) {
  // The comparison is byte for byte, so it also fails when both sides hold equal values but write
  // their fields in a different order. On success the peer is left filled, ready for the caller to
  // serialise.
  const std::string wire(bytes.begin(), bytes.end());
  return peer.ParseFromString(wire) && peer.SerializeAsString() == wire;
}

// An event parameter whose nested parameter list goes `depth` levels deep.
std::shared_ptr<ANMPBEventParam> nestedParam(int depth) {
  // Built from the inside out: the leaf comes first and each pass wraps what exists so far. With
  // depth 4 the leaf ends up inside level_1, level_2 and level_3, and level_3 is returned; with
  // depth 1 the loop does not run and the leaf itself is returned.
  auto param = ANMPBEventParam::initWithMessageInfo();
  NANOSetString(param, ANMPBEventParamField::name, "leaf");
  NANOSetInt64(param, ANMPBEventParamField::int_value, 42);
  for (int level = 1; level < depth; ++level) {
    auto outer = ANMPBEventParam::initWithMessageInfo();
    NANOSetString(outer, ANMPBEventParamField::name, "level_" + std::to_string(level));
    // The inner parameter has to go into the list before param moves on to the outer one; the
    // other way round, the outer message would be put into its own list.
    NANOSetArray(outer, ANMPBEventParamField::param_value, ns::Array{ns::Value(param)});
    param = outer;
  }
  return param;
}

void BM_DecodeBatch(benchmark::State& state) {
  // Encoding happens once, ahead of the loop, so only decoding is timed.
  ns::Data bytes = batch()->protoBuffer().value();
  for (auto _ : state) {
    auto decoded = ANMPBMeasurementBatch::initWithBuffer(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeBatch)->Unit(benchmark::kMillisecond);

void BM_DecodeBatchProtobuf(benchmark::State& state) {
  ns::Data bytes = batch()->protoBuffer().value();
  // ParseFromString takes a std::string, so the bytes are copied here, outside the timed loop.
  const std::string wire(bytes.begin(), bytes.end());
  for (auto _ : state) {
    // A new message in each pass, as in the benchmark above. A message parsed into again would
    // reuse memory it already holds and look cheaper.
    zadivuredozuro::MeasurementBatch decoded;
    if (!decoded.ParseFromString(wire)) state.SkipWithError("protobuf could not parse our encoding");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeBatchProtobuf)->Unit(benchmark::kMillisecond);

void BM_EncodeBatch(benchmark::State& state) {
  // Kept outside the loop because the throughput below needs the length after the last pass; the
  // message does not change, so any pass gives the same number.
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = batch()->protoBuffer();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_EncodeBatch)->Unit(benchmark::kMillisecond);

void BM_EncodeBatchProtobuf(benchmark::State& state) {
  zadivuredozuro::MeasurementBatch peer;
  // A skip before the loop makes the loop run no passes, so the function can fall through to its
  // end with size still 0.
  if (!peerOf(batch()->protoBuffer().value(), peer)) state.SkipWithError("protobuf disagrees with our encoding");
  std::size_t size = 0;
  for (auto _ : state) {
    std::string bytes = peer.SerializeAsString();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_EncodeBatchProtobuf)->Unit(benchmark::kMillisecond);

void BM_EncodeEvent(benchmark::State& state) {
  auto event = makeEvent(7);
  for (auto _ : state) {
    auto bytes = event->protoBuffer();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeEvent);

void BM_EncodeEventProtobuf(benchmark::State& state) {
  zadivuredozuro::Event peer;
  // The peer is filled from the same event number 7 that the benchmark above encodes, so the two
  // times can be set side by side.
  if (!peerOf(makeEvent(7)->protoBuffer().value(), peer)) state.SkipWithError("protobuf disagrees with our encoding");
  for (auto _ : state) {
    std::string bytes = peer.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeEventProtobuf);

// Parameters nested inside parameters: the encoding's cost should grow with
// its length, not with the nesting depth.
void BM_EncodeNestedParams(benchmark::State& state) {
  // The argument is the nesting depth, and the message is built before timing starts.
  auto param = nestedParam(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bytes = param->protoBuffer();
    benchmark::DoNotOptimize(bytes);
  }
}
// The depth doubles from one argument to the next and each level adds about the same number of
// bytes. A cost in step with length therefore about doubles too, while one that measured every
// inner level again at each outer level would grow nearly fourfold.
BENCHMARK(BM_EncodeNestedParams)->Arg(4)->Arg(8)->Arg(16);

void BM_EncodeNestedParamsProtobuf(benchmark::State& state) {
  zadivuredozuro::EventParam peer;
  if (!peerOf(nestedParam(static_cast<int>(state.range(0)))->protoBuffer().value(), peer)) {
    state.SkipWithError("protobuf disagrees with our encoding");
  }
  for (auto _ : state) {
    std::string bytes = peer.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeNestedParamsProtobuf)->Arg(4)->Arg(8)->Arg(16);

void BM_GetArrayOfBundleEvents(benchmark::State& state) {
  // The bundle's events are set from objects in memory, not decoded from bytes, so no parsing is
  // part of this time.
  auto bundle = makeBundle(makeEvents(200));
  for (auto _ : state) {
    ns::Value events = NANOGetArray(bundle, ANMPBMeasurementBundleField::events, ANMPBEvent::messageClass());
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_GetArrayOfBundleEvents)->Unit(benchmark::kMicrosecond);

// Building a bundle's events one at a time: read the list, append, store it again.
void BM_BuildBundleGetAppendSet(benchmark::State& state) {
  // The events are made once, so the loop times only the handling of the list and the bundle.
  ns::Array events = makeEvents(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
    for (const ns::Value& event : events) {
      // The first read meets a bundle whose events were never set. With 200 events the lists
      // stored have 1, 2 and so on up to 200 elements, 20,100 in all, against 210 for 20 events;
      // if each step copied the list, ten times the events would cost about 96 times as much.
      ns::Value list = NANOGetArray(bundle, ANMPBMeasurementBundleField::events, ANMPBEvent::messageClass());
      list.mutableArray().push_back(event);
      NANOSetArray(bundle, ANMPBMeasurementBundleField::events, list);
    }
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_BuildBundleGetAppendSet)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// The same bundle from one list stored once.
void BM_BuildBundleOneSet(benchmark::State& state) {
  ns::Array events = makeEvents(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
    // The arguments match those of the benchmark above, so the gap between the two at one count is
    // the price of the repeated reads and stores.
    NANOSetArray(bundle, ANMPBMeasurementBundleField::events, events);
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_BuildBundleOneSet)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
