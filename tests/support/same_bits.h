// Bitwise comparison of results: where the library promises the same bits,
// equal values are not enough (0 and -0 differ, a NaN matches its own bits).
#pragma once

#include <cstring>
#include <vector>

namespace quarvel::testing {

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace quarvel::testing
