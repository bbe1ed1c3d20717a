#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Runner/MainMenu.h"
#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/VUZAnalytics.h"

namespace {

// For the host's shutdown test only: TARVOLEN_TEST_LOGGING_THREADS=N starts N
// threads, once the application has launched, that log the event "probe"
// (parameters "thread" and "seq") until the shutdown begins, at most
// kProbeEventsPerThread each. Every call that returned before the shutdown
// began is told on standard output as "logged <thread> <seq>", so that the
// test knows which events must survive the end; the call the shutdown began
// during (refused, or taken as logged before it) as "straddled <thread>
// <seq>". The threads stop in the shutdown's first stage, before anything
// they use goes away.
constexpr int kProbeEventsPerThread = 1000;

void startLoggingThreadsForTesting() {
  const char* text = std::getenv("TARVOLEN_TEST_LOGGING_THREADS");
  const int count = text ? std::atoi(text) : 0;
  if (count <= 0) return;
  dispatch::Queue::main()->async([count] {
    auto threads = std::make_shared<std::vector<std::thread>>();
    for (int t = 0; t < count; ++t) {
      threads->emplace_back([t] {
        for (int seq = 0; seq < kProbeEventsPerThread && !VUZShutdownHasBegun(); ++seq) {
          VUZAnalytics::logEventWithName("probe", ns::Dictionary{{"thread", t}, {"seq", seq}});
          const bool straddled = VUZShutdownHasBegun();
          // One write per line: the lines of the threads never mix.
          const std::string line =
              std::string(straddled ? "straddled " : "logged ") + std::to_string(t) + " " + std::to_string(seq) + "\n";
          (void)!::write(STDOUT_FILENO, line.data(), line.size());
          if (straddled) break;
          // Paced, so that the end comes while they still log and the worker
          // keeps up (the event bound never drops, even under the sanitizers).
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    dispatch::shutdown::add(dispatch::shutdown::Stage::StopCalls, dispatch::shutdown::rank::kHostLoggingThreads,
                            "host.loggingThreadsForTesting", [threads](const dispatch::shutdown::Budget&) {
                              for (auto& thread : *threads) thread.join();
                              return dispatch::shutdown::StepResult{};
                            });
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  // Work of the measurement SDK and of installations may still run on other
  // threads when the program exits; the cryptography library's own clean-up
  // at exit would free what they are using. The system reclaims it instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  startLoggingThreadsForTesting();
  std::exit(NSApplicationMain(argc, argv, MainMenuNib()));
}
