#pragma once
// The tables that describe every message of the protocol (generated from
// schema.txt at build time) and the operations named after each message.

#include <cstddef>
#include <cstdint>

#include "measurement/proto/MessageInfo.h"

struct pb_msgdesc_s;

namespace nano {

struct FieldSchema {
  std::uint32_t tag;
  std::uint32_t flags;            // the field's flag word
  const char* name;               // as in the generated proto definition
  const MessageSchema* message;   // the sub-message or element type; null for other kinds
};

// Every field of the definition, with a cell or without, as the decoder meets it.
struct WireFieldSchema {
  std::uint32_t tag;
  std::uint32_t flags;  // the field's flag word (a field without a cell: kSingular and its kind)
  std::int32_t index;   // its field index; -1: no cell
};

struct MessageSchema {
  const char* messageId;          // "ConsentDefaultEntry": without enclosing messages
  const char* fullName;           // "ConsentConfig.ConsentDefaultEntry"
  const char* className;          // "ANMPBConsentDefaultEntry"; null for messages without a class
  std::uint32_t fieldCount;       // fields with a cell (field indices 0..fieldCount-1)
  const std::uint32_t* fieldTypes;
  const FieldSchema* fields;      // by field index
  const pb_msgdesc_s* descriptor; // the generated nanopb descriptor
  std::size_t structSize;         // size of the generated nanopb structure
  std::uint32_t wireFieldCount;   // fields of the descriptor, in ascending tag order
  const std::int16_t* indexForWireField;  // descriptor position to field index; -1: no cell
  const WireFieldSchema* wireFields;      // by descriptor position
  bool hasRepeated;               // a list in the message or in an embedded child
  std::uint32_t embeddedCount;    // the message and its embedded children, recursively
  std::uint32_t treeFieldCount;   // field indices of the message and its embedded children, recursively
  bool (*init)(MessageInfo*);
  bool (*free)(MessageInfo*);
  bool (*freeField)(MessageInfo*, std::uint32_t);
  bool (*copy)(MessageInfo**, const MessageInfo*);
};

}  // namespace nano

// X(MessageId, snake_name) for the 43 messages that have a message class.
#define NANO_CLASS_MESSAGES(X)                                     \
  X(MeasurementBatch, measurement_batch)                           \
  X(MeasurementBundle, measurement_bundle)                         \
  X(Event, event)                                                  \
  X(EventParam, event_param)                                       \
  X(UserAttribute, user_attribute)                                 \
  X(DiagnosticSignal, diagnostic_signal)                           \
  X(AdCampaignInfo, ad_campaign_info)                              \
  X(DeepLinkRadParamsEntry, deep_link_rad_params_entry)            \
  X(OnDeviceMeasurementInfo, on_device_measurement_info)           \
  X(OnDeviceMeasurementValue, on_device_measurement_value)         \
  X(MeasurementConfig, measurement_config)                         \
  X(Setting, setting)                                              \
  X(EventConfig, event_config)                                     \
  X(DataControl, data_control)                                     \
  X(ConsentConfig, consent_config)                                 \
  X(ConsentDefaultEntry, consent_default_entry)                    \
  X(ConsentDelegationEntry, consent_delegation_entry)              \
  X(CorePlatformServiceEntry, core_platform_service_entry)         \
  X(PsmSetting, psm_setting)                                       \
  X(SstSetting, sst_setting)                                       \
  X(Audience, audience)                                            \
  X(EventFilter, event_filter)                                     \
  X(PropertyFilter, property_filter)                               \
  X(Filter, filter)                                                \
  X(NumberFilter, number_filter)                                   \
  X(StringFilter, string_filter)                                   \
  X(AudienceLeafFilterResult, audience_leaf_filter_result)         \
  X(ResultData, result_data)                                       \
  X(DynamicFilterResultTimestamp, dynamic_filter_result_timestamp) \
  X(SequenceFilterResultTimestamp, sequence_filter_result_timestamp) \
  X(ExperimentRequest, experiment_request)                         \
  X(AppProperty, app_property)                                     \
  X(ClientProperty, client_property)                               \
  X(CustomProperty, custom_property)                               \
  X(ExperimentResponse, experiment_response)                       \
  X(SdkResponse, sdk_response)                                     \
  X(Snapshot, snapshot)                                            \
  X(Experiment, experiment)                                        \
  X(Flag, flag)                                                    \
  X(Program, program)                                              \
  X(OgtActivities, ogt_activities)                                 \
  X(OgtActivity, ogt_activity)                                     \
  X(RuntimeEntity, runtime_entity)

// The four messages reached only inside their enclosing message.
#define NANO_INNER_MESSAGES(X)                                     \
  X(MarketReferrerRadParamsEntry, market_referrer_rad_params_entry) \
  X(ConsentInfoExtra, consent_info_extra)                          \
  X(LimitedDataEntry, limited_data_entry)                          \
  X(Region, region)

#define NANO_ALL_MESSAGES(X) NANO_CLASS_MESSAGES(X) NANO_INNER_MESSAGES(X)

// Every message: its name constant, its tables and its operations on records.
#define NANO_DECLARE_MESSAGE(Id, snake)                                               \
  extern const char ANMPB##Id##MessageId[];                                         \
  namespace nano {                                                                  \
  extern const MessageSchema kSchema##Id;                                           \
  }                                                                                 \
  bool anmpb_init_##snake(MessageInfo* info);                                       \
  bool anmpb_free_##snake(MessageInfo* info);                                       \
  bool anmpb_free_##snake##_field(MessageInfo* info, std::uint32_t index);          \
  bool anmpb_copy_##snake(MessageInfo** destination, const MessageInfo* source);
NANO_ALL_MESSAGES(NANO_DECLARE_MESSAGE)
#undef NANO_DECLARE_MESSAGE

// The messages with a class also decode from and encode to bytes on their own.
#define NANO_DECLARE_CODEC(Id, snake)                                                         \
  bool anmpb_decode_##snake(const std::uint8_t* bytes, std::size_t length, MessageInfo* info); \
  std::int32_t anmpb_encode_##snake(const MessageInfo* info, std::uint8_t** output);
NANO_CLASS_MESSAGES(NANO_DECLARE_CODEC)
#undef NANO_DECLARE_CODEC

namespace nano {

extern const MessageSchema* const kAllSchemas[];
extern const std::size_t kSchemaCount;

}  // namespace nano
