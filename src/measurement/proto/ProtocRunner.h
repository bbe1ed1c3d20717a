#pragma once
// The reference protocol-buffer compiler for tests that cross-check our wire
// form: `protoc --encode` / `--decode` over the generated definition (whose
// path the including test target defines as TV_PROTO_DEFINITION). Test-only.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "measurement/proto/MessageSchema.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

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
    testsupport::SpawnOptions options;
    options.standardInput = in;
    options.standardOutput = out;
    options.standardError = err;
    const int status = testsupport::spawnAndWait({"protoc", modeArgument, generated, local, file}, options);
    if (status < 0) {
      output = "protoc could not be started";
      return false;
    }
    const bool ok = status == 0;
    output = readFile(ok ? out : err);
    return ok;
  }

 private:
  testsupport::TempDir dir_;
};

}  // namespace prototest
