#pragma once
// Where programming errors (a failed assertion with a fixed text) go. The
// default handler raises NSInternalInconsistencyException with the text; a
// handler that returns lets the caller go on along its documented fallback.

#include <functional>
#include <string>

class NSAssertionHandler {
 public:
  using Handler = std::function<void(const std::string& description)>;
  NSAssertionHandler() = delete;

  static void handleFailure(const std::string& description);
  // Installs a handler for the process; null puts the default back.
  static void setCurrentHandler(Handler handler);
};
