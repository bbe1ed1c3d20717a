#pragma once
// User defaults: per-user preferences kept as one property-list file per
// domain under ns::preferencesDirectory().
//
// Domains and files:
//  - a suite "<name>": "<name>.plist";
//  - the application's own domain: named by the main bundle's identifier, or
//    kFallbackApplicationDomain when the bundle has none; "<that>.plist";
//  - the global domain "NSGlobalDomain": ".GlobalPreferences.plist";
//  - the argument domain: "-key value" pairs of the launch arguments
//    (ns::ProcessInfo). A value that reads as a property list in XML form is
//    taken as that value, any other text as a string. Read once per process;
//  - the registration domain: registerDefaults(), in memory, shared by every
//    defaults object of the process.
//
// A defaults object looks a key up through its search list: the argument
// domain, its persistent domain (its suite, else the application's), the
// global domain, the registration domain. Writes go to the persistent domain.
//
// There is one in-memory copy of each domain per process, shared by every
// defaults object on it, so a write is seen by every reader at once. Each
// change reaches the domain's file before the call returns, so it survives a
// crash or a restart without synchronize(); one the disk refuses is written
// again on its own (below).
//
// Writes to a domain are committed in groups. A write applies its change in
// memory (readers see it from then on) and returns once a flush of the domain
// that began after the change has ended; one flush at a time writes every
// change made before it began, so writers that come together share one file
// write, and each waits for at most the flush under way and the next. The
// answer a writer gets is that flush's outcome for its change. No lock of the
// process is held while a domain's file is worked on: a read of any domain, a
// write to another domain, never waits for it (only a domain's first use
// waits, for its own file to be read).
//
// Several processes may share one home. A write takes an exclusive lock on
// the domain (flock on ".<file>.lock" beside the file; waited for as long as
// another process holds it), reads the file, applies the keys this process
// changed since its last write (sets and removals; or the whole domain after
// setPersistentDomain) and replaces the file atomically (temporary file,
// fsync, rename; mode 0600), unless that would change nothing. So processes
// writing different keys lose nothing, and a key written by two processes
// ends with one of the two values. A process sees what others wrote when it
// next writes to the domain, or after a restart.
//
// One budget holds for reading and for writing a domain, the property
// lists' (limits::kPropertyListBudgetBytes): what the domain holds, every
// occurrence of every string, data and object counted, whoever wrote its
// file and however the file stores them. A change that would take the
// domain past it is refused (NSPropertyListWriteInvalidError) and nothing of
// it changes. A change is judged on its own, in the order the changes were
// made: one refused takes nothing back from another change written by the
// same flush. It is judged at the cost of its own size: what it sets is
// counted as it is made, before any lock is taken, and the domain's cost is
// kept as its keys change (a file's keys are counted once, as it is read),
// so that nothing else of the domain is counted again, nor written, to judge
// or word a refusal. A binary file larger than
// limits::kPreferencesMaxFileBytes, which no domain within the budget needs,
// is not read; an XML file a standard writer left is read as it streams,
// whatever its size, its content counted against the budget as it comes.
//
// A file another writer made may hold a value this one refuses to write: as
// long as the domain holds it, its file cannot be written. A change after
// which the domain still holds one is refused (NSPropertyListWriteInvalidError,
// nothing of it changed), with an error naming the key that holds it and the
// writer's refusal of that value as the underlying error; the domain logs one
// error line naming it, and no more until its file is written again. A
// change that sets that key anew or removes it is taken, and a change that
// changes nothing is never refused.
//
// A file that cannot be taken as a domain (damaged, not a dictionary, past
// the budget or the file's limit) is never overwritten: it is renamed aside
// to "<file>.unreadable-<UTC time, 20240501T101112Z>" (the file's name cut
// short where the whole would not fit a file name) and logged at error
// level; the domain starts empty when the file is first read, and keeps
// this process's values when the file turns unreadable later. A file that
// cannot be read for another reason (permissions, input/output) fails the
// writes and is left alone. Temporary files left by a writer that died are
// removed when the domain is first read. Log lines go to the system log
// ("com.tarvolen.foundation", "user-defaults"). Everything here is
// thread-safe.
//
// A write the disk refused (full, read-only, an input/output error; a lock,
// read, write, fsync or rename that failed) is never dropped. Its change
// stays in memory, pending, and is written again on its own: the domain's
// next attempt begins kFirstWriteRetryDelay seconds after the first
// refusal, each further refusal doubles the wait, up to the domain's retry
// ceiling (kWriteRetryCeiling, or shorter: setWriteRetryCeiling; a writer
// that gives a waiting domain a shorter ceiling brings its next attempt
// within it). Only the attempts try the disk: a write of the domain made
// while it waits for one, or while one is under way (and a synchronize()),
// joins the pending changes and is answered at once, false with the disk's
// last refusal, however often the domain is written meanwhile. An attempt
// writes every pending change of the domain made before it began, in the
// order they were made, so a key changed again while its write was pending
// ends with its newest value; what joined while it ran is written by the
// next attempt, or right after it should it land. While the domain waits
// between attempts, a key written again replaces its pending value, so what
// is pending holds each key once. The waits are on Clock::uptime(): a test that sets the
// clock decides when an attempt begins. One thread of the process makes
// the attempts, started at the first refusal; it holds the domains weakly
// and reads nothing that exit() destroys. synchronize() answers false while
// a domain's change is pending. A domain logs one error line when its writes begin to fail, and
// one line when they land again: none per attempt. Refusals of the change
// itself (an invalid value, the budget) are not the disk's: they are
// answered at once and never retried, a change joined while the domain
// waits too: it is judged as it joins, on top of the changes pending before
// it, and refused takes back nothing they hold. Should the attempt still
// refuse it (what another process added since), it is taken back then, and
// synchronize() says so.
//
// The process's ordered end (dispatch's shutdown, where it has its rank)
// calls endWriteRetries: attempts stop for the rest of the process, and
// every domain with a pending change gets one last attempt. What that
// attempt cannot write is lost, as at a kill, and logged.
//
// Refused suite names (initWithSuiteName answers null): "NSGlobalDomain",
// "NSArgumentDomain", "NSRegistrationDomain", the application's own domain
// name, and names that cannot be a file name (empty, starting with ".",
// holding "/" or a NUL byte, or longer with ".plist" than
// FileManager::kLongestAtomicallyWrittenName bytes, which leaves room for the
// temporary file of a write).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace ns {

inline constexpr std::string_view NSGlobalDomain = "NSGlobalDomain";
inline constexpr std::string_view NSArgumentDomain = "NSArgumentDomain";
inline constexpr std::string_view NSRegistrationDomain = "NSRegistrationDomain";
// The application's domain when the main bundle has no identifier.
inline constexpr std::string_view kFallbackApplicationDomain = "tarvolen-vpn.application";

class UserDefaults {
 public:
  // The application's own defaults; one object per process.
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // A defaults object on a suite, or (nullopt) on the application's own
  // domain; null when the name is refused (see above).
  static std::shared_ptr<UserDefaults> initWithSuiteName(const std::optional<std::string>& suiteName);
  // The application's domain name (bundle identifier or the fallback).
  static std::string applicationDomainName();

  // Test hook: forget every in-memory domain with its pending attempts (once
  // an attempt under way has ended), the argument domain, the registered
  // defaults and the standard object, as a restart would; attempts stopped by
  // endWriteRetries start again. Objects made before keep working on freshly
  // read domains.
  static void resetForTest();

  const std::string& persistentDomainName() const { return domain_; }

  // Through the search list; null when absent.
  Value objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;  // strings, and numbers as text
  std::optional<Array> arrayForKey(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<Data> dataForKey(std::string_view key) const;
  // Numbers convert; strings are read as numbers ("YES", "true" and non-zero numbers are true); else 0 / false.
  bool boolForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;

  // Stores in the persistent domain and writes its file; a null value removes
  // the key. Refused (false, error NSPropertyListWriteInvalidError), with
  // nothing changed: a value that is not a property-list value, a key holding
  // a NUL byte, a change past the budget. When the file cannot be locked,
  // read or written, the change stays in memory, pending, the call answers
  // false with that error (another code), and the change is written again on
  // its own (see above): by the domain's next attempt, which any write made
  // meanwhile waits for too.
  bool setObject(const Value& value, std::string_view key, Error* error = nullptr);
  bool setBool(bool value, std::string_view key, Error* error = nullptr);
  bool setInteger(std::int64_t value, std::string_view key, Error* error = nullptr);
  bool setDouble(double value, std::string_view key, Error* error = nullptr);
  bool removeObjectForKey(std::string_view key, Error* error = nullptr);
  // Sets each key to its value, and removes the keys whose value is null, as
  // one change: written with one write of the domain's file, or refused as a
  // whole (an invalid key or value, the budget), with nothing of it
  // changed. A write the disk refused keeps all of it pending for the
  // domain's next attempt (see above). An empty dictionary changes nothing
  // and answers true.
  bool setObjects(const Dictionary& changes, Error* error = nullptr);
  // setObjects in two steps, for a caller that orders its changes under a
  // lock of its own and would not hold that lock across the file's work:
  // the change is made (every reader of the process sees it) when
  // beginSetObjects returns, and the answer's wait() returns once a flush
  // that began after it has ended, with what setObjects would have answered.
  // Callers that wait together share that flush.
  class PendingChange {
   public:
    bool wait(Error* error = nullptr);

   private:
    friend class UserDefaults;
    std::shared_ptr<void> domain_;
    std::shared_ptr<void> change_;  // none: refused before it was made, or nothing to change
    bool refused_ = false;
    Error error_;
  };
  PendingChange beginSetObjects(const Dictionary& changes);
  // Removes every key of the list (present or not) with one write of the
  // domain's file, however many keys there are, as one change: the outcome is
  // that of removing them one by one, except that the rest of the domain is
  // judged once, and a refusal (what is left cannot be written) takes back
  // all of them.
  bool removeObjectsForKeys(const std::vector<std::string>& keys, Error* error = nullptr);

  void registerDefaults(const Dictionary& defaults);

  // Every key of every domain of the search list, the earlier domain winning.
  Dictionary dictionaryRepresentation() const;

  // A persistent domain by name (a suite, the application's domain, NSGlobalDomain); null when empty or absent.
  std::optional<Dictionary> persistentDomainForName(const std::string& name) const;
  bool setPersistentDomain(const Dictionary& domain, const std::string& name, Error* error = nullptr);
  bool removePersistentDomainForName(const std::string& name, Error* error = nullptr);

  // Writes every domain holding changes whose write failed; false (with the error) when one still fails.
  bool synchronize(Error* error = nullptr);

  // The waits between the attempts of a domain whose writes the disk refused
  // (see above): the first, and the longest unless a domain is given a
  // shorter one.
  static constexpr double kFirstWriteRetryDelay = 1.0;
  static constexpr double kWriteRetryCeiling = 30.0;
  // The shortest ceiling taken: attempts never come closer than this.
  static constexpr double kShortestWriteRetryCeiling = 0.25;
  // Attempts of this object's persistent domain come at most `seconds` apart
  // (and the first at most `seconds` after the refusal), for a domain whose
  // changes must reach the disk soon after it takes them again. A domain
  // keeps the shortest ceiling set through any object on it; the object
  // passes it on with each of its writes, so it holds over resetForTest.
  // Below kShortestWriteRetryCeiling (NaN included) it is that.
  void setWriteRetryCeiling(double seconds);

  // The ordered end's step (registered by dispatch's shutdown): attempts of
  // refused writes stop for the rest of the process (tests: until resetForTest
  // or resumeWriteRetriesForTesting), and each domain with a pending change
  // gets one last attempt, begun before `deadline` (real time, whatever the
  // settable clock says), made by the thread that makes the attempts. Waits
  // until they are done or `holdDeadline` passes. A domain whose last attempt
  // could not begin in time or failed is logged; its pending changes are lost
  // with the process.
  struct WriteRetriesEnded {
    std::size_t skipped = 0;  // domains whose last attempt did not begin before the deadline
    bool heldInTime = true;   // false: an attempt was still running at holdDeadline
  };
  static WriteRetriesEnded endWriteRetries(std::chrono::steady_clock::time_point deadline,
                                           std::chrono::steady_clock::time_point holdDeadline);
  // Test hook: attempts are made again after endWriteRetries, for a test
  // that goes on after the end (dispatch's shutdown::resetForTesting).
  static void resumeWriteRetriesForTesting();

  // Test hook: where the attempts of a domain whose writes failed stand;
  // none when the domain has nothing pending from a refused write. While an
  // attempt runs, `nextAttemptAt` is the time it was due (not after the
  // clock): a test that moved the clock waits until it is later than
  // Clock::uptime(), or the retry is none, to know the attempt has ended.
  struct WriteRetryForTesting {
    double nextAttemptAt = 0;  // Clock::uptime() at which the next attempt begins
    double delay = 0;          // the wait that led there, from the last refusal
    int attempts = 0;          // attempts made on their own since the first refusal
    std::size_t pendingChanges = 0;  // the changes waiting for it (each set of keys, removal, whole domain)
  };
  static std::optional<WriteRetryForTesting> writeRetryForTesting(const std::string& domainName);

  explicit UserDefaults(std::string persistentDomain);

  // Test hook: called by every flush of a domain on the thread running it,
  // with the domain's name, once it holds the domain's file lock and before
  // it reads the file; what waits for the flush waits for the hook (a test
  // holds a flush there). Null: none.
  using FlushHook = void (*)(const std::string& domainName);
  static void setFileLockedHookForTesting(FlushHook hook);

 private:
  std::vector<std::string> searchList() const;
  // The retry ceiling a write through this object gives the named domain.
  double retryCeilingFor(const std::string& domainName) const;
  std::string domain_;
  std::atomic<double> writeRetryCeiling_{kWriteRetryCeiling};
};

}  // namespace ns
