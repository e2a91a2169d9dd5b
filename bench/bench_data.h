// What the benchmarks share: their data (deterministic, the same on every
// platform) and the reading of a process's memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quarvel_bench {

// splitmix64 uniforms.
struct uniform_source {
  std::uint64_t state;
  explicit uniform_source(std::uint64_t seed) : state(seed) {}
  double next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
};

inline std::uint64_t seed_of(int p, int n, int stream) {
  return 0x5eed0000ULL + static_cast<std::uint64_t>(p) * 1000003ULL + static_cast<std::uint64_t>(n) * 7919ULL +
         static_cast<std::uint64_t>(stream);
}

// The new points of a size, written into `points` (m * p, predictor-major):
// uniform over the unit cube, like the observations.
inline void fill_new_points(int p, int m, double* points) {
  uniform_source u(seed_of(p, m, 2));
  const std::size_t count = static_cast<std::size_t>(m) * static_cast<std::size_t>(p);
  for (std::size_t i = 0; i < count; ++i) points[i] = u.next();
}

struct data_set {
  int n = 0, p = 0;
  std::vector<double> x;  // n * p, predictor-major
  std::vector<double> y;  // n
};

// Observations uniform over the unit cube; the response a smooth surface plus
// roughly normal noise of standard deviation 0.2 (a sum of four uniforms).
inline data_set make_data(int p, int n) {
  data_set d;
  d.n = n;
  d.p = p;
  const std::size_t un = static_cast<std::size_t>(n);
  d.x.resize(un * static_cast<std::size_t>(p));
  d.y.resize(un);
  uniform_source u(seed_of(p, n, 1));
  for (double& v : d.x) v = u.next();
  for (std::size_t i = 0; i < un; ++i) {
    double f = 0.0;
    for (int j = 0; j < p; ++j) f += std::sin(3.0 * d.x[static_cast<std::size_t>(j) * un + i] + j);
    f += 0.5 * d.x[i] * d.x[static_cast<std::size_t>(p - 1) * un + i];
    const double noise = (u.next() + u.next() + u.next() + u.next() - 2.0) * 0.2 * std::sqrt(3.0);
    d.y[i] = f + noise;
  }
  return d;
}

// A field of /proc/self/status in kB (VmHWM: the peak resident set of this
// process image; VmRSS: the current one); -1 where it is missing.
inline long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
  return -1;
}

}  // namespace quarvel_bench
