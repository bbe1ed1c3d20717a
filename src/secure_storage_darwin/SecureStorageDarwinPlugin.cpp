/*
 * Carries secure storage calls from the method channel to the keychain and sends the answers back
 * on the main queue. handleMethodCall puts each call on one serial queue, where serve parses it,
 * asks secureStorageManager_ and passes the outcome to handleResult, so keychain operations run
 * one at a time in the order they were queued. Apart from that path, the application callbacks
 * keep protectedDataAvailable_ up to date and report changes to the event sink; code on the serial
 * queue does not touch either.
 */
#include "secure_storage_darwin/SecureStorageDarwinPlugin.h"

#include "foundation/NoDestroy.h"

namespace {

// Anything but a string counts as absent, so a key sent as a number is answered like a missing
// key.
std::optional<std::string> textOf(const ns::Value* value) {
  if (value && value->isString()) return value->asString();
  return std::nullopt;
}

// "true" and "false" exactly; any other text, or none, is absent.
std::optional<bool> booleanWord(const std::optional<std::string>& text) {
  // An empty optional equals neither word, so an absent option needs no check of its own.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::shared_ptr<FlutterError> missingParameter(const std::string& message) {
  return FlutterError::errorWithCode(kSecureStorageMissingParameterCode, message);
}

}  // namespace

void SecureStorageDarwinPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  auto messenger = registrar->messenger();
  auto channel = FlutterMethodChannel::methodChannelWithName(kSecureStorageMethodChannelName, messenger);
  auto events = FlutterEventChannel::eventChannelWithName(kSecureStorageEventChannelName, messenger);
  // One shared instance takes all three roles, so the application callbacks reach the sink that
  // the stream handler stored. It must be held by a shared_ptr, because the queued work calls
  // shared_from_this.
  auto plugin = std::make_shared<SecureStorageDarwinPlugin>();
  registrar->addMethodCallDelegate(plugin, channel);
  registrar->addApplicationDelegate(plugin);
  events->setStreamHandler(plugin);
}

SecureStorageDarwinPlugin::SecureStorageDarwinPlugin()
    : serialExecutionQueue_(dispatch::Queue::serial("secure_storage_service")) {}

std::pair<KeychainQueryParameters, std::optional<std::string>> SecureStorageDarwinPlugin::parseCall(
    const FlutterMethodCall& call) {
  // Stands in for arguments or options that are missing or not a map, so the lookups below need no
  // null checks.
  static const ns::Dictionary& kEmpty = ns::neverDestroyed<ns::Dictionary>(ns::Dictionary{});
  const ns::Dictionary* arguments = call.arguments.ifDictionary();
  if (!arguments) arguments = &kEmpty;
  auto argument = [&](const std::string& name) -> const ns::Value* {
    auto it = arguments->find(name);
    // The pointer leads into the call's own arguments and is good only while the call lives;
    // textOf copies the text out.
    return it == arguments->end() ? nullptr : &it->second;
  };
  const ns::Value* optionsValue = argument("options");
  const ns::Dictionary* options = optionsValue ? optionsValue->ifDictionary() : nullptr;
  if (!options) options = &kEmpty;
  auto option = [&](const std::string& name) {
    auto it = options->find(name);
    // Options are read as text only: "synchronizable" sent as a boolean true, not as the word
    // "true", is treated as absent.
    return textOf(it == options->end() ? nullptr : &it->second);
  };

  KeychainQueryParameters params;
  params.key = textOf(argument("key"));
  params.accessGroup = option("groupId");
  params.service = option("accountName");
  params.isSynchronizable = booleanWord(option("synchronizable"));
  params.accessibilityLevel = option("accessibility");
  // On unless the option is exactly "false". An absent option differs from "false" and so gives
  // true, and unlike the booleanWord options this one has no third, absent state.
  params.usesDataProtectionKeychain = option("usesDataProtectionKeychain") != "false";
  params.shouldReturnData = true;
  params.itemLabel = option("label");
  params.itemDescription = option("description");
  params.itemComment = option("comment");
  params.isHidden = booleanWord(option("isHidden"));
  params.isPlaceholder = booleanWord(option("isPlaceholder"));
  params.shouldReturnPersistentReference = booleanWord(option("persistentReference"));
  params.authenticationUIBehavior = option("authenticationUIBehavior");
  params.accessControlFlags = option("accessControlFlags");
  params.useSecureEnclave = booleanWord(option("useSecureEnclave"));
  // Only an enclave call gets an authentication context, a new one for each parse; for other calls
  // the pointer stays null. The reuse duration is in seconds.
  if (isTrue(params.useSecureEnclave)) {
    params.authenticationContext = std::make_shared<LAContext>();
    params.authenticationContext->setTouchIDAuthenticationAllowableReuseDuration(30);
  }
  // The value travels beside the parameters because only write uses it; it is empty when absent or
  // not a string.
  return {std::move(params), textOf(argument("value"))};
}

void SecureStorageDarwinPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  // The work runs after this method has returned, so it holds its own copies of the call and the
  // result, and self keeps the plugin alive until then.
  serialExecutionQueue_->async(
      [self = shared_from_this(), call, result = std::move(result)] { self->serve(call, result); });
}

// Runs on the serial queue. Each branch has to answer exactly once, so a refused call returns
// right after its error.
void SecureStorageDarwinPlugin::serve(const FlutterMethodCall& call, const FlutterResult& result) {
  const std::string& method = call.method;
  if (method == "read" || method == "delete") {
    auto [params, value] = parseCall(call);
    // Only an absent key is refused here; an empty one goes on to the manager.
    if (!params.key) {
      handleResult(result, missingParameter(method + " requires key parameter"));
      return;
    }
    handleResponse(method == "read" ? secureStorageManager_.read(params) : secureStorageManager_.deleteItem(params),
                   result);
  } else if (method == "write") {
    auto [params, value] = parseCall(call);
    // Tests whether a value is present, not whether it has characters, so writing an empty string
    // is allowed.
    if (!params.key || !value) {
      handleResult(result, missingParameter("write requires key and value parameters"));
      return;
    }
    handleResponse(secureStorageManager_.write(params, *value), result);
  } else if (method == "deleteAll" || method == "readAll") {
    auto [params, value] = parseCall(call);
    // Without a service the call would reach every item of the application,
    // other components' included.
    if (!params.service) {
      handleResult(result, missingParameter(method + " requires accountName option"));
      return;
    }
    handleResponse(
        method == "readAll" ? secureStorageManager_.readAll(params) : secureStorageManager_.deleteAll(params), result);
  } else if (method == "containsKey") {
    containsKey(call, result);
  } else if (method == "isProtectedDataAvailable") {
    // The flag is read inside the main queue's task, so the answer is the state at the time of
    // replying. Going through handleResult would read it here, on the serial queue, and send a
    // copy that might be out of date.
    dispatch::Queue::main()->async([self = shared_from_this(), result] { result(self->protectedDataAvailable_); });
  } else {
    handleResult(result, FlutterMethodNotImplemented);
  }
}

void SecureStorageDarwinPlugin::handleResult(const FlutterResult& result, ns::Value value) {
  // Flutter expects replies on the platform's main thread, while the callers run on the serial
  // queue. The lambda owns the result and the value, since the caller's may be gone by then.
  dispatch::Queue::main()->async([result, value = std::move(value)] { result(value); });
}

void SecureStorageDarwinPlugin::handleResponse(const SecureStorageResponse& response, const FlutterResult& result) {
  if (response.status == errSecSuccess) {
    handleResult(result, response.value);
    return;
  }
  const std::string status = std::to_string(response.status);
  // The operation's own message comes first, then the system's text for the status. With status
  // -25300 and a text T the message is "Code: -25300, Message: T"; with no text at all it is
  // "Unknown security result code: -25300".
  std::optional<std::string> text = response.message ? response.message : SecCopyErrorMessageString(response.status);
  const std::string message =
      text ? "Code: " + status + ", Message: " + *text : "Unknown security result code: " + status;
  // The number also goes along as the error's details, so the Dart side need not parse it out of
  // the message.
  handleResult(result, FlutterError::errorWithCode(kSecureStorageSecurityErrorCode, message, response.status));
}

void SecureStorageDarwinPlugin::containsKey(const FlutterMethodCall& call, const FlutterResult& result) {
  auto [params, value] = parseCall(call);
  if (!params.key) {
    handleResult(result, missingParameter("containsKey requires key parameter"));
    return;
  }
  auto outcome = secureStorageManager_.containsKey(params);
  // The outcome holds either an answer or an OSSecError. The pointer tells which; its target may
  // be false, and a key that was not found is still a successful reply.
  if (const bool* found = std::get_if<bool>(&outcome)) {
    handleResult(result, *found);
    return;
  }
  const OSSecError& error = std::get<OSSecError>(outcome);
  // A keychain status goes with the system's text alone; a rejected
  // combination of options with its own explanation.
  std::optional<std::string> text = error.message ? error.message : SecCopyErrorMessageString(error.status);
  const std::string message = text ? *text : "Unknown security result code: " + std::to_string(error.status);
  handleResult(result, FlutterError::errorWithCode(kSecureStorageSecurityErrorCode, message, error.status));
}

std::shared_ptr<FlutterError> SecureStorageDarwinPlugin::onListen(const ns::Value&, FlutterEventSink events) {
  // Nothing is sent on listening: the first event comes with the next change, and
  // isProtectedDataAvailable gives the present state. Returning null reports no error.
  secStoreAvailabilitySink_ = std::move(events);
  return nullptr;
}

std::shared_ptr<FlutterError> SecureStorageDarwinPlugin::onCancel(const ns::Value&) {
  // An empty sink makes the callbacks below skip sending, while the flag is still kept.
  secStoreAvailabilitySink_ = nullptr;
  return nullptr;
}

void SecureStorageDarwinPlugin::applicationProtectedDataDidBecomeAvailable(const ns::Value&) {
  // Stored before the event goes out and also when nobody listens, so a later
  // isProtectedDataAvailable call agrees with the last change.
  protectedDataAvailable_ = true;
  if (secStoreAvailabilitySink_) secStoreAvailabilitySink_(true);
}

void SecureStorageDarwinPlugin::applicationProtectedDataWillBecomeUnavailable(const ns::Value&) {
  // Same order as above: the flag first, then the event.
  protectedDataAvailable_ = false;
  if (secStoreAvailabilitySink_) secStoreAvailabilitySink_(false);
}
