/*
 * Turns a list of queue row IDs into a small checksummed file and back. write builds the whole
 * record in memory and pushes it out through a loop that copes with partial transfers; read checks
 * the file's kind and size, loads it through the same loop and leaves the verdict to decode. A
 * failure on the way back comes out as no rows, so a caller has one outcome to handle instead of
 * an error code.
 */
#include "measurement/engine/VUZAnsweredUploadRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

constexpr std::string_view kAnsweredRecordMagic = "VUZANSW1";
constexpr std::size_t kAnsweredRecordHeaderBytes = 8 + 4;
constexpr std::size_t kAnsweredRecordHashBytes = 8;

std::uint64_t answeredRecordHash(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Going through unsigned char matters: a negative char would sign-extend and disturb the hash's
  // upper bits.
  for (const unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t readLittleEndian(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  // The cast keeps a byte of 0x80 or more from spreading ones over the bytes above it. Nothing
  // checks the range here; decode has compared the sizes first.
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

// Calls `step(bytes done so far)` (a read or a write) until `size` bytes are
// through, an error or the end; how many went through.
template <typename Step>
std::size_t answeredRecordTransfer(std::size_t size, const Step& step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    // A signal that interrupts the call is no failure: the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::string VUZAnsweredUploadRecord::pathForDatabasePath(const std::string& databasePath) {
  return databasePath + "-answered";
}

std::string VUZAnsweredUploadRecord::encode(const std::vector<std::int64_t>& rowIDs) {
  std::string out(kAnsweredRecordMagic);
  out.reserve(kAnsweredRecordHeaderBytes + 8 * rowIDs.size() + kAnsweredRecordHashBytes);
  appendLittleEndian(out, rowIDs.size(), 4);
  for (const std::int64_t rowID : rowIDs) appendLittleEndian(out, static_cast<std::uint64_t>(rowID), 8);
  // The hash is computed before the append grows the string, so it covers magic, count and IDs but
  // not itself.
  appendLittleEndian(out, answeredRecordHash(out), 8);
  return out;
}

std::optional<std::vector<std::int64_t>> VUZAnsweredUploadRecord::decode(const std::string& bytes) {
  const std::string_view in(bytes);
  // Makes the fixed-position reads below stay inside the bytes.
  if (in.size() < kAnsweredRecordHeaderBytes + kAnsweredRecordHashBytes) return std::nullopt;
  if (in.substr(0, kAnsweredRecordMagic.size()) != kAnsweredRecordMagic) return std::nullopt;
  const std::uint64_t count = readLittleEndian(in, kAnsweredRecordMagic.size(), 4);
  if (count == 0 || count > VUZAnsweredUploadRecordMaxRows) return std::nullopt;
  // Three rows must give exactly 12 + 24 + 8 = 44 bytes. The count was bounded just above, so the
  // product cannot overflow.
  if (in.size() != kAnsweredRecordHeaderBytes + 8 * count + kAnsweredRecordHashBytes) return std::nullopt;
  const std::size_t hashAt = in.size() - kAnsweredRecordHashBytes;
  if (readLittleEndian(in, hashAt, 8) != answeredRecordHash(in.substr(0, hashAt))) return std::nullopt;
  std::vector<std::int64_t> rowIDs;
  rowIDs.reserve(count);
  for (std::size_t at = kAnsweredRecordHeaderBytes; at < hashAt; at += 8) {
    rowIDs.push_back(static_cast<std::int64_t>(readLittleEndian(in, at, 8)));
  }
  return rowIDs;
}

bool VUZAnsweredUploadRecord::write(const std::string& path, const std::vector<std::int64_t>& rowIDs) {
  // Refused before the open, which truncates: an earlier record stays as it was.
  if (rowIDs.empty() || rowIDs.size() > VUZAnsweredUploadRecordMaxRows) return false;
  const std::string bytes = encode(rowIDs);
  // Truncated first: a kill between the truncation and the write leaves a
  // record that reads as none, never the previous batch's rows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::size_t done =
      answeredRecordTransfer(bytes.size(), [&](std::size_t at) { return ::write(fd, bytes.data() + at, bytes.size() - at); });
  ::close(fd);
  return done == bytes.size();
}

std::optional<std::vector<std::int64_t>> VUZAnsweredUploadRecord::read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  constexpr std::size_t largest =
      kAnsweredRecordHeaderBytes + 8 * VUZAnsweredUploadRecordMaxRows + kAnsweredRecordHashBytes;
  // Checked before the allocation, so an oversized file costs no memory.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > largest) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  const std::size_t done =
      answeredRecordTransfer(bytes.size(), [&](std::size_t at) { return ::read(fd, bytes.data() + at, bytes.size() - at); });
  ::close(fd);
  // Fewer bytes than fstat reported means the file shrank or a read failed.
  if (done != bytes.size()) return std::nullopt;
  return decode(bytes);
}

void VUZAnsweredUploadRecord::remove(const std::string& path) { ::unlink(path.c_str()); }
