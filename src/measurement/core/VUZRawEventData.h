#pragma once
// VUZRawEventData: a stored event with its storage row and the fingerprint
// of the metadata row it belongs to. Immutable.

#include <cstdint>
#include <memory>

#include "foundation/Value.h"

class VUZEvent;

class VUZRawEventData : public ns::Object {
 public:
  // Null after a level 4 report for a null event (28000) or a negative row ID (28001).
  static std::shared_ptr<VUZRawEventData> initWithRawEvent(std::shared_ptr<VUZEvent> rawEvent, std::int64_t rowID,
                                                           std::int64_t metadataFingerprint);

  const std::shared_ptr<VUZEvent>& rawEvent() const { return rawEvent_; }
  std::int64_t rowID() const { return rowID_; }
  std::int64_t metadataFingerprint() const { return metadataFingerprint_; }

  std::string className() const override { return "VUZRawEventData"; }

 private:
  VUZRawEventData(std::shared_ptr<VUZEvent> rawEvent, std::int64_t rowID, std::int64_t metadataFingerprint)
      : rawEvent_(std::move(rawEvent)), rowID_(rowID), metadataFingerprint_(metadataFingerprint) {}

  const std::shared_ptr<VUZEvent> rawEvent_;
  const std::int64_t rowID_;
  const std::int64_t metadataFingerprint_;
};
