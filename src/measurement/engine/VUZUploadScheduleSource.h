#pragma once
// What the upload schedule reads of the stored data, and the one source it
// reads it from. The event road is that source: after its own commits it
// knows the answers without asking the tables again, and asks them only when
// a write it did not make may have changed them (VUZEventRoad.h).

class VUZDatabase;

// What the schedule asks of the stored data.
struct VUZUploadScheduleInputs {
  double latestRawEventTime = 0;  // seconds since 1970; 0: none
  double latestBundleTime = 0;
  bool realtimeBundles = false;
  bool realtimeRawEvents = false;
};

// Each call on the worker queue, with the engine's database of this moment.
class VUZUploadScheduleSource {
 public:
  virtual ~VUZUploadScheduleSource() = default;
  // Whether raw events or queued bundles wait; false when that could not be
  // read (logged). When they wait and `inputs` is given, it also receives
  // scheduleInputs, so that one schedule asks once.
  virtual bool hasDataToUpload(VUZDatabase& database, VUZUploadScheduleInputs* inputs) = 0;
  // What the schedule asks of the stored data; a failed read counts as
  // nothing stored of that kind (logged).
  virtual VUZUploadScheduleInputs scheduleInputs(VUZDatabase& database) = 0;
};
