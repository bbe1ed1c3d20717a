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
// crash or a restart without synchronize().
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
// One limit holds for reading and for writing a domain's file,
// kMaxDomainFileBytes. A change that would make the file larger, or whose
// value the property-list writer refuses as too large, is refused
// (NSPropertyListWriteInvalidError) and nothing of it changes. A change is
// judged on its own, in the order the changes were made: one refused takes
// nothing back from another change written by the same flush.
//
// A file that cannot be taken as a domain (damaged, not a dictionary, or
// over the limit) is never overwritten: it is renamed aside to
// "<file>.unreadable-<UTC time, 20240501T101112Z>" (the file's name cut
// short where the whole would not fit a file name) and logged at error
// level; the domain starts empty when the file is first read, and keeps
// this process's values when the file turns unreadable later. A file that
// cannot be read for another reason (permissions, input/output) fails the
// writes and is left alone. Temporary files left by a writer that died are
// removed when the domain is first read. Log lines go to the system log
// ("com.tarvolen.foundation", "user-defaults"). Everything here is
// thread-safe.
//
// Refused suite names (initWithSuiteName answers null): "NSGlobalDomain",
// "NSArgumentDomain", "NSRegistrationDomain", the application's own domain
// name, and names that cannot be a file name (empty, starting with ".",
// holding "/" or a NUL byte, or longer with ".plist" than
// FileManager::kLongestAtomicallyWrittenName bytes, which leaves room for the
// temporary file of a write).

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

  // Test hook: forget every in-memory domain, the argument domain, the
  // registered defaults and the standard object, as a restart would. Objects
  // made before keep working on freshly read domains.
  static void resetForTest();

  const std::string& persistentDomainName() const { return domain_; }

  // The largest domain file read or written.
  static constexpr std::size_t kMaxDomainFileBytes = std::size_t{64} << 20;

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
  // a NUL byte, a change past the size limit. When the file cannot be locked,
  // read or written, the change stays in memory, the call answers false with
  // that error (another code), and the next write or synchronize() tries again.
  bool setObject(const Value& value, std::string_view key, Error* error = nullptr);
  bool setBool(bool value, std::string_view key, Error* error = nullptr);
  bool setInteger(std::int64_t value, std::string_view key, Error* error = nullptr);
  bool setDouble(double value, std::string_view key, Error* error = nullptr);
  bool removeObjectForKey(std::string_view key, Error* error = nullptr);
  // Sets each key to its value, and removes the keys whose value is null, as
  // one change: written with one write of the domain's file, or refused as a
  // whole (an invalid key or value, the size limit), with nothing of it
  // changed. A failed write keeps all of it for the next write. An empty
  // dictionary changes nothing and answers true.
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
  // domain's file, however many keys there are; the outcome is that of
  // removing them one by one.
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

  explicit UserDefaults(std::string persistentDomain);

  // Test hook: called by every flush of a domain on the thread running it,
  // with the domain's name, once it holds the domain's file lock and before
  // it reads the file; what waits for the flush waits for the hook (a test
  // holds a flush there). Null: none.
  using FlushHook = void (*)(const std::string& domainName);
  static void setFileLockedHookForTesting(FlushHook hook);

 private:
  std::vector<std::string> searchList() const;
  std::string domain_;
};

}  // namespace ns
