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
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "dispatch/ThreadSafety.h"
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

// What a key of a domain costs against the budget with its value (the
// key's object and text, and every object, text and data of the value, as
// the property lists count them), or why the writer refuses the value: a
// value this process stores is always one it takes, but a file another
// writer made may hold one it does not.
struct EntryCost {
  std::uint64_t bytes = 0;
  std::shared_ptr<const std::string> refusal;  // set: the writer refuses the value, and why
};

EntryCost entryCost(std::string_view key, const Value& value) {
  if (auto cost = PropertyList::budgetCost(value)) return EntryCost{PropertyList::keyBudgetCost(key) + *cost, nullptr};
  // Rare (a file's value): the writer's own words for it, from writing the value alone.
  std::string why = "it is not a property-list value";
  Error error;
  if (!PropertyList::write(value, PropertyList::Format::Binary, &error)) {
    const auto debug = error.userInfo.find(NSDebugDescriptionErrorKey);
    why = debug != error.userInfo.end() && debug->second.isString() ? debug->second.asString()
                                                                    : error.localizedDescription();
  }
  return EntryCost{0, std::make_shared<const std::string>(std::move(why))};
}

// What a domain costs against the budget, kept as its keys change, so that a
// change is judged by what it adds and takes away rather than by counting
// the whole domain again: the cost of each key with its value, their sum, and
// the keys whose values the writer refuses.
class Ledger {
 public:
  // Counts every key of `values` (outside any lock: it walks them all).
  static Ledger of(const Dictionary& values) {
    Ledger ledger;
    // In order: each key goes at the end, without a search.
    for (const auto& [key, value] : values) ledger.put(key, entryCost(key, value), ledger.entries_.end());
    return ledger;
  }

  // `key` is not in the ledger.
  void put(const std::string& key, EntryCost cost) { put(key, std::move(cost), entries_.lower_bound(key)); }
  // Takes the key out; what it cost (nothing when it was not there).
  EntryCost take(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    EntryCost cost = std::move(it->second);
    if (cost.refusal) {
      refused_.erase(refused_.find(key));
    } else {
      sum_ -= cost.bytes;
    }
    entries_.erase(it);
    return cost;
  }

  // The domain's cost against the budget: its dictionary and its keys.
  std::uint64_t total() const { return limits::kPropertyListObjectBytes + sum_; }
  // The first key whose value the writer refuses, and why; none when there is none.
  std::optional<std::pair<std::string, std::string>> firstRefused() const {
    if (refused_.empty()) return std::nullopt;
    const std::string& key = *refused_.begin();
    return std::make_pair(key, *entries_.find(key)->second.refusal);
  }

  // What the domain would cost with `keys` set (to a value costing what
  // `costs` holds for the key) or removed (none), counted from those keys
  // alone: its total and its first refused key, as total() and
  // firstRefused() would say once they were.
  struct Outlook {
    std::uint64_t total = 0;
    std::optional<std::pair<std::string, std::string>> firstRefused;
  };
  Outlook with(const std::map<std::string, std::optional<Value>>& keys,
               const std::map<std::string, EntryCost>& costs) const {
    Outlook out;
    std::uint64_t sum = sum_;
    const std::string* firstSet = nullptr;  // the first key the change sets to a refused value
    const EntryCost* firstSetCost = nullptr;
    for (const auto& [key, value] : keys) {
      if (auto it = entries_.find(key); it != entries_.end() && !it->second.refusal) sum -= it->second.bytes;
      if (!value) continue;
      const EntryCost& cost = costs.at(key);
      if (!cost.refusal) {
        sum += cost.bytes;
      } else if (!firstSet) {
        firstSet = &key;  // in order: the least of them
        firstSetCost = &cost;
      }
    }
    out.total = limits::kPropertyListObjectBytes + sum;
    // The first refused key the change leaves as it was: it skips at most
    // the change's own keys.
    const std::string* firstKept = nullptr;
    for (const auto& key : refused_) {
      if (!keys.count(key)) {
        firstKept = &key;
        break;
      }
    }
    if (firstKept && (!firstSet || *firstKept < *firstSet)) {
      out.firstRefused = std::make_pair(*firstKept, *entries_.find(*firstKept)->second.refusal);
    } else if (firstSet) {
      out.firstRefused = std::make_pair(*firstSet, *firstSetCost->refusal);
    }
    return out;
  }

 private:
  using Entries = std::map<std::string, EntryCost, TextLess>;

  // `at`: where the key goes, or next to it.
  void put(const std::string& key, EntryCost cost, Entries::const_iterator at) {
    if (cost.refusal) {
      refused_.insert(key);
    } else {
      sum_ += cost.bytes;
    }
    entries_.emplace_hint(at, key, std::move(cost));
  }

  Entries entries_;
  std::uint64_t sum_ = 0;  // of the keys the writer takes
  std::set<std::string, TextLess> refused_;
};

// A domain's keys with what they cost.
struct CountedDomain {
  Dictionary values;
  Ledger ledger;
};

// One key of a domain as it stands, its value with its cost, or its absence.
struct Slot {
  std::optional<Value> value;
  EntryCost cost;
};

// Takes `key` out of the domain, as it stood.
Slot takeSlot(CountedDomain& domain, const std::string& key) {
  Slot slot;
  if (auto node = domain.values.extract(key)) {
    slot.value = std::move(node.mapped());
    slot.cost = domain.ledger.take(key);
  }
  return slot;
}

// Puts a key taken out (or made) back in its place: `key` is not in the domain.
void putSlot(CountedDomain& domain, const std::string& key, Slot slot) {
  if (!slot.value) return;
  domain.values.emplace(key, std::move(*slot.value));
  domain.ledger.put(key, std::move(slot.cost));
}

// One change this process makes to a domain, from the call that makes it until
// a flush has put it in the domain's file or refused it. What it changes, and
// what that costs, is fixed when it is made (outside any lock); what a flush
// finds is kept under the domain's mutex.
struct Change {
  enum class Kind {
    Keys,     // sets (a value) and removals (nullopt) of keys
    Replace,  // the whole domain: setPersistentDomain, removePersistentDomainForName
    Sync,     // nothing: synchronize() waiting for a flush
  };
  Kind kind = Kind::Keys;
  std::map<std::string, std::optional<Value>> keys;  // Keys
  std::map<std::string, EntryCost> costs;            // Keys: what each key set costs with its value
  Dictionary domain;                                 // Replace
  Ledger domainLedger;                               // Replace: what `domain` costs
  bool removesFile = false;                          // Replace: the domain's file goes

  // Under the domain's mutex, once the change is made.
  // The keys it swaps with the domain's view, so that it is put in the view
  // and taken out again by moving values, never by copying them: before it
  // is applied, the view's own copies of what it sets (made beside `keys`
  // before the mutex is taken); while it is applied, what it replaced there,
  // which also works out the view without it (Keys: `held`, the whole domain
  // for Replace: `heldDomain`).
  std::map<std::string, Slot> held;
  CountedDomain heldDomain;
  bool inFlush = false;   // the flush under way writes it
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
  dispatch::Mutex loadMutex;
  std::atomic<bool> loaded{false};

  dispatch::Mutex mutex;
  dispatch::CondVar flushEnded;
  // The domain as this process sees it, with what it costs: the file as last
  // read or written, with `unsaved` applied in order.
  CountedDomain view TV_GUARDED_BY(mutex);
  // This process's changes that the file does not hold yet, in the order they
  // were made: those waiting for a flush, and those whose flush failed (for
  // the next one).
  std::deque<std::shared_ptr<Change>> unsaved TV_GUARDED_BY(mutex);
  // The file was kept aside: leaving nothing on disk to merge with, the file
  // must hold this process's view, now or at the next try.
  bool replaced TV_GUARDED_BY(mutex) = false;
  bool flushing TV_GUARDED_BY(mutex) = false;  // a flush is under way; it notifies `flushEnded`
  // The last flush could not write the file (the disk refused it): its
  // error line is logged, and none more until a flush writes again.
  bool failing TV_GUARDED_BY(mutex) = false;
  Error lastError TV_GUARDED_BY(mutex);  // why, while failing
  // A change was refused for a value the domain holds that its writer
  // refuses: its line is logged, and none more until a flush writes again.
  bool refusingHeldValue TV_GUARDED_BY(mutex) = false;

  bool hasChanges() const TV_REQUIRES(mutex) { return replaced || !unsaved.empty(); }
};

struct Store {
  dispatch::Mutex mutex;
  std::map<std::string, std::shared_ptr<Domain>, std::less<>> domains TV_GUARDED_BY(mutex);
  std::optional<Dictionary> arguments TV_GUARDED_BY(mutex);
  Dictionary registered TV_GUARDED_BY(mutex);
  std::shared_ptr<UserDefaults> standard TV_GUARDED_BY(mutex);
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
  // Read as it streams: an XML file a standard writer left may be of any
  // size for a domain within the budget; a binary one is read whole, within
  // its limit (limits::kPropertyListBinaryFileBytes).
  if (auto value = PropertyList::readFile(d.path, &error)) {
    if (Dictionary* dictionary = value->ifDictionary() ? &value->mutableDictionary() : nullptr) {
      out.state = DiskDomain::State::Read;
      out.values = std::move(*dictionary);
      return out;
    }
    unreadable = "the top level is not a dictionary";
  } else if (error.code == NSFileReadNoSuchFileError) {
    return out;
  } else if (error.code != NSPropertyListReadCorruptError) {
    out.state = DiskDomain::State::Failed;
    out.error = error;
    return out;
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
  dispatch::MutexLock load(d.loadMutex);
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
      // Counted here, as it is read: a change is then judged by its own cost.
      Ledger ledger = Ledger::of(disk.values);
      dispatch::MutexLock guard(d.mutex);
      d.view = CountedDomain{std::move(disk.values), std::move(ledger)};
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
    dispatch::MutexLock lock(s.mutex);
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

// Puts a change in the domain's view, or takes it out again: the change's
// keys trade places with the view's (see Change::held), so that applied
// twice a change leaves the view as it was. Only moves: a change costs the
// view what its keys take to find, whatever their values hold. Under the
// domain's mutex; every change of `unsaved` is in the view, in order.
void swapIntoView(Domain& d, Change& c) TV_REQUIRES(d.mutex) {
  switch (c.kind) {
    case Change::Kind::Keys:
      for (auto& [key, slot] : c.held) {
        Slot there = takeSlot(d.view, key);
        putSlot(d.view, key, std::move(slot));
        slot = std::move(there);
      }
      break;
    case Change::Kind::Replace:
      std::swap(d.view.values, c.heldDomain.values);
      std::swap(d.view.ledger, c.heldDomain.ledger);
      break;
    case Change::Kind::Sync: break;
  }
}

// The view's own copies of what a change sets, made before it is first put
// in the view (outside the domain's mutex: they are the change's alone until then).
void prepareForView(Change& c) {
  switch (c.kind) {
    case Change::Kind::Keys:
      for (const auto& [key, value] : c.keys) {
        Slot slot;
        if (value) {
          slot.value = *value;
          slot.cost = c.costs.at(key);
        }
        c.held.emplace(key, std::move(slot));
      }
      break;
    case Change::Kind::Replace: c.heldDomain = CountedDomain{c.domain, c.domainLedger}; break;
    case Change::Kind::Sync: break;
  }
}

// Whether each key holds `valueOf` its entry (absent for none, or an equal value).
template <typename Entries, typename ValueOf>
bool holdsEach(const Dictionary& values, const Entries& entries, ValueOf valueOf) {
  for (const auto& [key, entry] : entries) {
    const std::optional<Value>& value = valueOf(entry);
    auto it = values.find(key);
    if (value ? it == values.end() || !(it->second == *value) : it != values.end()) return false;
  }
  return true;
}

// Whether each of the keys holds what it held before (absent, or an equal value).
bool holdsAsBefore(const Dictionary& values, const std::map<std::string, Slot>& before) {
  return holdsEach(values, before, [](const Slot& slot) -> const std::optional<Value>& { return slot.value; });
}

// Whether a change in the view left it as it was (what it sets was set so
// already, what it removes was absent). Under the domain's mutex.
bool changedNothing(const Domain& d, const Change& c) TV_REQUIRES(d.mutex) {
  switch (c.kind) {
    case Change::Kind::Keys: return holdsAsBefore(d.view.values, c.held);
    case Change::Kind::Replace: return !c.removesFile && d.view.values == c.heldDomain.values;
    case Change::Kind::Sync: return true;
  }
  return true;
}

// Why the domain's file cannot hold a domain of this cost, worded from the
// ledger (nothing is written to find out); none when it can.
std::optional<Error> refusalOf(const Domain& d, std::uint64_t total,
                               const std::optional<std::pair<std::string, std::string>>& firstRefused) {
  if (const auto& refused = firstRefused) {
    // Not the change's: its own values are property-list values, checked when it was made.
    Error error = refusedError(d, "it holds under the key \"" + refused->first +
                                      "\" a value that cannot be written (" + refused->second + ")");
    error.userInfo[NSUnderlyingErrorKey] = Value(std::make_shared<ErrorObject>(
        Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
              Dictionary{{NSLocalizedDescriptionKey, "The value of the key \"" + refused->first +
                                                         "\" cannot be written: " + refused->second + "."}})));
    return error;
  }
  if (total > limits::kPropertyListBudgetBytes) {
    return refusedError(d, "too large: it would hold " + std::to_string(total) +
                               " bytes of strings, keys, data and objects (" +
                               std::to_string(limits::kPropertyListObjectBytes) + " each), more than " +
                               std::to_string(limits::kPropertyListBudgetBytes));
  }
  return std::nullopt;
}

std::optional<Error> refusalOf(const Domain& d, const Ledger& ledger) {
  return refusalOf(d, ledger.total(), ledger.firstRefused());
}

// A refusal is said to the caller; one for a value the domain holds (which
// no change of the caller's own may have caused) is logged too, once until
// the domain is written again. Under the domain's mutex.
void noteRefusal(Domain& d, const Error& refusal) TV_REQUIRES(d.mutex) {
  const auto held = refusal.underlyingError();
  if (d.refusingHeldValue || !held) return;
  d.refusingHeldValue = true;
  os_log_error(defaultsLog(), "The user defaults domain \"" + d.name + "\" holds a value that cannot be written. " +
                                  held->localizedDescription() +
                                  " Changes to the domain are refused until that key is set anew or removed.");
}

// The domain's view without this process's unsaved changes: the file as last
// read or written. Under the domain's mutex.
Dictionary viewWithoutUnsaved(const Domain& d) TV_REQUIRES(d.mutex) {
  Dictionary view = d.view.values;
  for (auto it = d.unsaved.rbegin(); it != d.unsaved.rend(); ++it) {
    const Change& c = **it;
    if (c.kind == Change::Kind::Keys) {
      for (const auto& [key, before] : c.held) {
        if (before.value) {
          view[key] = *before.value;
        } else {
          view.erase(key);
        }
      }
    } else if (c.kind == Change::Kind::Replace) {
      view = c.heldDomain.values;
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
  // were taken, with what it costs. Unless failed.
  CountedDomain merged;
  // Whether the file holds `merged` (it may not, when it was kept aside and
  // every change was refused).
  bool fileHoldsMerged = false;
  std::optional<Error> unwritten;              // why `merged` could not be written, when it was not
  std::vector<std::optional<Error>> refused;   // per change of the group: refused, and why
};

// A change merged into a domain other than the view (a flush's), by copying
// what it sets: what it replaced, to take it out again.
struct MergeStep {
  std::map<std::string, Slot> replaced;         // Keys
  std::optional<CountedDomain> replacedDomain;  // Replace
};

MergeStep mergeChange(CountedDomain& merged, const Change& c) {
  MergeStep step;
  switch (c.kind) {
    case Change::Kind::Keys:
      for (const auto& [key, value] : c.keys) {
        step.replaced.emplace(key, takeSlot(merged, key));
        if (value) putSlot(merged, key, Slot{*value, c.costs.at(key)});
      }
      break;
    case Change::Kind::Replace:
      step.replacedDomain = std::exchange(merged, CountedDomain{c.domain, c.domainLedger});
      break;
    case Change::Kind::Sync: break;
  }
  return step;
}

void unmergeChange(CountedDomain& merged, MergeStep& step) {
  if (step.replacedDomain) {
    merged = std::move(*step.replacedDomain);
    return;
  }
  for (auto& [key, slot] : step.replaced) {
    takeSlot(merged, key);
    putSlot(merged, key, std::move(slot));
  }
}

// Whether a merged change left the domain as it was.
bool mergeChangedNothing(const CountedDomain& merged, const MergeStep& step, const Change& c) {
  if (step.replacedDomain) return !c.removesFile && step.replacedDomain->values == merged.values;
  return holdsAsBefore(merged.values, step.replaced);
}

// Writes a group of changes into the domain's file, with neither the store's
// nor the domain's mutex held (`failing`: the domain's writes failed last
// time, see readDomainFile): under the domain's file lock, reads the file,
// applies the changes to it (or to `view`, this process's view without them,
// when the file must be replaced) and replaces the file, unless nothing would
// change. The changes are judged in order, each on top of those taken before
// it, by what they cost: one after which the file could not be written (past
// the budget, or holding a value the writer refuses) is refused alone,
// unless it changes nothing, and the others are written. Should the writer
// still refuse what was taken (a limit the costs do not count), the changes
// taken are judged again one by one by writing them.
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
      dispatch::MutexLock guard(d.mutex);
      view = viewWithoutUnsaved(d);
    }
  }
  const Dictionary& start = view ? *view : disk.values;
  auto fileHolds = [&](const Dictionary& values) {
    return disk.state == DiskDomain::State::Read     ? values == disk.values
           : disk.state == DiskDomain::State::Absent ? values.empty()
                                                     : false;
  };

  CountedDomain merged{start, Ledger::of(start)};
  bool removesFile = false;
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const Change& c = *group[i];
    if (c.kind == Change::Kind::Sync) continue;
    MergeStep step = mergeChange(merged, c);
    const bool stepRemovesFile = c.kind == Change::Kind::Replace && c.removesFile;
    if (!stepRemovesFile) {
      if (auto refusal = refusalOf(d, merged.ledger); refusal && !mergeChangedNothing(merged, step, c)) {
        out.refused[i] = std::move(refusal);
        unmergeChange(merged, step);
        continue;
      }
    }
    removesFile = stepRemovesFile;
    taken.push_back(i);
  }
  std::optional<Data> bytes;
  Error refusal;
  if (!removesFile && !fileHolds(merged.values)) {
    if (auto why = refusalOf(d, merged.ledger)) {
      // Every change refused or changing nothing, and the file to be replaced by this process's view.
      out.unwritten = std::move(why);
    } else if (!(bytes = encodeDomain(d, merged.values, &refusal))) {
      merged.values = start;
      if (taken.size() == 1) {
        out.refused[taken[0]] = refusal;
      } else {
        for (std::size_t i : taken) {
          Dictionary candidate = merged.values;
          bool candidateRemovesFile = removesFile;
          applyChange(candidate, *group[i], candidateRemovesFile);
          std::optional<Data> candidateBytes;
          if (!candidateRemovesFile && !fileHolds(candidate) &&
              !(candidateBytes = encodeDomain(d, candidate, &refusal))) {
            out.refused[i] = refusal;
            continue;
          }
          merged.values = std::move(candidate);
          removesFile = candidateRemovesFile;
          bytes = std::move(candidateBytes);
        }
      }
      merged.ledger = Ledger::of(merged.values);
    }
  }

  Error e;
  if (removesFile) {
    if (FileManager::fileExistsAtPath(d.path) && !FileManager::removeItemAtPath(d.path, &e)) return failed(e);
    out.fileHoldsMerged = true;
  } else if (fileHolds(merged.values)) {
    out.fileHoldsMerged = true;
  } else if (!out.unwritten) {
    // Encoded already, unless every change was refused and the file must
    // still be replaced by this process's view.
    if (!bytes) bytes = encodeDomain(d, merged.values, &refusal);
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
      dispatch::MutexLock lock(mutex_);
      cv_.notify_all();
    });
  }

  // Under the domain's mutex: a flush of it failed. A domain already
  // waiting keeps its back-off.
  void failed(Domain& d) TV_REQUIRES(d.mutex) {
    dispatch::MutexLock lock(mutex_);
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
  bool waiting(const Domain& d) TV_REQUIRES(d.mutex) {
    dispatch::MutexLock lock(mutex_);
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
  void written(Domain& d) TV_REQUIRES(d.mutex) {
    dispatch::MutexLock lock(mutex_);
    auto it = entries_.find(d.name);
    if (it != entries_.end() && it->second.domain.lock().get() == &d) entries_.erase(it);
  }

  std::optional<UserDefaults::WriteRetryForTesting> retryOf(const std::string& name) {
    dispatch::MutexLock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    return UserDefaults::WriteRetryForTesting{e.dueAt(), std::min(e.delay, e.ceiling), e.attempts};
  }

  UserDefaults::WriteRetriesEnded end(std::chrono::steady_clock::time_point deadline,
                                      std::chrono::steady_clock::time_point holdDeadline) {
    dispatch::MutexLock lock(mutex_);
    ending_ = true;
    if (entries_.empty() && !running_) return {};
    startThread();
    endRequested_ = true;
    endDone_ = false;
    endDeadline_ = deadline;
    cv_.notify_all();
    const bool done = cv_.wait_until(mutex_, holdDeadline, [&]() TV_REQUIRES(mutex_) { return endDone_; });
    return UserDefaults::WriteRetriesEnded{done ? endSkipped_ : 0, done};
  }

  // Attempts are made again after an end; `forget`: forgets every domain
  // too, once an attempt under way has ended (resetForTest).
  void resume(bool forget) {
    dispatch::MutexLock lock(mutex_);
    if (forget) {
      cv_.wait(mutex_, [&]() TV_REQUIRES(mutex_) { return !running_; });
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

  void startThread() TV_REQUIRES(mutex_) {
    if (threadProcess_ == ::getpid()) return;
    threadProcess_ = ::getpid();
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    pthread_setname_np(pthread_self(), "defaults-retry");
    dispatch::MutexLock lock(mutex_);
    for (;;) {
      if (endRequested_ && !endDone_) {
        endAttempts();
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
        attempt(*due);
      } else if (manual || entries_.empty()) {
        cv_.wait(mutex_);
      } else {
        cv_.wait_for(mutex_, boundedWait(earliest - now));
      }
    }
  }

  // One attempt at a domain that is due; called and returns with mutex_ held.
  void attempt(std::string name) TV_REQUIRES(mutex_) {
    const std::shared_ptr<Domain> domain = entries_.at(name).domain.lock();
    running_ = true;
    mutex_.unlock();
    bool landed = false;
    if (domain) {
      auto sync = std::make_shared<Change>();
      sync->kind = Change::Kind::Sync;
      commit(*domain, std::move(sync), nullptr, Caller::Attempt);
      // The changes made while it ran joined what waits (see finish), and
      // no attempt comes for them once it landed: they are written now.
      bool joined = false;
      {
        dispatch::MutexLock guard(domain->mutex);
        landed = !domain->failing;
        for (const auto& c : domain->unsaved) joined = joined || (landed && c->answered);
      }
      if (joined) {
        auto after = std::make_shared<Change>();
        after->kind = Change::Kind::Sync;
        commit(*domain, std::move(after), nullptr, Caller::Attempt);
      }
    }
    mutex_.lock();
    running_ = false;
    cv_.notify_all();
    auto it = entries_.find(name);
    if (it == entries_.end()) return;  // written
    if (!domain) {
      entries_.erase(it);
      return;
    }
    if (landed) return;  // a refusal since it landed began a spell of its own
    Entry& e = it->second;
    ++e.attempts;
    e.delay = std::min(e.delay * 2, e.ceiling);
    e.since = Clock::uptime();
  }

  // The end's last attempt at every domain still waiting; called and
  // returns with mutex_ held.
  void endAttempts() TV_REQUIRES(mutex_) {
    std::map<std::string, Entry, std::less<>> waiting;
    waiting.swap(entries_);
    const auto deadline = endDeadline_;
    running_ = true;
    mutex_.unlock();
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
    mutex_.lock();
    running_ = false;
    endSkipped_ = skipped;
    endDone_ = true;
    cv_.notify_all();
  }

  dispatch::Mutex mutex_;
  dispatch::CondVar cv_;
  std::map<std::string, Entry, std::less<>> entries_ TV_GUARDED_BY(mutex_);  // the domains waiting, by name
  pid_t threadProcess_ TV_GUARDED_BY(mutex_) = 0;  // the process the thread was started in
  bool running_ TV_GUARDED_BY(mutex_) = false;     // the thread is flushing
  bool ending_ TV_GUARDED_BY(mutex_) = false;      // endWriteRetries was called: nothing waits any more
  bool endRequested_ TV_GUARDED_BY(mutex_) = false;
  bool endDone_ TV_GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point endDeadline_ TV_GUARDED_BY(mutex_);
  std::size_t endSkipped_ TV_GUARDED_BY(mutex_) = 0;
};

// What a flush came to, as the domain's log and its attempts see it. Under
// the domain's mutex.
void noteFlushOutcome(Domain& d, const FlushOutcome& out) TV_REQUIRES(d.mutex) {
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
// recorded under it again. Called and returns with the domain's mutex held.
void flushDomain(Domain& d) TV_REQUIRES(d.mutex) {
  d.flushing = true;
  const std::vector<std::shared_ptr<Change>> group(d.unsaved.begin(), d.unsaved.end());
  for (const auto& c : group) c->inFlush = true;
  std::optional<Dictionary> view;
  if (d.replaced) view = viewWithoutUnsaved(d);
  const bool failing = d.failing;
  // Taken again below on every way out: what the write throws is caught.
  d.mutex.unlock();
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
  d.mutex.lock();
  out.refused.resize(group.size());
  for (const auto& c : group) c->inFlush = false;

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
  if (out.failed) {
    for (const auto& c : group) {
      if (c->kind != Change::Kind::Sync) left.push_back(c);
    }
  }
  for (std::size_t i = group.size(); i < d.unsaved.size(); ++i) left.push_back(d.unsaved[i]);
  if (!out.failed) {
    for (const auto& refusal : out.refused) {
      if (refusal) noteRefusal(d, *refusal);
    }
    if (out.fileHoldsMerged && !out.merged.ledger.firstRefused()) d.refusingHeldValue = false;
    // The file as now written, with what it does not hold yet on top: every
    // change is taken out of the view, latest first, which leaves the file as
    // last read, and those still unsaved go back on top of the file as now
    // written.
    for (auto it = d.unsaved.rbegin(); it != d.unsaved.rend(); ++it) swapIntoView(d, **it);
    d.view = std::move(out.merged);
    for (const auto& c : left) swapIntoView(d, *c);
    if (out.fileHoldsMerged) d.replaced = false;
  }
  d.unsaved = std::move(left);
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
void begin(Domain& d, const std::shared_ptr<Change>& change, Caller caller) {
  // A change of keys that a domain waiting for its next attempt refuses
  // (see join) is judged from what it costs before the view's copies of its
  // values are made: a value too large is refused at the cost of counting
  // it, and never copied again. One it takes is judged again as it joins.
  if (caller == Caller::Writer && change->kind == Change::Kind::Keys) {
    dispatch::MutexLock lock(d.mutex);
    if (d.failing && WriteRetries::shared().waiting(d)) {
      const Ledger::Outlook outlook = d.view.ledger.with(change->keys, change->costs);
      auto refusal = refusalOf(d, outlook.total, outlook.firstRefused);
      if (refusal && !holdsEach(d.view.values, change->keys,
                                [](const std::optional<Value>& value) -> const std::optional<Value>& { return value; })) {
        change->answered = true;
        change->written = false;
        change->error = *refusal;
        noteRefusal(d, *refusal);
        return;
      }
    }
  }
  prepareForView(*change);
  dispatch::MutexLock lock(d.mutex);
  swapIntoView(d, *change);
  d.unsaved.push_back(change);
}

// A change joining a domain that waits for its next attempt, under the
// domain's mutex. It is judged at once, as a flush would judge it, on top of
// the changes pending before it, by what the domain costs with it (kept as
// the view changes: nothing is counted again or written): one after which
// the file could not be written (past the budget, or holding a value the
// writer refuses) is taken back now, unless it changes nothing, and its
// refusal is the answer (nothing else pending changes for it), so that a
// value too large is said to its writer, and never takes back with it what
// it replaced. One taken stays pending, and takes each key it sets over from
// the earlier change, already answered, that held it pending: the pending
// changes hold each key once, however long the disk refuses them and however
// often the key is written meanwhile.
std::optional<Error> join(Domain& d, const std::shared_ptr<Change>& change) TV_REQUIRES(d.mutex) {
  auto at = std::find(d.unsaved.begin(), d.unsaved.end(), change);
  if (!change->removesFile) {
    // The domain up to this change: those made after it (not answered yet)
    // are taken out of the view while it is judged, and put back after.
    const std::vector<std::shared_ptr<Change>> later(std::next(at), d.unsaved.end());
    for (auto it = later.rbegin(); it != later.rend(); ++it) swapIntoView(d, **it);
    std::optional<Error> refusal = refusalOf(d, d.view.ledger);
    if (refusal && changedNothing(d, *change)) refusal.reset();
    if (refusal) swapIntoView(d, *change);
    for (const auto& c : later) swapIntoView(d, *c);
    if (refusal) {
      d.unsaved.erase(std::find(d.unsaved.begin(), d.unsaved.end(), change));
      noteRefusal(d, *refusal);
      return refusal;
    }
  }
  // While an attempt is under way, the changes it writes lead `unsaved` and
  // it reads their keys: a change that joins then takes no key over (the
  // key is pending twice until a later join, and the newer value is written).
  if (change->kind != Change::Kind::Keys || d.flushing) return std::nullopt;
  for (auto& [key, value] : change->keys) {
    at = std::find(d.unsaved.begin(), d.unsaved.end(), change);  // an erasure below moves it
    for (auto it = std::make_reverse_iterator(at); it != d.unsaved.rend(); ++it) {
      Change& earlier = **it;
      if (earlier.kind == Change::Kind::Replace) break;
      if (earlier.kind != Change::Kind::Keys || !earlier.keys.count(key)) continue;
      if (earlier.answered) {
        // The earlier change's view of the key before it is this one's now.
        change->held[key] = std::move(earlier.held[key]);
        earlier.keys.erase(key);
        earlier.costs.erase(key);
        earlier.held.erase(key);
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
  dispatch::MutexLock lock(d.mutex);
  while (!change->answered) {
    // Also while an attempt is under way: it writes only what was pending
    // when it began, and the change joins what waits for the next one.
    if (caller == Caller::Writer && !change->inFlush && d.failing && WriteRetries::shared().waiting(d)) {
      change->answered = true;
      change->written = false;
      change->error = d.lastError;
      if (change->kind == Change::Kind::Sync) {
        d.unsaved.erase(std::find(d.unsaved.begin(), d.unsaved.end(), change));
      } else if (auto refusal = join(d, change)) {
        change->error = *refusal;
      }
    } else if (d.flushing) {
      d.flushEnded.wait(d.mutex);
    } else {
      flushDomain(d);
    }
  }
  if (!change->written && error) *error = change->error;
  return change->written;
}

bool commit(Domain& d, std::shared_ptr<Change> change, Error* error, Caller caller) {
  begin(d, change, caller);
  return finish(d, change, error, caller);
}

// What a key costs with a value this process stores, counted as the change
// is made (outside any lock); none when it cannot be stored: a value that is
// not a property-list value, or a key no property list can hold, which
// would stop every later write of the domain from reaching its file.
std::optional<EntryCost> storedCost(std::string_view key, const Value& value) {
  if (key.find('\0') != std::string::npos) return std::nullopt;
  auto cost = PropertyList::budgetCost(value);
  if (!cost) return std::nullopt;
  return EntryCost{PropertyList::keyBudgetCost(key) + *cost, nullptr};
}

// A change of keys; each key set comes with what it costs (storedCost).
std::shared_ptr<Change> keysChange(std::map<std::string, std::optional<Value>> keys,
                                   std::map<std::string, EntryCost> costs = {}) {
  auto c = std::make_shared<Change>();
  c->keys = std::move(keys);
  c->costs = std::move(costs);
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
const Dictionary& argumentDomain(Store& s) TV_REQUIRES(s.mutex) {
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
    dispatch::MutexLock lock(s.mutex);
    if (s.standard) return s.standard;
  }
  auto made = std::make_shared<UserDefaults>(applicationDomainName());
  dispatch::MutexLock lock(s.mutex);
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
  dispatch::MutexLock lock(s.mutex);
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
  dispatch::MutexLock lock(d->mutex);
  return d->failing;
}

std::optional<UserDefaults::WriteRetryForTesting> UserDefaults::writeRetryForTesting(const std::string& domainName) {
  auto retry = WriteRetries::shared().retryOf(domainName);
  if (!retry) return retry;
  // The domain's lock comes before the attempts' (see WriteRetries).
  auto& s = store();
  std::shared_ptr<Domain> d;
  {
    dispatch::MutexLock lock(s.mutex);
    if (auto it = s.domains.find(domainName); it != s.domains.end()) d = it->second;
  }
  if (d) {
    dispatch::MutexLock lock(d->mutex);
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
    dispatch::MutexLock lock(s.mutex);
    const Dictionary& arguments = argumentDomain(s);
    if (auto it = arguments.find(key); it != arguments.end()) return it->second;
  }
  for (const auto& d : {domainNamed(domain_), domainNamed(NSGlobalDomain)}) {
    dispatch::MutexLock lock(d->mutex);
    if (auto it = d->view.values.find(key); it != d->view.values.end()) return it->second;
  }
  dispatch::MutexLock lock(s.mutex);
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
  auto cost = storedCost(key, value);
  if (!cost) {
    if (error) *error = invalidValueError(key);
    return false;
  }
  // Made in place: a list of initial elements would copy the value twice.
  std::map<std::string, std::optional<Value>> keys;
  keys.emplace(key, value);
  std::map<std::string, EntryCost> costs;
  costs.emplace(key, std::move(*cost));
  return commit(*domainForWrite(domain_, writeRetryCeiling_.load()), keysChange(std::move(keys), std::move(costs)),
                error);
}

bool UserDefaults::setObjects(const Dictionary& changes, Error* error) { return beginSetObjects(changes).wait(error); }

UserDefaults::PendingChange UserDefaults::beginSetObjects(const Dictionary& changes) {
  PendingChange pending;
  std::map<std::string, std::optional<Value>> keys;
  std::map<std::string, EntryCost> costs;
  for (const auto& [key, value] : changes) {
    std::optional<EntryCost> cost;
    if (key.find('\0') != std::string::npos || (!value.isNull() && !(cost = storedCost(key, value)))) {
      pending.refused_ = true;
      pending.error_ = invalidValueError(key);
      return pending;
    }
    keys.emplace(key, value.isNull() ? std::nullopt : std::optional<Value>(value));
    if (cost) costs.emplace(key, std::move(*cost));
  }
  if (keys.empty()) return pending;
  auto domain = domainForWrite(domain_, writeRetryCeiling_.load());
  auto change = keysChange(std::move(keys), std::move(costs));
  begin(*domain, change, Caller::Writer);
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
  // Judged as a change of its own: refused (the rest of the domain cannot be
  // written), it is taken back whole, as the removals one by one would be.
  return commit(*domainForWrite(domain_, writeRetryCeiling_.load()), keysChange(std::move(removals)), error);
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  auto& s = store();
  dispatch::MutexLock lock(s.mutex);
  for (auto& [k, v] : defaults) s.registered[k] = v;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  auto& s = store();
  const auto persistent = domainNamed(domain_);
  const auto global = domainNamed(NSGlobalDomain);
  Dictionary out;
  {
    dispatch::MutexLock lock(s.mutex);
    out = s.registered;
  }
  for (const auto& d : {global, persistent}) {
    dispatch::MutexLock lock(d->mutex);
    for (auto& [k, v] : d->view.values) out[k] = v;
  }
  dispatch::MutexLock lock(s.mutex);
  for (auto& [k, v] : argumentDomain(s)) out[k] = v;
  return out;
}

std::optional<Dictionary> UserDefaults::persistentDomainForName(const std::string& name) const {
  if (!isPersistentDomainName(name)) return std::nullopt;
  auto d = domainNamed(name);
  dispatch::MutexLock lock(d->mutex);
  if (d->view.values.empty()) return std::nullopt;
  return d->view.values;
}

bool UserDefaults::setPersistentDomain(const Dictionary& domain, const std::string& name, Error* error) {
  if (!isPersistentDomainName(name)) {
    if (error) *error = badDomainError(name);
    return false;
  }
  Ledger ledger;
  for (auto& [k, v] : domain) {
    auto cost = storedCost(k, v);
    if (!cost) {
      if (error) *error = invalidValueError(k);
      return false;
    }
    ledger.put(k, std::move(*cost));
  }
  auto change = std::make_shared<Change>();
  change->kind = Change::Kind::Replace;
  change->domain = domain;
  change->domainLedger = std::move(ledger);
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
    dispatch::MutexLock lock(s.mutex);
    for (auto& [name, d] : s.domains) domains.push_back(d);
  }
  bool ok = true;
  for (const auto& d : domains) {
    {
      dispatch::MutexLock lock(d->mutex);
      if (!d->hasChanges()) continue;
    }
    auto sync = std::make_shared<Change>();
    sync->kind = Change::Kind::Sync;
    if (!commit(*d, std::move(sync), error)) ok = false;
  }
  return ok;
}

}  // namespace ns
