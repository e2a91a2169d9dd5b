// A small deterministic source of uniform numbers in [0, 1) for the tests
// (a 64-bit linear congruential generator; the same sequence everywhere).
#pragma once

#include <cstdint>

namespace quarvel::testing {

struct uniform_source {
  std::uint64_t state;
  explicit uniform_source(std::uint64_t seed) : state(seed) {}
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  }
};

}  // namespace quarvel::testing
