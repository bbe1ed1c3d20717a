/*
 * Collects SDK properties by name and combines them with facts about the running application into
 * the request of a fetch. Properties can be registered while a request is being built: the lock
 * covers only the map, and request() works on pointers copied from it. The application's facts are
 * read anew for each request, so a changed language shows in the next one.
 */
#include "measurement/storage/ANMEExperimentRequestBuilder.h"

#include <vector>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/Locale.h"
#include "foundation/SharedInstance.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/ANMEMonitor.h"

namespace {

// Language tags are ASCII (ns::Locale makes them so).
std::string lowercased(std::string text) {
  // Touches only A to Z, so the result does not depend on the C locale: "zh-Hans" becomes
  // "zh-hans".
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::shared_ptr<ANMEExperimentRequestBuilder> ANMEExperimentRequestBuilder::sharedInstance() {
  // Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
  static auto* shared = new ns::SharedInstance<ANMEExperimentRequestBuilder>(
      "ANMEExperimentRequestBuilder", [] { return std::make_shared<ANMEExperimentRequestBuilder>(); });
  return shared->get();
}

void ANMEExperimentRequestBuilder::addSDKProperty(const std::shared_ptr<ANMESDKProperty>& property) {
  if (!property) {
    ANMESharedMonitor().logWithLevel(2, 880000, "Cannot add an empty SDK property.");
    return;
  }
  dispatch::MutexLock lock(mutex_);
  clientPropertyBySDKName_[property->name()] = property;
}

std::shared_ptr<ANMPBAppProperty> ANMEExperimentRequestBuilder::appPropertyProto() const {
  auto proto = ANMPBAppProperty::initWithMessageInfo();
  if (!proto) return nullptr;
  NANOSetString(proto, ANMPBAppPropertyField::platform, ANMEPlatformName);
  const auto languages = ns::Locale::preferredLanguages();
  if (!languages.empty()) NANOSetString(proto, ANMPBAppPropertyField::language, lowercased(languages.front()));
  // Without a main bundle or an identifier the field stays unset, and the rest is still filled in.
  if (const auto bundle = ns::Bundle::mainBundle()) {
    if (const auto identifier = bundle->bundleIdentifier())
      NANOSetString(proto, ANMPBAppPropertyField::bundle_id, *identifier);
  }
  NANOSetBool(proto, ANMPBAppPropertyField::is_from_app_store, DUVAppEnvironmentUtil::isFromAppStore());
  NANOSetInt64(proto, ANMPBAppPropertyField::library_version, ANMEManager::version());
  return proto;
}

std::shared_ptr<ANMPBExperimentRequest> ANMEExperimentRequestBuilder::request() const {
  std::vector<std::shared_ptr<ANMESDKProperty>> properties;
  {
    // The block ends the lock before proto() is called on the properties, so that outside code
    // does not run under it and registration need not wait.
    dispatch::MutexLock lock(mutex_);
    for (const auto& [name, property] : clientPropertyBySDKName_) properties.push_back(property);
  }
  auto request = ANMPBExperimentRequest::initWithMessageInfo();
  if (!request) return nullptr;
  ns::Array clients;
  for (const auto& property : properties) {
    // A property that yields no proto is left out without failing the request; if none yields one,
    // the list stays unset.
    if (auto proto = property->proto()) clients.emplace_back(std::move(proto));
  }
  if (!clients.empty())
    NANOSetArray(request, ANMPBExperimentRequestField::client_properties, ns::Value(std::move(clients)));
  NANOSetMessage(request, ANMPBExperimentRequestField::app_property, appPropertyProto());
  return request;
}
