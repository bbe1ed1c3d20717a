#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// Where a temporary folder is made.
enum class Medium {
  // The system's temporary directory: the disk, as a rule.
  Disk,
  // A memory file system (/dev/shm) where the machine has one with room to
  // spare and the extended attributes homes use, else the temporary
  // directory. For tests that write thousands of times and check what is
  // written, not how a disk keeps it: each fsync there costs nothing.
  Memory,
};

// The folder that Medium's temporary folders are made in.
std::string temporaryParent(Medium medium);

// A fresh folder under the system's temporary directory (or in memory),
// removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(Medium medium = Medium::Disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points TARVOLEN_HOME at a fresh folder for the life of the object and puts
// the previous value back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(Medium medium = Medium::Disk);
  ~ScopedHome();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
