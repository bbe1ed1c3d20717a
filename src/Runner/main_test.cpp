// The host executable itself, started as its own process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/JSON.h"
#include "testsupport/TestHome.h"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally in time
  std::vector<std::string> lines;
  std::string errors;
};

// Runs the host headless with its own home, reading both outputs, killing it after `timeoutSeconds`.
Outcome runHost(const std::vector<std::string>& args, const std::string& home, double timeoutSeconds = 60) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 || entry.rfind("TARVOLEN_HOME=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("TARVOLEN_HOME=" + home);
  std::vector<std::string> argv{TV_HOST_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << cargv[0] << ": " << std::strerror(rc);
    close(out[0]);
    close(err[0]);
    return outcome;
  }
  std::string stdoutText;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open;
        continue;
      }
      (f.fd == out[0] ? stdoutText : outcome.errors).append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (open > 0) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (open == 0 && WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  std::istringstream lines(stdoutText);
  for (std::string line; std::getline(lines, line);) outcome.lines.push_back(line);
  return outcome;
}

ns::Dictionary parseLine(const std::string& line) {
  ns::Error error;
  auto v = ns::JSON::parse(line, &error);
  EXPECT_TRUE(v && v->isDictionary()) << line;
  return v && v->isDictionary() ? v->asDictionary() : ns::Dictionary{};
}

TEST(HostProcessTest, TheTourRunsHeadlessAndPrintsEveryReply) {
  testsupport::TempDir home;
  auto outcome = runHost({"--script", std::string(TV_SOURCE_DIR) + "/examples/tour.json"}, home.path());
  ASSERT_EQ(outcome.status, 0) << outcome.errors;
  ASSERT_GE(outcome.lines.size(), 4u) << outcome.errors;

  // The first message is answered by the package info plugin, from the shipped bundle.
  auto first = parseLine(outcome.lines[0]);
  EXPECT_EQ(first["channel"], ns::Value("dev.hostplugins/package_info"));
  auto all = first["result"];
  ASSERT_TRUE(all.isDictionary()) << outcome.lines[0];
  EXPECT_EQ(all.count(), 7u);
  EXPECT_EQ(all["appName"], ns::Value("Tarvolen VPN"));
  EXPECT_EQ(all["packageName"], ns::Value("com.tarvolen.vpn"));
  EXPECT_EQ(all["version"], ns::Value("1.0.0"));
  EXPECT_EQ(all["buildNumber"], ns::Value("1"));
  EXPECT_EQ(all["installerStore"], ns::Value());
  EXPECT_TRUE(all["updateTime"].isString());
  EXPECT_EQ(all["installTime"], all["updateTime"]);

  EXPECT_EQ(parseLine(outcome.lines[1])["notImplemented"], ns::Value(true));
  EXPECT_EQ(outcome.lines[2],
            R"({"channel":"dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.canLaunchUrl","reply":[{"$custom":130,"value":[false,{"$custom":129,"value":0}]}]})");
  // Whether a browser is installed depends on the machine; the answer is a result record either way.
  EXPECT_NE(outcome.lines[3].find(R"("reply":[{"$custom":130,"value":[)"), std::string::npos) << outcome.lines[3];
  // One line for every entry that is not a comment.
  std::ifstream tour(std::string(TV_SOURCE_DIR) + "/examples/tour.json");
  std::string text((std::istreambuf_iterator<char>(tour)), std::istreambuf_iterator<char>());
  auto entries = ns::JSON::parse(text, nullptr);
  ASSERT_TRUE(entries && entries->isArray());
  std::size_t expected = 0;
  for (const auto& e : entries->asArray()) expected += e.find("comment") ? 0 : 1;
  EXPECT_EQ(outcome.lines.size(), expected);
}

TEST(HostProcessTest, RawBytesGoOutAndComeBackAsBase64) {
  testsupport::TempDir home;
  std::string script = home.path() + "/raw.json";
  // The method call "getAll" in the standard method codec, written by hand: string "getAll", then null.
  std::ofstream(script) << R"([{"channel": "dev.hostplugins/package_info", "base64": "BwZnZXRBbGwA"},
                               {"channel": "no.such.channel", "base64": "AA=="}])";
  auto outcome = runHost({"--script", script}, home.path());
  ASSERT_EQ(outcome.status, 0) << outcome.errors;
  ASSERT_EQ(outcome.lines.size(), 2u);
  auto reply = parseLine(outcome.lines[0]);
  auto text = reply["base64"].ifString();
  ASSERT_TRUE(text) << outcome.lines[0];
  EXPECT_EQ(text->rfind("AA0H", 0), 0u) << *text;  // success envelope (0), then a map (13)
  EXPECT_EQ(outcome.lines[1], R"({"channel":"no.such.channel","base64":""})");
}

TEST(HostProcessTest, AScriptThatCannotBeReadEndsWithAnError) {
  testsupport::TempDir home;
  std::string script = home.path() + "/bad.json";
  std::ofstream(script) << R"([{"channel": "x", "message": {"$bytes": "!"}}])";
  auto outcome = runHost({"--script", script}, home.path());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_NE(outcome.errors.find("entry 1: \"message\": \"$bytes\" is not valid base64"), std::string::npos) << outcome.errors;
  outcome = runHost({"--script", home.path() + "/missing.json"}, home.path());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.errors.find("cannot read the script"), std::string::npos) << outcome.errors;
}

}  // namespace
