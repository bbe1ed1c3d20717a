// Values kept by one process are read by the next, and a process killed in
// the middle of a sealed write leaves a value that opens.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "secure_storage_darwin/SecureStorageEngine.h"
#include "secure_storage_darwin/SecureStorageTestSupport.h"
#include "security/SecTestHooks.h"
#include "testsupport/TestHome.h"

namespace {

using namespace securestoragetest;

// Runs `body` in a child process; its answer becomes the exit code.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a fresh process reads: the sealed value of "a", or "<status N>".
std::string readInFreshProcess(const KeychainQueryParameters& params) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "<no pipe>";
  const pid_t reader = spawn([&] {
    close(pipeFds[0]);
    SecureStorageEngine engine;
    const SecureStorageResponse r = engine.read(params);
    const std::string text = r.status != errSecSuccess ? "<status " + std::to_string(r.status) + ">"
                             : r.value.isString()      ? r.value.asString()
                                                       : "<none>";
    const bool written = write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return written ? 0 : 1;
  });
  close(pipeFds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  return waitFor(reader) == 0 ? out : "<reader failed>";
}

class SecureStorageProcesses : public ::testing::Test {
 protected:
  void SetUp() override { SecTestHooks::reset(); }
  testsupport::ScopedHome home;
};

TEST_F(SecureStorageProcesses, ValuesSurviveIntoAnotherProcess) {
  const pid_t writer = spawn([] {
    SecureStorageEngine engine;
    if (engine.write(request("plain"), "open value").status != errSecSuccess) return 1;
    if (engine.write(sealedRequest("sealed"), "sealed value").status != errSecSuccess) return 2;
    return 0;
  });
  ASSERT_EQ(waitFor(writer), 0);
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
    int stopped[2];
    ASSERT_EQ(pipe(stopped), 0);
    const pid_t writer = spawn([&] {
      close(stopped[0]);
      SecureStorageEngine engine;
      engine.setWriteStepObserverForTest([&](const std::string& step) {
        if (step != c.killAfter) return;
        if (write(stopped[1], "s", 1) != 1) _exit(3);
        for (;;) pause();
      });
      engine.write(sealedRequest("a"), "new value");
      return 2;
    });
    close(stopped[1]);
    char byte = 0;
    ASSERT_EQ(read(stopped[0], &byte, 1), 1);
    close(stopped[0]);
    kill(writer, SIGKILL);
    ASSERT_EQ(waitFor(writer), 128 + SIGKILL);
    EXPECT_EQ(readInFreshProcess(sealedRequest("a")), c.readBack);
  }
}

// Killed at an arbitrary moment of a run of sealed writes: the value read
// afterwards is the last one acknowledged or the one being written.
TEST_F(SecureStorageProcesses, AWriterKilledAtAnyMomentLeavesTheLastOrTheNextValue) {
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  const pid_t writer = spawn([&] {
    close(acks[0]);
    SecureStorageEngine engine;
    // Bounded, and a closed pipe ends it too, should the parent give up early.
    for (int i = 0; i < 100000; ++i) {
      if (engine.write(sealedRequest("a"), "v" + std::to_string(i)).status != errSecSuccess) return 1;
      if (write(acks[1], &i, sizeof i) != sizeof i) return 2;
    }
    return 3;
  });
  close(acks[1]);
  int acknowledged = -1;
  for (int n = 0; n < 7; ++n) {
    ASSERT_EQ(read(acks[0], &acknowledged, sizeof acknowledged), static_cast<ssize_t>(sizeof acknowledged));
  }
  kill(writer, SIGKILL);
  EXPECT_EQ(waitFor(writer), 128 + SIGKILL);
  // Acknowledgements the parent had not read yet still count.
  int more = 0;
  while (read(acks[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more)) acknowledged = more;
  close(acks[0]);
  const std::string value = readInFreshProcess(sealedRequest("a"));
  EXPECT_TRUE(value == "v" + std::to_string(acknowledged) || value == "v" + std::to_string(acknowledged + 1))
      << value << " after v" << acknowledged;
}

}  // namespace
