#pragma once
// File operations of the platform layer. Every failure comes back as an
// ns::Error in "NSCocoaErrorDomain" (codes below) carrying the path under
// "NSFilePath" and, where the system gave one, the errno as an underlying
// error in "NSPOSIXErrorDomain".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace ns {

inline constexpr std::int64_t NSFileNoSuchFileError = 4;
inline constexpr std::int64_t NSFileReadUnknownError = 256;
inline constexpr std::int64_t NSFileReadNoPermissionError = 257;
inline constexpr std::int64_t NSFileReadNoSuchFileError = 260;
inline constexpr std::int64_t NSFileReadTooLargeError = 263;
inline constexpr std::int64_t NSFileWriteUnknownError = 512;
inline constexpr std::int64_t NSFileWriteNoPermissionError = 513;
inline constexpr std::int64_t NSFileWriteFileExistsError = 516;
inline constexpr std::int64_t NSFileWriteOutOfSpaceError = 640;

struct FileAttributes {
  std::uint64_t size = 0;
  Date modificationDate;
  std::optional<Date> creationDate;  // only where the file system records a birth time
  std::uint32_t permissions = 0;     // the mode's permission bits (for example 0600)
  bool isDirectory = false;
  bool isSymbolicLink = false;
};

struct DirectoryEntry {
  std::string name;  // last path component
  std::string path;  // folder + "/" + name
  bool isDirectory = false;
  std::optional<Date> creationDate;  // birth time where the file system has one
};

struct AtomicWriteOptions {
  // Permission bits of the new file. Without them a replaced file keeps its
  // mode and a new one gets 0666 less the umask.
  std::optional<mode_t> mode;
};

class FileManager {
 public:
  // The longest file name (last path component) writeAtomically can write:
  // the longest name a file system takes, less what the temporary file adds.
  static constexpr std::size_t kLongestAtomicallyWrittenName = 255 - 12;

  static bool fileExistsAtPath(const std::string& path);
  static bool isDirectory(const std::string& path);

  // Creates the folder; with intermediates, missing parents too, and an existing folder is success.
  static bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error,
                                    std::optional<mode_t> mode = std::nullopt);

  // The whole file. A file larger than maxBytes fails with NSFileReadTooLargeError.
  static std::optional<Data> contentsAtPath(const std::string& path, Error* error,
                                            std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
  static std::optional<std::string> stringContentsAtPath(const std::string& path, Error* error,
                                                         std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
  // The file from its start, handed to `piece` a part (at most 64 KiB) at a
  // time, in order, without holding more of it, until its end or until
  // `piece` answers false (the call then succeeds). `size`, when given,
  // receives the size the file had when it was opened, before the first
  // part. Fails as contentsAtPath does. What `piece` throws goes to the
  // caller; the file is closed.
  static bool readAtPath(const std::string& path, Error* error,
                         const std::function<bool(std::string_view piece)>& piece, std::uint64_t* size = nullptr);

  // Writes to a temporary file in the same folder, flushes it to disk, renames
  // it over the path and flushes the folder: a reader sees the old or the new
  // content, never a mix, even if the process dies half way. The temporary
  // file's name is the file's with 12 bytes more: the file's own name may
  // take at most kLongestAtomicallyWrittenName bytes.
  static bool writeAtomically(const std::string& path, std::string_view bytes, Error* error,
                              AtomicWriteOptions options = {});
  static bool writeAtomically(const std::string& path, const Data& bytes, Error* error,
                              AtomicWriteOptions options = {});

  // Removes a file, or a folder with everything in it. A missing item is an error (NSFileNoSuchFileError).
  static bool removeItemAtPath(const std::string& path, Error* error);
  // Renames; the destination must not exist (NSFileWriteFileExistsError).
  static bool moveItemAtPath(const std::string& from, const std::string& to, Error* error);

  // The folder's entries (not "." and ".."), sorted by name.
  static std::optional<std::vector<DirectoryEntry>> contentsOfDirectoryAtPath(const std::string& path, Error* error);
  // Attributes of the item itself (a symbolic link is not followed).
  static std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, Error* error);
  static bool setPermissions(const std::string& path, mode_t mode, Error* error);

  // Marks an item as not to be backed up, as the extended attribute
  // "user.tarvolen.exclude-from-backup". False, with the file system's
  // error, when the mark could not be made or removed (a missing item, a
  // file system without user attributes); callers for whom the mark is a
  // nicety may ignore the answer. Removing a mark that is not there succeeds.
  static bool setExcludedFromBackup(const std::string& path, bool excluded, Error* error = nullptr);
  static bool isExcludedFromBackup(const std::string& path);

  // The last path component and the folder part of a path.
  static std::string lastPathComponent(std::string_view path);
  static std::string deletingLastPathComponent(std::string_view path);
};

inline constexpr char kExcludeFromBackupAttribute[] = "user.tarvolen.exclude-from-backup";

}  // namespace ns
