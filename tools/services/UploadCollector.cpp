/*
 * Receives measurement uploads for a test: it checks and decodes a request, picks the answer,
 * prints the upload if asked and records it. A request enters through the lambda from handler()
 * and goes to State::answer, whose decode step reads the batch through schema lookups and
 * readBundle, which turns wire messages into plain values. The collector and its handlers share
 * one State, so replies and a printer set later also reach a handler already mounted. In answer
 * the order matters: the status is set before describe renders it, and the upload is recorded
 * last.
 */
#include "services/UploadCollector.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>

#include "dispatch/ThreadSafety.h"
#include "foundation/NoDestroy.h"
#include "measurement/proto/MessageSchema.h"
#include "services/ScriptedService.h"

namespace services {

namespace {

// The field index of a tag in a message's table; -1 when the message keeps no such field.
std::int32_t indexOfTag(const nano::MessageSchema& schema, std::uint32_t tag) {
  // Callers know a field by its wire tag, but the accessors take its position in the table, so the
  // tag is searched for here.
  for (std::uint32_t i = 0; i < schema.fieldCount; ++i) {
    if (schema.fields[i].tag == tag) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// The kinds integerAt reads; a string, double or message field fails this mask and counts as
// absent.
constexpr std::uint32_t kIntegerKinds = nano::kBool | nano::kEnum | nano::kInt32 | nano::kUInt32 | nano::kInt64 |
                                        nano::kUInt64;

bool isSingular(const nano::FieldSchema& field) { return (field.flags & nano::kSingular) != 0; }

std::optional<std::int64_t> integerAt(NANOMessageRef message, const nano::MessageSchema& schema, std::uint32_t tag) {
  const std::int32_t index = indexOfTag(schema, tag);
  // The index is tested before it touches the table, since -1 would read in front of the first
  // entry.
  if (index < 0 || !message) return std::nullopt;
  const nano::FieldSchema& field = schema.fields[index];
  if (!isSingular(field) || !(field.flags & kIntegerKinds) || !NANOHasField(message, index)) return std::nullopt;
  // The getter has to fit the field's width: bool first, then the two 64-bit kinds, which leaves
  // enum, int32 and uint32 to the last line.
  if (field.flags & nano::kBool) return NANOGetBool(message, index) ? 1 : 0;
  if (field.flags & (nano::kInt64 | nano::kUInt64)) return NANOGetInt64(message, index);
  return NANOGetInt32(message, index);
}

std::optional<double> doubleAt(NANOMessageRef message, const nano::MessageSchema& schema, std::uint32_t tag) {
  const std::int32_t index = indexOfTag(schema, tag);
  if (index < 0 || !message || !(schema.fields[index].flags & nano::kDouble) || !NANOHasField(message, index)) {
    return std::nullopt;
  }
  return NANOGetDouble(message, index);
}

// Makes no NANOHasField check of its own: presence rests on what NANOGetString returns, and
// scalarOfParam needs nullopt for an unset string to move on to the integer.
std::optional<std::string> stringAt(NANOMessageRef message, const nano::MessageSchema& schema, std::uint32_t tag) {
  const std::int32_t index = indexOfTag(schema, tag);
  if (index < 0 || !message || !(schema.fields[index].flags & nano::kString)) return std::nullopt;
  return NANOGetString(message, index);
}

// Keeps the list's order but drops elements that are not a Message, so the result holds no null
// pointer and may be shorter than the list. An unknown tag or a null message gives an empty
// vector.
template <class Message>
std::vector<std::shared_ptr<Message>> messagesAt(NANOMessageRef message, const nano::MessageSchema& schema,
                                                 std::uint32_t tag) {
  std::vector<std::shared_ptr<Message>> out;
  const std::int32_t index = indexOfTag(schema, tag);
  if (index < 0 || !message) return out;
  const ns::Value list = NANOGetArray(message, index, Message::messageClass());
  if (const ns::Array* items = list.ifArray()) {
    for (const ns::Value& item : *items) {
      if (auto element = item.ifObject<Message>()) out.push_back(std::move(element));
    }
  }
  return out;
}

// Tags of the messages read here.
namespace tag {
// Wire tags, not table indexes; they must agree with the schemas, or the lookups find nothing or
// another field. kParamItems is used at two levels: from an array parameter to its items, and from
// an item to its named values.
constexpr std::uint32_t kBatchBundles = 1;
constexpr std::uint32_t kBundleEvents = 2;
constexpr std::uint32_t kBundleUserAttributes = 3;
constexpr std::uint32_t kEventParams = 1;
constexpr std::uint32_t kEventName = 2;
constexpr std::uint32_t kEventTimestampMillis = 3;
constexpr std::uint32_t kParamName = 1;
constexpr std::uint32_t kParamString = 2;
constexpr std::uint32_t kParamInt = 3;
constexpr std::uint32_t kParamDouble = 5;
constexpr std::uint32_t kParamItems = 6;
constexpr std::uint32_t kAttributeName = 2;
constexpr std::uint32_t kAttributeString = 3;
constexpr std::uint32_t kAttributeInt = 4;
constexpr std::uint32_t kAttributeDouble = 6;
}  // namespace tag

const nano::MessageSchema& paramSchema() { return ANMPBEventParam::schema(); }

// A parameter's own value: its string, integer or double field, else null.
ns::Value scalarOfParam(const ANMPBEventParam& param) {
  // The reference wants a non-const pointer; the cast is sound as long as only getters run on it
  // here.
  NANOMessageRef ref(const_cast<ANMPBEventParam*>(&param));
  if (auto text = stringAt(ref, paramSchema(), tag::kParamString)) return ns::Value(*text);
  if (auto number = integerAt(ref, paramSchema(), tag::kParamInt)) return ns::Value(*number);
  if (auto number = doubleAt(ref, paramSchema(), tag::kParamDouble)) return ns::Value(*number);
  return ns::Value();
}

// Declared ahead because valueOfParam and namedValues call each other. withItems ends the
// recursion: an event's parameters pass true, the values inside an item pass false, so arrays are
// read one level deep.
ns::Dictionary namedValues(const std::vector<std::shared_ptr<ANMPBEventParam>>& params, bool withItems);

// A parameter's value; an array parameter's items are dictionaries of their named values.
ns::Value valueOfParam(const ANMPBEventParam& param, bool withItems) {
  ns::Value scalar = scalarOfParam(param);
  // A scalar wins over items; inside an item the null goes back to namedValues, which drops it.
  if (!scalar.isNull() || !withItems) return scalar;
  const auto items =
      messagesAt<ANMPBEventParam>(const_cast<ANMPBEventParam*>(&param), paramSchema(), tag::kParamItems);
  ns::Array array;
  for (const auto& item : items) {
    // An item has no value of its own, only named parameters under the same tag, so "items" reads
    // as [{item_id="sku-1", quantity=2}].
    array.emplace_back(namedValues(messagesAt<ANMPBEventParam>(item, paramSchema(), tag::kParamItems), false));
  }
  return ns::Value(std::move(array));
}

ns::Dictionary namedValues(const std::vector<std::shared_ptr<ANMPBEventParam>>& params, bool withItems) {
  ns::Dictionary out;
  for (const auto& param : params) {
    const auto name = stringAt(param, paramSchema(), tag::kParamName);
    if (!name || name->empty()) continue;
    ns::Value value = valueOfParam(*param, withItems);
    if (!value.isNull()) out.emplace(*name, std::move(value));
  }
  return out;
}

// Events without a name or timestamp are kept, with "" and 0, so their count and order still match
// the batch.
UploadedBundle readBundle(std::shared_ptr<ANMPBMeasurementBundle> message) {
  UploadedBundle bundle;
  const auto& bundleSchema = ANMPBMeasurementBundle::schema();
  for (const auto& event : messagesAt<ANMPBEvent>(message, bundleSchema, tag::kBundleEvents)) {
    const auto& schema = ANMPBEvent::schema();
    bundle.events.push_back(
        {stringAt(event, schema, tag::kEventName).value_or(""),
         integerAt(event, schema, tag::kEventTimestampMillis).value_or(0),
         namedValues(messagesAt<ANMPBEventParam>(event, schema, tag::kEventParams), true), event});
  }
  for (const auto& attribute : messagesAt<ANMPBUserAttribute>(message, bundleSchema, tag::kBundleUserAttributes)) {
    const auto& schema = ANMPBUserAttribute::schema();
    const auto name = stringAt(attribute, schema, tag::kAttributeName);
    if (!name) continue;
    // The first value found wins, in the order string, integer, double. Assigning by name lets a
    // later attribute replace an earlier one of that name, and an attribute with no value adds no
    // entry.
    if (auto text = stringAt(attribute, schema, tag::kAttributeString)) {
      bundle.userProperties[*name] = ns::Value(*text);
    } else if (auto number = integerAt(attribute, schema, tag::kAttributeInt)) {
      bundle.userProperties[*name] = ns::Value(*number);
    } else if (auto real = doubleAt(attribute, schema, tag::kAttributeDouble)) {
      bundle.userProperties[*name] = ns::Value(*real);
    }
  }
  // Moved only now, because both loops above still read from the message.
  bundle.message = std::move(message);
  return bundle;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, such as UTF-8 sequences, are not
  // negative and do not fall under the control test; they pass unchanged. A newline becomes \x0a,
  // which keeps the text on one line.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string formatDouble(double value) {
  char buffer[64];
  // Without a precision to_chars writes the shortest text that reads back as the same double, 1.5
  // as "1.5" and 2.0 as "2". It adds no terminating null, so the string is built up to result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Calls itself for the elements of arrays and dictionaries. Kinds not handled here fall through to
// description().
std::string formatValue(const ns::Value& value) {
  if (const auto* text = value.ifString()) return quoted(*text);
  if (const auto* number = value.ifInteger()) return std::to_string(*number);
  if (const auto* real = value.ifDouble()) return formatDouble(*real);
  if (const auto* array = value.ifArray()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) out += (i ? ", " : "") + formatValue((*array)[i]);
    return out + "]";
  }
  if (const auto* dictionary = value.ifDictionary()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, item] : *dictionary) {
      out += (first ? "" : ", ") + name + "=" + formatValue(item);
      first = false;
    }
    return out + "}";
  }
  return value.description();
}

bool isRedacted(std::uint32_t tag) {
  const auto& tags = UploadCollector::redactedBundleTags();
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The bundle's singular scalar fields that are set, "name[tag]=value" each, in field-table order.
std::string bundleFields(const UploadedBundle& bundle) {
  const auto& schema = ANMPBMeasurementBundle::schema();
  std::string out;
  for (std::uint32_t i = 0; i < schema.fieldCount; ++i) {
    const nano::FieldSchema& field = schema.fields[i];
    // Repeated and message fields are left out; events and user properties get lines of their own
    // in describe.
    if (!isSingular(field) || (field.flags & nano::kMessage) || !NANOHasField(bundle.message, static_cast<std::int32_t>(i))) {
      continue;
    }
    std::string value;
    // Tested before any reader runs, so the value of a listed field never enters the line; only
    // its name, tag and presence show.
    if (isRedacted(field.tag)) {
      value = "<redacted>";
    } else if (auto number = integerAt(bundle.message, schema, field.tag)) {
      value = std::to_string(*number);
    } else if (auto real = doubleAt(bundle.message, schema, field.tag)) {
      value = formatDouble(*real);
    } else if (auto text = stringAt(bundle.message, schema, field.tag)) {
      value = quoted(*text);
    } else {
      // The field is present but of a kind none of the three readers takes, so only its presence
      // is told.
      value = "<set>";
    }
    out += (out.empty() ? "" : " ") + std::string(field.name) + "[" + std::to_string(field.tag) + "]=" + value;
  }
  return out;
}

}  // namespace

UploadedBundle UploadedBundle::fromMessage(std::shared_ptr<ANMPBMeasurementBundle> message) {
  return readBundle(std::move(message));
}

// Returns the real value even for a tag in redactedBundleTags(), which only affects what describe
// prints.
std::optional<std::int64_t> UploadedBundle::integerField(std::uint32_t tag) const {
  return integerAt(message, ANMPBMeasurementBundle::schema(), tag);
}

std::optional<std::string> UploadedBundle::stringField(std::uint32_t tag) const {
  return stringAt(message, ANMPBMeasurementBundle::schema(), tag);
}

std::vector<std::string> UploadedBundle::eventNames() const {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  return names;
}

// Built at the first call and shared by reference afterwards. isRedacted compares the numbers with
// field.tag, so a new entry must be a tag, not a table index.
const std::vector<std::uint32_t>& UploadCollector::redactedBundleTags() {
  // resettable_device_id, app_instance_id, vendor_device_id, the installation
  // ID, the session stitching token, the ephemeral app instance ID.
  static const std::vector<std::uint32_t>& tags =
      ns::neverDestroyed<std::vector<std::uint32_t>>({19, 21, 27, 30, 63, 65});
  return tags;
}

// Held by shared pointer from the collector and from each handler, so it lives until the last of
// them is gone.
struct UploadCollector::State {
  ReplyScript replies;
  Recording<CollectedUpload> uploads;
  // Guards the printer and is held while it runs, so the lines of two uploads arriving together do
  // not mix.
  dispatch::Mutex printerMutex;
  std::function<void(const std::string&)> printer TV_GUARDED_BY(printerMutex);

  // Decodes the request into `upload`; the reason when it is not a well-formed upload.
  static std::optional<std::string> decode(CollectedUpload& upload) {
    const RecordedRequest& request = upload.request;
    // The checks run from the cheapest to the costliest, and the first that fails names the
    // problem.
    if (request.method != "POST") return "method " + quoted(request.method) + ", not POST";
    const auto encoding = request.header("Content-Encoding");
    if (!encoding || *encoding != "gzip") {
      return "Content-Encoding " + (encoding ? quoted(*encoding) : std::string("missing")) + ", not gzip";
    }
    // The limit of 67108864 bytes keeps a small body from inflating without bound.
    const auto inflated = request.decodedBody(kMaxInflatedBytes);
    if (!inflated) return "the body does not inflate";
    // Stored before decoding, so a body that inflates but is no batch is still recorded with its
    // size.
    upload.inflatedSize = inflated->size();
    auto batch = ANMPBMeasurementBatch::initWithBuffer(
        std::span(reinterpret_cast<const std::uint8_t*>(inflated->data()), inflated->size()));
    if (!batch) return "the body does not decode as a batch";
    for (auto& bundle : messagesAt<ANMPBMeasurementBundle>(batch, ANMPBMeasurementBatch::schema(), tag::kBatchBundles)) {
      upload.bundles.push_back(readBundle(std::move(bundle)));
    }
    // Set only once everything has succeeded: a non-null batch is what marks a well-formed upload,
    // and describe relies on it.
    upload.batch = std::move(batch);
    return std::nullopt;
  }

  Reply answer(const RecordedRequest& request) {
    CollectedUpload upload;
    upload.request = request;
    Reply reply;
    // Only the other branch calls replies.next(), so a refused request uses up no scripted reply.
    if (auto problem = decode(upload)) {
      upload.problem = std::move(*problem);
      reply = Reply::text(400, upload.problem);
    } else {
      reply = replies.next();
    }
    // A closed connection has no status to report; 0 stands for it, and describe prints it as
    // "connection closed".
    upload.status = reply.closeWithoutReply ? 0 : reply.status;
    {
      // The lock ends with this block, so recording does not happen under it. Printing comes
      // before recording, so whoever waits for the upload count finds the lines already delivered.
      dispatch::MutexLock lock(printerMutex);
      if (printer) {
        for (const auto& line : describe(upload)) printer(line);
      }
    }
    // The upload is moved away here, so nothing after this line may read it.
    uploads.add(std::move(upload));
    return reply;
  }
};

UploadCollector::UploadCollector() : state_(std::make_shared<State>()) {}
UploadCollector::~UploadCollector() = default;

// The lambda copies the shared pointer; handlers from several calls feed the same records and take
// from the same replies.
Handler UploadCollector::handler() const {
  return [state = state_](const RecordedRequest& request) { return state->answer(request); };
}

void UploadCollector::scriptReplies(std::vector<Reply> replies) { state_->replies.append(std::move(replies)); }
void UploadCollector::setDefaultReply(Reply reply) { state_->replies.setDefaultReply(std::move(reply)); }

// Waits for an upload being printed, so once this returns the former printer is not called again.
void UploadCollector::setPrinter(std::function<void(const std::string& line)> printer) {
  dispatch::MutexLock lock(state_->printerMutex);
  state_->printer = std::move(printer);
}

// The vector belongs to the caller; later uploads or clear() do not change it.
std::vector<CollectedUpload> UploadCollector::uploads() const { return state_->uploads.all(); }
std::size_t UploadCollector::uploadCount() const { return state_->uploads.count(); }
bool UploadCollector::waitForUploadCount(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->uploads.waitForCount(count, limit);
}
// Drops the records only; waiting replies, the default reply and the printer stay.
void UploadCollector::clear() { state_->uploads.clear(); }

std::vector<std::string> UploadCollector::describe(const CollectedUpload& upload) {
  std::vector<std::string> lines;
  const std::string answered = upload.status ? std::to_string(upload.status) : std::string("connection closed");
  std::string head = upload.request.method + " " + upload.request.path + " -> " + answered;
  // A refused request gives one line with its problem, for example: GET /a -> 400: method "GET",
  // not POST.
  if (!upload.batch) {
    lines.push_back(head + ": " + upload.problem);
    return lines;
  }
  // The first size is the compressed body as received, the second the size after inflating.
  head += ": " + std::to_string(upload.bundles.size()) + (upload.bundles.size() == 1 ? " bundle, " : " bundles, ") +
          std::to_string(upload.request.body.size()) + " bytes gzip, " + std::to_string(upload.inflatedSize) +
          " inflated";
  lines.push_back(head);
  for (std::size_t i = 0; i < upload.bundles.size(); ++i) {
    const UploadedBundle& bundle = upload.bundles[i];
    lines.push_back("bundle " + std::to_string(i + 1) + ": " + bundleFields(bundle));
    for (const auto& event : bundle.events) {
      std::string line = "  event " + quoted(event.name) + " at " + std::to_string(event.timestampMillis) + " ms";
      if (!event.parameters.empty()) line += ": " + formatValue(ns::Value(event.parameters));
      lines.push_back(line);
    }
    for (const auto& [name, value] : bundle.userProperties) {
      lines.push_back("  user property " + quoted(name) + " = " + formatValue(value));
    }
  }
  return lines;
}

}  // namespace services
