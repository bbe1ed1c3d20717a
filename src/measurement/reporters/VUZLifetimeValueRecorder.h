#pragma once
// VUZLifetimeValueRecorder: the running total a user has spent, per
// currency, kept as internal user properties "_ltv_<CODE>" (origin "auto",
// a 64-bit integer in micro-units of the currency, last-set time now).
// Purchases add, refunds subtract; at most maxTrackedCurrencies such
// properties exist, and a new currency beyond that evicts the one set least
// recently.
//
// Purchase events and what they add:
//   "_iap"                          "value" already in micros, truncated
//   "in_app_purchase", "ecommerce_purchase", "purchase"
//                                   round(value x 1000000), half away from zero
// An "_iap" from an origin starting with "app" is the application's
// "in_app_purchase" under its internal name (an editing program's output is
// named so): its value is in currency units, as the public event's.
//   "refund"                        -round(value x 1000000)
//
// Every amount is checked before it is used: a value that is not finite, a
// micro amount outside the signed 64-bit range, or a total that would leave
// it is refused (level 1, 22002) and the event is not written.
//
// Thread rule: runs on the engine's worker queue inside the event's write
// transaction; its database reads and writes join that transaction, so a
// NO rolls back whatever it changed.

#include <memory>

class VUZDatabase;
class VUZEvent;

class VUZLifetimeValueRecorder {
 public:
  // YES: the event may be written (it is no purchase, or its currency or
  // value cannot be used: level 1, 22000 / 22001, the total unchanged, or
  // the total was updated: level 7, 22006). NO: the event must not be
  // written: an amount out of range (22002), the properties could not be
  // read (22003), the evicted one could not be deleted (22004) or the total
  // could not be written (22005).
  static bool recordLifetimeValueToDatabase(VUZDatabase& database, const VUZEvent& event);
  // "_iap", "in_app_purchase", or an e-commerce purchase.
  static bool isPurchaseEvent(const VUZEvent& event);
  // "ecommerce_purchase", "purchase" or "refund".
  static bool isEcommercePurchaseEvent(const VUZEvent& event);
};
