#pragma once
// The rows of audience evaluation as the measurement database hands them to
// the audience code and takes them back: the two kinds of filter row (each
// holding its encoded filter message) and the evaluated result of one
// audience. Records only: evaluating them is the audience code's business.
//
// All are immutable but for the evaluator's kept form of a filter row (see
// evaluationForm); they may be shared between queues.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

// What both filter rows share. The three flags are read from the encoded
// filter when rows are loaded; only "session scoped" also has a column.
class NANOMessageBase;

class VUZAudienceFilter : public ns::Object {
 public:
  std::int32_t audienceID() const { return audienceID_; }
  std::int32_t filterID() const { return filterID_; }
  bool isSessionScoped() const { return sessionScoped_; }
  bool isDynamic() const { return dynamic_; }
  bool isSequence() const { return sequence_; }
  // The encoded EventFilter or PropertyFilter message.
  const ns::Data& data() const { return data_; }
  // The filter message of `data` as the database decoded it when loading the
  // row, kept so that evaluating the row need not decode it again; null when
  // it was not decoded there (or did not decode). Read only: rows loaded
  // again with the same columns share it.
  const std::shared_ptr<NANOMessageBase>& decodedData() const { return decodedData_; }
  // Set by the loader, once, before the row is handed out.
  void setDecodedData(std::shared_ptr<NANOMessageBase> message) { decodedData_ = std::move(message); }
  // What the evaluator derives from the filter message to evaluate it (the
  // conditions parsed), kept with the row so that a row met by every bundled
  // event is parsed once; null until the evaluator sets it. Unlike the rest
  // of the row, it is set after loading: only on the queue that evaluates.
  const std::shared_ptr<ns::Object>& evaluationForm() const { return evaluationForm_; }
  void setEvaluationForm(std::shared_ptr<ns::Object> form) const { evaluationForm_ = std::move(form); }

 protected:
  VUZAudienceFilter(std::int32_t audienceID, std::int32_t filterID, ns::Data data, bool sessionScoped, bool dynamic,
                    bool sequence)
      : audienceID_(audienceID),
        filterID_(filterID),
        sessionScoped_(sessionScoped),
        dynamic_(dynamic),
        sequence_(sequence),
        data_(std::move(data)) {}
  std::string flagsDescription() const;

 private:
  const std::int32_t audienceID_;
  const std::int32_t filterID_;
  const bool sessionScoped_;
  const bool dynamic_;
  const bool sequence_;
  const ns::Data data_;
  std::shared_ptr<NANOMessageBase> decodedData_;
  mutable std::shared_ptr<ns::Object> evaluationForm_;
};

// A filter on an event name; a row of "event_filters".
class VUZEventFilter final : public VUZAudienceFilter {
 public:
  static std::shared_ptr<VUZEventFilter> initWithAudienceID(std::int32_t audienceID, std::int32_t filterID,
                                                            std::string eventName, ns::Data data, bool sessionScoped,
                                                            bool dynamic, bool sequence) {
    return std::shared_ptr<VUZEventFilter>(new VUZEventFilter(audienceID, filterID, std::move(eventName),
                                                              std::move(data), sessionScoped, dynamic, sequence));
  }
  const std::string& eventName() const { return eventName_; }

  std::string className() const override { return "VUZEventFilter"; }
  std::string description() const override;

 private:
  VUZEventFilter(std::int32_t audienceID, std::int32_t filterID, std::string eventName, ns::Data data,
                 bool sessionScoped, bool dynamic, bool sequence)
      : VUZAudienceFilter(audienceID, filterID, std::move(data), sessionScoped, dynamic, sequence),
        eventName_(std::move(eventName)) {}
  const std::string eventName_;
};

// A filter on a user property name; a row of "property_filters".
class VUZPropertyFilter final : public VUZAudienceFilter {
 public:
  static std::shared_ptr<VUZPropertyFilter> initWithAudienceID(std::int32_t audienceID, std::int32_t filterID,
                                                               std::string propertyName, ns::Data data,
                                                               bool sessionScoped, bool dynamic, bool sequence) {
    return std::shared_ptr<VUZPropertyFilter>(new VUZPropertyFilter(
        audienceID, filterID, std::move(propertyName), std::move(data), sessionScoped, dynamic, sequence));
  }
  const std::string& propertyName() const { return propertyName_; }

  std::string className() const override { return "VUZPropertyFilter"; }
  std::string description() const override;

 private:
  VUZPropertyFilter(std::int32_t audienceID, std::int32_t filterID, std::string propertyName, ns::Data data,
                    bool sessionScoped, bool dynamic, bool sequence)
      : VUZAudienceFilter(audienceID, filterID, std::move(data), sessionScoped, dynamic, sequence),
        propertyName_(std::move(propertyName)) {}
  const std::string propertyName_;
};

// The evaluated results of one audience (encoded ResultData messages, opaque
// here); a row of "audience_filter_values". Either may be missing.
class VUZFilterResult final : public ns::Object {
 public:
  static std::shared_ptr<VUZFilterResult> initWithAudienceID(std::int32_t audienceID,
                                                             std::optional<ns::Data> currentResults,
                                                             std::optional<ns::Data> previousResults) {
    return std::shared_ptr<VUZFilterResult>(
        new VUZFilterResult(audienceID, std::move(currentResults), std::move(previousResults)));
  }
  std::int32_t audienceID() const { return audienceID_; }
  const std::optional<ns::Data>& currentResults() const { return currentResults_; }
  const std::optional<ns::Data>& previousResults() const { return previousResults_; }

  std::string className() const override { return "VUZFilterResult"; }
  std::string description() const override;

 private:
  VUZFilterResult(std::int32_t audienceID, std::optional<ns::Data> current, std::optional<ns::Data> previous)
      : audienceID_(audienceID), currentResults_(std::move(current)), previousResults_(std::move(previous)) {}
  const std::int32_t audienceID_;
  const std::optional<ns::Data> currentResults_;
  const std::optional<ns::Data> previousResults_;
};
