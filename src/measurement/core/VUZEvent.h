#pragma once
// VUZEvent: one analytics event, as the engine carries it from the entry
// class to storage. Its origin, name and timestamps never change (copies are
// made instead); its parameters (name -> VUZValue, always holding "_o", the
// origin) change only through the flag setters, applyParameters and
// addScreenParameters.
//
// Reserved parameters (int64 unless said): "_o" origin (string), "_c"
// conversion, "_r" real time, "_dbg" debug, "_err"/"_ev"/"_el" the error
// triple, "_si" screen ID, "_sc" screen class and "_sn" screen name (strings).
//
// Construction checks the origin and name and returns null when a check
// fails (each check reports its own refusal); bad parameters never refuse an
// event, they are dropped and recorded (see VUZParameterNormalization.h).
//
// Thread-safety: none. Events are made and edited on the measurement worker
// queue; the diagnostics counts they carry are themselves thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class ANMPEvent;
class VUZDiagnosticsCounts;

class VUZEvent : public ns::Object {
 public:
  // In order:
  //  1. the origin: a forwarded origin ("app+sst") must be a valid origin
  //     without its suffix; any other must be a valid internal origin; an
  //     empty origin fails without a report;
  //  2. a public event's name must be a valid public event name;
  //  3. every name must be a valid internal event name;
  //  4. a previous timestamp after the timestamp is reported (level 5,
  //     16002) and kept;
  //  5. the parameters are normalised for this name (an empty result: none)
  //     and "_o" is set to the origin whatever was given;
  //  6. when the parameters must be validated (a conversion, "ad_impression"
  //     or "_ai") and the conversion parameters fail, "_c" is removed.
  // Non-finite timestamps are kept as given; their wire form saturates.
  static std::shared_ptr<VUZEvent> initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                  double timestamp, double previousTimestamp,
                                                  const ns::Dictionary& parameters);
  // The same, taking the dictionary: when step 5 would give it back as it is
  // (VUZParametersAreNormalizedForEventName), it becomes the event's own
  // without a copy. Events read back from storage come this way.
  static std::shared_ptr<VUZEvent> initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                  double timestamp, double previousTimestamp,
                                                  ns::Dictionary&& parameters);

  // A new non-public event of the same origin, name, timestamps and current
  // parameters, with a copy of the diagnostics counts. Null only when the
  // new event fails its checks (which this one passed).
  std::shared_ptr<VUZEvent> copy() const;
  // As copy(), with another previous timestamp; the parameters, already
  // checked, are taken as they are, so this copy is never null.
  std::shared_ptr<VUZEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  // copyWithPreviousTimestamp for a caller that gives its reference up: when
  // that was the only one, nothing else can see the event, which takes the
  // time in place (with the same report and its own copy of the counts)
  // rather than be copied with every parameter. Null for null.
  static std::shared_ptr<VUZEvent> withPreviousTimestamp(std::shared_ptr<VUZEvent>&& event, double previousTimestamp);
  // Same origin, name and timestamps, the given parameters, fresh counts.
  std::shared_ptr<VUZEvent> copyWithParameters(const ns::Dictionary& parameters) const;

  const ns::Dictionary& parameters() const { return parameters_; }
  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const std::shared_ptr<VUZDiagnosticsCounts>& diagnosticsCounts() const { return diagnosticsCounts_; }
  void setDiagnosticsCounts(std::shared_ptr<VUZDiagnosticsCounts> counts) { diagnosticsCounts_ = std::move(counts); }

  // The fingerprint of the StoreKit purchase the event reports: the engine
  // stores it in the event's own storage transaction, so that a purchase is
  // taken for a duplicate only once its event is stored. Not part of the
  // event's data; copies keep it.
  const std::optional<std::string>& purchaseFingerprint() const { return purchaseFingerprint_; }
  void setPurchaseFingerprint(std::optional<std::string> fingerprint) { purchaseFingerprint_ = std::move(fingerprint); }

  // "_c" / "_dbg" hold the int64 1.
  bool isConversion() const;
  bool isDebug() const;
  // "_r" holds the int64 1; "_r" of another kind is reported (level 2, 16006).
  bool isRealtime() const;
  // Yes: when the conversion parameters pass, "_c" = 1 and an "_err" of 10 is
  // removed (when they fail, the check has already dropped "value" and added
  // its error). No: only with a "_c", it is removed and "_err" = 10 added
  // unless there is an "_err".
  void setConversion(bool conversion);
  // Yes stores the int64 1, no removes the key.
  void setRealtime(bool realtime);
  void setDebug(bool debug);
  // A conversion, "ad_impression" or "_ai".
  bool shouldValidateParams() const;
  // "in_app_purchase" or "_iap" from an origin starting with "app".
  bool shouldRequireValueParam() const;

  // Normalises the given parameters (no event name) and puts the event's own
  // on top of them: an event parameter wins over an applied one.
  void applyParameters(const ns::Dictionary& parameters, bool isPublic);
  // Adds "_si" (required: an int64 value or a number) and, when given, "_sc"
  // and "_sn" (strings that pass the screen value check; a failing one is
  // reported, level 3, 16003 / 16004). Nothing when the dictionary is empty,
  // has no "_si", or the event already has screen parameters. Whether added.
  bool addScreenParameters(const ns::Dictionary& screenParameters);

  // The event as event-editing programs see it: the public name (the own
  // name when there is none), the timestamp, plain parameters.
  std::shared_ptr<ANMPEvent> editEvent() const;
  // An edited event back: the internal name (its own name when there is
  // none), origin "_o" when that is a string, else "app", not public, no
  // previous timestamp, the parameters normalised.
  static std::shared_ptr<VUZEvent> eventFromEditEvent(const ANMPEvent& editEvent);

  // The wire form: name, timestamp in milliseconds, the previous one only
  // when it is positive, and the parameters.
  std::shared_ptr<ANMPBEvent> protoEvent() const;
  // protoEvent() without its name, encoded (as a raw-event row keeps it; the
  // name has a column of its own). Written directly, since every stored event
  // needs it: no message is built.
  std::optional<ns::Data> protoEventDataWithoutName() const;
  // protoEvent()'s encoding, written directly; none past the encoder's limit.
  std::optional<ns::Data> protoEventData() const;
  // A stored event read back: a parameter without a name is skipped (level
  // 2, 15000); "_o" must hold a string (else level 2, 15001, and null); a
  // parameter that does not read is skipped (level 5, 15002). Array
  // parameters come back. No "_o": null.
  static std::shared_ptr<VUZEvent> initWithEventProto(NANOMessageRef proto);

  // Off: every event is normalised and copied as it was before the two
  // shortcuts above (kept parameters, the previous time taken in place)
  // existed, so that tests can hold what they make to what it replaced.
  static void setShortcutsEnabledForTesting(bool enabled);

  std::string className() const override { return "VUZEvent"; }
  std::string description() const override;

 private:
  VUZEvent(std::string origin, std::string name, double timestamp, double previousTimestamp);
  // initWithOrigin, with the caller's dictionary to move from when it is given.
  static std::shared_ptr<VUZEvent> create(const std::string& origin, bool isPublic, const std::string& name,
                                          double timestamp, double previousTimestamp,
                                          const ns::Dictionary& parameters, ns::Dictionary* movable);
  std::shared_ptr<VUZEvent> copyWith(double previousTimestamp, const ns::Dictionary& parameters,
                                     bool copyCounts) const;

  ns::Dictionary parameters_;
  std::string origin_;
  std::string name_;
  double timestamp_;
  double previousTimestamp_;
  std::shared_ptr<VUZDiagnosticsCounts> diagnosticsCounts_;
  std::optional<std::string> purchaseFingerprint_;
};

// The plain-object form of parameters, as event-editing programs see them:
// each VUZValue as its number or string; an array (only when not nested) as
// an array of the items' plain forms. Other entries, and arrays inside items,
// are left out.
ns::Dictionary VUZEventParamObjectFromDictionary(const ns::Dictionary& parameters, bool nested);
