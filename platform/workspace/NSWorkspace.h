#pragma once
// The desktop's workspace: which application opens a URL, and opening it.
// Both go through the desktop's own tools, found on PATH and started with an
// argument vector (never through a shell): "xdg-mime" answers the default
// handler of a scheme ("x-scheme-handler/<scheme>") or of a file's type, and
// "xdg-open" opens the URL. A URL that could not go to them safely as one
// argument is neither asked about nor opened (no application; not opened): a
// relative reference, which has no scheme ("--help" would be an option, and
// "notes.txt" a path from the current folder), and a file URL whose path is
// not absolute or holds a NUL byte.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/URL.h"

class NSWorkspace {
 public:
  virtual ~NSWorkspace() = default;
  static std::shared_ptr<NSWorkspace> sharedWorkspace();

  // Opens the URL with its default application; true when the opener reported success.
  virtual bool openURL(const ns::URL& url);
  // The application (its desktop entry, as a file URL when it can be found,
  // else an "application:" URL naming it) that would open the URL, or none.
  virtual std::optional<ns::URL> URLForApplicationToOpenURL(const ns::URL& url);
};

namespace workspace {

struct ProcessResult {
  bool started = false;
  bool exited = false;  // false when it was still running at the deadline
  int status = -1;      // exit status when it exited normally
  std::string output;   // standard output (at most 64 KiB is kept)
};
// Runs a program found on PATH with `arguments` (arguments[0] is the program),
// standard input from /dev/null, waiting at most `timeoutSeconds`; a program
// still running then is left to finish on its own and reaped. Without
// `captureOutput` its standard output goes to /dev/null and only its exit is
// waited for: what it starts in the background may keep a captured output
// open long after the program itself has ended.
ProcessResult runProgram(const std::vector<std::string>& arguments, double timeoutSeconds, bool captureOutput = true);

}  // namespace workspace
