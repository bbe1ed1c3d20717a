#pragma once
// Helpers of the wire-message tests: capture of the codec output and of the
// system log, a small writer of protocol-buffer bytes, records made and freed
// by the tables.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/proto/MessageSchema.h"
#include "measurement/proto/NanoCodec.h"
#include "oslog/OSLog.h"

namespace prototest {

// Captures, for its lifetime, what the codecs print and what goes to the system log.
class Captured {
 public:
  Captured() {
    nano::setOutputHandler([this](const std::string& text) { output_ += text; });
    oslog::setWritesToStandardError(false);
    oslog::clearCaptured();
  }
  ~Captured() {
    nano::setOutputHandler(nullptr);
    oslog::setWritesToStandardError(true);
    oslog::clearCaptured();
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // What was printed since the last take.
  std::string takeOutput() {
    std::string out;
    out.swap(output_);
    return out;
  }
  // The system-log lines since the last take.
  std::vector<std::string> takeLog() {
    auto lines = oslog::capturedMessages();
    oslog::clearCaptured();
    return lines;
  }

 private:
  std::string output_;
};

// Protocol-buffer bytes, written by hand.
class Wire {
 public:
  Wire& varint(std::uint32_t field, std::uint64_t value) {
    key(field, 0);
    raw(value);
    return *this;
  }
  Wire& fixed64(std::uint32_t field, std::uint64_t value) {
    key(field, 1);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Wire& fixed32(std::uint32_t field, std::uint32_t value) {
    key(field, 5);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Wire& bytes(std::uint32_t field, const std::vector<std::uint8_t>& payload) {
    key(field, 2);
    raw(payload.size());
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
  }
  Wire& string(std::uint32_t field, const std::string& text) {
    return bytes(field, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  Wire& message(std::uint32_t field, const Wire& inner) { return bytes(field, inner.data()); }
  Wire& packed(std::uint32_t field, const std::vector<std::uint64_t>& values) {
    Wire inner;
    for (std::uint64_t v : values) inner.raw(v);
    return bytes(field, inner.data());
  }
  Wire& append(const std::vector<std::uint8_t>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  Wire& raw(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  const std::vector<std::uint8_t>& data() const { return bytes_; }

 private:
  void key(std::uint32_t field, std::uint32_t wireType) { raw((static_cast<std::uint64_t>(field) << 3) | wireType); }
  std::vector<std::uint8_t> bytes_;
};

// An initialised record of one message type, freed with it.
class Record {
 public:
  explicit Record(const nano::MessageSchema& schema) : schema_(schema) {
    info_ = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
    if (info_ != nullptr) schema_.init(info_);
  }
  ~Record() {
    if (info_ != nullptr) schema_.free(info_);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  MessageInfo* get() const { return info_; }
  MessageInfo* operator->() const { return info_; }
  bool decode(const std::vector<std::uint8_t>& bytes) {
    return nano::decodeMessage(schema_, bytes.data(), bytes.size(), info_);
  }
  // The encoding (empty when it fails); `length` receives the length or -1.
  std::vector<std::uint8_t> encode(std::int32_t* length = nullptr) const {
    std::uint8_t* out = nullptr;
    std::int32_t n = nano::encodeMessage(schema_, info_, &out);
    if (length != nullptr) *length = n;
    std::vector<std::uint8_t> bytes;
    if (n > 0) bytes.assign(out, out + n);
    std::free(out);
    return bytes;
  }
  // The cell of a field index (null: absent).
  void* cell(std::uint32_t index) const { return info_->fields[index]; }
  ArrayInfo* list(std::uint32_t index) const { return static_cast<ArrayInfo*>(info_->fields[index]); }
  MessageInfo* child(std::uint32_t index) const { return static_cast<MessageInfo*>(info_->fields[index]); }
  std::string string(std::uint32_t index) const {
    auto* a = static_cast<const ArrayInfo*>(info_->fields[index]);
    return a && a->data ? std::string(static_cast<const char*>(a->data), a->size) : std::string("<absent>");
  }

 private:
  const nano::MessageSchema& schema_;
  MessageInfo* info_ = nullptr;
};

inline std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace prototest
