// The record of an answered batch: what reads back as a whole record, and
// that nothing short of one does (a write cut by a kill, a damaged or
// foreign file), since a record removes queue rows at the next start.

#include "measurement/engine/VUZAnsweredUploadRecord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "testsupport/TestHome.h"

namespace {

TEST(AnsweredUploadRecordTest, OnlyAWholeRecordReadsBack) {
  const std::vector<std::int64_t> rows = {1, 2, 300000, std::numeric_limits<std::int64_t>::max(), -5};
  const std::string whole = VUZAnsweredUploadRecord::encode(rows);
  EXPECT_EQ(VUZAnsweredUploadRecord::decode(whole), rows);
  // Every write cut short, and every single changed bit, reads as no record.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(VUZAnsweredUploadRecord::decode(whole.substr(0, length))) << "cut at " << length;
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = whole;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      EXPECT_FALSE(VUZAnsweredUploadRecord::decode(changed)) << "byte " << at << " bit " << bit;
    }
  }
  EXPECT_FALSE(VUZAnsweredUploadRecord::decode(whole + "x")) << "longer than its count";
  EXPECT_FALSE(VUZAnsweredUploadRecord::decode(VUZAnsweredUploadRecord::encode({}))) << "a record names rows";
}

TEST(AnsweredUploadRecordTest, WriteReplacesReadAndRemove) {
  testsupport::TempDir dir;
  const std::string path = VUZAnsweredUploadRecord::pathForDatabasePath(dir.path() + "/store.sql");
  EXPECT_FALSE(VUZAnsweredUploadRecord::read(path)) << "none yet";
  ASSERT_TRUE(VUZAnsweredUploadRecord::write(path, {7, 8, 9}));
  ASSERT_TRUE(VUZAnsweredUploadRecord::write(path, {4}));
  EXPECT_EQ(VUZAnsweredUploadRecord::read(path), std::vector<std::int64_t>{4}) << "the last batch only";
  EXPECT_FALSE(VUZAnsweredUploadRecord::write(path, {})) << "nothing to record";
  EXPECT_EQ(VUZAnsweredUploadRecord::read(path), std::vector<std::int64_t>{4});
  VUZAnsweredUploadRecord::remove(path);
  EXPECT_FALSE(VUZAnsweredUploadRecord::read(path));
  VUZAnsweredUploadRecord::remove(path);  // none: nothing happens

  // A file far larger than any record is not read at all.
  std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x');
  EXPECT_FALSE(VUZAnsweredUploadRecord::read(path));
  EXPECT_FALSE(VUZAnsweredUploadRecord::write(dir.path() + "/missing/folder/record", {1}));
}

}  // namespace
