/*
 * Turns a JSON script into encoded channel messages, then sends them one at a time through the
 * engine's Dart side and prints each outcome as a line of JSON. Parsing does all the encoding up
 * front, so a bad entry rejects the whole script before anything is sent. The runner is a loop
 * made of main queue items: a step sends the entry at the current index, polling waits for its
 * reply or the deadline, the reply is reported, the index advances and another step is queued.
 * Each step first prints events that have arrived on listened channels, and the step that finds no
 * entries left calls the completion callback once.
 */
#include "appkit/DartScript.h"

#include <set>

#include "appkit/DartScriptValue.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterEngine.h"
#include "foundation/FileManager.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Thrown by the helpers below and caught in DartScript::parse, which puts the entry's number in
// front of the text, so it never reaches a caller of parse.
struct ParseFailure {
  std::string why;
};

// Callers have already seen the key in the entry, so a failure here means a value of another type
// or an empty string.
const std::string& stringField(const ns::Dictionary& entry, const std::string& key) {
  auto s = entry.at(key).ifString();
  if (!s || s->empty()) throw ParseFailure{"\"" + key + "\" must be a non-empty string"};
  return *s;
}

// A missing key gives a null value rather than a failure, which is what lets "arguments" be left
// out.
ns::Value valueField(const ns::Dictionary& entry, const std::string& key) {
  auto it = entry.find(key);
  if (it == entry.end()) return {};
  std::string error;
  auto v = dartscript::valueFromJSON(it->second, &error);
  if (!v) throw ParseFailure{"\"" + key + "\": " + error};
  return *v;
}

// A value can be valid JSON and still be refused by the codec; turning that exception into a
// ParseFailure makes it an ordinary parse error with an entry number.
ns::Data encodeMessage(const ns::Value& value) {
  try {
    return dartscript::messageCodec()->encode(value);
  } catch (const ns::Exception& e) {
    throw ParseFailure{"the value cannot be encoded: " + e.reason()};
  }
}

ns::Data encodeCall(const std::string& method, const ns::Value& arguments) {
  try {
    return dartscript::methodCodec()->encodeMethodCall(FlutterMethodCall{method, arguments});
  } catch (const ns::Exception& e) {
    throw ParseFailure{"the arguments cannot be encoded: " + e.reason()};
  }
}

// Takes the set by value so that "comment" can be added to it: that key is accepted beside every
// kind of entry.
void onlyKeys(const ns::Dictionary& entry, std::set<std::string> allowed) {
  allowed.insert("comment");
  for (auto& [key, value] : entry)
    if (!allowed.count(key)) throw ParseFailure{"unexpected key \"" + key + "\""};
}

// One entry; nullopt for a comment.
std::optional<DartScriptEntry> parseEntry(const ns::Value& value) {
  auto d = value.ifDictionary();
  if (!d) throw ParseFailure{"an entry must be a JSON object"};
  auto& entry = *d;
  if (auto c = entry.find("comment"); c != entry.end() && !c->second.isString())
    throw ParseFailure{"\"comment\" must be a string"};
  DartScriptEntry out;
  if (entry.count("wait")) {
    onlyKeys(entry, {"wait"});
    const ns::Value& seconds = entry.at("wait");
    // Anything but a number becomes -1, so the range check below refuses it with the same message:
    // "5" in quotes and -3 fail alike.
    const double s = seconds.isInteger() || seconds.isDouble() ? seconds.numberAsDouble() : -1;
    // Written so that NaN fails too.
    if (!(s >= 0 && s <= DartScript::kMaxWait)) throw ParseFailure{"\"wait\" must be a number of seconds from 0 to 60"};
    out.kind = DartScriptEntry::Kind::Wait;
    out.seconds = s;
    return out;
  }
  if (entry.count("listen") || entry.count("cancel")) {
    bool listen = entry.count("listen") != 0;
    if (listen && entry.count("cancel")) throw ParseFailure{"an entry cannot both listen and cancel"};
    // The key serves twice, as the JSON field holding the channel and as the name of the method
    // called on it: {"listen": "c"} becomes a call of "listen" on channel "c".
    const std::string key = listen ? "listen" : "cancel";
    onlyKeys(entry, {key, "arguments"});
    out.kind = listen ? DartScriptEntry::Kind::Listen : DartScriptEntry::Kind::Cancel;
    out.channel = stringField(entry, key);
    out.method = key;
    out.bytes = encodeCall(key, valueField(entry, "arguments"));
    return out;
  }
  if (!entry.count("channel")) {
    // Any key other than "comment" fails here by name, so the last throw is left for an empty
    // object: {"foo": 1} reports the unexpected key, {} reports what an entry needs.
    onlyKeys(entry, {});
    if (entry.count("comment")) return std::nullopt;
    throw ParseFailure{"an entry needs \"channel\", \"listen\", \"cancel\" or \"comment\""};
  }
  out.channel = stringField(entry, "channel");
  // Counts the forms present: a channel alone gives 0, "message" together with "method" gives 2,
  // and both are refused.
  int forms = int(entry.count("message")) + int(entry.count("method")) + int(entry.count("base64"));
  if (forms != 1) throw ParseFailure{"a channel entry needs exactly one of \"message\", \"method\" and \"base64\""};
  if (entry.count("message")) {
    onlyKeys(entry, {"channel", "message"});
    out.kind = DartScriptEntry::Kind::Message;
    out.bytes = encodeMessage(valueField(entry, "message"));
  } else if (entry.count("method")) {
    onlyKeys(entry, {"channel", "method", "arguments"});
    out.kind = DartScriptEntry::Kind::Method;
    auto m = entry.at("method").ifString();
    if (!m) throw ParseFailure{"\"method\" must be a string"};
    out.method = *m;
    out.bytes = encodeCall(out.method, valueField(entry, "arguments"));
  } else {
    onlyKeys(entry, {"channel", "base64"});
    out.kind = DartScriptEntry::Kind::Raw;
    auto b = entry.at("base64").ifString();
    // A value that is not a string and a string that does not decode both end as nullopt, so one
    // check covers them.
    auto bytes = b ? dartscript::base64Decode(*b) : std::nullopt;
    if (!bytes) throw ParseFailure{"\"base64\" must be a base64 string"};
    out.bytes = std::move(*bytes);
  }
  return out;
}

}  // namespace

// Stops at the first bad entry and returns no partial script. Entries are numbered from 1 and
// comments count too, so a fault at index 2 reads "entry 3: ...". `error` may be null.
std::optional<DartScript> DartScript::parse(std::string_view text, std::string* error) {
  ns::JSONReadingOptions options;
  options.maxDepth = kMaxDepth;
  options.keepsOutOfRangeIntegers = true;
  ns::Error jsonError;
  auto json = ns::JSON::parse(text, &jsonError, options);
  if (!json) {
    if (error) *error = "not valid JSON: " + jsonError.localizedDescription();
    return std::nullopt;
  }
  auto list = json->ifArray();
  if (!list) {
    if (error) *error = "a script is a JSON array of entries";
    return std::nullopt;
  }
  DartScript script;
  for (std::size_t i = 0; i < list->size(); ++i) {
    try {
      if (auto entry = parseEntry((*list)[i])) script.entries.push_back(std::move(*entry));
    } catch (const ParseFailure& f) {
      if (error) *error = "entry " + std::to_string(i + 1) + ": " + f.why;
      return std::nullopt;
    }
  }
  return script;
}

std::optional<DartScript> DartScript::load(const std::string& path, std::string* error) {
  ns::Error readError;
  auto text = ns::FileManager::stringContentsAtPath(path, &readError, kMaxBytes);
  if (!text) {
    if (error) *error = "cannot read the script " + path + ": " + readError.localizedDescription();
    return std::nullopt;
  }
  // Parses into a local string so that the path can go in front, giving "script <path>: entry 3:
  // ...".
  std::string why;
  auto script = parse(*text, &why);
  if (!script && error) *error = "script " + path + ": " + why;
  return script;
}

// ---------------------------------------------------------------------------
// Running

std::shared_ptr<DartScriptRunner> DartScriptRunner::make(std::shared_ptr<FlutterEngine> engine, DartScript script,
                                                         Output output, std::function<void()> done,
                                                         double timeoutSeconds) {
  // Passkey is a private type: the constructor has to be public for make_shared, but is meant to
  // be reached through here. Shared ownership is required, since the queued steps use
  // weak_from_this.
  return std::make_shared<DartScriptRunner>(Passkey{}, std::move(engine), std::move(script), std::move(output),
                                            std::move(done), timeoutSeconds);
}

DartScriptRunner::DartScriptRunner(Passkey, std::shared_ptr<FlutterEngine> engine, DartScript script, Output output,
                                   std::function<void()> done, double timeoutSeconds)
    : engine_(std::move(engine)),
      script_(std::move(script)),
      output_(std::move(output)),
      done_(std::move(done)),
      timeout_(timeoutSeconds) {}

void DartScriptRunner::start() {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  step();
}

// Events are reported before anything else, so those that arrived during the previous entry are
// printed ahead of the next one's output, and those of the last entry before `done_` is called.
void DartScriptRunner::step() {
  reportEvents();
  if (next_ >= script_.entries.size()) {
    if (finished_) return;
    finished_ = true;
    if (done_) done_();
    return;
  }
  const auto& entry = script_.entries[next_];
  // Queued work holds only a weak pointer, here and in poll. If the owner drops the runner, the
  // script stops quietly and `done_` is not called, so the owner must keep it until it finishes.
  if (entry.kind == DartScriptEntry::Kind::Wait) {
    // The main loop goes on running meanwhile: this is only a later step.
    std::weak_ptr<DartScriptRunner> weak = weak_from_this();
    dispatch::Queue::main()->after(entry.seconds, [weak] {
      if (auto self = weak.lock()) {
        TV_DISPATCH_CHECK_SEQUENCE(self->sequence_);
        ++self->next_;
        self->step();
      }
    });
    return;
  }
  if (entry.kind == DartScriptEntry::Kind::Listen) {
    // The channel is recorded before the message goes out, so events that arrive along with the
    // reply are printed too. A cancel does not remove it, so a later end of stream still shows.
    bool known = false;
    for (auto& c : listened_) known = known || c == entry.channel;
    if (!known) listened_.push_back(entry.channel);
  }
  auto pending = engine_->dartSide().send(entry.channel, entry.bytes);
  // The timeout is a double in seconds and has to be cast to the clock's whole ticks; with
  // nanosecond ticks, 0.5 becomes 500000000.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_));
  poll(std::move(pending), deadline, true);
}

void DartScriptRunner::poll(std::shared_ptr<FlutterDartSide::PendingReply> pending,
                            std::chrono::steady_clock::time_point deadline, bool first) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  std::weak_ptr<DartScriptRunner> weak = weak_from_this();
  auto again = [weak, pending, deadline] {
    if (auto self = weak.lock()) self->poll(pending, deadline, false);
  };
  if (first) {
    // The message is delivered by an item on the main queue; look right after it.
    dispatch::Queue::main()->async(again);
    return;
  }
  // Read once and tested before the clock, so a reply found after the deadline has passed is still
  // reported as a reply.
  bool done = pending->isDone();
  if (!done && std::chrono::steady_clock::now() < deadline) {
    // Looks again in a millisecond instead of blocking, because the main queue must stay free to
    // deliver the message and its reply.
    dispatch::Queue::main()->after(0.001, again);
    return;
  }
  // A timeout does not end the script: the entry is reported without a reply and the next one
  // follows.
  report(script_.entries[next_], done ? pending->bytes() : std::nullopt);
  ++next_;
  dispatch::Queue::main()->async([weak] {
    if (auto self = weak.lock()) {
      TV_DISPATCH_CHECK_SEQUENCE(self->sequence_);
      self->step();
    }
  });
}

namespace {

constexpr int kDartReadsNesting = ns::limits::kDartReadDepth;

std::string errorJSON(const FlutterError& e) {
  return "{\"code\":" + dartscript::jsonString(e.code()) +
         ",\"message\":" + (e.message() ? dartscript::jsonString(*e.message()) : std::string("null")) +
         ",\"details\":" + dartscript::jsonFromValue(e.details()) + "}";
}

// The members that describe a method call's answer.
std::string envelopeJSON(const ns::Data& bytes) {
  ns::Error error;
  auto envelope = dartscript::methodCodec()->decodeEnvelope(bytes, &error, kDartReadsNesting);
  // Each return is a bare member with no comma or braces, which the caller adds. The two special
  // outcomes are tested before the last line, which would otherwise print them as plain results.
  if (!envelope) return "\"malformedReply\":\"" + dartscript::base64Encode(bytes) + "\"";
  if (isFlutterMethodNotImplemented(*envelope)) return "\"notImplemented\":true";
  if (auto e = envelope->ifObject<FlutterError>()) return "\"error\":" + errorJSON(*e);
  return "\"result\":" + dartscript::jsonFromValue(*envelope);
}

}  // namespace

// The switch leaves the object open, and each branch after it must add its members and the closing
// brace. The default case serves Message and Raw; a Wait never gets here, as step handles it
// without sending.
void DartScriptRunner::report(const DartScriptEntry& entry, const std::optional<ns::Data>& reply) {
  using dartscript::jsonString;
  std::string line;
  switch (entry.kind) {
    case DartScriptEntry::Kind::Listen: line = "{\"listen\":" + jsonString(entry.channel); break;
    case DartScriptEntry::Kind::Cancel: line = "{\"cancel\":" + jsonString(entry.channel); break;
    case DartScriptEntry::Kind::Method:
      line = "{\"channel\":" + jsonString(entry.channel) + ",\"method\":" + jsonString(entry.method);
      break;
    default: line = "{\"channel\":" + jsonString(entry.channel); break;
  }
  // Tested before the kind, since every later branch reads the reply's bytes.
  if (!reply) {
    line += ",\"noReply\":true}";
  } else if (entry.kind == DartScriptEntry::Kind::Raw) {
    line += ",\"base64\":\"" + dartscript::base64Encode(*reply) + "\"}";
  } else if (entry.kind == DartScriptEntry::Kind::Message) {
    ns::Error error;
    auto value = dartscript::messageCodec()->decode(*reply, &error, kDartReadsNesting);
    if (value) line += ",\"reply\":" + dartscript::jsonFromValue(*value) + "}";
    else line += ",\"malformedReply\":\"" + dartscript::base64Encode(*reply) + "\"}";
  } else {
    line += "," + envelopeJSON(*reply) + "}";
  }
  if (output_) output_(line);
}

void DartScriptRunner::reportEvents() {
  using dartscript::jsonString;
  for (const auto& channel : listened_) {
    auto messages = engine_->dartSide().messagesOn(channel);
    // The count outlives the call, so each message is printed once: with 2 seen and 5 in the list,
    // indexes 2 to 4 are printed and the next call starts at 5.
    auto& seen = eventsSeen_[channel];
    for (; seen < messages.size(); ++seen) {
      const auto& bytes = messages[seen];
      std::string line = "{\"channel\":" + jsonString(channel);
      // An empty message is how a Flutter event channel signals the end of its stream, so it must
      // be caught before decoding, where it would not count as an envelope.
      if (bytes.empty()) {
        line += ",\"endOfStream\":true}";
      } else {
        ns::Error error;
        auto envelope = dartscript::methodCodec()->decodeEnvelope(bytes, &error, kDartReadsNesting);
        if (!envelope) line += ",\"malformedEvent\":\"" + dartscript::base64Encode(bytes) + "\"}";
        else if (auto e = envelope->ifObject<FlutterError>()) line += ",\"eventError\":" + errorJSON(*e) + "}";
        else line += ",\"event\":" + dartscript::jsonFromValue(*envelope) + "}";
      }
      if (output_) output_(line);
    }
  }
}
