#pragma once
// The reference protocol-buffer compiler for tests that cross-check our wire
// form: `protoc --encode` / `--decode` over the generated definition (whose
// path the including test target defines as TV_PROTO_DEFINITION). Test-only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "measurement/proto/MessageSchema.h"
#include "testsupport/TestHome.h"

extern char** environ;

namespace prototest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline std::string stringOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The compiler over the generated definition and a container of every message: field i+1 holds message i.
class Protoc {
 public:
  Protoc() {
    std::string container = "syntax = \"proto2\";\nimport \"zadivuredozuro.proto\";\npackage crosscheck;\nmessage All {\n";
    for (std::size_t i = 0; i < nano::kSchemaCount; ++i) {
      container += "  optional zadivuredozuro." + std::string(nano::kAllSchemas[i]->fullName) + " m" + std::to_string(i) +
                   " = " + std::to_string(i + 1) + ";\n";
    }
    writeFile(dir_.path() + "/crosscheck.proto", container + "}\n");
  }

  // `protoc --encode` or `--decode` of a message type ("crosscheck.All" or a
  // message of the protocol, "zadivuredozuro.Event"); false (with the error
  // text) when it fails.
  bool run(const char* mode, const std::string& type, const std::string& input, std::string& output) {
    const std::string in = dir_.path() + "/in", out = dir_.path() + "/out", err = dir_.path() + "/err";
    writeFile(in, input);
    std::string modeArgument = "--" + std::string(mode) + "=" + type;
    const std::string definition = TV_PROTO_DEFINITION;
    std::string generated = "-I" + definition.substr(0, definition.rfind('/'));
    std::string local = "-I" + dir_.path();
    std::string file = type.rfind("crosscheck.", 0) == 0 ? "crosscheck.proto" : "zadivuredozuro.proto";
    char* argv[] = {const_cast<char*>("protoc"), modeArgument.data(), generated.data(), local.data(), file.data(), nullptr};
    // posix_spawn, not system(): no fork of a sanitizer-sized process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "protoc", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      output = "protoc could not be started";
      return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    output = readFile(ok ? out : err);
    return ok;
  }

 private:
  testsupport::TempDir dir_;
};

}  // namespace prototest
