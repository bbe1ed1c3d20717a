#pragma once
// VUZAnsweredUploadRecord: the small file that says "the collector answered
// the batch of these queue rows", written by the transfer thread the moment
// the answer is known, so that a process killed before the worker deleted the
// rows does not send the batch again at its next start.
//
// Why a file of its own. The rows leave the queue on the worker queue, which
// hears of the answer only after two more thread wake-ups (the URL session's
// queue, then the worker); under load each can take tens of milliseconds, and
// a kill in between sent the answered batch again. The database is confined
// to the worker, so the transfer thread cannot delete the rows itself; it
// writes this record instead, one write(2) of a few bytes per row.
//
// Life of a record (one at most: one upload is in flight at a time):
//  1. the transfer thread writes it when the reply's status says the batch
//     was taken (the same statuses the worker deletes the rows on);
//  2. the worker deletes the rows in their own commit, then removes the
//     record: a kill between the two leaves a record naming rows that are
//     gone, and no new row can take their IDs before (3);
//  3. at start, once the database is open and before anything is queued,
//     bundled or uploaded, the engine deletes the rows a record names and
//     removes it.
// A wipe of the database ends a record early: before the old file goes, the
// batch's answer may no longer be recorded (the transfer thread checks under
// a lock it shares with the wipe) and the record is removed, so no record
// can name rows of a file that is gone (VUZUploader::forgetRowsOfBatchInFlight).
// A record that is missing, cut short or damaged (a torn write, another
// file) reads as none: its batch is sent again. Delivery stays at least
// once; the record only ever removes rows the collector answered.
// Durability: the record is not synced. It survives the process being
// killed (the write is in the kernel once write(2) returned); a power loss
// may lose it, and the batch then goes again, as before.
//
// Format (little-endian): the 8 bytes "VUZANSW1", the row count (u32), each
// row ID (i64), then an FNV-1a 64 hash (u64) of everything before it. A file
// whose length does not match its count, or whose hash does not match, is
// refused.
//
// Thread-safety: the functions touch only the file at `path`; write runs on
// the transfer thread, read and remove on the worker. The record is written
// before the worker is told of the answer, so the two never overlap on one
// record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The most row IDs a record holds: far above any batch (the upload's bundle
// count limit), and it bounds what a start reads from a foreign file.
inline constexpr std::size_t VUZAnsweredUploadRecordMaxRows = 1u << 16;

class VUZAnsweredUploadRecord {
 public:
  // The record beside the database file at `databasePath`.
  static std::string pathForDatabasePath(const std::string& databasePath);
  // The bytes of a record of these rows (for the write and for tests).
  static std::string encode(const std::vector<std::int64_t>& rowIDs);
  // The rows of a record's bytes; none for bytes that are not a whole record.
  static std::optional<std::vector<std::int64_t>> decode(const std::string& bytes);

  // Replaces the record with one of these rows: true when all of it was
  // handed to the kernel. Nothing is written for no rows or too many. Short,
  // allocation apart, and never blocks on anything but the file system.
  static bool write(const std::string& path, const std::vector<std::int64_t>& rowIDs);
  // The rows of the record at `path`; none when there is no whole record.
  static std::optional<std::vector<std::int64_t>> read(const std::string& path);
  // Removes the record, if there is one.
  static void remove(const std::string& path);
};
