#include "measurement/core/VUZMonitor.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <utility>

#include "RarureUtilities/DUVFormat.h"
#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Limits.h"
#include "foundation/ProcessInfo.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZUserDefaults.h"
#include "objc/Runtime.h"
#include "foundation/SharedInstance.h"

// ---------------------------------------------------------------------------
// Context values

std::shared_ptr<VUZExceptionObject> VUZExceptionObject::fromCurrentException() {
  return fromException(std::current_exception());
}

std::shared_ptr<VUZExceptionObject> VUZExceptionObject::fromException(std::exception_ptr exception) {
  if (!exception) return std::make_shared<VUZExceptionObject>("UnknownException", "");
  try {
    std::rethrow_exception(exception);
  } catch (const ns::Exception& e) {
    return std::make_shared<VUZExceptionObject>(e.name(), e.reason());
  } catch (const std::exception& e) {
    std::string name = typeid(e).name();
    int status = 0;
    if (char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
      if (status == 0) name = demangled;
      free(demangled);
    }
    return std::make_shared<VUZExceptionObject>(name, e.what());
  } catch (...) {
    return std::make_shared<VUZExceptionObject>("UnknownException", "");
  }
}

std::string VUZObjectDescription(const ns::Value& value) {
  switch (value.kind()) {
    case ns::Value::Kind::Null: return "(null)";
    case ns::Value::Kind::Bool:
    case ns::Value::Kind::Integer:
    case ns::Value::Kind::Double:
    case ns::Value::Kind::String:
    case ns::Value::Kind::Object: return DUVFormatObjectText(value);
    default: return value.description();
  }
}

// ---------------------------------------------------------------------------
// Levels

namespace {

bool isKnownLevel(VUZLogLevel level) { return level >= 0 && level <= 8; }

char keyLetter(VUZLogLevel level) {
  if (level >= 0 && level <= 2) return 'E';
  if (level >= 3 && level <= 5) return 'W';
  return '?';
}

std::string messageCodeText(std::int64_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "I-ACS%06" PRId64, code);
  return buf;
}

// The integer value of a number, as the platform's conversion gives it, made
// total: NaN gives 0 and a double outside the range saturates.
std::int64_t integerValue(const ns::Value& number) {
  if (auto b = number.ifBool()) return *b ? 1 : 0;
  if (auto i = number.ifInteger()) return *i;
  const double d = *number.ifDouble();
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// "p...10p-1" around |v| >= 100, counted on the unsigned magnitude so that
// INT64_MIN and the values near a power of ten come out right; a bound beyond
// the 64-bit range is clamped to it.
std::string encodedNumber(std::int64_t v) {
  if (v >= -99 && v <= 99) return std::to_string(v);
  const std::uint64_t magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::uint64_t p = 1;
  while (magnitude / p >= 10) p *= 10;  // p <= magnitude < 10p; p stays <= 10^18
  const std::uint64_t top = p * 10 - 1;  // <= 10^19 - 1, within the unsigned range
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  char buf[64];
  if (v > 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "...%" PRId64, static_cast<std::int64_t>(p),
                  static_cast<std::int64_t>(std::min(top, kMax)));
  } else {
    const std::int64_t low = top > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(top);
    std::snprintf(buf, sizeof buf, "%" PRId64 "...%" PRId64, low, -static_cast<std::int64_t>(p));
  }
  return buf;
}

bool containsVUZ(const std::string& symbol) {
  for (std::size_t i = 0; i + 3 <= symbol.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(symbol[i])) == 'v' &&
        std::tolower(static_cast<unsigned char>(symbol[i + 1])) == 'u' &&
        std::tolower(static_cast<unsigned char>(symbol[i + 2])) == 'z') {
      return true;
    }
  }
  return false;
}

}  // namespace

DUVLoggerLevel ANMASLLogger::DUVLoggerLevelFromLogLevel(VUZLogLevel level) {
  if (level >= 0 && level <= 2) return DUVLoggerLevelError;
  if (level >= 3 && level <= 5) return DUVLoggerLevelWarning;
  if (level == 6) return DUVLoggerLevelNotice;
  if (level == 7 || level == 8) return DUVLoggerLevelDebug;
  return DUVLoggerLevelWarning;
}

void ANMASLLogger::logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                              VUZLogLevel logLevel) const {
  // No arguments: the utilities logger prints the text as it is, so a "%" in a
  // message (or in a context) can never be read as a conversion.
  DUVOSLogBasic(DUVLoggerLevelFromLogLevel(logLevel), VUZLogSubsystem, logTag, logLevel == 7,
                messageCodeText(messageCode), message);
}

bool VUZMonitor::isSilentLevel(VUZLogLevel level) { return !isKnownLevel(level) || level == 2 || level == 5; }

bool VUZMonitor::isMonitorableLevel(VUZLogLevel level) {
  return !isKnownLevel(level) || level == 1 || level == 2 || level == 4 || level == 5;
}

std::optional<std::string> VUZMonitor::logLevelDescriptionFromLogLevel(VUZLogLevel level) {
  // Never destroyed: read by work that may run while the process exits.
  static const auto& descriptions = *new std::map<VUZLogLevel, std::string>{
      {0, "ERROR"}, {1, "ERROR"}, {2, "ERROR"}, {3, "WARNING"}, {4, "WARNING"},
      {5, "WARNING"}, {6, "NOTICE"}, {7, "DEBUG"}};
  auto it = descriptions.find(level);
  if (it == descriptions.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Texts

std::string VUZMonitor::encodedStringWithContextObject(const ns::Value& object) {
  if (object.isNull()) return "";
  if (object.isString()) return "-";
  if (object.isNumber()) return encodedNumber(integerValue(object));
  if (auto exception = object.ifObject<VUZExceptionObject>()) {
    return lastVUZSymbolFromException(exception).value_or("-");
  }
  if (auto error = object.ifObject<ns::ErrorObject>()) {
    return error->error.domain.empty() ? "-" : error->error.domain;
  }
  return "?";
}

std::string VUZMonitor::encodedStringWithContextArray(const ns::Array& contexts, bool insertSpaces) {
  std::string out;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) out += insertSpaces ? ", " : ",";
    out += encodedStringWithContextObject(contexts[i]);
  }
  return out;
}

namespace {

// A context is printed in at most this many bytes, then "...": a value
// logged as it was passed (an event parameter of 100 KB, say) would make
// each of its lines that long, and the lines waiting for the log as large
// as the values the callers pass.
constexpr std::size_t kMaxPrintedContextBytes = ns::limits::kLoggedContextBytes;

std::string cappedContextText(std::string text) {
  if (text.size() <= kMaxPrintedContextBytes) return text;
  std::size_t cut = kMaxPrintedContextBytes;
  // Never inside a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

}  // namespace

std::string VUZMonitor::stringWithLogMessage(std::optional<std::string_view> message, VUZLogLevel,
                                             const ns::Array& contexts, bool encodeContexts) {
  std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : std::string(*message);
  if (contexts.empty()) return text;
  text += ": ";
  if (encodeContexts) return text + encodedStringWithContextArray(contexts, true);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) text += ", ";
    const ns::Value& context = contexts[i];
    if (auto exception = context.ifObject<VUZExceptionObject>()) {
      const auto symbol = lastVUZSymbolFromException(exception);
      text += cappedContextText(symbol ? *symbol + ": " + exception->description() : exception->description());
    } else if (context.isNull()) {
      text += "(nil)";
    } else {
      text += cappedContextText(VUZObjectDescription(context));
    }
  }
  return text;
}

std::optional<std::string> VUZMonitor::lastVUZSymbolFromException(
    const std::shared_ptr<VUZExceptionObject>& exception) {
  if (!exception) return std::nullopt;
  const auto& frames = exception->callStackSymbols;
  if (frames.size() < 2) return exception->name;
  for (std::size_t i = 2; i < frames.size(); ++i) {
    std::istringstream in(frames[i]);
    std::vector<std::string> pieces;
    for (std::string piece; in >> piece;) pieces.push_back(piece);
    if (pieces.size() < 5) continue;
    const std::string symbol = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
    if (containsVUZ(symbol)) return symbol;
  }
  return exception->name;
}

std::string VUZMonitor::monitoringDataKeyWithMessage(std::string_view message, VUZLogLevel level,
                                                     std::int64_t libraryVersion) {
  std::string key = "1";
  key += keyLetter(level);
  key += "_" + std::to_string(libraryVersion) + ":";
  key.append(message);
  return key;
}

// ---------------------------------------------------------------------------
// The sample

namespace {

constexpr std::int64_t kMaxPopulation = std::numeric_limits<std::int32_t>::max();

// A stored population is outside input: clamp it to what the upload text can carry.
std::int64_t population(const ns::Array& entry) {
  return std::clamp<std::int64_t>(integerValue(entry[1]), 0, kMaxPopulation);
}

}  // namespace

VUZMonitoringSampledData::VUZMonitoringSampledData(const ns::Value& array) {
  if (isValidUserDefaultsArrayEntry(array)) sampledData_ = array.asArray();
}

bool VUZMonitoringSampledData::isValidUserDefaultsArrayEntry(const ns::Value& value) {
  const ns::Array* entry = value.ifArray();
  return entry && entry->size() == 4 && (*entry)[0].isString() && (*entry)[1].isNumber() && (*entry)[2].isString() &&
         (*entry)[3].isDate();
}

std::string VUZMonitoringSampledData::monitoringURLParamWithKey(const std::string& key, std::int64_t population,
                                                                const std::string& context) {
  std::string text = std::to_string(population) + ":" + key;
  if (!context.empty()) text += ":" + context;
  return text;
}

ns::Value VUZMonitoringSampledData::sampledDataEntryWithKey(const std::optional<std::string>& key,
                                                            const std::optional<ns::Date>& timestamp,
                                                            const std::optional<std::string>& context,
                                                            const std::optional<std::int64_t>& population) {
  if (!key || !timestamp || !context || !population) return {};
  return ns::Value(ns::Array{*context, *population, *key, *timestamp});
}

void VUZMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::optional<std::string>& key,
                                                                const std::optional<std::string>& encodedContext) {
  insertOrUpdateSampledDataWithKey(key, encodedContext, 1, ns::Date::now());
}

void VUZMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::optional<std::string>& key,
                                                                const std::optional<std::string>& encodedContext,
                                                                std::uint64_t count, ns::Date firstReported) {
  if (!key || !encodedContext || count == 0) return;
  const std::int64_t reports = static_cast<std::int64_t>(std::min<std::uint64_t>(count, kMaxPopulation));
  if (!sampledData_) {
    sampledData_ = sampledDataEntryWithKey(key, firstReported, encodedContext, reports).asArray();
    return;
  }
  ns::Array& entry = *sampledData_;
  const std::int64_t grown = std::min(population(entry) + reports, kMaxPopulation);
  entry[1] = grown;
  // One by one, the i-th of them would have taken the slot with probability
  // 1/(population + i) and kept it with the rest's chances: the last of them
  // to take it holds it with probability reports/grown, and which one it is
  // was chosen evenly among them when they were summed.
  if (arc4random_uniform(static_cast<std::uint32_t>(grown)) < static_cast<std::uint32_t>(reports)) {
    entry[0] = *encodedContext;
    entry[2] = *key;
  }
}

std::optional<std::string> VUZMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
  auto text = pendingMonitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp, nullptr);
  if (text) sampledData_.reset();
  return text;
}

std::optional<std::string> VUZMonitoringSampledData::pendingMonitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp, double* sampleTimestamp) const {
  const double now = ns::Clock::now();
  if (sampleTimestamp) *sampleTimestamp = 0;
  if (!sampledData_) {
    if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > samplePeriod) return "0:";
    return std::nullopt;
  }
  const ns::Array& entry = *sampledData_;
  const double firstFilled = entry[3].asDate().timeIntervalSince1970;
  if (!(firstFilled < now - samplePeriod)) return std::nullopt;
  if (sampleTimestamp) *sampleTimestamp = firstFilled;
  return monitoringURLParamWithKey(entry[2].asString(), population(entry), entry[0].asString());
}

bool VUZMonitoringSampledData::removeSampleFirstFilledAt(double sampleTimestamp) {
  if (!sampledData_ || (*sampledData_)[3].asDate().timeIntervalSince1970 != sampleTimestamp) return false;
  sampledData_.reset();
  return true;
}

ns::Value VUZMonitoringSampledData::sampledData() const {
  return sampledData_ ? ns::Value(*sampledData_) : ns::Value();
}

// ---------------------------------------------------------------------------
// What waits for the monitor

namespace {

// A printed report waiting to be handed to the utilities logger.
struct WaitingLine {
  std::string text;
  std::int64_t code = 0;
  VUZLogLevel level = 0;
  std::size_t bytes = 0;  // what it counts within the bound
};

// Sampled reports not merged into the sample yet: how many, when the first
// came, and the one of them kept to compete for the slot.
struct SampledSum {
  std::uint64_t count = 0;
  ns::Date firstReported;
  std::string key;
  std::string context;
};

// A line accepted lately, by code and text, to count its repeats.
struct RecentLine {
  std::int64_t code = 0;
  std::uint64_t hash = 0;
  std::size_t length = 0;
  double acceptedAt = 0;
  bool used = false;
};
constexpr std::size_t kRecentLines = 64;

// Reports not written, by code, since the last report of them. Codes beyond
// the table are counted in the total only.
struct CodeCount {
  std::int64_t code = 0;
  std::uint64_t count = 0;
};
constexpr std::size_t kCountedCodes = 32;
constexpr std::size_t kToldCodes = 3;

// A random number below `bound` (at least 1) for the sums of sampled reports,
// drawn on the reporting thread: a generator of its own per thread, seeded
// once from the system's, so that a report costs no system call. A plain
// integer: nothing for a thread's exit to destroy.
thread_local std::uint64_t tSampleRandom = 0;
std::uint64_t randomBelow(std::uint64_t bound) {
  if (tSampleRandom == 0) tSampleRandom = (static_cast<std::uint64_t>(arc4random()) << 32) | arc4random() | 1;
  // splitmix64
  std::uint64_t z = (tSampleRandom += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(z) * bound) >> 64);
}

}  // namespace

struct VUZMonitor::Waiting {
  dispatch::Mutex mutex;
  // Lines not handed to the utilities logger yet, in the order they came.
  std::vector<WaitingLine> lines TV_GUARDED_BY(mutex);
  // Lines and bytes within the bound: those above and those handed to the
  // utilities logger and not written yet.
  std::size_t linesWaiting TV_GUARDED_BY(mutex) = 0;
  std::size_t bytesWaiting TV_GUARDED_BY(mutex) = 0;
  // A drain of what waits is queued on the monitor queue.
  bool pumpQueued TV_GUARDED_BY(mutex) = false;
  SampledSum sampled TV_GUARDED_BY(mutex);
  std::array<RecentLine, kRecentLines> recent TV_GUARDED_BY(mutex){};
  // Counted, not written, since the last report of them.
  std::array<CodeCount, kCountedCodes> notWrittenByCode TV_GUARDED_BY(mutex){};
  std::size_t countedCodes TV_GUARDED_BY(mutex) = 0;
  std::uint64_t notWritten TV_GUARDED_BY(mutex) = 0;
  std::uint64_t notWrittenEver TV_GUARDED_BY(mutex) = 0;
  bool reportArmed TV_GUARDED_BY(mutex) = false;

  // Whether a pump should be queued now (and marks it queued).
  bool takesPump() TV_REQUIRES(mutex) {
    if (pumpQueued || (lines.empty() && sampled.count == 0)) return false;
    pumpQueued = true;
    return true;
  }

  void addSampled(std::string key, std::string context) TV_REQUIRES(mutex) {
    // Each report replaces the kept one with probability 1/(count so far):
    // every one of them is then kept with the same chance.
    const bool keep = sampled.count == 0 || randomBelow(sampled.count + 1) == 0;
    if (sampled.count == 0) sampled.firstReported = ns::Date::now();
    ++sampled.count;
    if (keep) {
      sampled.key = std::move(key);
      sampled.context = std::move(context);
    }
  }

  RecentLine& recentSlot(std::int64_t code, std::uint64_t hash) TV_REQUIRES(mutex) {
    return recent[(hash ^ static_cast<std::uint64_t>(code) * 0x9E3779B97F4A7C15ULL) % kRecentLines];
  }

  void countNotWritten(std::int64_t code) TV_REQUIRES(mutex) {
    ++notWritten;
    ++notWrittenEver;
    for (std::size_t i = 0; i < countedCodes; ++i) {
      if (notWrittenByCode[i].code == code) {
        ++notWrittenByCode[i].count;
        return;
      }
    }
    if (countedCodes < notWrittenByCode.size()) notWrittenByCode[countedCodes++] = {code, 1};
  }

  void push(WaitingLine line) TV_REQUIRES(mutex) {
    ++linesWaiting;
    bytesWaiting += line.bytes;
    lines.push_back(std::move(line));
  }

  // The places of lines handed to the utilities logger, given back once it
  // has written them, or when the work that carries this is dropped unrun.
  class WrittenLines {
   public:
    WrittenLines(std::shared_ptr<Waiting> waiting, std::size_t lines, std::size_t bytes)
        : waiting_(std::move(waiting)), lines_(lines), bytes_(bytes) {}
    WrittenLines(WrittenLines&& other) noexcept
        : waiting_(std::move(other.waiting_)), lines_(other.lines_), bytes_(other.bytes_) {}
    WrittenLines(const WrittenLines&) = delete;
    WrittenLines& operator=(const WrittenLines&) = delete;
    WrittenLines& operator=(WrittenLines&&) = delete;
    ~WrittenLines() {
      if (!waiting_) return;
      dispatch::MutexLock lock(waiting_->mutex);
      waiting_->linesWaiting -= lines_;
      waiting_->bytesWaiting -= bytes_;
    }

   private:
    std::shared_ptr<Waiting> waiting_;
    std::size_t lines_;
    std::size_t bytes_;
  };

  // The mark of a queued pump, taken off when it runs or is dropped unrun
  // (a closed queue), so that the next report queues another.
  class QueuedPump {
   public:
    explicit QueuedPump(std::shared_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}
    QueuedPump(QueuedPump&& other) noexcept : waiting_(std::move(other.waiting_)) {}
    QueuedPump(const QueuedPump&) = delete;
    QueuedPump& operator=(const QueuedPump&) = delete;
    QueuedPump& operator=(QueuedPump&&) = delete;
    ~QueuedPump() { unmark(); }
    void unmark() {
      // Taken out first: when it was the last holder, the state goes once the mutex is free.
      const std::shared_ptr<Waiting> waiting = std::move(waiting_);
      if (!waiting) return;
      dispatch::MutexLock lock(waiting->mutex);
      waiting->pumpQueued = false;
    }

   private:
    std::shared_ptr<Waiting> waiting_;
  };
};

// ---------------------------------------------------------------------------
// The monitor

std::shared_ptr<VUZMonitor> VUZMonitor::initWithLibraryVersion(std::int64_t libraryVersion) {
  return initWithLogLevel(6, std::make_shared<ANMASLLogger>(), libraryVersion);
}

std::shared_ptr<VUZMonitor> VUZMonitor::initWithLogLevel(VUZLogLevel logLevel, std::shared_ptr<ANMASLLogger> logger,
                                                         std::int64_t libraryVersion) {
  return initWithLogLevel(logLevel, std::move(logger), libraryVersion, ns::ProcessInfo::processInfo()->arguments());
}

std::shared_ptr<VUZMonitor> VUZMonitor::initWithLogLevel(VUZLogLevel logLevel, std::shared_ptr<ANMASLLogger> logger,
                                                         std::int64_t libraryVersion,
                                                         std::vector<std::string> arguments) {
  std::shared_ptr<VUZMonitor> monitor(new VUZMonitor(logLevel, std::move(logger), libraryVersion));
  monitor->start(std::move(arguments));
  return monitor;
}

VUZMonitor::VUZMonitor(VUZLogLevel logLevel, std::shared_ptr<ANMASLLogger> logger, std::int64_t libraryVersion)
    : logLevel_(logLevel),
      logger_(logger ? std::move(logger) : std::make_shared<ANMASLLogger>()),
      monitorQueue_(dispatch::Queue::serial("VUZMonitorQueue", dispatch::QoS::Utility)),
      libraryVersion_(libraryVersion),
      monitorUserDefaults_(std::make_shared<VUZUserDefaults>(VUZMonitorSuiteName)),
      logTag_(VUZMonitorLoggingTag),
      waiting_(std::make_shared<Waiting>()) {}

VUZMonitor::~VUZMonitor() = default;

void VUZMonitor::start(std::vector<std::string> arguments) {
  std::weak_ptr<VUZMonitor> weak = weak_from_this();
  monitorQueue_->async([weak, arguments = std::move(arguments)] {
    auto self = weak.lock();
    if (!self) return;
    TV_DISPATCH_CHECK_SEQUENCE(self->monitorSequence_);
    self->migrateStoredData();
    self->loadSample();
    self->isDebugModeAllowed_.store(!ANMAEU::isFAS());
    if (self->isDebugModeAllowed()) self->processLaunchArguments(arguments);
  });
}

std::string VUZMonitor::logTag() const {
  dispatch::MutexLock lock(logTagMutex_);
  return logTag_;
}

void VUZMonitor::setLogTag(std::string logTag) {
  dispatch::MutexLock lock(logTagMutex_);
  logTag_ = std::move(logTag);
}

bool VUZMonitor::isLoggable(VUZLogLevel level) const {
  return !isSilentLevel(level) && DUVIsLoggableLevel(ANMASLLogger::DUVLoggerLevelFromLogLevel(level));
}

void VUZMonitor::logWithLevelContexts(VUZLogLevel level, std::int64_t messageCode, std::string_view message,
                                      const ns::Array& contexts) {
  if (observed_.load(std::memory_order_relaxed)) notifyObserver(level, messageCode, message, contexts);
  if (!wouldReport(level)) return;
  report(level, messageCode, message, contexts);
}

void VUZMonitor::report(VUZLogLevel level, std::int64_t messageCode, std::string_view message,
                        const ns::Array& contexts) {
  // Everything that costs is made before the lock; under it, a few compares.
  const bool printed = isLoggable(level);
  const bool sampled = isMonitorableLevel(level);
  WaitingLine line;
  std::uint64_t hash = 0;
  double now = 0;
  if (printed) {
    line.text = stringWithLogMessage(message, level, contexts, encodeContexts());
    line.code = messageCode;
    line.level = level;
    line.bytes = line.text.size() + VUZMonitorWaitingLineOverhead;
    hash = std::hash<std::string>{}(line.text);
    now = ns::Clock::uptime();
  }
  std::string key;
  std::string context;
  if (sampled) {
    context = encodedStringWithContextArray(contexts, false);
    const std::string monitorContext = VUZMonitorContextString(contexts);
    if (!monitorContext.empty()) context += "," + monitorContext;
    key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
  }
  bool pump = false;
  bool arm = false;
  {
    Waiting& w = *waiting_;
    dispatch::MutexLock lock(w.mutex);
    if (sampled) w.addSampled(std::move(key), std::move(context));
    if (printed) {
      RecentLine& recent = w.recentSlot(messageCode, hash);
      const bool repeated = recent.used && recent.code == messageCode && recent.hash == hash &&
                            recent.length == line.text.size() && now >= recent.acceptedAt &&
                            now - recent.acceptedAt < VUZMonitorRepeatWindow;
      const bool full = w.linesWaiting >= VUZMonitorMaxWaitingLines ||
                        w.bytesWaiting + line.bytes > VUZMonitorMaxWaitingBytes;
      if (repeated || full) {
        w.countNotWritten(messageCode);
        // After the shutdown has begun it tells them itself.
        if (!w.reportArmed && !dispatch::shutdown::hasBegun()) arm = w.reportArmed = true;
      } else {
        recent = {messageCode, hash, line.text.size(), now, true};
        w.push(std::move(line));
      }
    }
    pump = w.takesPump();
  }
  if (pump) queuePump();
  if (arm) armNotWrittenReport();
}

void VUZMonitor::queuePump() {
  std::weak_ptr<VUZMonitor> weak = weak_from_this();
  monitorQueue_->async([weak, queued = Waiting::QueuedPump(waiting_)]() mutable {
    queued.unmark();
    if (auto self = weak.lock()) {
      TV_DISPATCH_CHECK_SEQUENCE(self->monitorSequence_);
      self->pump();
    }
  });
}

void VUZMonitor::pump() {
  std::vector<WaitingLine> lines;
  SampledSum sampled;
  {
    dispatch::MutexLock lock(waiting_->mutex);
    lines.swap(waiting_->lines);
    sampled = std::exchange(waiting_->sampled, {});
  }
  if (!lines.empty()) {
    const std::string tag = logTag();
    std::size_t bytes = 0;
    for (const WaitingLine& line : lines) {
      logger_->logMessage(line.text, tag, line.code, line.level);
      bytes += line.bytes;
    }
    const std::size_t count = lines.size();
    lines = {};  // the utilities logger holds its own copies now
    // The lines keep their places until the utilities logger has written
    // them: what it holds for standard error stays within the same bound.
    DUVLoggerAfterWrites([written = Waiting::WrittenLines(waiting_, count, bytes)] {});
  }
  // Each save rewrites the suite's file: the sampled reports that came
  // since the last pump, however many, cost one. Saved here and not by a work
  // item of its own, so that the shutdown's drain, which runs what was
  // queued before it and nothing queued after, does not leave it behind.
  if (sampled.count > 0) {
    monitoringSampledData_.insertOrUpdateSampledDataWithKey(sampled.key, sampled.context, sampled.count,
                                                            sampled.firstReported);
    saveSample();
  }
}

void VUZMonitor::armNotWrittenReport() {
  std::weak_ptr<VUZMonitor> weak = weak_from_this();
  dispatch::Queue::global(dispatch::QoS::Utility)->after(VUZMonitorNotWrittenReportInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Once the shutdown has begun it tells them itself.
    if (dispatch::shutdown::hasBegun()) {
      dispatch::MutexLock lock(self->waiting_->mutex);
      self->waiting_->reportArmed = false;
      return;
    }
    self->tellReportsNotWritten();
  });
}

void VUZMonitor::tellReportsNotWritten() {
  std::uint64_t count = 0;
  std::array<CodeCount, kCountedCodes> byCode{};
  std::size_t codes = 0;
  {
    // Disarmed as the counts are taken: a report counted from now on arms
    // the next report, and none is told twice.
    dispatch::MutexLock lock(waiting_->mutex);
    waiting_->reportArmed = false;
    count = std::exchange(waiting_->notWritten, 0);
    byCode = waiting_->notWrittenByCode;
    codes = std::exchange(waiting_->countedCodes, 0);
  }
  if (count == 0) return;
  std::sort(byCode.begin(), byCode.begin() + static_cast<std::ptrdiff_t>(codes),
            [](const CodeCount& a, const CodeCount& b) {
              return a.count > b.count || (a.count == b.count && a.code < b.code);
            });
  std::string most;
  for (std::size_t i = 0; i < std::min(codes, kToldCodes); ++i) {
    if (i > 0) most += ", ";
    most += messageCodeText(byCode[i].code) + " " + std::to_string(byCode[i].count);
  }
  constexpr VUZLogLevel kLevel = 1;
  constexpr std::string_view kMessage =
      "Log reports not written (repeated, or too many waiting). Reports, most frequent codes";
  constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const ns::Array contexts{static_cast<std::int64_t>(std::min(count, kMaxCount)), most};
  // The count and the codes are the monitor's own figures, never a caller's
  // value: printed as they are even where contexts are encoded.
  WaitingLine line;
  line.text = stringWithLogMessage(kMessage, kLevel, contexts, false);
  line.code = VUZMonitorReportsNotWrittenCode;
  line.level = kLevel;
  line.bytes = line.text.size() + VUZMonitorWaitingLineOverhead;
  const bool printed = isLoggable(kLevel);
  std::string context = encodedStringWithContextArray(contexts, false);
  std::string key = monitoringDataKeyWithMessage(kMessage, kLevel, libraryVersion_);
  bool pump = false;
  {
    dispatch::MutexLock lock(waiting_->mutex);
    waiting_->addSampled(std::move(key), std::move(context));
    if (printed) waiting_->push(std::move(line));
    pump = waiting_->takesPump();
  }
  if (pump) queuePump();
  // Heard once it waits: whoever waits for the monitor after hearing it finds it there.
  if (observed_.load(std::memory_order_relaxed)) {
    notifyObserver(kLevel, VUZMonitorReportsNotWrittenCode, kMessage, contexts);
  }
}

std::uint64_t VUZMonitor::reportsNotWrittenForTesting() const {
  dispatch::MutexLock lock(waiting_->mutex);
  return waiting_->notWrittenEver;
}

void VUZMonitor::notifyObserver(VUZLogLevel level, std::int64_t messageCode, std::string_view message,
                                const ns::Array& contexts) {
  ReportObserver observer;
  {
    dispatch::MutexLock lock(observerMutex_);
    observer = observer_;
  }
  if (observer) observer(level, messageCode, std::string(message), contexts);
}

void VUZMonitor::setReportObserverForTesting(ReportObserver observer) {
  dispatch::MutexLock lock(observerMutex_);
  observed_.store(static_cast<bool>(observer));
  observer_ = std::move(observer);
}

void VUZMonitor::waitForQueuedWork() {
  if (dispatch::isOnQueue(monitorQueue_) || monitorQueue_->isClosed()) return;
  // Behind what is queued, what waits is handed on (and saved) now.
  monitorQueue_->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(monitorSequence_);
    pump();
  });
}

// ---------------------------------------------------------------------------
// Switches

void VUZMonitor::applyUtilitiesLevel(DUVLoggerLevel level) const {
  if (!deferToRIRLogger_.load()) DUVSetLoggerLevel(level);
}

void VUZMonitor::setDebugModeEnabled(bool enabled) {
  auto preferences = VUZUserDefaults::sharedUserDefaults();
  if (enabled && isDebugModeAllowed()) {
    logLevel_.store(7);
    applyUtilitiesLevel(DUVLoggerLevelDebug);
    preferences->setBool(true, VUZPersistedConfigDebugModeKey);
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(6);
    applyUtilitiesLevel(DUVLoggerLevelNotice);
    preferences->removeObjectForKey(VUZPersistedConfigDebugModeKey);
    debugModeEnabled_.store(false);
  }
}

void VUZMonitor::setSSTDebugModeEnabled(bool enabled) {
  if (enabled) {
    logLevel_.store(7);
    applyUtilitiesLevel(DUVLoggerLevelDebug);
    logWithLevel(7, 24006, "SST debug mode is on");
  } else {
    logLevel_.store(6);
    applyUtilitiesLevel(DUVLoggerLevelNotice);
    logWithLevel(7, 24007, "SST debug mode is off");
  }
  debugModeEnabled_.store(enabled);
}

void VUZMonitor::setVerboseLoggingEnabled(bool enabled) {
  auto preferences = VUZUserDefaults::sharedUserDefaults();
  if (enabled && isDebugModeAllowed()) {
    logLevel_.store(8);
    applyUtilitiesLevel(DUVLoggerLevelDebug);
    preferences->setBool(true, VUZPersistedConfigVerboseLoggingKey);
    verboseLoggingEnabled_.store(true);
  } else {
    const VUZLogLevel level = isDebugModeEnabled() ? 7 : 6;
    logLevel_.store(level);
    applyUtilitiesLevel(ANMASLLogger::DUVLoggerLevelFromLogLevel(level));
    preferences->removeObjectForKey(VUZPersistedConfigVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

// ---------------------------------------------------------------------------
// Work on the monitor queue

void VUZMonitor::migrateStoredData() {
  auto preferences = VUZUserDefaults::sharedUserDefaults();
  std::int64_t state = monitorUserDefaults_->integerForKey(VUZMonitorMigrationStateKey);
  if (state == 0) {
    // A sample already in the suite is newer than the old place's: keep it.
    const ns::Value old = preferences->objectForKey(VUZUserDefaultsHealthMonitorKey);
    if (old.isArray() && monitorUserDefaults_->objectForKey(VUZUserDefaultsHealthMonitorKey).isNull()) {
      monitorUserDefaults_->setObject(old, VUZUserDefaultsHealthMonitorKey);
    }
    monitorUserDefaults_->setInteger(VUZMonitorMigrationStateCopied, VUZMonitorMigrationStateKey);
    monitorUserDefaults_->synchronize();
    state = VUZMonitorMigrationStateCopied;
  }
  if (state == VUZMonitorMigrationStateCopied) {
    preferences->removeObjectForKey(VUZUserDefaultsHealthMonitorKey);
    preferences->synchronize();
    monitorUserDefaults_->setInteger(VUZMonitorMigrationStateComplete, VUZMonitorMigrationStateKey);
    monitorUserDefaults_->synchronize();
  }
}

void VUZMonitor::loadSample() {
  monitoringSampledData_ = VUZMonitoringSampledData(monitorUserDefaults_->objectForKey(VUZUserDefaultsHealthMonitorKey));
}

void VUZMonitor::processLaunchArguments(const std::vector<std::string>& arguments) {
  auto has = [&](std::string_view argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
  };
  deferToRIRLogger_.store((has("-RIRDebugDisabled") || has("-RIRDebugEnabled")) &&
                          objc::objc_getClass("RIRConfiguration") != nullptr);
  auto preferences = VUZUserDefaults::sharedUserDefaults();
  if (has("-noVUZAnalyticsDebugEnabled") || has("-noRIZEzedidevoDebugEnabled") || has("-RIRDebugDisabled")) {
    setDebugModeEnabled(false);
  } else if (preferences->boolForKey(VUZPersistedConfigDebugModeKey) || has("-VUZAnalyticsDebugEnabled") ||
             has("-RIZEzedidevoDebugEnabled") || has("-RIRDebugEnabled")) {
    setDebugModeEnabled(true);
  }
  if (has("-VUZAnalyticsVerboseLoggingDisabled") || has("-RIZEzedidevoVerboseLoggingDisabled")) {
    setVerboseLoggingEnabled(false);
  } else if (preferences->boolForKey(VUZPersistedConfigVerboseLoggingKey) ||
             has("-VUZAnalyticsVerboseLoggingEnabled") || has("-RIZEzedidevoVerboseLoggingEnabled")) {
    setVerboseLoggingEnabled(true);
  }
}

void VUZMonitor::saveSample() {
  monitorUserDefaults_->setObject(monitoringSampledData_.sampledData(), VUZUserDefaultsHealthMonitorKey);
  monitorUserDefaults_->synchronize();
}

std::optional<std::string> VUZMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                                 double lastSampledTimestamp) {
  std::optional<std::string> answer;
  monitorQueue_->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(monitorSequence_);
    answer = monitoringSampledData_.monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp);
    if (answer) saveSample();
  });
  return answer;
}

std::optional<std::string> VUZMonitor::pendingMonitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                                        double lastSampledTimestamp,
                                                                                        double* sampleTimestamp) {
  std::optional<std::string> answer;
  monitorQueue_->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(monitorSequence_);
    answer = monitoringSampledData_.pendingMonitoringDataForDispatchWithSamplePeriod(samplePeriod,
                                                                                     lastSampledTimestamp,
                                                                                     sampleTimestamp);
  });
  return answer;
}

void VUZMonitor::didDispatchMonitoringDataSampledAt(double sampleTimestamp) {
  if (sampleTimestamp == 0) return;
  monitorQueue_->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(monitorSequence_);
    if (monitoringSampledData_.removeSampleFirstFilledAt(sampleTimestamp)) saveSample();
  });
}

void VUZMonitor::clearMonitoringData() {
  monitorQueue_->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(monitorSequence_);
    auto preferences = VUZUserDefaults::sharedUserDefaults();
    preferences->removeObjectForKey(VUZPersistedConfigDebugModeKey);
    preferences->removeObjectForKey(VUZUserDefaultsHealthMonitorKey);
    monitorUserDefaults_->removeObjectForKey(VUZUserDefaultsHealthMonitorKey);
    loadSample();
  });
}

VUZMonitor& VUZMeasurementMonitor() {
  // Never destroyed: objects released while the process exits still report.
  static auto* shared = new ns::SharedInstance<VUZMonitor>("VUZMonitor", [] {
    auto monitor = VUZMonitor::initWithLibraryVersion(VUZMeasurementLibraryVersion);
    const std::weak_ptr<VUZMonitor> weak = monitor;
    // The armed report of reports not written would fire on a global queue
    // while the exit destroys what it reads: the shutdown tells them at once,
    // with the other timers, and none is armed after.
    dispatch::shutdown::add(dispatch::shutdown::Stage::CancelTimers, dispatch::shutdown::rank::kTimers,
                            "VUZMonitor.reportsNotWritten", [weak](const dispatch::shutdown::Budget&) {
                              if (auto monitor = weak.lock()) monitor->tellReportsNotWritten();
                              return dispatch::shutdown::StepResult{};
                            });
    // The monitor's queued work (lines, a migration, a sample save) finishes
    // in the shutdown, after the queues whose reports it prints and samples:
    // what those could not write is told first, then the queue drains and closes.
    dispatch::shutdown::add(dispatch::shutdown::Stage::DrainQueues, dispatch::shutdown::rank::kMeasurementMonitor,
                            "VUZMonitor", [weak](const dispatch::shutdown::Budget& budget) {
                              dispatch::shutdown::StepResult result;
                              const auto monitor = weak.lock();
                              if (!monitor) return result;
                              monitor->tellReportsNotWritten();
                              const auto outcome =
                                  monitor->monitorQueue()->close(budget.deadline, budget.holdDeadline);
                              result.skipped = outcome.dropped;
                              result.held = !outcome.heldInTime;
                              return result;
                            });
    return monitor;
  });
  return shared->instance();
}
