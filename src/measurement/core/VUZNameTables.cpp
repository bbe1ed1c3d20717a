/*
 * Holds the fixed lookup tables that turn public names into short internal ones, and answers
 * yes-or-no questions about names by exact, case-sensitive comparison. The tables are
 * function-local statics filled on the first call and handed out by const reference, so callers
 * can keep the reference and need no setup call. One table is derived from another: the
 * internal-to-public event table is filled by walking the public-to-internal one. The predicates
 * differ in the form they expect: some compare internal names, some public names, and the
 * conversion and purchase checks accept both, so a caller must know which form it holds.
 */
#include "measurement/core/VUZNameTables.h"

#include "foundation/NoDestroy.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZValue.h"

// The keys are the public form only, so looking up an internal name such as "_f" finds nothing. A
// key added here also becomes reserved, because VUZIsReservedPublicEventName tests membership in
// this table, and it enters the inverse table as well.
const VUZNameTable& VUZInternalEventNames() {
  // A std::map built from a list keeps the first of two rows with equal keys and drops the later
  // one silently, so a repeated key shows up only as a smaller size.
  static const VUZNameTable& names = ns::neverDestroyed<VUZNameTable>({
      {"adunit_exposure", "_xu"},
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"ad_reward", "_ar"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"},
      {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"},
      {"app_update", "_au"},
      {"app_upgrade", "_ug"},
      {"error", "_err"},
      {"vivodivu_campaign", "_cmp"},
      {"first_open", "_f"},
      {"first_visit", "_v"},
      {"va_campaign", "_cmp"},
      {"va_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"session_start_with_rollout", "_ssr"},
      {"user_engagement", "_e"},
  });
  return names;
}

// Filled by a lambda that runs once, inside the initialization of the static. Its first call also
// builds VUZInternalEventNames if nothing has used that table yet. The dependency must stay
// one-way: if that table's initializer called back here, the static would be entered again while
// still being initialized.
const VUZNameTable& VUZExternalEventNames() {
  static const VUZNameTable& names = ns::neverDestroyed<VUZNameTable>([] {
    VUZNameTable inverse;
    // Assignment through operator[] overwrites, so when two public names share an internal name
    // the last one visited stays. The 32 rows leave 31 entries here.
    for (const auto& [publicName, internalName] : VUZInternalEventNames()) inverse[internalName] = publicName;
    // Two public names share "_cmp"; which one comes back must not depend on
    // the table's order, so that an edited event always carries the same name.
    inverse["_cmp"] = "vivodivu_campaign";
    return inverse;
  }());
  return names;
}

// Works as an exception list: VUZIsReservedPublicEventName looks here before it looks in the full
// table. Both rows repeat pairs of VUZInternalEventNames, and the two places must agree on the
// internal name.
const VUZNameTable& VUZInternalEventNamesByPublicEventNames() {
  static const VUZNameTable& names =
      ns::neverDestroyed<VUZNameTable>({{"ad_impression", "_ai"}, {"in_app_purchase", "_iap"}});
  return names;
}

// The codes are not contiguous: 0 to 23 are followed by 28. Look a code up with find or count,
// since at() throws std::out_of_range for a gap such as 25.
const std::map<std::int64_t, std::string>& VUZErrorEventCodeNames() {
  // Never destroyed: read by work that may run while the process exits.
  static const auto& eventCodeNames = *new std::map<std::int64_t, std::string>{
      {0, "NoError"},
      {1, "InvalidZIVAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlocked"},
      {12, "UserPropertyIsBlocked"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
      {20, "InvalidArrayParamName"},
      {21, "InvalidArrayParamEventName"},
      {22, "InvalidArrayParamNesting"},
      {23, "CustomParamsInArrayElement"},
      {28, "ItemScopedCustomParameterLimitReached"},
  };
  return eventCodeNames;
}

// Not one-to-one: "va_error" and "vivodivu_error" both give "_err", so an inverse would need a
// rule for choosing a name, as the event table has for "_cmp". Parameter and event names are
// separate vocabularies that reuse short forms: "_ai" is "ad_unit_id" here but "ad_impression"
// among events, so an internal name means something only together with its kind.
const VUZNameTable& VUZInternalParameterNames() {
  static const VUZNameTable& names = ns::neverDestroyed<VUZNameTable>({
      {"ad_event_id", "_aeid"},
      {"ad_unit_id", "_ai"},
      {"app_in_background", "_aib"},
      {"customer_type", "_ct"},
      {"deferred_analytics_collection", "_dac"},
      {"engagement_time_msec", "_et"},
      {"exposure_time", "_xt"},
      {"vivodivu_conversion", "_c"},
      {"vivodivu_debug", "_dbg"},
      {"vivodivu_error", "_err"},
      {"vivodivu_error_length", "_el"},
      {"vivodivu_error_value", "_ev"},
      {"vivodivu_event_origin", "_o"},
      {"vivodivu_feature_rollouts", "_ffr"},
      {"vivodivu_previous_class", "_pc"},
      {"vivodivu_previous_id", "_pi"},
      {"vivodivu_previous_screen", "_pn"},
      {"vivodivu_realtime", "_r"},
      {"vivodivu_screen", "_sn"},
      {"vivodivu_screen_class", "_sc"},
      {"vivodivu_screen_id", "_si"},
      {"va_conversion", "_c"},
      {"va_debug", "_dbg"},
      {"va_dedupe_id", "_did"},
      {"va_error", "_err"},
      {"va_error_length", "_el"},
      {"va_error_value", "_ev"},
      {"va_event_id", "_eid"},
      {"va_event_name", "_en"},
      {"va_event_origin", "_o"},
      {"va_extra_params_ct", "_epc"},
      {"va_group_name", "_gn"},
      {"va_index", "_i"},
      {"va_list_length", "_ll"},
      {"va_previous_class", "_pc"},
      {"va_previous_id", "_pi"},
      {"va_previous_screen", "_pn"},
      {"va_realtime", "_r"},
      {"va_screen", "_sn"},
      {"va_screen_class", "_sc"},
      {"va_screen_id", "_si"},
      {"message_id", "_nmid"},
      {"message_name", "_nmn"},
      {"message_time", "_nmt"},
      {"message_tracking_id", "_nmtid"},
      {"message_type", "_nmc"},
      {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"},
      {"previous_first_open_count", "_pfo"},
      {"previous_ziv_app_id", "_pziv"},
      {"previous_os_version", "_po"},
      {"session_id", "_sid"},
      {"session_number", "_sno"},
      {"topic", "_nt"},
      {"update_with_analytics", "_uwa"},
  });
  return names;
}

// Some internal names also occur among the parameters, such as "_sid", which is "va_session_id"
// here and "session_id" there. Keep the lookups for the two kinds apart.
const VUZNameTable& VUZInternalUserPropertyNames() {
  static const VUZNameTable& names = ns::neverDestroyed<VUZNameTable>({
      {"vivodivu_last_notification", "_ln"},
      {"first_open_after_install", "_fi"},
      {"first_open_time", "_fot"},
      {"va_session_id", "_sid"},
      {"va_session_number", "_sno"},
      {"last_advertising_id_reset", "_lair"},
      {"last_deep_link_referrer", "_ldl"},
      {"lifetime_user_engagement", "_lte"},
      {"session_user_engagement", "_se"},
      {"user_id", "_id"},
  });
  return names;
}

const std::set<std::string>& VUZEcommerceEventNames() {
  // Never destroyed: read by work that may run while the process exits.
  static const auto& names = *new std::set<std::string>{
      "add_payment_info", "add_shipping_info", "add_to_cart",       "add_to_wishlist",     "begin_checkout",
      "purchase",         "refund",            "remove_from_cart",  "select_item",         "select_promotion",
      "view_cart",        "view_item",         "view_item_list",    "view_promotion",      "ecommerce_purchase",
      "checkout_progress", "purchase_refund",  "select_content",    "set_checkout_option", "view_search_results",
  };
  return names;
}

const std::set<std::string>& VUZEcommerceItemParams() {
  // Never destroyed: read by work that may run while the process exits.
  static const auto& names = *new std::set<std::string>{
      "affiliation",    "coupon",         "creative_name",  "creative_slot",  "currency",       "discount",
      "index",          "item_id",        "item_brand",     "item_category",  "item_category2", "item_category3",
      "item_category4", "item_category5", "item_list_name", "item_list_id",   "item_name",      "item_variant",
      "location_id",    "payment_type",   "price",          "promotion_id",   "promotion_name", "quantity",
      "shipping",       "shipping_tier",  "tax",            "transaction_id", "value",          "checkout_step",
      "checkout_option", "item_list",     "item_location_id",
  };
  return names;
}

// Mixes both forms: "_iap" and "in_app_purchase" are both members, while "_f" is present without
// its public form, so "first_open" is not found. An event must have been translated to its
// internal name before "_f" can match.
const std::set<std::string>& VUZConversionEventNames() {
  // Never destroyed: read by work that may run while the process exits.
  static const auto& names = *new std::set<std::string>{"ecommerce_purchase", "_f",       "_iap",
                                              "in_app_purchase",    "purchase", "refund"};
  return names;
}

bool VUZEventUtilIsValidEcommerceEventName(const std::string& name) { return VUZEcommerceEventNames().count(name) > 0; }
bool VUZEventUtilIsPredefinedEcommerceItemsParam(const std::string& name) {
  return VUZEcommerceItemParams().count(name) > 0;
}
bool VUZEventUtilIsConversionEventName(const std::string& name) { return VUZConversionEventNames().count(name) > 0; }

// Takes a Value rather than a string so that input of the wrong type can be reported instead of
// being refused by the compiler. An internal name such as "_x" gives false without a report,
// because it is a valid answer and not bad input.
bool VUZEventUtilIsPublicName(const ns::Value& name) {
  const std::string* text = name.ifString();
  if (!text) {
    VUZMeasurementMonitor().logWithLevel(2, 18002, "Cannot check the name. Name is not a string");
    return false;
  }
  // This must come before the first character is read: an empty string would give the terminating
  // null, which differs from "_", and the name would count as public.
  if (text->empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 18003, "Cannot check the name. Name is empty");
    return false;
  }
  // A UTF-8 text starts with "_" exactly when its first UTF-16 unit is "_".
  return (*text)[0] != '_';
}

// Expects the internal form: the public name "error" gives false, so the name must be translated
// first.
bool VUZEventUtilIsErrorEvent(const std::string& eventName) {
  if (eventName.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 18004, "Cannot check the event name. Name is empty");
    return false;
  }
  return eventName == "_err";
}

// The name decides first, and parameters matter only for "_iap". For "_assc" and "_assr" they are
// not read and may be empty. The cancel event "_asse" does not count as a subscription event.
bool VUZEventUtilIsSubscriptionEvent(const std::string& eventName, const ns::Dictionary& parameters) {
  if (eventName == "_assc" || eventName == "_assr") return true;
  if (eventName != "_iap") return false;
  auto it = parameters.find("subscription");
  if (it == parameters.end()) return false;
  auto value = it->second.ifObject<VUZValue>();
  // The parameter must hold a VUZValue object; anything else leaves value null and gives false.
  // The type is tested before the number is read, so a double 1.0 is refused although it equals 1,
  // and an int64 0 is refused by the last comparison.
  return value && value->isInt64() && value->int64Value() == 1;
}

// An empty name gives true and reports nothing, unlike VUZEventUtilIsErrorEvent.
bool VUZEventAllowsDefaultEventParameters(const std::string& eventName) { return eventName != "_err"; }

// Narrower than the conversion set: "refund" and "_f" are conversion events but not purchases.
// Both forms of the in-app purchase are listed, so the answer is the same before and after
// translation.
bool VUZIsPurchaseEventName(const std::string& eventName) {
  return eventName == "_iap" || eventName == "purchase" || eventName == "in_app_purchase" ||
         eventName == "ecommerce_purchase";
}

bool VUZIsReservedPublicEventName(const std::string& name) {
  // The exceptions must be tested first, since all three are also keys of the full table and would
  // otherwise be reserved. For example, "screen_view" stops here with false, "first_open" goes on
  // and gives true, and "level_up" is in neither table and gives false.
  if (name == "screen_view" || VUZInternalEventNamesByPublicEventNames().count(name)) return false;
  return VUZInternalEventNames().count(name) > 0;
}
