#pragma once
// Every depth and size cap of the readers, writers and walks of outside input,
// in one place: each limit is named once, here, with the reason for its
// value; the code that enforces it, its tests and the fuzz targets take it
// from here, so that a reader and the writer that must agree with it cannot
// drift apart. Constants only: nothing here is made at start-up or destroyed
// at exit.

#include <cstddef>
#include <cstdint>

namespace ns::limits {

}  // namespace ns::limits
