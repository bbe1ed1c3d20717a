/*
 * Builds the measurement errors and reports them through optional out-parameters. The setters and
 * the assert helpers all end in the three-argument vuz_errorWithCode, which alone decides what
 * goes into an error's user info. VUZMonitorContextString works the other way: it reads the
 * context back from errors built here and joins the texts into one string.
 */
#include "measurement/core/VUZErrors.h"

ns::Error vuz_errorWithCode(std::int64_t code, std::string_view description) {
  return vuz_errorWithCode(code, description, {});
}

// An empty text leaves its key out altogether, so a reader must look for the key before using it.
ns::Error vuz_errorWithCode(std::int64_t code, std::string_view description, std::string_view monitorContext) {
  ns::Dictionary userInfo;
  if (!description.empty()) userInfo[ns::NSLocalizedDescriptionKey] = std::string(description);
  if (!monitorContext.empty()) userInfo[std::string(VUZMonitorContextKey)] = std::string(monitorContext);
  return ns::Error(VUZErrorDomain, code, std::move(userInfo));
}

void VUZSetErrorWithMonitorContext(ns::Error* error, std::int64_t code, std::string_view description,
                                   std::string_view monitorContext) {
  if (error) *error = vuz_errorWithCode(code, description, monitorContext);
}

void VUZSetError(ns::Error* error, std::int64_t code, std::string_view description) {
  VUZSetErrorWithMonitorContext(error, code, description, {});
}

bool VUZAssertTrue(bool condition, ns::Error* error, std::int64_t code, std::string_view description) {
  // A check that holds leaves the out-parameter untouched: an error stored there by an earlier
  // call stays, so go by the answer and not by the error.
  if (condition) return true;
  VUZSetErrorWithMonitorContext(error, code, description, {});
  return false;
}

bool VUZAssertNotNil(const ns::Value& object, ns::Error* error, std::int64_t code, std::string_view description) {
  return VUZAssertTrue(!object.isNull(), error, code, description);
}

bool VUZAssertNotNull(const void* pointer, ns::Error* error, std::int64_t code, std::string_view description) {
  return VUZAssertTrue(pointer != nullptr, error, code, description);
}

bool VUZAssertNotZero(std::int64_t value, ns::Error* error, std::int64_t code, std::string_view description) {
  return VUZAssertTrue(value != 0, error, code, description);
}

std::string VUZMonitorContextString(const ns::Array& objects) {
  std::string joined;
  for (const ns::Value& object : objects) {
    const auto wrapped = object.ifObject<ns::ErrorObject>();
    if (!wrapped || wrapped->error.domain != VUZErrorDomain) continue;
    // Looked up before at(), which throws for a missing key. The pointer refers into the wrapped
    // error's own dictionary and is used only while that is held.
    const ns::Value* context = wrapped->error.userInfo.count(VUZMonitorContextKey)
                                   ? &wrapped->error.userInfo.at(std::string(VUZMonitorContextKey))
                                   : nullptr;
    const std::string* text = context ? context->ifString() : nullptr;
    if (!text || text->empty()) continue;
    // Empty texts were skipped above, so no comma ever leads or doubles: contexts "a", "" and "b"
    // give "a,b". Repeated contexts are kept, in the order of the objects.
    if (!joined.empty()) joined += ',';
    joined += *text;
  }
  return joined;
}
