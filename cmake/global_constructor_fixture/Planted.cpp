// A text constant made while the program starts, planted as a measurement
// library's header once spelled it: another file's initialiser that ran
// first would read it unmade. The build must refuse it.
#include <string>

inline const std::string& kPlantedKey = *new std::string("planted");  // refused
