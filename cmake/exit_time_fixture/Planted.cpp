// A function-local static with a destructor, planted as a measurement
// library's file would hold it: the build must refuse it.
#include <string>

const std::string& plantedName() {
  static std::string name = "planted";  // refused
  return name;
}
