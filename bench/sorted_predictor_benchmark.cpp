// Benchmark of quarveldll on one evenly spaced predictor (x = 0, 1, 2, ...,
// the time index hosts pass most often), called through the shared library
// as a host calls it: the values in ascending order against the same values
// shuffled.  The order-statistic selection of the local fits must not make
// the sorted order slower than the shuffled one.
//
//   BM_spaced_predictor/sorted:S/n:N   one call with n observations and no
//                                      new points; S = 1 sorted, 0 shuffled.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace {

using entry_fn = int (*)(const double*, const double*, const double*, const double*, double*, double*, double*,
                         const double*, const void*, const double*, const void*, double*);

#ifndef QUARVEL_LIBRARY_PATH
#define QUARVEL_LIBRARY_PATH "libquarvel.so"
#endif

entry_fn load_entry() {
  static entry_fn entry = [] {
    void* handle = dlopen(QUARVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", QUARVEL_LIBRARY_PATH, dlerror());
      std::exit(1);
    }
    entry_fn f = nullptr;
    *reinterpret_cast<void**>(&f) = dlsym(handle, "quarveldll");
    if (f == nullptr) {
      std::fprintf(stderr, "no quarveldll in %s\n", QUARVEL_LIBRARY_PATH);
      std::exit(1);
    }
    return f;
  }();
  return entry;
}

void BM_spaced_predictor(benchmark::State& state) {
  const bool sorted = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  std::vector<double> x(static_cast<std::size_t>(n));
  std::iota(x.begin(), x.end(), 0.0);
  if (!sorted) std::shuffle(x.begin(), x.end(), std::mt19937(3));
  std::vector<double> y(x.size()), fitted(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::sin(12.0 * x[i] / n) + std::fmod(x[i], 3.0);
  const double dn = n, dp = 1, dm = 0, degree = 1;
  double predicted = 0, new_point = 0;
  const entry_fn entry = load_entry();
  for (auto _ : state) {
    double error = 0;
    entry(x.data(), y.data(), &dn, &dp, fitted.data(), &predicted, &new_point, &dm, nullptr, &degree, nullptr,
          &error);
    if (error != 0) state.SkipWithError("the entry failed");
    benchmark::DoNotOptimize(fitted.data());
  }
}
BENCHMARK(BM_spaced_predictor)
    ->ArgNames({"sorted", "n"})
    ->ArgsProduct({{1, 0}, {100000, 1000000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
