// The body of a set-membership reply is outside input. The engine hands it
// to the query's client, which reads the value from it, and stores a
// non-empty value as a match. The local set-membership service answers a
// match with the value as the body, and a client of that shape (the body's
// bytes as its value) stands in here. Each input goes through the reply
// handling of one started engine, on its worker queue.
//
// Input: the first byte chooses the status (200, 204, 304, 404, 500, or a
// transport error) and, by its high bit, a re-engagement query; the rest is
// the body (at most the reply cap: a longer one never reaches the engine).
// Checked: the query is counted and no longer in progress; a success clears
// the client and stores exactly the body when it is non-empty UTF-8 text
// (in the session row; or in the first-open row, with "_psmvalue" when it
// fits that property), and the row's wire form carries it unchanged; a
// failure keeps the client, counts a retry and stores nothing.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MeasurementFuzzSupport.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/URL.h"
#include "foundation/Unicode.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"
#include "measurement/reporters/ANMPSMContext.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/VUZDatabase.h"
#include "network/URLResponse.h"
#include "objc/Runtime.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr double kNow = 1700000000.0;

// The client: its value is the body's bytes, its input an email address.
void registerClient() {
  VUZRegisterOnDeviceConversionProtocols();
  objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), ODCPrivateSetMembershipClientClassName, 0);
  check(cls != nullptr);
  objc::class_addProtocol(cls, objc::objc_getProtocol(VUZPrivateSetMembershipClientProtocolName));
  objc::objc_registerClassPair(cls);
  const auto method = [cls](const char* selector, std::function<ns::Value(const objc::Id&, const objc::Args&)> f) {
    objc::class_addMethod(cls, selector, objc::imp_implementationWithBlock(std::move(f)), "@@:");
  };
  method("parsedPSMValueFromResponse:", [](const objc::Id&, const objc::Args& args) {
    const ns::Data body = VUZDataAnswer(VUZArgument(args, 0));
    return ns::Value(std::string(body.begin(), body.end()));
  });
  method("inputType", [](const objc::Id&, const objc::Args&) { return ns::Value(ANMPSMInputTypeEmail); });
  method("hashedInput", [](const objc::Id&, const objc::Args&) { return ns::Value("someone@example.net"); });
  method("payloadWithPSMRequest", [](const objc::Id&, const objc::Args&) { return ns::Value(ns::Data{'p'}); });
  method("PSMRequestURLWithRetryCount:", [](const objc::Id&, const objc::Args&) {
    return ns::Value("http://127.0.0.1:9/psm/v1/query?retry=0");
  });
}

// A started engine over the run's home, its services a closed port, the
// clock standing still (so no retry alarm ever fires).
VUZMeasurement& engine() {
  static const std::shared_ptr<VUZMeasurement> started = [] {
    ns::Clock::setNow(kNow);
    for (const char* service : {"TARVOLEN_ORIGIN_UPLOAD", "TARVOLEN_ORIGIN_CONFIG", "TARVOLEN_ORIGIN_EXPERIMENTS",
                                "TARVOLEN_ORIGIN_INSTALLATIONS", "TARVOLEN_ORIGIN_SET_MEMBERSHIP"}) {
      setenv(service, "http://127.0.0.1:9", 1);
    }
    const std::string bundle = ns::homeRoot() + "/Bundle";
    const auto info = ns::PropertyList::write(
        ns::Value(ns::Dictionary{{"CFBundleIdentifier", "net.tarvolen.vpn"}, {"CFBundleShortVersionString", "2.4.1"}}),
        ns::PropertyList::Format::XML, nullptr);
    check(info && ns::FileManager::createDirectoryAtPath(bundle, true, nullptr) &&
          ns::FileManager::writeAtomically(bundle + "/Info.plist", *info, nullptr));
    setenv("TARVOLEN_BUNDLE", bundle.c_str(), 1);
    registerClient();
    VUZMeasurement::initializeSharedInstanceWithAppID("1:42:macos:feed", true, false, {}, VUZAnalytics::entryCalls());
    auto engine = VUZMeasurement::sharedInstance();
    check(engine != nullptr);
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [] {});
    check(engine->isEnabled());
    return engine;
  }();
  return *started;
}

// Runs on the worker queue's own thread and waits.
void onWorker(const std::function<void()>& work) {
  std::promise<void> done;
  engine().scheduler()->scheduleOnWorkerQueueBlockID("fuzz", [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

std::int64_t countOfQueries(VUZDatabase& database) {
  const auto stored = database.userAttributeWithName(std::string(VUZUserPropertyPSMCount), nullptr);
  return stored && stored->value() ? stored->value()->int64Value() : 0;
}

// The row's value, and its wire form's value, both as stored.
void checkRow(VUZDatabase& database, std::string_view name, const std::optional<std::string>& expected) {
  const auto row = database.ODMValueWithName(std::string(name), nullptr);
  if (!expected) {
    check(!row);
    return;
  }
  check(row.has_value() && ANMODMRowHoldsValue(row, *expected));
  const auto message = ANMODMValueFromDictionary(*row);
  check(message != nullptr);
  const auto bytes = message->protoBuffer();
  check(bytes.has_value());
  const auto decoded = ANMPBOnDeviceMeasurementValue::initWithBuffer(*bytes);
  check(decoded != nullptr);
  check(NANOGetString(decoded, ANMPBOnDeviceMeasurementValueField::value) == *expected);
  check(NANOGetInt64(decoded, ANMPBOnDeviceMeasurementValueField::set_timestamp_millis) ==
        static_cast<std::int64_t>(kNow * 1000));
}

void run(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size - 1 > VUZPSMMaxReplyBytes) return;
  static const std::int64_t kStatuses[] = {200, 204, 304, 404, 500, 0};
  const std::int64_t status = kStatuses[(data[0] & 0x7f) % 6];
  const bool isSessionValue = (data[0] & 0x80) != 0;
  const ns::Data body(data + 1, data + size);
  const std::string text(body.begin(), body.end());

  VUZMeasurement& measurement = engine();
  onWorker([&] {
    VUZDatabase& database = *measurement.database();
    const auto context = std::make_shared<ANMPSMContext>();
    const objc::Id client = objc::class_createInstance(objc::objc_getClass(ODCPrivateSetMembershipClientClassName));
    check(client != nullptr);
    context->setPSMClient(client);
    context->setIsPSMRequestInProgress(true);
    context->setSessionStartTimestamp(isSessionValue ? kNow : 0);
    VUZMeasurementTestPeer(measurement).setODM1Context(context);
    const std::int64_t counted = countOfQueries(database);

    std::shared_ptr<ns::HTTPURLResponse> response;
    std::optional<ns::Error> error;
    if (status) {
      response = std::make_shared<ns::HTTPURLResponse>(*ns::URL::URLWithString("http://127.0.0.1:9/psm/v1/query"),
                                                       status, "HTTP/1.1",
                                                       std::vector<std::pair<std::string, std::string>>{});
    } else {
      error = ns::Error(ns::NSURLErrorDomain, ns::NSURLErrorTimedOut);
    }
    VUZMeasurementTestPeer(measurement).handlePSMResponse(context, client, std::string(VUZUserPropertyPSMCount), isSessionValue, response, body, error);

    check(!context->isPSMRequestInProgress());
    check(countOfQueries(database) == counted + 1);
    const bool succeeded = status == 200 || status == 204 || status == 304;
    // A body that is no UTF-8 is no text, so no value.
    const bool matched = succeeded && !text.empty() && ns::isValidUTF8(text);
    if (succeeded) {
      check(context->PSMClient() == nullptr && context->PSMRetryCount() == 0);
    } else {
      check(context->PSMClient() == client && context->PSMRetryCount() == 1);
    }
    checkRow(database, VUZDatabaseODM1SessionValue, matched && isSessionValue ? std::optional(text) : std::nullopt);
    checkRow(database, VUZDatabaseODM1Value, matched && !isSessionValue ? std::optional(text) : std::nullopt);
    // The property takes what a "_psmvalue" may hold; the row keeps any value.
    const auto property = database.userAttributeWithName(std::string(VUZUserPropertyPSMValue), nullptr);
    if (matched && !isSessionValue && ns::utf16Length(text) <= VUZDataTypePSMValueMaxValueLength) {
      check(property && property->value() && property->value()->value() == ns::Value(text));
    } else {
      check(!property);
    }

    // The next input starts from no match, and the events stay few.
    check(database.deleteODMValueWithName(std::string(VUZDatabaseODM1Value), nullptr));
    check(database.deleteODMValueWithName(std::string(VUZDatabaseODM1SessionValue), nullptr));
    database.deleteUserAttributeWithName(std::string(VUZUserPropertyPSMValue), nullptr);
    check(database.sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr));
    VUZMeasurementTestPeer(measurement).setODM1Context(nullptr);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("measurement_set_membership_reply", true);
  run(data, size);
  fuzzsupport::settleAtExit();
  return 0;
}
