#include "workspace/NSWorkspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testsupport/TestHome.h"

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fake xdg-mime first on PATH, answering from a table and logging its
// queries; desktop entries are looked up only in folders of this fixture.
class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest()
      : path_("PATH", tools_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        dataHome_("XDG_DATA_HOME", data_.path() + "/home"),
        dataDirs_("XDG_DATA_DIRS", data_.path() + "/system") {}

  // `body` runs with the query's arguments as $1 $2 $3.
  void fakeXdgMime(const std::string& body) {
    std::string path = tools_.path() + "/xdg-mime";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << log() << "'\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  void addDesktopEntry(const std::string& folder, const std::string& id) {
    std::filesystem::create_directories(data_.path() + "/" + folder + "/applications");
    std::ofstream(data_.path() + "/" + folder + "/applications/" + id) << "[Desktop Entry]\n";
  }
  std::string log() const { return tools_.path() + "/queries"; }
  std::string queries() const {
    std::ifstream in(log());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::optional<ns::URL> appFor(const std::string& url) {
    auto parsed = ns::URL::URLWithString(url);
    EXPECT_TRUE(parsed) << url;
    return parsed ? NSWorkspace::sharedWorkspace()->URLForApplicationToOpenURL(*parsed) : std::nullopt;
  }

  testsupport::TempDir tools_, data_;
  ScopedEnv path_, dataHome_, dataDirs_;
};

TEST_F(WorkspaceTest, AFileURLIsAskedForItsTypeThenForTheTypesHandler) {
  fakeXdgMime(
      "case \"$2 $3\" in\n"
      "  'filetype /tmp/notes.txt') echo text/plain ;;\n"
      "  'default text/plain') echo editor.desktop ;;\n"
      "  *) exit 1 ;;\n"
      "esac");
  auto app = appFor("file:///tmp/notes.txt");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->absoluteString(), "application:editor.desktop");
  EXPECT_EQ(queries(), "query filetype /tmp/notes.txt\nquery default text/plain\n");
  // A file whose type cannot be told has no application.
  EXPECT_FALSE(appFor("file:///tmp/unknown.bin"));
}

TEST_F(WorkspaceTest, TheHandlersDesktopEntryIsFoundInTheDataFolders) {
  fakeXdgMime("[ \"$3\" = x-scheme-handler/https ] && echo browser.desktop\n"
              "[ \"$3\" = x-scheme-handler/mailto ] && echo mail.desktop\n"
              "exit 0");
  addDesktopEntry("home", "browser.desktop");
  addDesktopEntry("system", "mail.desktop");
  auto browser = appFor("https://example.com/");
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->path(), data_.path() + "/home/applications/browser.desktop");
  auto mail = appFor("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->path(), data_.path() + "/system/applications/mail.desktop");
}

TEST_F(WorkspaceTest, NoUsableAnswerMeansNoApplication) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"nothing printed", "exit 0"},
      {"blank line", "echo"},
      {"failed query", "echo browser.desktop; exit 4"},
      {"two answers", "printf 'a.desktop\\nb.desktop\\n'"},
  };
  for (const auto& c : cases) {
    fakeXdgMime(c.body);
    EXPECT_FALSE(appFor("https://example.com/")) << c.name;
  }
  // A relative reference has no scheme to ask about.
  auto relative = ns::URL::URLWithString("just/a/path");
  ASSERT_TRUE(relative);
  EXPECT_FALSE(NSWorkspace::sharedWorkspace()->URLForApplicationToOpenURL(*relative));
}

TEST_F(WorkspaceTest, MissingToolsAreNoApplicationAndNothingOpened) {
  ScopedEnv emptyPath("PATH", tools_.path());
  EXPECT_FALSE(appFor("https://example.com/"));
  EXPECT_FALSE(NSWorkspace::sharedWorkspace()->openURL(*ns::URL::URLWithString("https://example.com/")));
  auto r = workspace::runProgram({"no-such-program-here"}, 5);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(workspace::runProgram({}, 5).started);
}

TEST_F(WorkspaceTest, OpeningWaitsForTheOpenerNotForTheApplicationItStarted) {
  // The opener starts the application in the background, which inherits the
  // opener's output, and ends at once with success. The application's error
  // output is not the test's, or the test runner would wait for it to end.
  const std::string pidFile = tools_.path() + "/app.pid", ended = tools_.path() + "/app.ended";
  const std::string path = tools_.path() + "/xdg-open";
  std::ofstream(path) << "#!/bin/sh\n(sleep 8; touch '" << ended << "') 2>/dev/null &\necho $! > '" << pidFile << "'\nexit 0\n";
  chmod(path.c_str(), 0755);
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->openURL(*ns::URL::URLWithString("https://example.com/")));
  // The answer came while the application still ran.
  EXPECT_FALSE(std::filesystem::exists(ended));
  std::ifstream in(pidFile);
  pid_t app = 0;
  ASSERT_TRUE(in >> app);
  kill(app, SIGKILL);
}

TEST(RunProgramTest, ArgumentsGoAsTheyAreAndOutputAndStatusComeBack) {
  auto r = workspace::runProgram({"sh", "-c", "printf '%s|' \"$@\"; exit 7", "sh", "a b", "$(x)", "'"}, 30);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.output, "a b|$(x)|'|");
}

}  // namespace
