// Values kept by one process are read by the next, and a process killed in
// the middle of a sealed write leaves a value that opens.

#include <gtest/gtest.h>

#include <string>

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "secure_storage_darwin/SecureStorageTestSupport.h"
#include "security/SecTestHooks.h"
#include "testsupport/KilledWriter.h"
#include "testsupport/TestHome.h"

namespace {

using namespace securestoragetest;

// What a fresh process reads: the value, or "<status N>".
std::string readInFreshProcess(const KeychainQueryParameters& params) {
  return testsupport::readInChild([&] {
    SecureStorageEngine engine;
    const SecureStorageResponse r = engine.read(params);
    return r.status != errSecSuccess ? "<status " + std::to_string(r.status) + ">"
           : r.value.isString()      ? r.value.asString()
                                     : std::string("<none>");
  });
}

class SecureStorageProcesses : public ::testing::Test {
 protected:
  void SetUp() override { SecTestHooks::reset(); }
  testsupport::ScopedHome home;
};

TEST_F(SecureStorageProcesses, ValuesSurviveIntoAnotherProcess) {
  const int writer = testsupport::runInChild([] {
    SecureStorageEngine engine;
    if (engine.write(request("plain"), "open value").status != errSecSuccess) return 1;
    if (engine.write(sealedRequest("sealed"), "sealed value").status != errSecSuccess) return 2;
    return 0;
  });
  ASSERT_EQ(writer, 0);
  EXPECT_EQ(readInFreshProcess(request("plain")), "open value");
  EXPECT_EQ(readInFreshProcess(sealedRequest("sealed")), "sealed value");
  SecureStorageEngine engine;
  EXPECT_EQ(engine.readAll(sealedRequest(nullptr)).value,
            ns::Value(ns::Dictionary{{"plain", "open value"}, {"sealed", "sealed value"}}));
}

// The writer stops for good right after one of its stores.
TEST_F(SecureStorageProcesses, AKillBetweenTheStoresOfASealedWriteLeavesAValueThatOpens) {
  struct Case {
    const char* killAfter;
    const char* readBack;
  } cases[] = {{"staged", "earlier"}, {"value", "new value"}, {"wrapped", "new value"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.killAfter);
    testsupport::ScopedHome fresh;
    {
      SecureStorageEngine engine;
      ASSERT_EQ(engine.write(sealedRequest("a"), "earlier").status, errSecSuccess);
    }
    const auto run = testsupport::killWriter(
        [&](testsupport::WriterProgress& progress) {
          SecureStorageEngine engine;
          engine.setWriteStepObserverForTest([&](const std::string& step) {
            if (step == c.killAfter) progress.holdForKill();
          });
          engine.write(sealedRequest("a"), "new value");
          return 2;
        },
        testsupport::KillPoint::whenHeld());
    ASSERT_TRUE(run.killed()) << run.description;
    EXPECT_EQ(readInFreshProcess(sealedRequest("a")), c.readBack);
  }
}

// Killed at an arbitrary moment of a run of sealed writes: the value read
// afterwards is the last one acknowledged or the one being written.
TEST_F(SecureStorageProcesses, AWriterKilledAtAnyMomentLeavesTheLastOrTheNextValue) {
  const auto run = testsupport::killWriter(
      [](testsupport::WriterProgress& progress) {
        SecureStorageEngine engine;
        for (int i = 0; i < 100000; ++i) {
          if (engine.write(sealedRequest("a"), "v" + std::to_string(i)).status != errSecSuccess) return 1;
          progress.acknowledge(i);
        }
        return 3;
      },
      testsupport::KillPoint::afterStep(6));
  ASSERT_TRUE(run.killed()) << run.description;
  // Acknowledgements in flight at the kill count too.
  const int acknowledged = run.lastAcknowledged;
  const std::string value = readInFreshProcess(sealedRequest("a"));
  EXPECT_TRUE(value == "v" + std::to_string(acknowledged) || value == "v" + std::to_string(acknowledged + 1))
      << value << " after v" << acknowledged;
}

}  // namespace
