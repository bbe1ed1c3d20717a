#pragma once
// The fixed vocabularies of the analytics SDK: public names that applications
// log ("first_open") and the short internal names stored and uploaded ("_f"),
// the error event codes, and the sets of ecommerce event names, ecommerce item
// parameter names and conversion event names, with the small predicates over
// event names built on them.
//
// Each table is built once, at its first use from any thread, and never
// changes afterwards, so it is read without a lock.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "foundation/Value.h"

using VUZNameTable = std::map<std::string, std::string>;

// Public event name -> internal event name (32 pairs; "vivodivu_campaign" and
// "va_campaign" both map to "_cmp").
const VUZNameTable& VUZInternalEventNames();
// Internal event name -> public event name, the inverse of the table above.
// "_cmp" maps back to "vivodivu_campaign", always.
const VUZNameTable& VUZExternalEventNames();
// The reserved public event names an application may still log: "ad_impression" and "in_app_purchase".
const VUZNameTable& VUZInternalEventNamesByPublicEventNames();
// Error code ("_err" of error events) -> name, for debug output; no names for 24 to 27.
const std::map<std::int64_t, std::string>& VUZErrorEventCodeNames();
// Public parameter name -> internal parameter name (55 pairs).
const VUZNameTable& VUZInternalParameterNames();
// Public user property name -> internal name (10 pairs); each key is reserved.
const VUZNameTable& VUZInternalUserPropertyNames();

// The 20 events whose parameters may hold arrays.
const std::set<std::string>& VUZEcommerceEventNames();
// The 33 predefined item parameter names (not custom parameters of an item).
const std::set<std::string>& VUZEcommerceItemParams();
// The 6 conversion event names.
const std::set<std::string>& VUZConversionEventNames();

bool VUZEventUtilIsValidEcommerceEventName(const std::string& name);
bool VUZEventUtilIsPredefinedEcommerceItemsParam(const std::string& name);
bool VUZEventUtilIsConversionEventName(const std::string& name);

// A non-empty string that does not start with "_". An empty string reports
// level 2, code 18003; anything but a string level 2, code 18002.
bool VUZEventUtilIsPublicName(const ns::Value& name);
// The event name is "_err"; an empty name reports level 2, code 18004.
bool VUZEventUtilIsErrorEvent(const std::string& eventName);
// "_assc" or "_assr", or "_iap" whose parameter "subscription" is the int64 value 1.
bool VUZEventUtilIsSubscriptionEvent(const std::string& eventName, const ns::Dictionary& parameters);
// Every name except "_err".
bool VUZEventAllowsDefaultEventParameters(const std::string& eventName);
// "_iap", "purchase", "in_app_purchase" or "ecommerce_purchase".
bool VUZIsPurchaseEventName(const std::string& eventName);
// A public event name an application may not log: a key of
// VUZInternalEventNames other than "screen_view", "ad_impression" and "in_app_purchase".
bool VUZIsReservedPublicEventName(const std::string& name);
