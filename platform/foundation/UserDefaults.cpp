#include "foundation/UserDefaults.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/Limits.h"
#include "foundation/NoDestroy.h"
#include "foundation/ProcessInfo.h"
#include "foundation/PropertyList.h"
#include "oslog/OSLog.h"

namespace ns {

namespace {

os_log_t defaultsLog() {
  static os_log_t log = os_log_create("com.tarvolen.foundation", "user-defaults");
  return log;
}

// One change this process makes to a domain, from the call that makes it until
// a flush has put it in the domain's file or refused it. What it changes is
// fixed when it is made; what a flush finds is kept under the domain's mutex.
struct Change {
  enum class Kind {
    Keys,     // sets (a value) and removals (nullopt) of keys
    Replace,  // the whole domain: setPersistentDomain, removePersistentDomainForName
    Sync,     // nothing: synchronize() waiting for a flush
  };
  Kind kind = Kind::Keys;
  std::map<std::string, std::optional<Value>> keys;  // Keys
  Dictionary domain;                                 // Replace
  bool removesFile = false;                          // Replace: the domain's file goes
  // Refused, it stays pending for the domain's next flush instead of being
  // taken back (removals of removeObjectsForKeys, which cannot make the
  // file larger).
  bool keptWhenRefused = false;

  // Under the domain's mutex.
  // What the change replaced in the domain's view when it was applied, to
  // work out the view without it: the keys' earlier values (Keys), the whole
  // earlier domain (Replace).
  std::map<std::string, std::optional<Value>> before;
  Dictionary domainBefore;
  bool answered = false;  // a flush covered it, and `written` and `error` say how it went
  bool written = false;
  Error error;
};

// One domain of this process. Writes are committed in groups: a write applies
// its change to `values` and waits for a flush that begins after it; one flush
// at a time writes every change made before it began, so writers that come
// together share a file write (lock, read, merge, fsync, rename).
//
// Lock order: Store::mutex, then Domain::mutex. The domain's file lock (flock)
// is taken holding neither (the first read of the file holds loadMutex) and,
// held, may take Domain::mutex. Domain::mutex is held for work in memory
// only, never across file work, so a read of the domain never waits for its
// file.
struct Domain : std::enable_shared_from_this<Domain> {
  std::string name;  // fixed once made, as is `path`
  std::string path;
  // The longest wait between two attempts of a refused write: the shortest
  // any writer of the domain asked for.
  std::atomic<double> retryCeiling{UserDefaults::kWriteRetryCeiling};

  // The file is read once, at the domain's first use, outside the store's lock.
  std::mutex loadMutex;
  std::atomic<bool> loaded{false};

  std::mutex mutex;
  std::condition_variable flushEnded;
  // The domain as this process sees it: the file as last read or written,
  // with `unsaved` applied in order.
  Dictionary values;
  // This process's changes that the file does not hold yet, in the order they
  // were made: those waiting for a flush, and those whose flush failed (for
  // the next one).
  std::deque<std::shared_ptr<Change>> unsaved;
  // The file was kept aside: leaving nothing on disk to merge with, the file
  // must hold this process's view, now or at the next try.
  bool replaced = false;
  bool flushing = false;  // a flush is under way; it notifies `flushEnded`
  // The last flush could not write the file (the disk refused it): its
  // error line is logged, and none more until a flush writes again.
  bool failing = false;
  Error lastError;  // why, while failing

  bool hasChanges() const { return replaced || !unsaved.empty(); }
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

std::atomic<UserDefaults::FlushHook> fileLockedHook{nullptr};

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
// the kernel when the process dies. Two locks of one process on one domain
// exclude each other too (each opens the file anew).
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
// `failing`: the domain's writes fail already and said why; a file that
// still cannot be moved aside is not logged again.
DiskDomain readDomainFile(const Domain& d, bool startsEmpty, bool locked, bool failing = false) {
  DiskDomain out;
  Error error;
  std::string unreadable;
  auto bytes = FileManager::contentsAtPath(d.path, &error, limits::kPreferencesMaxFileBytes);
  if (!bytes) {
    if (error.code == NSFileReadNoSuchFileError) return out;
    if (error.code != NSFileReadTooLargeError) {
      out.state = DiskDomain::State::Failed;
      out.error = error;
      return out;
    }
    unreadable = "it is larger than the limit of " + std::to_string(limits::kPreferencesMaxFileBytes) + " bytes";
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
    if (!failing) {
      os_log_error(defaultsLog(), "The file of the user defaults domain \"" + d.name + "\" (" + d.path +
                                      ") cannot be read (" + unreadable + ") nor moved aside (" +
                                      moveError.localizedDescription() + "); it is left as it is.");
    }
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

// Reads the domain's file at its first use (once; later callers wait for
// the first). A killed writer leaves its temporary file behind, also when its
// write was the domain's first; under the domain's lock no other process is
// writing one, so any left is stale. A domain without file nor leftovers
// takes no lock (and makes no lock file).
void ensureLoaded(Domain& d) {
  if (d.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard load(d.loadMutex);
  if (d.loaded.load(std::memory_order_relaxed)) return;
  const bool exists = FileManager::fileExistsAtPath(d.path);
  if (!exists && hasAtomicWriteLeftovers(d.path)) {
    DomainLock lock(d);
    if (lock.held()) removeAtomicWriteLeftovers(d.path, 0);
  }
  if (exists) {
    // A folder that cannot hold the lock file (read-only, say) is still read.
    DomainLock lock(d);
    if (lock.held()) removeAtomicWriteLeftovers(d.path, 0);
    DiskDomain disk = readDomainFile(d, true, lock.held());
    if (disk.state == DiskDomain::State::Read) {
      std::lock_guard guard(d.mutex);
      d.values = std::move(disk.values);
    }
    if (disk.state == DiskDomain::State::Failed) {
      os_log_error(defaultsLog(), "Cannot read the user defaults domain \"" + d.name + "\": " +
                                      disk.error.localizedDescription() +
                                      "; it starts empty and its file is merged into the next write.");
    }
  }
  d.loaded.store(true, std::memory_order_release);
}

// The domain of that name, read from its file at its first use. The store's
// lock is held only to find or make the entry.
std::shared_ptr<Domain> domainNamed(std::string_view name) {
  auto& s = store();
  std::shared_ptr<Domain> d;
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.domains.find(name); it != s.domains.end()) {
      d = it->second;
    } else {
      d = std::make_shared<Domain>();
      d->name = name;
      d->path = preferencesDirectory() + "/" + fileNameFor(name);
      s.domains.emplace(name, d);
    }
  }
  ensureLoaded(*d);
  return d;
}

// The domain a write goes to, given the writer's retry ceiling: the domain
// keeps the shortest one its writers asked for.
std::shared_ptr<Domain> domainForWrite(std::string_view name, double retryCeiling) {
  auto d = domainNamed(name);
  double current = d->retryCeiling.load();
  while (retryCeiling < current && !d->retryCeiling.compare_exchange_weak(current, retryCeiling)) {
  }
  return d;
}

// What a change does to a dictionary. `removesFile`: whether the file is to
// go rather than hold the result (a removed domain, nothing set since).
void applyChange(Dictionary& values, const Change& c, bool& removesFile) {
  switch (c.kind) {
    case Change::Kind::Keys:
      for (const auto& [key, value] : c.keys) {
        if (value) {
          values[key] = *value;
        } else {
          values.erase(key);
        }
      }
      removesFile = false;
      break;
    case Change::Kind::Replace:
      values = c.domain;
      removesFile = c.removesFile;
      break;
    case Change::Kind::Sync: break;
  }
}

// Applies a change to the domain's view, noting what it replaced. Under the domain's mutex.
void applyToView(Domain& d, Change& c) {
  switch (c.kind) {
    case Change::Kind::Keys:
      c.before.clear();
      for (const auto& [key, value] : c.keys) {
        auto it = d.values.find(key);
        c.before[key] = it == d.values.end() ? std::nullopt : std::optional<Value>(it->second);
        if (value) {
          d.values[key] = *value;
        } else if (it != d.values.end()) {
          d.values.erase(it);
        }
      }
      break;
    case Change::Kind::Replace:
      c.domainBefore = std::exchange(d.values, c.domain);
      break;
    case Change::Kind::Sync: break;
  }
}

// The domain's view without this process's unsaved changes: the file as last
// read or written. Under the domain's mutex.
Dictionary viewWithoutUnsaved(const Domain& d) {
  Dictionary view = d.values;
  for (auto it = d.unsaved.rbegin(); it != d.unsaved.rend(); ++it) {
    const Change& c = **it;
    if (c.kind == Change::Kind::Keys) {
      for (const auto& [key, value] : c.before) {
        if (value) {
          view[key] = *value;
        } else {
          view.erase(key);
        }
      }
    } else if (c.kind == Change::Kind::Replace) {
      view = c.domainBefore;
    }
  }
  return view;
}

// The bytes of the domain's file holding `values`; none, with the refusal,
// when the property-list writer refuses them (past the budget) or their file
// would pass the file's limit (which a domain within the budget never does).
std::optional<Data> encodeDomain(const Domain& d, const Dictionary& values, Error* refusal) {
  Error e;
  auto bytes = PropertyList::write(Value(values), PropertyList::Format::Binary, &e);
  if (!bytes) {
    *refusal = refusedError(d, e.localizedDescription());
    return std::nullopt;
  }
  if (bytes->size() > limits::kPreferencesMaxFileBytes) {
    *refusal = refusedError(d, "its file would take " + std::to_string(bytes->size()) +
                                   " bytes, more than the limit of " + std::to_string(limits::kPreferencesMaxFileBytes));
    return std::nullopt;
  }
  return bytes;
}

// What one flush of a group of changes came to.
struct FlushOutcome {
  bool failed = false;  // the file could not be locked, read, written or removed: nothing was taken
  Error error;          // why it failed
  bool keptAside = false;
  // What the file holds now, as this process sees it: the file as read (or
  // this process's view, when it must replace the file) with the changes that
  // were taken. Unless failed.
  Dictionary merged;
  // Whether the file holds `merged` (it may not, when it was kept aside and
  // every change was refused).
  bool fileHoldsMerged = false;
  std::optional<Error> unwritten;              // why `merged` could not be written, when it was not
  std::vector<std::optional<Error>> refused;   // per change of the group: refused, and why
};

// Writes a group of changes into the domain's file, with neither the store's
// nor the domain's mutex held (`failing`: the domain's writes failed last
// time, see readDomainFile): under the domain's file lock, reads the file,
// applies the changes to it (or to `view`, this process's view without them,
// when the file must be replaced) and replaces the file, unless nothing would
// change. A change that would make the file too large is refused alone: when
// the whole group cannot be written, the changes are taken one by one in
// order, each on top of those taken before it, and only those that do not
// fit are refused.
FlushOutcome writeGroup(Domain& d, const std::vector<std::shared_ptr<Change>>& group, std::optional<Dictionary> view,
                        bool failing) {
  FlushOutcome out;
  out.refused.resize(group.size());
  // Logged by the flush, once when the domain's writes begin to fail.
  auto failed = [&](const Error& why) {
    out.failed = true;
    out.error = why;
    return out;
  };
  DomainLock lock(d);
  if (!lock.held()) return failed(lock.error());
  if (const UserDefaults::FlushHook hook = fileLockedHook.load()) hook(d.name);
  DiskDomain disk = readDomainFile(d, false, true, failing);
  if (disk.state == DiskDomain::State::Failed) return failed(disk.error);
  if (disk.state == DiskDomain::State::KeptAside) {
    out.keptAside = true;
    // Nothing is left on disk to merge with: this process's view is what the file must hold.
    if (!view) {
      std::lock_guard guard(d.mutex);
      view = viewWithoutUnsaved(d);
    }
  }
  const Dictionary& start = view ? *view : disk.values;
  auto fileHolds = [&](const Dictionary& values) {
    return disk.state == DiskDomain::State::Read     ? values == disk.values
           : disk.state == DiskDomain::State::Absent ? values.empty()
                                                     : false;
  };

  Dictionary merged = start;
  bool removesFile = false;
  for (const auto& c : group) applyChange(merged, *c, removesFile);
  std::optional<Data> bytes;
  Error refusal;
  if (!removesFile && !fileHolds(merged) && !(bytes = encodeDomain(d, merged, &refusal))) {
    std::vector<std::size_t> changing;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i]->kind != Change::Kind::Sync) changing.push_back(i);
    }
    merged = start;
    if (changing.size() == 1) {
      out.refused[changing[0]] = refusal;
    } else {
      for (std::size_t i : changing) {
        Dictionary candidate = merged;
        bool candidateRemovesFile = removesFile;
        applyChange(candidate, *group[i], candidateRemovesFile);
        std::optional<Data> candidateBytes;
        if (!candidateRemovesFile && !fileHolds(candidate) && !(candidateBytes = encodeDomain(d, candidate, &refusal))) {
          out.refused[i] = refusal;
          continue;
        }
        merged = std::move(candidate);
        removesFile = candidateRemovesFile;
        bytes = std::move(candidateBytes);
      }
    }
  }

  Error e;
  if (removesFile) {
    if (FileManager::fileExistsAtPath(d.path) && !FileManager::removeItemAtPath(d.path, &e)) return failed(e);
    out.fileHoldsMerged = true;
  } else if (fileHolds(merged)) {
    out.fileHoldsMerged = true;
  } else {
    // Encoded already, unless every change was refused and the file must
    // still be replaced by this process's view.
    if (!bytes) bytes = encodeDomain(d, merged, &refusal);
    if (bytes) {
      if (!FileManager::writeAtomically(d.path, *bytes, &e, AtomicWriteOptions{.mode = 0600})) return failed(e);
      out.fileHoldsMerged = true;
    } else {
      out.unwritten = refusal;
    }
  }
  out.merged = std::move(merged);
  return out;
}

// Who waits for a flush: a caller of the API, or the attempt thread.
enum class Caller { Writer, Attempt };
bool commit(Domain& d, std::shared_ptr<Change> change, Error* error, Caller caller = Caller::Writer);

// Waits on a condition variable for `seconds` of real time, bounded so that
// a far or broken deadline cannot overflow the clock.
std::chrono::nanoseconds boundedWait(double seconds) {
  seconds = seconds > 0 ? std::min(seconds, 3600.0) : 0.0;  // NaN: at once
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The attempts of the domains whose writes the disk refused. One thread for
// the process, started at the first refusal (again in a forked child, which
// has none), makes them: with the system clock it sleeps until the earliest
// is due, with a frozen clock until the clock moves (as dispatch's timers
// do), so a test that moves the clock decides when an attempt begins. An
// attempt is a flush of the domain: it writes every pending change. A write
// or synchronize() of the domain made meanwhile joins the pending changes
// and is answered at once (see finish): only the attempts try the disk.
// Domains are held weakly; the state is never destroyed and the thread reads
// nothing that exit() destroys (the store and its domains are never
// destroyed either).
//
// Lock order: Domain::mutex, then mutex_ (a flush reports its outcome under
// the domain's mutex); the thread holds no lock of its own while it flushes.
class WriteRetries {
 public:
  static WriteRetries& shared() {
    static NoDestroy<WriteRetries> retries;  // the thread and exiting writers use it until the end
    return *retries;
  }

  WriteRetries() {
    Clock::addListener([this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
  }

  // Under the domain's mutex: a flush of it failed. A domain already
  // waiting keeps its back-off.
  void failed(Domain& d) {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    auto [it, added] = entries_.try_emplace(d.name);
    Entry& e = it->second;
    e.ceiling = d.retryCeiling.load();
    if (!added && e.domain.lock().get() == &d) return;
    e = Entry{};
    e.domain = d.weak_from_this();
    e.ceiling = d.retryCeiling.load();
    e.delay = std::min(UserDefaults::kFirstWriteRetryDelay, e.ceiling);
    e.since = Clock::uptime();
    startThread();
    cv_.notify_all();
  }

  // Under the domain's mutex: whether the domain waits for an attempt of
  // this thread, which its writers then leave to it. A writer that gave the
  // domain a shorter ceiling since its last attempt brings the next one
  // within it: its change waits for that attempt.
  bool waiting(const Domain& d) {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    auto it = entries_.find(d.name);
    if (it == entries_.end() || it->second.domain.lock().get() != &d) return false;
    Entry& e = it->second;
    if (const double ceiling = d.retryCeiling.load(); ceiling < e.ceiling) {
      e.ceiling = ceiling;
      cv_.notify_all();
    }
    return true;
  }

  // Under the domain's mutex: a flush of it wrote the file.
  void written(Domain& d) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(d.name);
    if (it != entries_.end() && it->second.domain.lock().get() == &d) entries_.erase(it);
  }

  std::optional<UserDefaults::WriteRetryForTesting> retryOf(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    return UserDefaults::WriteRetryForTesting{e.dueAt(), std::min(e.delay, e.ceiling), e.attempts};
  }

  UserDefaults::WriteRetriesEnded end(std::chrono::steady_clock::time_point deadline,
                                      std::chrono::steady_clock::time_point holdDeadline) {
    std::unique_lock lock(mutex_);
    ending_ = true;
    if (entries_.empty() && !running_) return {};
    startThread();
    endRequested_ = true;
    endDone_ = false;
    endDeadline_ = deadline;
    cv_.notify_all();
    const bool done = cv_.wait_until(lock, holdDeadline, [&] { return endDone_; });
    return UserDefaults::WriteRetriesEnded{done ? endSkipped_ : 0, done};
  }

  // Attempts are made again after an end; `forget`: forgets every domain
  // too, once an attempt under way has ended (resetForTest).
  void resume(bool forget) {
    std::unique_lock lock(mutex_);
    if (forget) {
      cv_.wait(lock, [&] { return !running_; });
      entries_.clear();
    }
    ending_ = endRequested_ = endDone_ = false;
    endSkipped_ = 0;
  }

 private:
  struct Entry {
    std::weak_ptr<Domain> domain;
    double since = 0;  // Clock::uptime() of the refusal the wait counts from
    double delay = 0;  // the wait from there
    double ceiling = UserDefaults::kWriteRetryCeiling;
    int attempts = 0;
    double dueAt() const { return since + std::min(delay, ceiling); }
  };

  // Under mutex_.
  void startThread() {
    if (threadProcess_ == ::getpid()) return;
    threadProcess_ = ::getpid();
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    pthread_setname_np(pthread_self(), "defaults-retry");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (endRequested_ && !endDone_) {
        endAttempts(lock);
        continue;
      }
      // Read under our lock: a clock listener needs it to notify, so no move
      // of the clock can slip between this reading and the wait below.
      const bool manual = Clock::isManual();
      const double now = Clock::uptime();
      const std::string* due = nullptr;
      double earliest = std::numeric_limits<double>::infinity();
      for (const auto& [name, e] : entries_) {
        if (e.dueAt() <= now) {
          due = &name;
          break;
        }
        earliest = std::min(earliest, e.dueAt());
      }
      if (due) {
        attempt(lock, *due);
      } else if (manual || entries_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_for(lock, boundedWait(earliest - now));
      }
    }
  }

  // One attempt at a domain that is due; called and returns with `lock` held.
  void attempt(std::unique_lock<std::mutex>& lock, std::string name) {
    const std::shared_ptr<Domain> domain = entries_.at(name).domain.lock();
    running_ = true;
    lock.unlock();
    if (domain) {
      auto sync = std::make_shared<Change>();
      sync->kind = Change::Kind::Sync;
      commit(*domain, std::move(sync), nullptr, Caller::Attempt);
    }
    lock.lock();
    running_ = false;
    cv_.notify_all();
    auto it = entries_.find(name);
    if (it == entries_.end()) return;  // written
    if (!domain) {
      entries_.erase(it);
      return;
    }
    Entry& e = it->second;
    ++e.attempts;
    e.delay = std::min(e.delay * 2, e.ceiling);
    e.since = Clock::uptime();
  }

  // The end's last attempt at every domain still waiting; called and
  // returns with `lock` held.
  void endAttempts(std::unique_lock<std::mutex>& lock) {
    std::map<std::string, Entry, std::less<>> waiting;
    waiting.swap(entries_);
    const auto deadline = endDeadline_;
    running_ = true;
    lock.unlock();
    std::size_t skipped = 0;
    for (const auto& [name, e] : waiting) {
      const auto domain = e.domain.lock();
      if (!domain) continue;
      std::string why;
      Error error;
      auto sync = std::make_shared<Change>();
      sync->kind = Change::Kind::Sync;
      if (std::chrono::steady_clock::now() >= deadline) {
        ++skipped;
        why = "the end's time ran out before its last attempt";
      } else if (!commit(*domain, std::move(sync), &error, Caller::Attempt)) {
        why = error.localizedDescription();
      }
      if (!why.empty()) {
        os_log_error(defaultsLog(), "The user defaults domain \"" + name +
                                        "\" ends with changes the disk refused; they are lost: " + why);
      }
    }
    lock.lock();
    running_ = false;
    endSkipped_ = skipped;
    endDone_ = true;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;  // the domains waiting, by name
  pid_t threadProcess_ = 0;  // the process the thread was started in
  bool running_ = false;     // the thread is flushing
  bool ending_ = false;      // endWriteRetries was called: nothing waits any more
  bool endRequested_ = false;
  bool endDone_ = false;
  std::chrono::steady_clock::time_point endDeadline_;
  std::size_t endSkipped_ = 0;
};

// What a flush came to, as the domain's log and its attempts see it. Under
// the domain's mutex.
void noteFlushOutcome(Domain& d, const FlushOutcome& out) {
  if (out.failed) {
    d.lastError = out.error;
    if (!d.failing) {
      d.failing = true;
      os_log_error(defaultsLog(), "Cannot save the user defaults domain \"" + d.name + "\": " +
                                      out.error.localizedDescription() +
                                      "; its changes are kept and written on their own once the disk takes them.");
    }
    WriteRetries::shared().failed(d);
    return;
  }
  if (d.failing) {
    d.failing = false;
    os_log(defaultsLog(), "The user defaults domain \"" + d.name +
                              "\" is saved again: the changes kept while the disk refused them are written.");
    WriteRetries::shared().written(d);
  }
}

// Runs one flush of the domain, for every change made before it: the group
// is taken under the domain's mutex, written without it, and its outcome
// recorded under it again. Called and returns with `lock` (the domain's
// mutex) held.
void flushDomain(Domain& d, std::unique_lock<std::mutex>& lock) {
  d.flushing = true;
  const std::vector<std::shared_ptr<Change>> group(d.unsaved.begin(), d.unsaved.end());
  std::optional<Dictionary> view;
  if (d.replaced) view = viewWithoutUnsaved(d);
  const bool failing = d.failing;
  lock.unlock();
  FlushOutcome out;
  try {
    out = writeGroup(d, group, std::move(view), failing);
  } catch (const std::exception& ex) {
    // The flush must end, or every writer of the domain would wait forever.
    out = FlushOutcome{};
    out.failed = true;
    out.error = Error(NSCocoaErrorDomain, NSFileWriteUnknownError,
                      Dictionary{{NSLocalizedDescriptionKey, std::string("Cannot save the user defaults domain: ") + ex.what()}});
  }
  lock.lock();
  out.refused.resize(group.size());

  if (out.keptAside) d.replaced = true;
  // A refusal of a change whose first flush failed (its caller was answered
  // then): synchronize() reports it.
  std::optional<Error> leftoverRefused;
  for (std::size_t i = 0; i < group.size(); ++i) {
    Change& c = *group[i];
    if (out.failed) {
      c.written = false;
      c.error = out.error;
    } else {
      if (c.answered && out.refused[i]) leftoverRefused = out.refused[i];
      c.written = !out.refused[i];
      c.error = out.refused[i].value_or(Error());
    }
    c.answered = true;
  }
  if (!out.failed) {
    const std::optional<Error> syncError = out.unwritten ? out.unwritten : leftoverRefused;
    for (const auto& c : group) {
      if (c->kind == Change::Kind::Sync && syncError) {
        c->written = false;
        c->error = *syncError;
      }
    }
  }
  // The group leads `unsaved`: what the file now holds leaves it, what failed
  // stays for the next flush (a synchronize() waits for a flush, and goes).
  std::deque<std::shared_ptr<Change>> left;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const Change& c = *group[i];
    const bool stays = c.kind != Change::Kind::Sync &&
                       (out.failed || (out.refused[i] && c.keptWhenRefused));
    if (stays) left.push_back(group[i]);
  }
  for (std::size_t i = group.size(); i < d.unsaved.size(); ++i) left.push_back(d.unsaved[i]);
  d.unsaved = std::move(left);
  if (!out.failed) {
    // The file as now written, with what it does not hold yet on top.
    d.values = std::move(out.merged);
    for (const auto& c : d.unsaved) applyToView(d, *c);
    if (out.fileHoldsMerged) d.replaced = false;
  }
  noteFlushOutcome(d, out);
  d.flushing = false;
  d.flushEnded.notify_all();
}

// Applies a change of this process to a domain and returns once a flush that
// began after it has ended, with that flush's outcome for the change: written,
// refused (taken back, unless kept pending) or failed (kept pending for the
// domain's next attempt). A writer that finds no flush under way runs the
// next one itself (begin, then finish), unless the domain waits for an
// attempt of the thread that makes them: then the change joins what waits
// for that attempt (see join), and the writer is answered at once.
void begin(Domain& d, const std::shared_ptr<Change>& change) {
  std::lock_guard lock(d.mutex);
  applyToView(d, *change);
  d.unsaved.push_back(change);
}

// A change joining a domain that waits for its next attempt, under the
// domain's mutex. It is judged at once, as a flush would judge it, on top of
// the changes pending before it: one the budget refuses is taken back now,
// and its refusal is the answer (nothing else pending changes for it), so
// that a value too large is said to its writer, and never takes back with it
// what it replaced. One taken stays pending, and takes each key it sets
// over from the earlier change, already answered, that held it pending: the
// pending changes hold each key once, however long the disk refuses them and
// however often the key is written meanwhile.
std::optional<Error> join(Domain& d, const std::shared_ptr<Change>& change) {
  auto at = std::find(d.unsaved.begin(), d.unsaved.end(), change);
  if (!change->keptWhenRefused && !change->removesFile) {
    // The domain up to this change: the view, unless changes came after it.
    Dictionary upTo;
    const bool last = std::next(at) == d.unsaved.end();
    if (!last) {
      upTo = viewWithoutUnsaved(d);
      bool removesFile = false;
      for (auto it = d.unsaved.begin(); it != std::next(at); ++it) applyChange(upTo, **it, removesFile);
    }
    const Dictionary& judged = last ? d.values : upTo;
    Error refusal;
    // Counted without writing; the writer gives the refusal its words.
    if (!PropertyList::isWithinBudget(judged) && !encodeDomain(d, judged, &refusal)) {
      Dictionary base = viewWithoutUnsaved(d);
      d.unsaved.erase(at);
      d.values = std::move(base);
      for (const auto& c : d.unsaved) applyToView(d, *c);
      return refusal;
    }
  }
  if (change->kind != Change::Kind::Keys) return std::nullopt;
  for (auto& [key, value] : change->keys) {
    at = std::find(d.unsaved.begin(), d.unsaved.end(), change);  // an erasure below moves it
    for (auto it = std::make_reverse_iterator(at); it != d.unsaved.rend(); ++it) {
      Change& earlier = **it;
      if (earlier.kind == Change::Kind::Replace) break;
      if (earlier.kind != Change::Kind::Keys || !earlier.keys.count(key)) continue;
      if (earlier.answered) {
        // The earlier change's view of the key before it is this one's now.
        change->before[key] = earlier.before[key];
        earlier.keys.erase(key);
        earlier.before.erase(key);
        if (earlier.keys.empty()) d.unsaved.erase(std::next(it).base());
      }
      break;
    }
  }
  return std::nullopt;
}

// The second half of commit: waits for (or runs) the flush that covers the
// change. A writer whose domain waits for an attempt, with no flush under
// way, joins the changes pending for it and is answered at once: with the
// disk's last refusal, or the budget's (see join); a synchronize() leaves
// nothing pending of its own.
bool finish(Domain& d, const std::shared_ptr<Change>& change, Error* error, Caller caller) {
  std::unique_lock lock(d.mutex);
  while (!change->answered) {
    if (d.flushing) {
      d.flushEnded.wait(lock);
    } else if (caller == Caller::Writer && d.failing && WriteRetries::shared().waiting(d)) {
      change->answered = true;
      change->written = false;
      change->error = d.lastError;
      if (change->kind == Change::Kind::Sync) {
        d.unsaved.erase(std::find(d.unsaved.begin(), d.unsaved.end(), change));
      } else if (auto refusal = join(d, change)) {
        change->error = *refusal;
      }
    } else {
      flushDomain(d, lock);
    }
  }
  if (!change->written && error) *error = change->error;
  return change->written;
}

bool commit(Domain& d, std::shared_ptr<Change> change, Error* error, Caller caller) {
  begin(d, change);
  return finish(d, change, error, caller);
}

std::shared_ptr<Change> keysChange(std::map<std::string, std::optional<Value>> keys) {
  auto c = std::make_shared<Change>();
  c->keys = std::move(keys);
  return c;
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
  WriteRetries::shared().resume(true);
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

void UserDefaults::setFileLockedHookForTesting(FlushHook hook) { fileLockedHook.store(hook); }

void UserDefaults::setWriteRetryCeiling(double seconds) {
  writeRetryCeiling_.store(seconds >= kShortestWriteRetryCeiling ? seconds : kShortestWriteRetryCeiling);
}

double UserDefaults::retryCeilingFor(const std::string& domainName) const {
  return domainName == domain_ ? writeRetryCeiling_.load() : kWriteRetryCeiling;
}

UserDefaults::WriteRetriesEnded UserDefaults::endWriteRetries(std::chrono::steady_clock::time_point deadline,
                                                              std::chrono::steady_clock::time_point holdDeadline) {
  return WriteRetries::shared().end(deadline, holdDeadline);
}

void UserDefaults::resumeWriteRetriesForTesting() { WriteRetries::shared().resume(false); }

bool UserDefaults::writesWaitForTheDisk() const {
  const auto d = domainNamed(domain_);
  std::lock_guard lock(d->mutex);
  return d->failing;
}

std::optional<UserDefaults::WriteRetryForTesting> UserDefaults::writeRetryForTesting(const std::string& domainName) {
  auto retry = WriteRetries::shared().retryOf(domainName);
  if (!retry) return retry;
  // The domain's lock comes before the attempts' (see WriteRetries).
  auto& s = store();
  std::shared_ptr<Domain> d;
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.domains.find(domainName); it != s.domains.end()) d = it->second;
  }
  if (d) {
    std::lock_guard lock(d->mutex);
    retry->pendingChanges = d->unsaved.size();
  }
  return retry;
}

// The layers are read one after the other, each under its own lock: a read
// never waits for a domain's file work, only for the first reading of a
// domain it has not used yet.
Value UserDefaults::objectForKey(std::string_view key) const {
  auto& s = store();
  {
    std::lock_guard lock(s.mutex);
    const Dictionary& arguments = argumentDomain(s);
    if (auto it = arguments.find(key); it != arguments.end()) return it->second;
  }
  for (const auto& d : {domainNamed(domain_), domainNamed(NSGlobalDomain)}) {
    std::lock_guard lock(d->mutex);
    if (auto it = d->values.find(key); it != d->values.end()) return it->second;
  }
  std::lock_guard lock(s.mutex);
  if (auto it = s.registered.find(key); it != s.registered.end()) return it->second;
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
  return commit(*domainForWrite(domain_, writeRetryCeiling_.load()), keysChange({{std::string(key), value}}), error);
}

bool UserDefaults::setObjects(const Dictionary& changes, Error* error) { return beginSetObjects(changes).wait(error); }

UserDefaults::PendingChange UserDefaults::beginSetObjects(const Dictionary& changes) {
  PendingChange pending;
  std::map<std::string, std::optional<Value>> keys;
  for (const auto& [key, value] : changes) {
    if (key.find('\0') != std::string::npos || (!value.isNull() && !PropertyList::isPropertyListValue(value))) {
      pending.refused_ = true;
      pending.error_ = invalidValueError(key);
      return pending;
    }
    keys.emplace(key, value.isNull() ? std::nullopt : std::optional<Value>(value));
  }
  if (keys.empty()) return pending;
  auto domain = domainForWrite(domain_, writeRetryCeiling_.load());
  auto change = keysChange(std::move(keys));
  begin(*domain, change);
  pending.domain_ = std::move(domain);
  pending.change_ = std::move(change);
  return pending;
}

bool UserDefaults::PendingChange::wait(Error* error) {
  if (refused_) {
    if (error) *error = error_;
    return false;
  }
  if (!change_) return true;
  return finish(*std::static_pointer_cast<Domain>(domain_), std::static_pointer_cast<Change>(change_), error,
                Caller::Writer);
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
  return commit(*domainForWrite(domain_, writeRetryCeiling_.load()), keysChange({{std::string(key), std::nullopt}}),
                error);
}

bool UserDefaults::removeObjectsForKeys(const std::vector<std::string>& keys, Error* error) {
  if (keys.empty()) return true;
  std::map<std::string, std::optional<Value>> removals;
  for (const auto& key : keys) removals.emplace(key, std::nullopt);
  auto change = keysChange(std::move(removals));
  // Removals only make the file smaller; should it still be refused (what
  // another process added since), the removals stay pending for the next
  // flush, as a refused write of a single removal does.
  change->keptWhenRefused = true;
  return commit(*domainForWrite(domain_, writeRetryCeiling_.load()), std::move(change), error);
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  for (auto& [k, v] : defaults) s.registered[k] = v;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  auto& s = store();
  const auto persistent = domainNamed(domain_);
  const auto global = domainNamed(NSGlobalDomain);
  Dictionary out;
  {
    std::lock_guard lock(s.mutex);
    out = s.registered;
  }
  for (const auto& d : {global, persistent}) {
    std::lock_guard lock(d->mutex);
    for (auto& [k, v] : d->values) out[k] = v;
  }
  std::lock_guard lock(s.mutex);
  for (auto& [k, v] : argumentDomain(s)) out[k] = v;
  return out;
}

std::optional<Dictionary> UserDefaults::persistentDomainForName(const std::string& name) const {
  if (!isPersistentDomainName(name)) return std::nullopt;
  auto d = domainNamed(name);
  std::lock_guard lock(d->mutex);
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
  auto change = std::make_shared<Change>();
  change->kind = Change::Kind::Replace;
  change->domain = domain;
  return commit(*domainForWrite(name, retryCeilingFor(name)), std::move(change), error);
}

bool UserDefaults::removePersistentDomainForName(const std::string& name, Error* error) {
  if (!isPersistentDomainName(name)) {
    if (error) *error = badDomainError(name);
    return false;
  }
  // The file goes; should that fail, the domain stays empty in memory and
  // its next attempt leaves it empty on disk.
  auto change = std::make_shared<Change>();
  change->kind = Change::Kind::Replace;
  change->removesFile = true;
  return commit(*domainForWrite(name, retryCeilingFor(name)), std::move(change), error);
}

bool UserDefaults::synchronize(Error* error) {
  std::vector<std::shared_ptr<Domain>> domains;
  {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    for (auto& [name, d] : s.domains) domains.push_back(d);
  }
  bool ok = true;
  for (const auto& d : domains) {
    {
      std::lock_guard lock(d->mutex);
      if (!d->hasChanges()) continue;
    }
    auto sync = std::make_shared<Change>();
    sync->kind = Change::Kind::Sync;
    if (!commit(*d, std::move(sync), error)) ok = false;
  }
  return ok;
}

}  // namespace ns
