#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/TestHome.h"

namespace testsupport {

// Puts a folder of fake desktop tools first on PATH (or alone on it) for the
// life of the object; each tool is a shell script the test writes.
class FakeTools {
 public:
  explicit FakeTools(bool alone = false) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", alone ? dir_.path().c_str() : (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~FakeTools() { setenv("PATH", old_.c_str(), 1); }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  void add(const std::string& name, const std::string& body) {
    const std::string path = file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  TempDir dir_;
  std::string old_;
};

}  // namespace testsupport
