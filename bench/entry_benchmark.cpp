// Benchmarks of quarveldll, called through the shared library as a host calls
// it, on deterministic smooth-plus-noise data with m = n new points.
//
//   BM_entry/p:P/n:N   one call of the entry (fit at the n observations and
//                      evaluation at the n new points).  Counters: the vertices
//                      and cells of the tree, the neighbourhood size, and the
//                      peak resident memory of a separate process that makes
//                      the same call (peak_MB), beside the memory the arrays
//                      of a call take (arrays_MB) and the growth of the peak
//                      over repeated calls (growth_kB).
//   BM_floor/p:P/n:N   the irreducible work of the method on the same data: one
//                      pass of squared distances over all n observations per
//                      vertex of the tree, plus one sort (std::sort) of each
//                      predictor column when the predictors are scaled
//                      (p >= 2).
//   BM_floor_sort_of_library/p:P/n:N
//                      the same with the library's own sort of the scaling
//                      (radix passes), which is faster than std::sort.
//
// After the runs a table pairs each entry with both floors (medians when the
// benchmarks are repeated): the ratios, and the growth of the entry's time
// from one size to the next.
//
// Run as `entry_benchmark --peak-memory P N CALLS` the program is the separate
// process of the memory counters: it makes CALLS calls and prints its
// high-water marks in kB.  A first argument --library=PATH times another
// build of the library.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "quarvel.h"

namespace {

using namespace quarvel_bench;

using entry_fn = int (*)(const double*, const double*, const double*, const double*, double*, double*, double*,
                         const double*, const void*, const double*, const void*, double*);

#ifndef QUARVEL_LIBRARY_PATH
#define QUARVEL_LIBRARY_PATH "libquarvel.so"
#endif

// The library to time: the one built beside this program, or another given
// with --library=PATH (to compare two builds).
std::string library_path = QUARVEL_LIBRARY_PATH;

entry_fn load_entry() {
  static entry_fn entry = [] {
    void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", library_path.c_str(), dlerror());
      std::exit(1);
    }
    entry_fn f = nullptr;
    *reinterpret_cast<void**>(&f) = dlsym(handle, "quarveldll");
    if (f == nullptr) {
      std::fprintf(stderr, "no quarveldll in %s\n", library_path.c_str());
      std::exit(1);
    }
    return f;
  }();
  return entry;
}

// ---------------------------------------------------------------------------
// Sizes of the fitted tree, from the fitting interface of the static library
// on the same data and options as the entry.

struct tree_counts {
  int vertices = 0, cells = 0, neighbours = 0;
};

tree_counts count_tree(const data_set& d) {
  quarvel::fit_context ctx;
  quarvel::fit_record record;
  quarvel::model_setup(ctx, d.x.data(), d.y.data(), d.n, d.p, record);
  record.model.degree = 1;
  tree_counts c;
  if (quarvel::fit_model(ctx, record) != 0) return c;
  c.cells = record.tree.tree_sizes[3];
  c.vertices = record.tree.tree_sizes[4];
  const int f = static_cast<int>(std::floor(d.n * record.model.span));
  c.neighbours = f < d.n ? f : d.n;
  quarvel::model_release(record);
  return c;
}

// ---------------------------------------------------------------------------
// Memory.

// The separate process: loads the library, makes the data, calls the entry
// `calls` times and prints "baseline inputs first last rss_before rss_after"
// in kB: the peak before the data exist, with the inputs, after the first call
// and after the last, and the resident set before the first and after the last
// call.
int peak_memory_main(int p, int n, int calls) {
  entry_fn entry = load_entry();
  const long baseline = status_kb("VmHWM");
  const int m = n;
  std::vector<double> fitted(static_cast<std::size_t>(n), 0.0), predicted(static_cast<std::size_t>(m), 0.0);
  std::vector<double> points(static_cast<std::size_t>(m) * static_cast<std::size_t>(p));
  data_set d = make_data(p, n);
  fill_new_points(p, m, points.data());
  const long inputs = status_kb("VmHWM");
  const long rss_before = status_kb("VmRSS");
  const double dn = n, dp = p, dm = m, degree = 1;
  long first = 0;
  for (int c = 0; c < calls; ++c) {
    double error = 0;
    entry(d.x.data(), d.y.data(), &dn, &dp, fitted.data(), predicted.data(), points.data(), &dm, nullptr, &degree,
          nullptr, &error);
    if (error != 0) {
      std::fprintf(stderr, "quarveldll failed with status %g\n", error);
      return 1;
    }
    if (c == 0) first = status_kb("VmHWM");
    fill_new_points(p, m, points.data());
  }
  std::printf("%ld %ld %ld %ld %ld %ld\n", baseline, inputs, first, status_kb("VmHWM"), rss_before,
              status_kb("VmRSS"));
  return 0;
}

struct memory_counts {
  double peak_mb = -1;    // peak of the process less its peak before the data
  double growth_kb = -1;  // growth of the peak from the first call to the last
  double held_kb = -1;    // resident set after the calls less before them
};

std::string self_path;

memory_counts measure_memory(int p, int n) {
  memory_counts mc;
  const std::string command = self_path + " --library=" + library_path + " --peak-memory " + std::to_string(p) +
                              " " + std::to_string(n) + " 3";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return mc;
  long baseline = 0, inputs = 0, first = 0, last = 0, rss_before = 0, rss_after = 0;
  if (std::fscanf(pipe.get(), "%ld %ld %ld %ld %ld %ld", &baseline, &inputs, &first, &last, &rss_before,
                  &rss_after) != 6)
    return mc;
  mc.peak_mb = static_cast<double>(last - baseline) / 1024.0;
  mc.growth_kb = static_cast<double>(last - first);
  mc.held_kb = static_cast<double>(rss_after - rss_before);
  return mc;
}

// The memory a call needs by the layout of its arrays: the host's inputs and
// outputs, plus the larger of the fitting and the prediction phases.  Fitting
// holds the record (copies of the data, the outputs, the saved tree), the
// driver's scaled and ordered copies with its buffer, and the two engine
// vectors; prediction holds the record, the prediction's values, the scaled
// and ordered copies of the predictors and the ordered new points, and the
// restored tree.  In MB.
double arrays_mb(int p, int n, int m, const tree_counts& t) {
  const double dn = n, dp = p, dm = m;
  const double V = std::max(n, 200), K = t.neighbours, terms = p + 1, nq = std::pow(2.0, p);
  const double inputs = 8 * (dn * dp + dn + dn + dm + dm * dp);
  const double record = 8 * (dn + dn * dp + dn) + 8 * (5 * dn) + 8 * dp + 4 * 7 + 4 * V + 8 * V + 8 * 2 * dp +
                        8 * (dp + 1) * V;
  const double driver = 8 * (2 * dn * dp + dn) + 4 * 2 * dp;
  const double engine = 8 * ((3 * dp + 3) * V + dn + (terms + 2) * K + 50) + 4 * ((nq + 4) * V + 2 * dn + 50);
  const double nc = t.cells, nv = t.vertices;
  const double restored = 4 * (49 + nc + nq * nc + 2 * nc) + 8 * (49 + nv * dp + (dp + 1) * nv + nc);
  const double prediction = 8 * 2 * dm + 8 * (2 * dn * dp + dm * dp) + 4 * 2 * dp + restored;
  return (inputs + record + std::max(driver + engine, prediction)) / (1024.0 * 1024.0);
}

// ---------------------------------------------------------------------------
// Per-size state, made once and kept for every repetition.

struct size_case {
  data_set data;
  std::vector<double> new_points;  // pristine copy
  tree_counts tree;
  memory_counts memory;
  double arrays = 0;
};

size_case& case_for(int p, int n) {
  static std::map<std::pair<int, int>, std::unique_ptr<size_case>> cases;
  std::unique_ptr<size_case>& c = cases[{p, n}];
  if (!c) {
    c = std::make_unique<size_case>();
    c->data = make_data(p, n);
    c->new_points.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(p));
    fill_new_points(p, n, c->new_points.data());
    c->tree = count_tree(c->data);
    c->memory = measure_memory(p, n);
    c->arrays = arrays_mb(p, n, n, c->tree);
  }
  return *c;
}

void BM_entry(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  size_case& c = case_for(p, n);
  entry_fn entry = load_entry();
  const int m = n;
  std::vector<double> fitted(static_cast<std::size_t>(n)), predicted(static_cast<std::size_t>(m));
  std::vector<double> points(c.new_points);
  const double dn = n, dp = p, dm = m, degree = 1;
  for (auto _ : state) {
    // The entry scales the new points in place; each call starts from the
    // same ones (the copy costs well under 1 % of a call).
    std::copy(c.new_points.begin(), c.new_points.end(), points.begin());
    double error = 0;
    entry(c.data.x.data(), c.data.y.data(), &dn, &dp, fitted.data(), predicted.data(), points.data(), &dm, nullptr,
          &degree, nullptr, &error);
    if (error != 0) {
      state.SkipWithError("quarveldll reported a failure");
      break;
    }
    benchmark::DoNotOptimize(fitted.data());
    benchmark::DoNotOptimize(predicted.data());
    benchmark::ClobberMemory();
  }
  state.counters["vertices"] = c.tree.vertices;
  state.counters["cells"] = c.tree.cells;
  state.counters["k"] = c.tree.neighbours;
  state.counters["peak_MB"] = c.memory.peak_mb;
  state.counters["arrays_MB"] = c.arrays;
  state.counters["growth_kB"] = c.memory.growth_kb;
}

// One pass of squared distances from `vertices` fit points (observations
// spread over the data) to all n observations, and, for p >= 2, a sorted copy
// of each predictor column: by std::sort (BM_floor), or by the library's own
// sort of the scaling (BM_floor_sort_of_library), which is faster.
template <bool library_sort>
void floor_work(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  size_case& c = case_for(p, n);
  const std::size_t un = static_cast<std::size_t>(n);
  const double* x = c.data.x.data();
  std::vector<double> distance(un), column(un), other(un);
  const int vertices = c.tree.vertices;
  // The library's sort on the caller's thread, as the entry runs it.
  quarvel::fit_context sort_ctx;
  for (auto _ : state) {
    for (int v = 0; v < vertices; ++v) {
      const std::size_t at = static_cast<std::size_t>(v) * un / static_cast<std::size_t>(vertices);
      double z[8];
      for (int j = 0; j < p; ++j) z[j] = x[static_cast<std::size_t>(j) * un + at];
      for (std::size_t i = 0; i < un; ++i) {
        double s = 0.0;
        for (int j = 0; j < p; ++j) {
          const double t = x[static_cast<std::size_t>(j) * un + i] - z[j];
          s += t * t;
        }
        distance[i] = s;
      }
      benchmark::DoNotOptimize(distance.data());
      benchmark::ClobberMemory();
    }
    if (p >= 2) {
      for (int j = 0; j < p; ++j) {
        const double* from = x + static_cast<std::size_t>(j) * un;
        if (library_sort) {
          benchmark::DoNotOptimize(quarvel::sort_ascending(sort_ctx, from, un, column.data(), other.data()));
        } else {
          std::copy(from, from + un, column.begin());
          std::sort(column.begin(), column.end());
          benchmark::DoNotOptimize(column.data());
        }
        benchmark::ClobberMemory();
      }
    }
  }
  state.counters["vertices"] = vertices;
}

void BM_floor(benchmark::State& state) { floor_work<false>(state); }
void BM_floor_sort_of_library(benchmark::State& state) { floor_work<true>(state); }

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"p", "n"});
  for (int p : {1, 2, 4})
    for (int n : {100, 1000, 10000, 100000, 1000000}) {
      if (p == 4 && n > 100000) continue;
      b->Args({p, n});
    }
  b->Args({8, 20000});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_entry)->Apply(sizes);
BENCHMARK(BM_floor)->Apply(sizes);
BENCHMARK(BM_floor_sort_of_library)->Apply(sizes);

// ---------------------------------------------------------------------------
// The summary table after the runs.

struct summary_row {
  double entry_ms = -1, floor_ms = -1, floor_library_sort_ms = -1;
  double vertices = 0, peak = -1, arrays = -1, growth = -1;
};

// Collects the median of every repeated benchmark (or its only run) while the
// console reporter prints as usual.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::pair<int, int>, summary_row> rows;
  int cpus = 0;

  bool ReportContext(const Context& context) override {
    cpus = context.cpu_info.num_cpus;
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate ? r.aggregate_name != "median" : r.repetitions > 1) continue;
      if (r.error_occurred) continue;
      int p = 0, n = 0;
      const std::string name = r.run_name.str();
      const std::size_t slash = name.find('/');
      if (slash == std::string::npos || std::sscanf(name.c_str() + slash + 1, "p:%d/n:%d", &p, &n) != 2) continue;
      const std::string family = name.substr(0, slash);
      const bool entry = family == "BM_entry";
      summary_row& row = rows[{p, n}];
      const double ms = r.GetAdjustedRealTime();  // in the benchmarks' unit, milliseconds
      if (entry) {
        row.entry_ms = ms;
        auto get = [&r](const char* key) {
          auto it = r.counters.find(key);
          return it == r.counters.end() ? -1.0 : static_cast<double>(it->second);
        };
        row.vertices = get("vertices");
        row.peak = get("peak_MB");
        row.arrays = get("arrays_MB");
        row.growth = get("growth_kB");
      } else if (family == "BM_floor") {
        row.floor_ms = ms;
      } else {
        row.floor_library_sort_ms = ms;
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  void print_summary() const {
    std::printf("\nSummary (medians; %d cores)\n", cpus);
    std::printf("%2s %8s %8s %12s %12s %9s %12s %9s %10s %9s %10s %10s\n", "p", "n", "vertices", "entry_ms",
                "floor_ms", "x_floor", "floor_lib_ms", "x_floor_l", "x_prev_n", "peak_MB", "arrays_MB", "growth_kB");
    const summary_row* prev = nullptr;
    int prev_p = 0;
    for (const auto& [key, row] : rows) {
      const double ratio = row.entry_ms > 0 && row.floor_ms > 0 ? row.entry_ms / row.floor_ms : -1;
      const double ratio_l =
          row.entry_ms > 0 && row.floor_library_sort_ms > 0 ? row.entry_ms / row.floor_library_sort_ms : -1;
      const double growth =
          prev != nullptr && prev_p == key.first && prev->entry_ms > 0 ? row.entry_ms / prev->entry_ms : -1;
      char growth_text[32] = "-";
      if (growth > 0) std::snprintf(growth_text, sizeof growth_text, "%.2f", growth);
      std::printf("%2d %8d %8.0f %12.3f %12.3f %9.2f %12.3f %9.2f %10s %9.1f %10.1f %10.0f\n", key.first,
                  key.second, row.vertices, row.entry_ms, row.floor_ms, ratio, row.floor_library_sort_ms, ratio_l,
                  growth_text, row.peak, row.arrays, row.growth);
      prev = &row;
      prev_p = key.first;
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--library=", 10) == 0) {
    library_path = argv[1] + 10;
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  if (argc == 5 && std::strcmp(argv[1], "--peak-memory") == 0)
    return peak_memory_main(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  {
    char buffer[4096];
    const ssize_t len = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    self_path = len > 0 ? std::string(buffer, static_cast<std::size_t>(len)) : std::string(argv[0]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
