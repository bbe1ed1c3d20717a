// The test hook that makes the disk refuse a database's writes
// (setWriteRefusalForTesting, Connection.h): a file layer put under SQLite
// the first time it is called, made the default for the connections opened
// from then on. It passes every call to the layer it replaced, except a
// write to a file under the refusing folder, which fails with the code given,
// as the system's layer fails it when the disk refuses.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "sqlite/Connection.h"

namespace sqlite {

namespace {

// What is refused. A refusal is never changed once made, and never freed: a
// file's write may read it on any thread while the test sets another (a few
// bytes a call, in tests only). Each holds the one it replaced.
struct Refusal {
  std::string folder;  // ends with "/"
  int code = 0;
  const Refusal* replaced = nullptr;
};
std::atomic<const Refusal*> currentRefusal{nullptr};

sqlite3_vfs* underlying = nullptr;  // the layer replaced, set once
sqlite3_vfs refusingLayer;          // filled in once, from it

// A file opened through the refusing layer: the underlying layer's file
// follows it in the same allocation. SQLite keeps the name given to xOpen
// valid until xClose.
struct RefusingFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<RefusingFile*>(file)->real; }
const sqlite3_io_methods& methodsOf(sqlite3_file* file) { return *realOf(file)->pMethods; }

int refusalFor(sqlite3_file* file) {
  const Refusal* refusal = currentRefusal.load(std::memory_order_acquire);
  const char* path = reinterpret_cast<RefusingFile*>(file)->path;
  if (!refusal || refusal->code == 0 || !path) return SQLITE_OK;
  return std::strncmp(path, refusal->folder.data(), refusal->folder.size()) == 0 ? refusal->code : SQLITE_OK;
}

int fileClose(sqlite3_file* file) {
  const int rc = methodsOf(file).xClose(realOf(file));
  file->pMethods = nullptr;
  return rc;
}
int fileRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return methodsOf(file).xRead(realOf(file), out, amount, offset);
}
int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (const int refused = refusalFor(file)) return refused;
  return methodsOf(file).xWrite(realOf(file), data, amount, offset);
}
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) { return methodsOf(file).xTruncate(realOf(file), size); }
int fileSync(sqlite3_file* file, int flags) { return methodsOf(file).xSync(realOf(file), flags); }
int fileSize(sqlite3_file* file, sqlite3_int64* size) { return methodsOf(file).xFileSize(realOf(file), size); }
int fileLock(sqlite3_file* file, int level) { return methodsOf(file).xLock(realOf(file), level); }
int fileUnlock(sqlite3_file* file, int level) { return methodsOf(file).xUnlock(realOf(file), level); }
int fileCheckReservedLock(sqlite3_file* file, int* out) {
  return methodsOf(file).xCheckReservedLock(realOf(file), out);
}
int fileControl(sqlite3_file* file, int op, void* argument) {
  return methodsOf(file).xFileControl(realOf(file), op, argument);
}
int fileSectorSize(sqlite3_file* file) { return methodsOf(file).xSectorSize(realOf(file)); }
int fileDeviceCharacteristics(sqlite3_file* file) { return methodsOf(file).xDeviceCharacteristics(realOf(file)); }
// Shared memory (write-ahead logging) and memory mapping, where the
// underlying file has them; SQLite asks for them by the version it sees.
int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  if (methodsOf(file).iVersion < 2) return SQLITE_IOERR;
  return methodsOf(file).xShmMap(realOf(file), region, size, extend, out);
}
int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  if (methodsOf(file).iVersion < 2) return SQLITE_IOERR;
  return methodsOf(file).xShmLock(realOf(file), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* file) {
  if (methodsOf(file).iVersion >= 2) methodsOf(file).xShmBarrier(realOf(file));
}
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  if (methodsOf(file).iVersion < 2) return SQLITE_OK;
  return methodsOf(file).xShmUnmap(realOf(file), deleteFlag);
}
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (methodsOf(file).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return methodsOf(file).xFetch(realOf(file), offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  if (methodsOf(file).iVersion < 3) return SQLITE_OK;
  return methodsOf(file).xUnfetch(realOf(file), offset, page);
}

const sqlite3_io_methods kRefusingFileMethods = {
    3,           fileClose,  fileRead,        fileWrite,      fileTruncate,     fileSync,
    fileSize,    fileLock,   fileUnlock,      fileCheckReservedLock, fileControl, fileSectorSize,
    fileDeviceCharacteristics, fileShmMap, fileShmLock, fileShmBarrier, fileShmUnmap, fileFetch,
    fileUnfetch,
};

int layerOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* refusing = reinterpret_cast<RefusingFile*>(file);
  refusing->real = reinterpret_cast<sqlite3_file*>(refusing + 1);
  refusing->path = name;
  const int rc = underlying->xOpen(underlying, name, refusing->real, flags, outFlags);
  // Whatever the outcome, SQLite closes a file whose methods are set.
  file->pMethods = refusing->real->pMethods ? &kRefusingFileMethods : nullptr;
  return rc;
}
int layerDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
  return underlying->xDelete(underlying, name, syncDirectory);
}
int layerAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return underlying->xAccess(underlying, name, flags, out);
}
int layerFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return underlying->xFullPathname(underlying, name, size, out);
}
void* layerDlOpen(sqlite3_vfs*, const char* name) { return underlying->xDlOpen(underlying, name); }
void layerDlError(sqlite3_vfs*, int size, char* out) { underlying->xDlError(underlying, size, out); }
void (*layerDlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  return underlying->xDlSym(underlying, library, symbol);
}
void layerDlClose(sqlite3_vfs*, void* library) { underlying->xDlClose(underlying, library); }
int layerRandomness(sqlite3_vfs*, int size, char* out) { return underlying->xRandomness(underlying, size, out); }
int layerSleep(sqlite3_vfs*, int microseconds) { return underlying->xSleep(underlying, microseconds); }
int layerCurrentTime(sqlite3_vfs*, double* out) { return underlying->xCurrentTime(underlying, out); }
int layerGetLastError(sqlite3_vfs*, int size, char* out) {
  return underlying->xGetLastError ? underlying->xGetLastError(underlying, size, out) : 0;
}
int layerCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (underlying->iVersion >= 2 && underlying->xCurrentTimeInt64) {
    return underlying->xCurrentTimeInt64(underlying, out);
  }
  double days = 0;
  const int rc = underlying->xCurrentTime(underlying, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

void installRefusingLayer() {
  underlying = sqlite3_vfs_find(nullptr);
  if (!underlying) return;
  refusingLayer = sqlite3_vfs{};
  refusingLayer.iVersion = 2;
  refusingLayer.szOsFile = static_cast<int>(sizeof(RefusingFile)) + underlying->szOsFile;
  refusingLayer.mxPathname = underlying->mxPathname;
  refusingLayer.zName = "tarvolen-refusing";
  refusingLayer.xOpen = layerOpen;
  refusingLayer.xDelete = layerDelete;
  refusingLayer.xAccess = layerAccess;
  refusingLayer.xFullPathname = layerFullPathname;
  refusingLayer.xDlOpen = layerDlOpen;
  refusingLayer.xDlError = layerDlError;
  refusingLayer.xDlSym = layerDlSym;
  refusingLayer.xDlClose = layerDlClose;
  refusingLayer.xRandomness = layerRandomness;
  refusingLayer.xSleep = layerSleep;
  refusingLayer.xCurrentTime = layerCurrentTime;
  refusingLayer.xGetLastError = layerGetLastError;
  refusingLayer.xCurrentTimeInt64 = layerCurrentTimeInt64;
  sqlite3_vfs_register(&refusingLayer, 1);
}

}  // namespace

void setWriteRefusalForTesting(const std::string& folder, std::int64_t code) {
  static std::once_flag installed;
  std::call_once(installed, installRefusingLayer);
  auto* refusal = new Refusal{folder.empty() || folder.back() == '/' ? folder : folder + "/",
                              folder.empty() ? 0 : static_cast<int>(code),
                              currentRefusal.load(std::memory_order_acquire)};
  while (!currentRefusal.compare_exchange_weak(refusal->replaced, refusal, std::memory_order_acq_rel)) {
  }
}

}  // namespace sqlite
