/*
 * Decides per (subsystem, category) handle which log entries are written, prints those to standard
 * error and keeps the latest in a bounded queue. The rules are read from the environment when the
 * first handle is made, and each handle stores the level they give it, so a log call compares
 * numbers instead of matching rules. A reload reads the rules again and recomputes the stored
 * levels. One mutex covers rules, handles and queue; the functions ending in Locked expect the
 * caller to hold it. Printing happens under the same lock, so lines and queue entries keep one
 * common order.
 */
#include "oslog/OSLog.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "dispatch/ThreadSafety.h"

namespace {
// The logger's one lock: its rules, handles and sink. Made at compile time
// and never destroyed: logging may run during exit.
constinit dispatch::Mutex gMutex;
}  // namespace

// The two names are set once, before the handle is shared, while the level can change on a reload.
struct os_log_s {
  std::string subsystem;
  std::string category;
  // Highest verbosity written: 0 default, 1 info, 2 debug.
  int level TV_GUARDED_BY(gMutex) = 0;
};

namespace {

struct Rule {
  std::string subsystem;  // empty: every subsystem
  std::string category;   // empty: every category of the subsystem
  int level = 0;
};

struct State {
  bool configured TV_GUARDED_BY(gMutex) = false;
  std::vector<Rule> rules TV_GUARDED_BY(gMutex);
  // The map owns the handles and nothing erases them, so the raw pointers given to callers stay
  // valid.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<os_log_s>> handles TV_GUARDED_BY(gMutex);
  std::deque<oslog::Entry> sink TV_GUARDED_BY(gMutex);
  bool toStandardError TV_GUARDED_BY(gMutex) = true;
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run during exit
  return *s;
}

// The separate flag is needed because 0 is both the level "default" and the result for unknown
// text.
int parseLevel(const std::string& text, bool& ok) {
  ok = true;
  if (text == "default") return 0;
  if (text == "info") return 1;
  if (text == "debug") return 2;
  ok = false;
  return 0;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Unknown levels and malformed entries are ignored.
std::vector<Rule> readRules() {
  std::vector<Rule> rules;
  const char* env = std::getenv("TARVOLEN_OS_LOG");
  if (env == nullptr) return rules;
  std::string text = env;
  std::size_t start = 0;
  // The last item moves the start past the end, which stops the loop. For "info,a=debug" (12
  // characters) the start goes 0, 5, 13.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    Rule rule;
    std::string levelText = item;
    // Without an equals sign the whole item is the level, and the rule keeps its empty names, so
    // it applies to every handle.
    std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string scope = trim(item.substr(0, eq));
      levelText = trim(item.substr(eq + 1));
      std::size_t colon = scope.find(':');
      rule.subsystem = colon == std::string::npos ? scope : scope.substr(0, colon);
      if (colon != std::string::npos) rule.category = scope.substr(colon + 1);
      // An empty subsystem means every subsystem, so an item such as "=debug" would turn debug on
      // everywhere if it were not skipped.
      if (rule.subsystem.empty()) continue;
    }
    bool ok = false;
    rule.level = parseLevel(levelText, ok);
    if (ok) rules.push_back(rule);
  }
  return rules;
}

// A rule for everything scores 0, one for the subsystem 1, one for subsystem and category 2, and
// the highest score wins wherever it stands in the list.
int levelFor(const std::vector<Rule>& rules, const std::string& subsystem, const std::string& category) {
  int best = -1;
  int level = 0;
  for (const Rule& r : rules) {
    int specificity = -1;
    if (r.subsystem.empty()) {
      specificity = 0;
    } else if (r.subsystem == subsystem) {
      if (r.category.empty()) {
        specificity = 1;
      } else if (r.category == category) {
        specificity = 2;
      }
    }
    // Among equal scores the later rule wins: "info,debug" gives 2. The second test is needed
    // because a rule that does not match scores -1, the same as the starting best.
    if (specificity >= best && specificity >= 0) {
      best = specificity;
      level = r.level;
    }
  }
  return level;
}

void configureLocked(State& s) TV_REQUIRES(gMutex) {
  if (s.configured) return;
  s.rules = readRules();
  s.configured = true;
}

os_log_s* handleLocked(State& s, const std::string& subsystem, const std::string& category) TV_REQUIRES(gMutex) {
  configureLocked(s);
  auto key = std::make_pair(subsystem, category);
  auto it = s.handles.find(key);
  if (it != s.handles.end()) return it->second.get();
  auto h = std::make_unique<os_log_s>();
  h->subsystem = subsystem;
  h->category = category;
  h->level = levelFor(s.rules, subsystem, category);
  // Taken before the move below, which leaves the owning pointer empty.
  os_log_s* raw = h.get();
  s.handles.emplace(std::move(key), std::move(h));
  return raw;
}

bool enabledLocked(const os_log_s& h, os_log_type_t type) TV_REQUIRES(gMutex) {
  switch (type) {
    case OS_LOG_TYPE_INFO: return h.level >= 1;
    case OS_LOG_TYPE_DEBUG: return h.level >= 2;
    default: return true;
  }
}

}  // namespace

os_log_t os_log_create(const char* subsystem, const char* category) {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  // A std::string cannot be built from a null pointer, so null becomes empty; two nulls give the
  // default handle.
  return handleLocked(s, subsystem ? subsystem : "", category ? category : "");
}

os_log_t os_log_default() {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  return handleLocked(s, "", "");
}

bool os_log_type_enabled(os_log_t log, os_log_type_t type) {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  os_log_s* h = log ? log : handleLocked(s, "", "");
  return enabledLocked(*h, type);
}

void os_log_with_type(os_log_t log, os_log_type_t type, const std::string& message) {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  os_log_s* h = log ? log : handleLocked(s, "", "");
  if (!enabledLocked(*h, type)) return;
  // Escaped once for both outputs, so a line break inside the message cannot split the printed
  // line.
  oslog::Entry entry{h->subsystem, h->category, type, oslog::escapeControlCharacters(message)};
  if (s.toStandardError || type == OS_LOG_TYPE_FAULT) {
    std::string line;
    // Gives "[com.example.e:net] ". A handle without a subsystem gets no prefix, even if it has a
    // category.
    if (!h->subsystem.empty()) line += "[" + h->subsystem + (h->category.empty() ? "" : ":" + h->category) + "] ";
    line += std::string("<") + oslog::typeName(type) + "> " + entry.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // The entry is moved away only now because the line above still reads its message. It is kept
  // even when printing is off.
  s.sink.push_back(std::move(entry));
  while (s.sink.size() > oslog::kSinkCapacity) s.sink.pop_front();
}

namespace oslog {

std::vector<Entry> capturedEntries() {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  return {s.sink.begin(), s.sink.end()};
}

std::vector<std::string> capturedMessages() {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  std::vector<std::string> out;
  out.reserve(s.sink.size());
  for (const Entry& e : s.sink) out.push_back(e.message);
  return out;
}

void clearCaptured() {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  s.sink.clear();
}

void reloadConfiguration() {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  s.rules = readRules();
  s.configured = true;
  // The levels are stored in the handles, so those made earlier would keep the old rules without
  // this loop.
  for (auto& [key, h] : s.handles) h->level = levelFor(s.rules, h->subsystem, h->category);
}

void setWritesToStandardError(bool on) {
  State& s = state();
  dispatch::MutexLock lock(gMutex);
  s.toStandardError = on;
}

std::string escapeControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters.
    // As unsigned they pass unchanged, so UTF-8 text survives.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      // One digit for each half of the byte: 0x7f becomes \x7F.
      out += hex[u >> 4];
      out += hex[u & 0xf];
    }
  }
  return out;
}

const char* typeName(os_log_type_t type) {
  switch (type) {
    case OS_LOG_TYPE_DEFAULT: return "Default";
    case OS_LOG_TYPE_INFO: return "Info";
    case OS_LOG_TYPE_DEBUG: return "Debug";
    case OS_LOG_TYPE_ERROR: return "Error";
    case OS_LOG_TYPE_FAULT: return "Fault";
  }
  // Reached for a value outside the enumerators.
  return "Default";
}

}  // namespace oslog
