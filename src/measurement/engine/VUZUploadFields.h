#pragma once
// Field indices of the messages that bundling, the upload and the
// configuration fetch read and write, by the schema's field names (the
// accessors' index, not the wire tag; see proto/schema.txt).

#include <cstdint>

namespace vuz_fields {

namespace MeasurementBatch {
inline constexpr std::int32_t bundles = 0;           // tag 1
inline constexpr std::int32_t upload_subdomain = 2;  // tag 8
}  // namespace MeasurementBatch

namespace MeasurementBundle {
inline constexpr std::int32_t events = 1;                                  // tag 2
inline constexpr std::int32_t user_attributes = 2;                         // tag 3
inline constexpr std::int32_t upload_timestamp_millis = 3;                 // tag 4
inline constexpr std::int32_t start_timestamp_millis = 4;                  // tag 5
inline constexpr std::int32_t end_timestamp_millis = 5;                    // tag 6
inline constexpr std::int32_t previous_bundle_start_timestamp_millis = 6;  // tag 26
inline constexpr std::int32_t previous_bundle_end_timestamp_millis = 7;    // tag 7
inline constexpr std::int32_t app_id = 14;                                 // tag 14
inline constexpr std::int32_t uploading_library_version = 18;              // tag 18
inline constexpr std::int32_t resettable_device_id = 19;                   // tag 19
inline constexpr std::int32_t vendor_device_id = 20;                       // tag 27
inline constexpr std::int32_t bundle_index = 24;                           // tag 23
inline constexpr std::int32_t monitoring_data = 25;                        // tag 24
inline constexpr std::int32_t audience_evaluation_results = 28;            // tag 29
inline constexpr std::int32_t config_version = 34;                         // tag 35
inline constexpr std::int32_t retry_count = 35;                            // tag 39
inline constexpr std::int32_t experiment_ids = 37;                         // tag 45
inline constexpr std::int32_t checksum = 38;                               // tag 47
inline constexpr std::int32_t consent_signals = 40;                        // tag 52
inline constexpr std::int32_t session_stitching_token = 43;                // tag 63
inline constexpr std::int32_t delivery_index = 51;                         // tag 77
inline constexpr std::int32_t ad_campaign_info = 52;                       // tag 79
inline constexpr std::int32_t on_device_measurement_info = 53;             // tag 84
inline constexpr std::int32_t diagnostic_signals = 56;                     // tag 89
}  // namespace MeasurementBundle

namespace Event {
inline constexpr std::int32_t params = 0;                     // tag 1
inline constexpr std::int32_t name = 1;                       // tag 2
inline constexpr std::int32_t timestamp_millis = 2;           // tag 3
inline constexpr std::int32_t previous_timestamp_millis = 3;  // tag 4
inline constexpr std::int32_t field_6 = 5;                    // tag 6: the logged time in milliseconds
}  // namespace Event

namespace EventParam {
inline constexpr std::int32_t name = 0;          // tag 1
inline constexpr std::int32_t string_value = 1;  // tag 2
inline constexpr std::int32_t int_value = 2;     // tag 3
}  // namespace EventParam

namespace UserAttribute {
inline constexpr std::int32_t set_timestamp_millis = 0;  // tag 1
inline constexpr std::int32_t name = 1;                  // tag 2
inline constexpr std::int32_t int_value = 3;             // tag 4
}  // namespace UserAttribute

namespace DiagnosticSignal {
inline constexpr std::int32_t signal_name = 0;  // tag 1
inline constexpr std::int32_t metadata = 2;     // tag 3
inline constexpr std::int32_t count = 3;        // tag 4
}  // namespace DiagnosticSignal

namespace MeasurementConfig {
inline constexpr std::int32_t ziv_app_id = 1;  // tag 2
inline constexpr std::int32_t audiences = 5;   // tag 6
}  // namespace MeasurementConfig

}  // namespace vuz_fields
