#pragma once
// The measurement upload endpoint ("/a") as a handler to mount on the local
// server: it takes batches, decodes them with the SDK's own wire codec,
// records each one and answers as a test scripted.
//
// An upload is a POST whose body is gzip-encoded ("Content-Encoding: gzip")
// and inflates to an encoded MeasurementBatch. Every request that reaches the
// handler is recorded; one that is not such an upload (another method, no or
// another content encoding, a body that does not inflate within
// kMaxInflatedBytes or does not decode) is answered 400, keeps the scripted
// replies for the next real upload, and is recorded with its problem and
// without a batch. A well-formed upload takes the next scripted reply, or the
// default one (204, no body, until a test sets another); a reply may be any
// status, with headers such as Retry-After, or a closed connection
// (Reply::closedConnection()), recorded with status 0.
//
// An upload is recorded before its reply goes out, so a test that waited for
// it may still have to wait for the client to see the reply.
//
// Printing: describe() renders an upload as readable lines (the request, each
// bundle's fields, its events by name with their parameters, its user
// properties); identifiers and tokens are shown as "<redacted>". With a
// printer set, the lines of each upload go to it as the upload arrives (on
// the connection's thread).
//
// Mounting: server.mount(std::string(UploadCollector::kPath), collector.handler()).
// The handler holds the collector's state, not the collector: it may outlive it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"
#include "services/LocalServer.h"

namespace services {

// An event of an uploaded bundle, read back from its wire form.
struct UploadedEvent {
  std::string name;
  std::int64_t timestampMillis = 0;
  // Each parameter's string, integer or double value; an array parameter is
  // an array of dictionaries (its items' named values). A parameter without
  // a name or value is left out.
  ns::Dictionary parameters;
  // The event as it came, for its other fields.
  std::shared_ptr<ANMPBEvent> message;
};

struct UploadedBundle {
  // A bundle read back the way the collector reads the bundles of a batch
  // (also one taken from the upload queue).
  static UploadedBundle fromMessage(std::shared_ptr<ANMPBMeasurementBundle> message);

  std::shared_ptr<ANMPBMeasurementBundle> message;
  std::vector<UploadedEvent> events;
  // Each user property's value (string, integer or double), by name.
  ns::Dictionary userProperties;

  // A singular field by its tag: the integer of an int32, int64, enum or bool
  // field, the text of a string field; nullopt when absent or of the other kind.
  std::optional<std::int64_t> integerField(std::uint32_t tag) const;
  std::optional<std::string> stringField(std::uint32_t tag) const;
  // The names of its events, in order.
  std::vector<std::string> eventNames() const;
};

struct CollectedUpload {
  RecordedRequest request;
  // The status answered; 0 when the connection was closed without a reply.
  int status = 0;
  // Null when the request was not a well-formed upload; `problem` says why.
  std::shared_ptr<ANMPBMeasurementBatch> batch;
  std::string problem;
  std::size_t inflatedSize = 0;
  std::vector<UploadedBundle> bundles;
};

class UploadCollector {
 public:
  static constexpr std::string_view kPath = "/a";
  // The largest inflated body taken; a larger one is answered 400.
  static constexpr std::size_t kMaxInflatedBytes = 64u * 1024 * 1024;
  // Tags of bundle fields that identify a device, a user or an installation.
  static const std::vector<std::uint32_t>& redactedBundleTags();

  UploadCollector();
  ~UploadCollector();
  UploadCollector(const UploadCollector&) = delete;
  UploadCollector& operator=(const UploadCollector&) = delete;

  Handler handler() const;
  // The next well-formed uploads get these replies, one each, in turn;
  // appended after replies still waiting.
  void scriptReplies(std::vector<Reply> replies);
  void setDefaultReply(Reply reply);
  // Receives the lines of every upload that arrives from now on (null: none).
  void setPrinter(std::function<void(const std::string& line)> printer);

  // Everything that reached the handler, well-formed or not.
  std::vector<CollectedUpload> uploads() const;
  std::size_t uploadCount() const;
  // Waits until at least `count` requests reached the handler; false when the limit passed first.
  bool waitForUploadCount(std::size_t count, std::chrono::milliseconds limit) const;
  void clear();

  // The upload as readable lines, secrets redacted.
  static std::vector<std::string> describe(const CollectedUpload& upload);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services
