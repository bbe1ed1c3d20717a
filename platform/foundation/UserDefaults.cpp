#include "foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/ProcessInfo.h"
#include "foundation/PropertyList.h"
#include "oslog/OSLog.h"

namespace ns {

namespace {

os_log_t defaultsLog() {
  static os_log_t log = os_log_create("com.tarvolen.foundation", "user-defaults");
  return log;
}

struct Domain {
  std::string name;
  std::string path;
  // The domain as this process sees it: the file as last read or written,
  // with this process's changes since.
  Dictionary values;
  // This process's changes that have not reached the file yet: a value, or
  // nullopt for a removal.
  std::map<std::string, std::optional<Value>> changes;
  // The whole domain was replaced (setPersistentDomain, or a removal that
  // could not delete the file): `values` is what the file must hold.
  bool replaced = false;

  bool hasChanges() const { return replaced || !changes.empty(); }
};

struct Store {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Domain>, std::less<>> domains;
  std::optional<Dictionary> arguments;
  Dictionary registered;
  std::shared_ptr<UserDefaults> standard;
};

Store& store() {
  static Store* s = new Store();  // never destroyed: defaults may be used while the process exits
  return *s;
}

// The domain's file "<name>.plist" must leave room for the temporary file
// every write makes beside it (the lock file's name is shorter than that).
bool usableFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() + 6 <= FileManager::kLongestAtomicallyWrittenName;
}

std::string fileNameFor(std::string_view domain) {
  return domain == NSGlobalDomain ? ".GlobalPreferences.plist" : std::string(domain) + ".plist";
}

bool isPersistentDomainName(const std::string& name) {
  return name == NSGlobalDomain || (name != NSArgumentDomain && name != NSRegistrationDomain && usableFileName(name));
}

Error invalidValueError(std::string_view key) {
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               Dictionary{{NSLocalizedDescriptionKey, "The value for the user default \"" + std::string(key) +
                                                          "\" is not a property-list value."}});
}

Error badDomainError(const std::string& name) {
  return Error(NSCocoaErrorDomain, NSFileWriteUnknownError,
               Dictionary{{NSLocalizedDescriptionKey, "\"" + name + "\" cannot name a persistent domain."}});
}

Error refusedError(const Domain& d, std::string why) {
  while (!why.empty() && why.back() == '.') why.pop_back();
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               Dictionary{{NSLocalizedDescriptionKey, "The user defaults domain \"" + d.name +
                                                          "\" cannot take the change: " + why + ". Nothing changed."}});
}

// The exclusive lock of a domain among processes: flock on a lock file
// beside the domain's file (the domain's file itself is replaced by every
// write, so it cannot carry the lock). Released when the object goes, or by
// the kernel when the process dies.
class DomainLock {
 public:
  explicit DomainLock(const Domain& d) {
    const std::string dir = FileManager::deletingLastPathComponent(d.path);
    const std::string path = dir + "/." + FileManager::lastPathComponent(d.path) + ".lock";
    if (!FileManager::createDirectoryAtPath(dir, true, &error_)) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      fail(path, "Cannot open the lock file");
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      fail(path, "Cannot lock");
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~DomainLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const Error& error() const { return error_; }

 private:
  void fail(const std::string& path, const std::string& what) {
    const int err = errno;
    error_ = Error(NSCocoaErrorDomain, NSFileWriteUnknownError,
                   Dictionary{{NSLocalizedDescriptionKey, what + " " + path},
                              {NSFilePathErrorKey, path},
                              {NSUnderlyingErrorKey, Value(std::make_shared<ErrorObject>(Error(NSPOSIXErrorDomain, err)))}});
  }

  int fd_ = -1;
  Error error_;
};

// "<file>.unreadable-20240501T101112Z", with "-2", "-3", ... when taken. The
// file's name is cut short where the whole would not fit a file name (a long
// suite name): a file that cannot be moved aside would stop every write.
bool keepAside(const Domain& d, std::string* keptAs, Error* error) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(Clock::now()));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string suffix = std::string(".unreadable-") + stamp;
  constexpr std::size_t kLongestName = 255 - 4;  // room for "-100"
  std::string name = FileManager::lastPathComponent(d.path);
  if (name.size() + suffix.size() > kLongestName) name.resize(kLongestName - suffix.size());
  const std::string base = FileManager::deletingLastPathComponent(d.path) + "/" + name + suffix;
  for (int n = 1; n <= 100; ++n) {
    const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
    if (FileManager::moveItemAtPath(d.path, to, error)) {
      *keptAs = to;
      return true;
    }
    if (error && error->code != NSFileWriteFileExistsError) return false;
  }
  return false;
}

// What a domain's file holds, read under the domain's lock.
struct DiskDomain {
  enum class State {
    Absent,
    Read,
    KeptAside,  // it could not be taken as a domain and was renamed aside
    Failed,     // it could not be read (or not be moved aside): it must not be replaced
  } state = State::Absent;
  Dictionary values;
  Error error;
};

// `startsEmpty`: the domain is read for the first time (else a write is under
// way). `locked`: under the domain's lock, without which nothing is moved.
DiskDomain readDomainFile(const Domain& d, bool startsEmpty, bool locked) {
  DiskDomain out;
  Error error;
  std::string unreadable;
  auto bytes = FileManager::contentsAtPath(d.path, &error, UserDefaults::kMaxDomainFileBytes);
  if (!bytes) {
    if (error.code == NSFileReadNoSuchFileError) return out;
    if (error.code != NSFileReadTooLargeError) {
      out.state = DiskDomain::State::Failed;
      out.error = error;
      return out;
    }
    unreadable = "it is larger than the limit of " + std::to_string(UserDefaults::kMaxDomainFileBytes) + " bytes";
  } else if (auto value = PropertyList::read(*bytes, &error)) {
    if (const Dictionary* dictionary = value->ifDictionary()) {
      out.state = DiskDomain::State::Read;
      out.values = *dictionary;
      return out;
    }
    unreadable = "the top level is not a dictionary";
  } else {
    unreadable = error.localizedDescription();
  }
  std::string keptAs;
  Error moveError;
  if (!locked) {
    os_log_error(defaultsLog(), "The file of the user defaults domain \"" + d.name + "\" (" + d.path +
                                    ") cannot be read (" + unreadable + "); it is left as it is.");
    out.state = DiskDomain::State::Failed;
    out.error = error;
    return out;
  }
  if (!keepAside(d, &keptAs, &moveError)) {
    os_log_error(defaultsLog(), "The file of the user defaults domain \"" + d.name + "\" (" + d.path +
                                    ") cannot be read (" + unreadable + ") nor moved aside (" +
                                    moveError.localizedDescription() + "); it is left as it is.");
    out.state = DiskDomain::State::Failed;
    out.error = moveError;
    return out;
  }
  os_log_error(defaultsLog(), "The file of the user defaults domain \"" + d.name + "\" (" + d.path +
                                  ") cannot be read (" + unreadable + "); it is kept as " + keptAs +
                                  (startsEmpty ? " and the domain starts empty."
                                               : " and the domain is written anew from this process's values."));
  out.state = DiskDomain::State::KeptAside;
  return out;
}

// Under the store's lock.
std::shared_ptr<Domain> domainNamed(Store& s, std::string_view name) {
  if (auto it = s.domains.find(name); it != s.domains.end()) return it->second;
  auto d = std::make_shared<Domain>();
  d->name = name;
  d->path = preferencesDirectory() + "/" + fileNameFor(name);
  const bool exists = FileManager::fileExistsAtPath(d->path);
  // A killed writer leaves its temporary file behind, also when its write
  // was the domain's first; under the domain's lock no other process is
  // writing one, so any left is stale. A domain without file nor leftovers
  // takes no lock (and makes no lock file).
  if (!exists && hasAtomicWriteLeftovers(d->path)) {
    DomainLock lock(*d);
    if (lock.held()) removeAtomicWriteLeftovers(d->path, 0);
  }
  if (exists) {
    // A folder that cannot hold the lock file (read-only, say) is still read.
    DomainLock lock(*d);
    if (lock.held()) removeAtomicWriteLeftovers(d->path, 0);
    DiskDomain disk = readDomainFile(*d, true, lock.held());
    if (disk.state == DiskDomain::State::Read) d->values = std::move(disk.values);
    if (disk.state == DiskDomain::State::Failed) {
      os_log_error(defaultsLog(), "Cannot read the user defaults domain \"" + std::string(name) + "\": " +
                                      disk.error.localizedDescription() +
                                      "; it starts empty and its file is merged into the next write.");
    }
  }
  s.domains.emplace(name, d);
  return d;
}

enum class Flush {
  Written,
  Refused,  // the change would make the file too large: the caller takes it back
  Failed,   // the file could not be read, locked or written: the changes stay for the next write
};

// Writes this process's changes into the domain's file: under the domain's
// lock, reads the file, applies the changes (or the replaced domain) and
// replaces the file, unless nothing would change. A file found unreadable is
// kept aside, and from then on this process's whole view is what the file
// must hold (`replaced`), whatever the outcome. Under the store's lock.
Flush flush(Domain& d, Error* error) {
  Error e;
  auto failed = [&](const Error& why) {
    os_log_error(defaultsLog(), "Cannot save the user defaults domain \"" + d.name + "\": " + why.localizedDescription());
    if (error) *error = why;
    return Flush::Failed;
  };
  DomainLock lock(d);
  if (!lock.held()) return failed(lock.error());
  DiskDomain disk = readDomainFile(d, false, true);
  if (disk.state == DiskDomain::State::Failed) return failed(disk.error);

  // A file kept aside leaves nothing on disk to merge with: this process's
  // view is what the file must hold, now or at the next try.
  if (disk.state == DiskDomain::State::KeptAside) d.replaced = true;
  Dictionary merged;
  if (d.replaced) {
    // Nothing else on disk to keep: this process's view survives whole.
    merged = d.values;
  } else {
    merged = disk.values;
    for (const auto& [key, change] : d.changes) {
      if (change) {
        merged[key] = *change;
      } else {
        merged.erase(key);
      }
    }
  }
  const bool unchanged = disk.state == DiskDomain::State::Read     ? merged == disk.values
                         : disk.state == DiskDomain::State::Absent ? merged.empty()
                                                                   : false;
  if (!unchanged) {
    auto bytes = PropertyList::write(Value(merged), PropertyList::Format::Binary, &e);
    if (!bytes) {
      if (error) *error = refusedError(d, e.localizedDescription());
      return Flush::Refused;
    }
    if (bytes->size() > UserDefaults::kMaxDomainFileBytes) {
      if (error) {
        *error = refusedError(d, "its file would take " + std::to_string(bytes->size()) +
                                      " bytes, more than the limit of " +
                                      std::to_string(UserDefaults::kMaxDomainFileBytes));
      }
      return Flush::Refused;
    }
    if (!FileManager::writeAtomically(d.path, *bytes, &e, AtomicWriteOptions{.mode = 0600})) return failed(e);
  }
  d.values = std::move(merged);
  d.changes.clear();
  d.replaced = false;
  return Flush::Written;
}

// Applies one change of this process to a domain and writes it; a refused
// change is taken back, so that nothing changes. Under the store's lock.
bool applyAndFlush(Domain& d, const std::string& key, const std::optional<Value>& value, Error* error) {
  std::optional<Value> before;
  if (auto it = d.values.find(key); it != d.values.end()) before = it->second;
  std::optional<std::optional<Value>> changeBefore;
  if (auto it = d.changes.find(key); it != d.changes.end()) changeBefore = it->second;

  if (value) {
    d.values[key] = *value;
  } else {
    d.values.erase(key);
  }
  d.changes[key] = value;
  const Flush result = flush(d, error);
  if (result == Flush::Refused) {
    if (before) {
      d.values[key] = *before;
    } else {
      d.values.erase(key);
    }
    if (changeBefore) {
      d.changes[key] = *changeBefore;
    } else {
      d.changes.erase(key);
    }
  }
  return result == Flush::Written;
}

Value argumentValue(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size() && text[i] == '<') {
    if (auto v = PropertyList::read(std::string_view(text), nullptr)) return *v;
  }
  return Value(text);
}

// Under the store's lock.
const Dictionary& argumentDomain(Store& s) {
  if (!s.arguments) {
    Dictionary d;
    auto args = ProcessInfo::processInfo()->arguments();
    for (std::size_t i = 1; i + 1 < args.size();) {
      const std::string& a = args[i];
      if (a.size() > 1 && a[0] == '-') {
        d[a.substr(1)] = argumentValue(args[i + 1]);
        i += 2;
      } else {
        ++i;
      }
    }
    s.arguments = std::move(d);
  }
  return *s.arguments;
}

std::string_view skipSpace(std::string_view t) {
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r')) t.remove_prefix(1);
  return t;
}

// Leading number of a text, as a platform string's integer value reads it.
std::int64_t integerOfText(std::string_view t) {
  t = skipSpace(t);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

double doubleOfText(std::string_view t) {
  t = skipSpace(t);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc()) d = 0;
  return negative ? -d : d;
}

std::int64_t checkedInteger(double d) {
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(d);
}

}  // namespace

UserDefaults::UserDefaults(std::string persistentDomain) : domain_(std::move(persistentDomain)) {}

std::string UserDefaults::applicationDomainName() {
  auto id = Bundle::mainBundle()->bundleIdentifier();
  if (id && usableFileName(*id)) return *id;
  return std::string(kFallbackApplicationDomain);
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  auto& s = store();
  {
    std::lock_guard lock(s.mutex);
    if (s.standard) return s.standard;
  }
  auto made = std::make_shared<UserDefaults>(applicationDomainName());
  std::lock_guard lock(s.mutex);
  if (!s.standard) s.standard = made;
  return s.standard;
}

std::shared_ptr<UserDefaults> UserDefaults::initWithSuiteName(const std::optional<std::string>& suiteName) {
  std::string app = applicationDomainName();
  if (!suiteName) return std::make_shared<UserDefaults>(app);
  const std::string& n = *suiteName;
  if (n == NSGlobalDomain || n == NSArgumentDomain || n == NSRegistrationDomain || n == app || !usableFileName(n)) {
    return nullptr;
  }
  return std::make_shared<UserDefaults>(n);
}

void UserDefaults::resetForTest() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.domains.clear();
  s.arguments.reset();
  s.registered.clear();
  s.standard.reset();
}

std::vector<std::string> UserDefaults::searchList() const {
  return {std::string(NSArgumentDomain), domain_, std::string(NSGlobalDomain), std::string(NSRegistrationDomain)};
}

Value UserDefaults::objectForKey(std::string_view key) const {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  const Dictionary* layers[] = {&argumentDomain(s), &domainNamed(s, domain_)->values,
                                &domainNamed(s, NSGlobalDomain)->values, &s.registered};
  for (auto layer : layers) {
    if (auto it = layer->find(key); it != layer->end()) return it->second;
  }
  return Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  return textOfScalar(objectForKey(key));
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto a = v.ifArray()) return *a;
  return std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(std::string_view key) const {
  auto a = arrayForKey(key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : *a) {
    auto s = e.ifString();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.ifDictionary()) return *d;
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.ifData()) return *d;
  return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto b = v.ifBool()) return *b;
  if (auto i = v.ifInteger()) return *i != 0;
  if (auto d = v.ifDouble()) return *d != 0;
  if (auto s = v.ifString()) return boolValueOfText(*s);
  return false;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto i = v.ifInteger()) return *i;
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  if (auto d = v.ifDouble()) return checkedInteger(*d);
  if (auto s = v.ifString()) return integerOfText(*s);
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.ifDouble()) return *d;
  if (auto i = v.ifInteger()) return static_cast<double>(*i);
  if (auto b = v.ifBool()) return *b ? 1.0 : 0.0;
  if (auto s = v.ifString()) return doubleOfText(*s);
  return 0;
}

bool UserDefaults::setObject(const Value& value, std::string_view key, Error* error) {
  if (value.isNull()) return removeObjectForKey(key, error);
  // A key no property list can hold would stop every later write of the
  // domain from reaching its file.
  if (key.find('\0') != std::string::npos || !PropertyList::isPropertyListValue(value)) {
    if (error) *error = invalidValueError(key);
    return false;
  }
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return applyAndFlush(*domainNamed(s, domain_), std::string(key), value, error);
}

bool UserDefaults::setBool(bool value, std::string_view key, Error* error) { return setObject(value, key, error); }
bool UserDefaults::setInteger(std::int64_t value, std::string_view key, Error* error) {
  return setObject(value, key, error);
}
bool UserDefaults::setDouble(double value, std::string_view key, Error* error) {
  return setObject(value, key, error);
}

bool UserDefaults::removeObjectForKey(std::string_view key, Error* error) {
  // Written even when this process does not see the key: another process
  // may have set it since this one read the file.
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return applyAndFlush(*domainNamed(s, domain_), std::string(key), std::nullopt, error);
}

bool UserDefaults::removeObjectsForKeys(const std::vector<std::string>& keys, Error* error) {
  if (keys.empty()) return true;
  auto& s = store();
  std::lock_guard lock(s.mutex);
  Domain& d = *domainNamed(s, domain_);
  for (const auto& key : keys) {
    d.values.erase(key);
    d.changes[key] = std::nullopt;
  }
  // Removals only make the file smaller; should it still be refused (what
  // another process added since), or fail, the removals stay for the next
  // write, as a failed write of a single removal does.
  return flush(d, error) == Flush::Written;
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  for (auto& [k, v] : defaults) s.registered[k] = v;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  Dictionary out = s.registered;
  const Dictionary* layers[] = {&domainNamed(s, NSGlobalDomain)->values, &domainNamed(s, domain_)->values,
                                &argumentDomain(s)};
  for (const Dictionary* layer : layers) {
    for (auto& [k, v] : *layer) out[k] = v;
  }
  return out;
}

std::optional<Dictionary> UserDefaults::persistentDomainForName(const std::string& name) const {
  if (!isPersistentDomainName(name)) return std::nullopt;
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, name);
  if (d->values.empty()) return std::nullopt;
  return d->values;
}

bool UserDefaults::setPersistentDomain(const Dictionary& domain, const std::string& name, Error* error) {
  if (!isPersistentDomainName(name)) {
    if (error) *error = badDomainError(name);
    return false;
  }
  for (auto& [k, v] : domain) {
    if (k.find('\0') != std::string::npos || !PropertyList::isPropertyListValue(v)) {
      if (error) *error = invalidValueError(k);
      return false;
    }
  }
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, name);
  Domain before = *d;
  d->values = domain;
  d->changes.clear();
  d->replaced = true;
  const bool onDisk = FileManager::fileExistsAtPath(d->path);
  const Flush result = flush(*d, error);
  if (result == Flush::Refused) {
    // Taken back; but a file kept aside on the way leaves the earlier view to be written whole.
    const bool keptAside = onDisk && !FileManager::fileExistsAtPath(d->path);
    *d = std::move(before);
    if (keptAside) d->replaced = true;
  }
  return result == Flush::Written;
}

bool UserDefaults::removePersistentDomainForName(const std::string& name, Error* error) {
  if (!isPersistentDomainName(name)) {
    if (error) *error = badDomainError(name);
    return false;
  }
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, name);
  d->values.clear();
  d->changes.clear();
  d->replaced = false;
  Error e;
  DomainLock fileLock(*d);
  if (fileLock.held() && (!FileManager::fileExistsAtPath(d->path) || FileManager::removeItemAtPath(d->path, &e))) {
    return true;
  }
  // The next write, or synchronize(), leaves the domain empty on disk.
  d->replaced = true;
  if (error) *error = fileLock.held() ? e : fileLock.error();
  return false;
}

bool UserDefaults::synchronize(Error* error) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  bool ok = true;
  for (auto& [name, d] : s.domains) {
    if (d->hasChanges() && flush(*d, error) != Flush::Written) ok = false;
  }
  return ok;
}

}  // namespace ns
