// tarvolen-services: the local services on 127.0.0.1 for the demo
// (scripts/run): installations, the upload collector, the configuration and
// the experiments service, as tests use them. It prints the origin of each
// service as "TARVOLEN_ORIGIN_<SERVICE>=<origin>" lines (also written to the
// file named by --origins-file, complete once it exists), then one readable
// line per request it receives (services/RequestLog.h), until SIGINT or
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "services/ConfigurationService.h"
#include "services/ExperimentsService.h"
#include "services/InstallationsService.h"
#include "services/LocalServer.h"
#include "services/RequestLog.h"
#include "services/UploadCollector.h"

namespace {

std::atomic<bool> stopping{false};

void requestStop(int) { stopping = true; }

// How many polls an upload request waits for the collector's record of it
// before its line goes out without events.
constexpr int kUploadPolls = 40;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

struct Pending {
  services::RecordedRequest request;
  int polls = 0;
};

// The collector's record of the upload with exactly these body bytes, not used before.
const services::CollectedUpload* findUpload(const std::vector<services::CollectedUpload>& uploads,
                                            std::vector<bool>& used, const services::RecordedRequest& request) {
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    if (!used[i] && uploads[i].request.body == request.body && uploads[i].request.target == request.target) {
      used[i] = true;
      return &uploads[i];
    }
  }
  return nullptr;
}

bool writeOriginsFile(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string originsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--origins-file" && i + 1 < argc) {
      originsFile = argv[++i];
    } else {
      std::cerr << "usage: tarvolen-services [--origins-file PATH]\n";
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  services::InstallationsService installations;
  services::LocalServer server;
  services::UploadCollector collector;
  services::ConfigurationService configuration;
  services::ExperimentsService experiments;
  server.mount(std::string(services::UploadCollector::kPath), collector.handler());
  server.mount(std::string(services::ConfigurationService::kPath), configuration.handler());
  server.mount(std::string(services::ExperimentsService::kPath), experiments.handler());

  const std::string origins = "TARVOLEN_ORIGIN_INSTALLATIONS=" + installations.origin() + "\n" +
                              "TARVOLEN_ORIGIN_UPLOAD=" + server.origin() + "\n" +
                              "TARVOLEN_ORIGIN_CONFIG=" + server.origin() + "\n" +
                              "TARVOLEN_ORIGIN_EXPERIMENTS=" + server.origin() + "\n";
  std::cout << origins << std::flush;
  if (!originsFile.empty() && !writeOriginsFile(originsFile, origins)) {
    std::cerr << "tarvolen-services: cannot write " << originsFile << "\n";
    return 1;
  }

  std::size_t installationsSeen = 0;
  std::size_t serverSeen = 0;
  std::deque<Pending> pendingUploads;
  std::vector<bool> uploadsUsed;
  while (true) {
    const bool last = stopping.load();
    const auto installationRequests = installations.requests();
    for (; installationsSeen < installationRequests.size(); ++installationsSeen) {
      std::cout << services::requestLogLine(installationRequests[installationsSeen], nullptr) << "\n";
    }
    const auto serverRequests = server.requests();
    for (; serverSeen < serverRequests.size(); ++serverSeen) {
      const auto& request = serverRequests[serverSeen];
      if (request.path == services::UploadCollector::kPath) {
        pendingUploads.push_back({request, 0});
      } else {
        std::cout << services::requestLogLine(request, nullptr) << "\n";
      }
    }
    const auto uploads = collector.uploads();
    uploadsUsed.resize(uploads.size(), false);
    while (!pendingUploads.empty()) {
      auto& pending = pendingUploads.front();
      const auto* upload = findUpload(uploads, uploadsUsed, pending.request);
      if (!upload && ++pending.polls < kUploadPolls && !last) break;
      std::cout << services::requestLogLine(pending.request, upload) << "\n";
      pendingUploads.pop_front();
    }
    std::cout << std::flush;
    if (last) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  server.stop();
  installations.stop();
  if (!originsFile.empty()) std::filesystem::remove(originsFile);
  return 0;
}
