#pragma once
// The scripted Dart side: a script of messages that the host sends on its
// channels exactly as the Dart program would, printing every reply as one line
// of JSON. Values are written in the tagged JSON form of DartScriptValue.h.
//
// A script is a JSON array of entries (objects):
//   {"channel": C, "message": V}                 a basic message, standard codec
//   {"channel": C, "method": M, "arguments": A}  a method call, standard method codec
//                                                ("arguments" may be left out: null)
//   {"channel": C, "base64": B}                  raw bytes, sent as they are
//   {"listen": C, "arguments": A}                starts listening on an event channel
//   {"cancel": C, "arguments": A}                stops listening
//   {"wait": S}                                  runs the main loop for S seconds (a number
//                                                from 0 to 60) before the next entry, so that
//                                                background work (an upload, an installations
//                                                request) can finish; prints nothing
//   {"comment": T}                               nothing; "comment" may also go with any entry
// Entries run one after the other; each waits for its reply (at most the
// runner's timeout) before the next is sent.
//
// Output, one line per entry (none for a comment):
//   {"channel":C,"reply":V}                      a basic message's reply (null for none)
//   {"channel":C,"method":M,"result":V}          a method's result, or in place of "result":
//       "error":{"code":..,"message":..,"details":..}, "notImplemented":true
//   {"channel":C,"base64":B}                     the raw reply's bytes
//   {"listen":C,...} / {"cancel":C,...}          as for a method
//   any entry: "noReply":true when no answer came in time, or
//              "malformedReply":B when the reply could not be decoded.
// Events that arrive on a channel listened to are printed after the entry
// during which they arrived: {"channel":C,"event":V}, {"channel":C,
// "eventError":{...}}, {"channel":C,"endOfStream":true}.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/SequenceChecker.h"
#include "flutter/FlutterDartSide.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"

class FlutterEngine;

struct DartScriptEntry {
  enum class Kind { Message, Method, Raw, Listen, Cancel, Wait };
  Kind kind = Kind::Message;
  std::string channel;
  std::string method;  // Method, Listen ("listen"), Cancel ("cancel")
  ns::Data bytes;      // the encoded message
  double seconds = 0;  // Wait
};

class DartScript {
 public:
  // Scripts larger than this are refused.
  static constexpr std::size_t kMaxBytes = ns::limits::kDartScriptBytes;
  // Nesting of the JSON text.
  static constexpr std::size_t kMaxDepth = ns::limits::kDartScriptDepth;
  // The longest "wait" entry, in seconds.
  static constexpr double kMaxWait = 60;

  // Null, with `error` naming the entry and the fault, when the text is not a valid script.
  static std::optional<DartScript> parse(std::string_view text, std::string* error);
  static std::optional<DartScript> load(const std::string& path, std::string* error);

  std::vector<DartScriptEntry> entries;
};

class DartScriptRunner : public std::enable_shared_from_this<DartScriptRunner> {
  struct Passkey {};

 public:
  using Output = std::function<void(const std::string& line)>;
  static constexpr double kDefaultTimeout = 10;

  // Runs on the main queue; `done` is called once every entry has been answered.
  static std::shared_ptr<DartScriptRunner> make(std::shared_ptr<FlutterEngine> engine, DartScript script, Output output,
                                                std::function<void()> done, double timeoutSeconds = kDefaultTimeout);
  DartScriptRunner(Passkey, std::shared_ptr<FlutterEngine> engine, DartScript script, Output output,
                   std::function<void()> done, double timeoutSeconds);

  // Starts sending (main queue).
  void start();
  bool isFinished() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    return finished_;
  }

 private:
  void step() TV_REQUIRES(sequence_);
  void poll(std::shared_ptr<FlutterDartSide::PendingReply> pending, std::chrono::steady_clock::time_point deadline,
            bool first);
  void report(const DartScriptEntry& entry, const std::optional<ns::Data>& reply) TV_REQUIRES(sequence_);
  void reportEvents() TV_REQUIRES(sequence_);

  std::shared_ptr<FlutterEngine> engine_;
  DartScript script_;
  Output output_;
  std::function<void()> done_;
  double timeout_;
  // Every step runs on the main queue.
  dispatch::SequenceChecker sequence_{dispatch::Queue::main()};
  std::size_t next_ TV_GUARDED_BY(sequence_) = 0;
  bool finished_ TV_GUARDED_BY(sequence_) = false;
  std::vector<std::string> listened_ TV_GUARDED_BY(sequence_);  // in order of the first listen
  // Channel -> messages already printed.
  std::map<std::string, std::size_t> eventsSeen_ TV_GUARDED_BY(sequence_);
};
