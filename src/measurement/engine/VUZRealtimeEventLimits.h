#pragma once
// Which events count against the daily real-time limits: the storage
// transaction asks before it keeps an event's real-time mark, bundling asks
// again. Outside debug mode most events count against
// "measurement.upload.max_realtime_events_per_day"; first opens, purchases,
// "_fx" and the consent-update event "_dcu" do not, and "_dcu" alone counts
// against its own daily limit. In debug mode (the monitor's switch) none
// counts: every event is sent at once.
//
// Stateless; any thread.

class VUZEvent;

// False in debug mode and for "_iap", "_f", "_dcu" and "_fx"; true otherwise.
bool VUZIsSubjectToMaxRealtimeCountPerDay(const VUZEvent& event);
// True only for "_dcu", outside debug mode.
bool VUZIsSubjectToMaxDCURealtimeCountPerDay(const VUZEvent& event);
