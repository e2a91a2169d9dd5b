// The settings of a call made in a test.
#pragma once

#include "engine/context.h"

namespace quarvel::testing {

// A call on `threads` threads (0: the affinity mask's), its local fits in
// observation order when independent_fits is set, without progress.
inline call_settings with_threads(int threads, bool independent_fits = false) {
  call_settings settings;
  settings.threads = threads;
  settings.independent_fits = independent_fits;
  return settings;
}

}  // namespace quarvel::testing
