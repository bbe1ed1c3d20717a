#pragma once
// Other processes for tests: a forked child that runs a function, and a
// program started afresh (this test program again, or a tool) and waited for.
//
// Forked or started, a child's end is told the same way (exitStatus below),
// so a test can say EXPECT_EQ(waitForExit(pid), 0) or 128 + SIGKILL alike.
//
// A forked child is a copy of this process with one thread, the one that
// forked. It must make its own objects rather than use ones whose worker
// threads or open files the parent has (a queue's threads do not exist in
// the child; a database connection must not cross a fork). It ends with
// _exit: no test framework, no exit handlers, no leak check.
// A started program is fresh: nothing of this process but its environment
// (as changed by SpawnOptions) and its standard streams comes with it.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The exit code (0 to 255) of a child that exited, 128 + the signal of one a
// signal ended, or -1 when the process could not be waited for.
int exitStatus(int waitStatus);
// Waits for the child and answers its exitStatus.
int waitForExit(pid_t pid);
// Waits for the child for up to `seconds` of real time and answers its
// exitStatus (-1 when it cannot be waited for); one still running then is
// killed and reaped, and the answer is none: a child that deadlocks fails its
// test instead of hanging the run.
std::optional<int> waitForExitWithin(pid_t pid, double seconds);

// Runs `body` in a forked child; what it returns is the child's exit code.
// Answers the child's id, or -1 when fork failed.
pid_t forkChild(const std::function<int()>& body);
// forkChild, then waitForExit.
int runInChild(const std::function<int()>& body);
// Runs `body` in a forked child and answers the text it returns, or
// "<child ended with status N>" when the child did not return normally.
std::string readInChild(const std::function<std::string()>& body);

struct SpawnOptions {
  // Variables the child's environment sets (a value) or lacks (nullopt); the
  // rest is this process's environment.
  std::map<std::string, std::optional<std::string>> environment;
  // Files the child's standard streams read from or write to (output files
  // are created or truncated, mode 0600); empty: this process's streams.
  std::string standardInput;
  std::string standardOutput;
  std::string standardError;
  // Descriptors of this process the child keeps under the same numbers
  // (close-on-exec or not here).
  std::vector<int> inheritedDescriptors;
};

// Starts arguments[0] (looked up on PATH when it holds no slash) with the
// arguments; answers its id (wait for it with waitForExit), or -1 when it
// could not be started.
pid_t spawn(const std::vector<std::string>& arguments, const SpawnOptions& options = {});
// Starts arguments[0] (looked up on PATH when it holds no slash) with the
// arguments and waits for it. Answers its exitStatus, or -1 when it could not
// be started. posix_spawn, not fork: no copy of a sanitizer-sized process.
int spawnAndWait(const std::vector<std::string>& arguments, const SpawnOptions& options = {});

// Starts this test program again as a fresh process that runs only the tests
// `filter` names (a --gtest_filter pattern), with more arguments after it,
// and waits for it. Answers its exitStatus (0: the tests passed). Such a
// child's test usually skips unless a variable of `options` tells it its part.
int runTestProgram(const std::string& filter, const std::vector<std::string>& arguments = {},
                   const SpawnOptions& options = {});
// runTestProgram, bounded: waits for up to `seconds` of real time and kills
// a child still running then (see waitForExitWithin); none in that case, and
// -1 when it could not be started.
std::optional<int> runTestProgramWithin(const std::string& filter, const SpawnOptions& options, double seconds);
// The arguments that start this test program running only the tests
// `filter` names; empty when the program cannot be found.
std::vector<std::string> testProgramArguments(const std::string& filter,
                                              const std::vector<std::string>& arguments = {});

}  // namespace testsupport
