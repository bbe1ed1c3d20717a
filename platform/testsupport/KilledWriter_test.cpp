#include "testsupport/KilledWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testsupport/TestHome.h"

namespace testsupport {
namespace {

// A writer whose every acknowledged step is a line in a file, flushed before
// the acknowledgement: what the file holds tells where the kill landed.
int appendLines(WriterProgress& progress, const std::string& path, int stopAfter = -1) {
  std::ofstream out(path);
  for (int i = 0;; ++i) {
    out << i << "\n" << std::flush;
    progress.acknowledge(i);
    if (i == stopAfter) return 7;
    if (i == 2000000) return 9;
  }
}

int lastLine(const std::string& path) {
  std::ifstream in(path);
  int last = -1;
  for (int value; in >> value;) last = value;
  return last;
}

TEST(KilledWriterTest, KillPointsAndWhatTheRunSays) {
  TempDir dir;
  const std::string file = dir.path() + "/lines";
  struct Case {
    const char* name;
    KillPoint point;
  } cases[] = {
      {"after a step", KillPoint::afterStep(30)},
      {"randomly after a step", KillPoint::randomlyAfter(30, std::chrono::milliseconds(2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = killWriter([&](WriterProgress& p) { return appendLines(p, file); }, c.point);
    ASSERT_TRUE(run.killed()) << run.description;
    EXPECT_EQ(run.exitStatus, 128 + SIGKILL);
    EXPECT_GE(run.lastAcknowledged, 30);
    // Acknowledgements in flight at the kill are counted too: the writer got
    // no further than one step past the last one.
    const int written = lastLine(file);
    EXPECT_TRUE(written == run.lastAcknowledged || written == run.lastAcknowledged + 1)
        << written << " vs " << run.description;
  }
}

TEST(KilledWriterTest, AHeldWriterIsKilledWhereItHolds) {
  const auto run = killWriter(
      [](WriterProgress& p) {
        p.acknowledge(0);
        p.acknowledge(1);
        p.holdForKill();
      },
      KillPoint::whenHeld());
  EXPECT_TRUE(run.killed()) << run.description;
  EXPECT_EQ(run.lastAcknowledged, 1);
  EXPECT_TRUE(run.killedAt);
}

// A writer that ends before the kill point is not reported as killed.
TEST(KilledWriterTest, AWriterThatEndsByItselfIsNotKilled) {
  TempDir dir;
  const auto run = killWriter([&](WriterProgress& p) { return appendLines(p, dir.path() + "/lines", 3); },
                              KillPoint::afterStep(10));
  EXPECT_FALSE(run.killed());
  EXPECT_FALSE(run.killedAt);
  EXPECT_EQ(run.exitStatus, 7);
  EXPECT_EQ(run.lastAcknowledged, 3);
  EXPECT_NE(run.description.find("status 7"), std::string::npos) << run.description;
}

}  // namespace
}  // namespace testsupport
