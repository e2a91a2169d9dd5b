#include "linalg/index1.h"

#include <cstdlib>

namespace quarvel {

// A 1-based access outside its array is a fault in the library itself.  It
// must never read or write memory it does not own, so the process stops.
void bounds_failure(const char* /*file*/, int /*line*/) { std::abort(); }

}  // namespace quarvel
