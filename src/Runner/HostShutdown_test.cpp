// The host process ended while analytics is busy: eight threads log events,
// an upload or a configuration fetch waits for its reply from the local
// services, and the engine's alarms and the monitor's saves are armed. The
// host is ended three ways (its window closed, SIGTERM, its script's end),
// then started again on the same home with the services answering: every
// event whose logging call returned before the shutdown began must reach the
// collector, apart from the events the shutdown said it did not store (its
// time bound passed first; the host logs that count, in events). Both runs
// end with status 0 and no sanitizer report.
//
// Each case runs TARVOLEN_SHUTDOWN_ROUNDS rounds (1 unless set: the cases
// between them hold each kind of request), so that the long runs (hundreds of
// rounds) are one variable away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Runner/HostProcessTestSupport.h"
#include "Runner/RunnerTestSupport.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "services/ConfigurationService.h"
#include "services/LocalServer.h"
#include "services/UploadCollector.h"
#include "testsupport/TestHome.h"

namespace {

using runner_test::Host;
using runner_test::Outcome;

enum class End { WindowClosed, Signal, ScriptEnd };

struct Case {
  const char* name;
  End end;
  bool display;  // under a virtual X display, else headless
  int firstHeld;  // which request the first round holds: 0 the upload, 1 the configuration fetch
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr int kLoggingThreads = 8;
// The debug argument makes the engine upload a second after an event, so an
// upload is in flight while the threads log, and the restarted host sends
// what was stored at once.
const std::string kDebugArgument = "-RIZEzedidevoDebugEnabled";
// How long the script of the "script's end" case runs before it ends.
constexpr double kScriptSeconds = 4;

// The app ID the host's default app is configured with, from the shipped bundle.
std::string shippedAppID() {
  const auto bytes =
      ns::FileManager::contentsAtPath(std::string(TV_SOURCE_DIR) + "/src/Runner/Resources/RarureService-Info.plist", nullptr);
  const auto shipped = bytes ? ns::PropertyList::read(*bytes, nullptr) : std::nullopt;
  const ns::Value* id = shipped && shipped->isDictionary() ? shipped->find("RARURE_APP_ID") : nullptr;
  return id && id->isString() ? id->asString() : std::string();
}

int rounds() {
  const char* text = std::getenv("TARVOLEN_SHUTDOWN_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1;
}

bool hasTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell command (its first line), run with DISPLAY set.
std::string firstLineOf(const std::string& command) {
  std::string line;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, pipe)) line = buffer;
    ::pclose(pipe);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// One virtual X display for the test program, started on first use and ended
// with it; empty when Xvfb or the X tools are missing. It never resets: by
// default an X server resets when its last client leaves (a host ending, an X
// tool), and refuses a client that connects during the reset, so the next
// host would find no display and run headless.
class VirtualDisplay {
 public:
  static const std::string& name() {
    static VirtualDisplay display;
    return display.name_;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  VirtualDisplay() {
    if (!hasTool("Xvfb") || !hasTool("xdotool")) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }

  pid_t pid_ = -1;
  std::string name_;
};

struct Event {
  std::int64_t thread;
  std::int64_t seq;
  auto operator<=>(const Event&) const = default;
};

// The events the host said returned before the shutdown began ("logged"),
// or were logged by the calls the shutdown began during ("straddled").
std::set<Event> loggedEvents(const std::vector<std::string>& lines, const std::string& said = "logged") {
  std::set<Event> events;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word;
    Event e{};
    if (in >> word >> e.thread >> e.seq && word == said) events.insert(e);
  }
  return events;
}

std::size_t loggedLineCount(const std::string& out) {
  std::size_t count = 0;
  for (std::size_t at = out.find("logged "); at != std::string::npos; at = out.find("logged ", at + 1)) ++count;
  return count;
}

// The probe events that reached the collector, from any run.
std::set<Event> uploadedEvents(const services::UploadCollector& collector) {
  std::set<Event> events;
  for (const auto& upload : collector.uploads()) {
    for (const auto& bundle : upload.bundles) {
      for (const auto& event : bundle.events) {
        if (event.name != "probe") continue;
        const auto thread = event.parameters.find("thread");
        const auto seq = event.parameters.find("seq");
        if (thread == event.parameters.end() || seq == event.parameters.end()) continue;
        if (thread->second.ifInteger() && seq->second.ifInteger())
          events.insert({*thread->second.ifInteger(), *seq->second.ifInteger()});
      }
    }
  }
  return events;
}

// The events the shutdown said it did not store, as the host logged them (0
// when it said nothing).
std::size_t eventsNotKept(const std::string& errors) {
  static const std::regex notKept("([0-9]+) events logged before it began were not stored");
  std::size_t total = 0;
  for (auto it = std::sregex_iterator(errors.begin(), errors.end(), notKept); it != std::sregex_iterator(); ++it)
    total += std::stoul((*it)[1]);
  return total;
}

void expectCleanEnd(const Outcome& outcome, const char* which) {
  EXPECT_EQ(outcome.status, 0) << which << ":\n" << outcome.errors;
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(outcome.errors.find(report), std::string::npos) << which << ":\n" << outcome.errors;
  }
}

class HostShutdownTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostShutdownTest, EveryEventLoggedBeforeTheEndIsKept) {
  const Case& c = GetParam();
  std::string display;
  if (c.display) {
    display = VirtualDisplay::name();
    if (display.empty()) GTEST_SKIP() << "no Xvfb or xdotool here";
  }
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::TempDir home;
    services::LocalServer server;
    services::UploadCollector collector;
    services::ConfigurationService configuration;
    server.mount(std::string(services::UploadCollector::kPath), collector.handler());
    server.mount(std::string(services::ConfigurationService::kPath), configuration.handler());
    // An empty configuration: the defaults. Without one the engine uploads nothing.
    configuration.setConfiguration(shippedAppID(), "", "\"1\"", "");
    // Every other round (and case) the configuration fetch is held, the
    // others the first upload: the engine asks one after the other.
    const bool holdConfiguration = (round + c.firstHeld) % 2 == 1;
    auto gate = std::make_shared<services::Gate>();
    services::Reply held = services::Reply::text(holdConfiguration ? 404 : 204, "");
    held.gate = gate;
    if (holdConfiguration) {
      configuration.scriptReplies({held});
    } else {
      collector.scriptReplies({held});
    }
    std::vector<std::string> environment{"TARVOLEN_ORIGIN_UPLOAD=" + server.origin(),
                                         "TARVOLEN_ORIGIN_CONFIG=" + server.origin()};
    if (!display.empty()) {
      environment.push_back("DISPLAY=" + display);
      // No accessibility bus on a virtual display: the toolkit's bridge to it
      // would only look for one (and leaves allocations the leak checker reports).
      environment.push_back("NO_AT_BRIDGE=1");
    }
    std::vector<std::string> firstEnvironment = environment;
    firstEnvironment.push_back("TARVOLEN_TEST_LOGGING_THREADS=" + std::to_string(kLoggingThreads));

    std::vector<std::string> args{kDebugArgument};
    if (c.end == End::ScriptEnd) {
      const std::string script = home.path() + "/wait.json";
      std::ofstream(script) << R"([{"wait": )" << kScriptSeconds << "}]";
      args.insert(args.end(), {"--script", script});
    }
    Outcome first;
    {
      Host host(args, home.path(), firstEnvironment);
      if (c.end != End::ScriptEnd) {
        // Ends while the threads log and the held request waits for its reply.
        const bool busy = host.readUntil(
            [&](const std::string& out, const std::string&) {
              const bool requested = holdConfiguration ? configuration.fetchCount() > 0 : collector.uploadCount() > 0;
              return requested && loggedLineCount(out) >= 200;
            },
            60);
        if (!busy) {
          host.signal(SIGTERM);
          const Outcome stuck = host.finish(60);
          FAIL() << "the host did not log and ask the services in time: " << loggedEvents(stuck.lines).size()
                 << " events logged, " << configuration.fetchCount() << " configuration fetches, "
                 << collector.uploadCount() << " uploads\n"
                 << stuck.errors.substr(stuck.errors.size() > 6000 ? stuck.errors.size() - 6000 : 0);
        }
        if (c.end == End::Signal) {
          host.signal(SIGTERM);
        } else {
          std::string window;
          for (int i = 0; i < 100 && window.empty(); ++i) {
            window = firstLineOf("DISPLAY=" + display + " xdotool search --name '^Tarvolen VPN$' 2>/dev/null");
            if (window.empty()) host.readUntil([](const std::string&, const std::string&) { return false; }, 0.1);
          }
          ASSERT_FALSE(window.empty()) << "no window titled \"Tarvolen VPN\"";
          // As a desktop closes it: the close request its owner answers. (A
          // destroy from another client pulls the window from under the
          // toolkit, whose next request naming it fails and ends the host.)
          ASSERT_EQ(std::system(("DISPLAY=" + display + " " TV_CLOSE_WINDOW_TOOL " " + window).c_str()), 0);
        }
      }
      first = host.finish(90);
    }
    gate->open();
    expectCleanEnd(first, "the busy run");
    if (!display.empty()) {
      EXPECT_EQ(first.errors.find("no display; running headless"), std::string::npos)
          << "the host could not connect to " << display;
    }
    const std::set<Event> logged = loggedEvents(first.lines);
    ASSERT_FALSE(logged.empty()) << "no event was logged before the end:\n" << first.errors;
    const std::size_t notKept = eventsNotKept(first.errors);

    // The same home again, the services answering: what was stored goes up.
    Host again({kDebugArgument}, home.path(), environment);
    std::set<Event> missing;
    std::size_t uploads = 0;
    const std::size_t uploadsOfTheBusyRun = collector.uploadCount();
    auto quietSince = std::chrono::steady_clock::now();
    // Until every event arrived, or (when as many as the shutdown said it did
    // not store are missing) until this run has uploaded and then nothing new
    // came for a while: a host slow to start has not looked yet.
    auto settled = [&](const std::string&, const std::string&) {
      missing.clear();
      const std::set<Event> uploaded = uploadedEvents(collector);
      for (const Event& e : logged)
        if (!uploaded.count(e)) missing.insert(e);
      if (collector.uploadCount() != uploads) {
        uploads = collector.uploadCount();
        quietSince = std::chrono::steady_clock::now();
      }
      return missing.empty() || (missing.size() <= notKept && uploads > uploadsOfTheBusyRun &&
                                 std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(5));
    };
    again.readUntil(settled, 90);
    again.signal(SIGTERM);
    const Outcome second = again.finish(60);
    expectCleanEnd(second, "the run after it");
    // The shutdown counts the events it did not store, not which: more
    // missing than it said is a loss; more said than are missing (of the
    // calls that returned before it began, and of those it began during,
    // which it may have taken) is a false alarm.
    std::size_t straddledMissing = 0;
    {
      const std::set<Event> uploaded = uploadedEvents(collector);
      for (const Event& e : loggedEvents(first.lines, "straddled")) straddledMissing += uploaded.count(e) ? 0 : 1;
    }
    EXPECT_LE(notKept, missing.size() + straddledMissing)
        << "the shutdown said " << notKept << " were not stored; " << missing.size() << " are missing, and "
        << straddledMissing << " of the calls it began during";
    auto tail = [](const std::string& text) { return text.substr(text.size() > 8000 ? text.size() - 8000 : 0); };
    EXPECT_LE(missing.size(), notKept) << missing.size() << " of " << logged.size()
                                       << " events logged before the end were lost, and the shutdown said " << notKept
                                       << " were not stored\nthe busy run ended with:\n"
                                       << tail(first.errors) << "\nthe run after it:\n"
                                       << tail(second.errors);
    std::cout << "round " << round << ": " << logged.size() << " events logged, the shutdown said " << notKept
              << " were not stored, " << missing.size() << " missing\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, HostShutdownTest,
                         ::testing::Values(Case{"SigtermHeadless", End::Signal, false, 0},
                                           Case{"ScriptEndHeadless", End::ScriptEnd, false, 1},
                                           Case{"WindowClosedUnderXvfb", End::WindowClosed, true, 0},
                                           Case{"SigtermUnderXvfb", End::Signal, true, 1},
                                           Case{"ScriptEndUnderXvfb", End::ScriptEnd, true, 0}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
