/*
 * Walks the folder of a given file and hands each regular file named like one of its atomic-write
 * temporaries to a callback; removing, detecting and ageing leftovers are all built on that one
 * walk. Beside it sit two process-wide test switches: a function pointer run just before a
 * replace, and a refusal that ties one folder to an error. The refusal's text and number change
 * together under a mutex, while an atomic flag lets writes skip that mutex when no refusal is set.
 */
#include "foundation/AtomicWriteLeftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "dispatch/ThreadSafety.h"
#include "foundation/FileManager.h"
#include "foundation/NoDestroy.h"

namespace ns {

namespace {

std::atomic<AtomicWriteReplaceHook> atomicReplaceHook{nullptr};

struct AtomicWriteRefusal {
  std::atomic<bool> set{false};  // read by every write without the lock
  dispatch::Mutex mutex;
  std::string folder TV_GUARDED_BY(mutex);
  int error TV_GUARDED_BY(mutex) = 0;
};

AtomicWriteRefusal& atomicWriteRefusal() {
  static NoDestroy<AtomicWriteRefusal> refusal;  // writers may run while the process exits
  return *refusal;
}

bool isTemporarySuffixCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Calls `visit` with the full path of every temporary file of `path`'s
// atomic writes that is a regular file, and its status; stops when it answers false.
template <class Visit>
void forEachAtomicWriteLeftover(const std::string& path, Visit visit) {
  std::string dir = FileManager::deletingLastPathComponent(path);
  // An empty folder part stands for the current directory; opendir("") would fail and the walk
  // would find nothing.
  if (dir.empty()) dir = ".";
  const std::string name = FileManager::lastPathComponent(path);
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder)) {
    if (!isAtomicWriteTemporaryName(entry->d_name, name)) continue;
    const std::string full = dir + "/" + entry->d_name;
    struct stat st {};
    // lstat looks at a link itself rather than its target, so links fail the regular-file test. An
    // entry that vanished since readdir is skipped the same way.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!visit(full, st)) break;
  }
  ::closedir(folder);
}

}  // namespace

bool isAtomicWriteTemporaryName(std::string_view entry, std::string_view fileName) {
  // "." + name + ".tmp-" + XXXXXX, as writeAtomically makes it.
  constexpr std::string_view kInfix = ".tmp-";
  constexpr std::size_t kRandom = 6;
  // The exact length is checked first, which keeps every substr below in range. For "state.plist"
  // it is 1 + 11 + 5 + 6 = 23.
  if (fileName.empty() || entry.size() != 1 + fileName.size() + kInfix.size() + kRandom) return false;
  if (entry[0] != '.' || entry.substr(1, fileName.size()) != fileName) return false;
  if (entry.substr(1 + fileName.size(), kInfix.size()) != kInfix) return false;
  for (const char c : entry.substr(entry.size() - kRandom)) {
    if (!isTemporarySuffixCharacter(c)) return false;
  }
  return true;
}

std::size_t removeAtomicWriteLeftovers(const std::string& path, double minimumAge) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::size_t removed = 0;
  forEachAtomicWriteLeftover(path, [&](const std::string& full, const struct stat& st) {
    // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2 - 0.8 =
    // 1.2. A change in the future gives a negative age, which fails even a minimum of 0.
    const double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                       static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    // A failed unlink, say because another process removed the file first, is not counted and does
    // not stop the walk.
    if (age >= minimumAge && ::unlink(full.c_str()) == 0) ++removed;
    return true;
  });
  return removed;
}

bool hasAtomicWriteLeftovers(const std::string& path) {
  bool found = false;
  forEachAtomicWriteLeftover(path, [&](const std::string&, const struct stat&) {
    found = true;
    // One match settles the answer, so false ends the walk here.
    return false;
  });
  return found;
}

void ageAtomicWriteLeftoversForTesting(const std::string& path, double seconds) {
  forEachAtomicWriteLeftover(path, [&](const std::string& full, const struct stat& st) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    // The cast drops any fraction, so times move by whole seconds.
    for (timespec& time : times) time.tv_sec -= static_cast<time_t>(seconds);
    ::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
  });
}

void setBeforeAtomicReplaceHookForTesting(AtomicWriteReplaceHook hook) { atomicReplaceHook.store(hook); }

void runBeforeAtomicReplaceHook(const std::string& temporaryPath) {
  // The pointer is loaded once into a local, so a reset to null between the test and the call
  // cannot lead to a null call.
  if (const AtomicWriteReplaceHook hook = atomicReplaceHook.load(std::memory_order_relaxed)) hook(temporaryPath);
}

void setAtomicWriteRefusalForTesting(const std::string& folder, int posixError) {
  AtomicWriteRefusal& refusal = atomicWriteRefusal();
  dispatch::MutexLock lock(refusal.mutex);
  const bool on = !folder.empty() && posixError != 0;
  refusal.folder = on ? folder : std::string();
  refusal.error = on ? posixError : 0;
  refusal.set.store(on);
}

int atomicWriteRefusalFor(const std::string& path) {
  AtomicWriteRefusal& refusal = atomicWriteRefusal();
  // With no refusal set, a write pays for one atomic load only. If the refusal ends between this
  // check and the lock, the stored folder is empty, matches no path and the answer is still 0.
  if (!refusal.set.load()) return 0;
  dispatch::MutexLock lock(refusal.mutex);
  std::string folder = FileManager::deletingLastPathComponent(path);
  if (folder.empty()) folder = ".";
  // Folders are compared as text, so a file in a subfolder of the refused one is not refused.
  return folder == refusal.folder ? refusal.error : 0;
}

}  // namespace ns
