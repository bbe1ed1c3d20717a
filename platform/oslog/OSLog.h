#pragma once
// The system-log stand-in. A handle names a (subsystem, category) pair; an
// entry has a type. Default, error and fault entries are always written; info
// and debug entries only where the configuration enables them. Enabled
// entries go to standard error, one line each with control characters
// escaped, and into a bounded in-memory sink that tests read and clear.
// Formatting is the caller's: every entry is an already formatted text.
//
// Configuration: the environment variable TARVOLEN_OS_LOG, read at the first
// use (and again by oslog::reloadConfiguration()), is a comma-separated list
// of "<level>", "<subsystem>=<level>" or "<subsystem>:<category>=<level>"
// with <level> one of "default", "info", "debug". The most specific entry
// wins; without one, only default, error and fault entries are written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct os_log_s;
// A handle lives for the whole process; the same pair always gives the same handle.
using os_log_t = os_log_s*;

enum os_log_type_t : std::uint8_t {
  OS_LOG_TYPE_DEFAULT = 0x00,
  OS_LOG_TYPE_INFO = 0x01,
  OS_LOG_TYPE_DEBUG = 0x02,
  OS_LOG_TYPE_ERROR = 0x10,
  OS_LOG_TYPE_FAULT = 0x11,
};

os_log_t os_log_create(const char* subsystem, const char* category);
// The handle without subsystem and category (what plain process logging uses).
os_log_t os_log_default();
#define OS_LOG_DEFAULT os_log_default()

bool os_log_type_enabled(os_log_t log, os_log_type_t type);
// Writes one entry when its type is enabled for the handle; a null handle is the default handle.
void os_log_with_type(os_log_t log, os_log_type_t type, const std::string& message);

inline void os_log(os_log_t log, const std::string& message) { os_log_with_type(log, OS_LOG_TYPE_DEFAULT, message); }
inline void os_log_info(os_log_t log, const std::string& message) { os_log_with_type(log, OS_LOG_TYPE_INFO, message); }
inline void os_log_debug(os_log_t log, const std::string& message) { os_log_with_type(log, OS_LOG_TYPE_DEBUG, message); }
inline void os_log_error(os_log_t log, const std::string& message) { os_log_with_type(log, OS_LOG_TYPE_ERROR, message); }
inline void os_log_fault(os_log_t log, const std::string& message) { os_log_with_type(log, OS_LOG_TYPE_FAULT, message); }

namespace oslog {

struct Entry {
  std::string subsystem;
  std::string category;
  os_log_type_t type = OS_LOG_TYPE_DEFAULT;
  std::string message;  // as written: control characters escaped
};

// The sink keeps the most recent entries, up to this many.
inline constexpr std::size_t kSinkCapacity = 4096;

std::vector<Entry> capturedEntries();
// The messages of the captured entries, oldest first.
std::vector<std::string> capturedMessages();
void clearCaptured();

// Re-reads TARVOLEN_OS_LOG and applies it to every handle.
void reloadConfiguration();

// Whether enabled entries are also written to standard error (on by default).
// Fault entries always are: the process usually aborts right after one, and
// its last word must be seen even where a test silenced the rest.
void setWritesToStandardError(bool on);

// The text with control characters escaped (\n, \r, \t, else \xHH).
std::string escapeControlCharacters(const std::string& text);

const char* typeName(os_log_type_t type);

}  // namespace oslog
