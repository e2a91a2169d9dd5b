// Benchmarks of one smoothing job through the fitting interface of the
// static library, whose work may be spread over threads: model_setup and
// fit_model at the n observations, then predict at n new points, with the
// data and options of the entry benchmark.
//
//   BM_fit/p:P/n:N/threads:T   one job with the fit record's thread setting T
//                              (0: the affinity mask's threads; 1: the caller's)
//                              and independent local fits.
//
//   BM_forced/p:P/n:N/threads:T  the same with every section on threads
//                              however small its work (the threshold
//                              min_parallel_work at 0), for small n:
//                              where threads start to pay.
//
// For experiments the program takes, before its runs, the thresholds of
// the sections (QUARVEL_BENCH_MIN_WORK), of the blocked fits
// (QUARVEL_BENCH_BLOCKED_MIN, QUARVEL_BENCH_BLOCK_ROWS) and of the tree's
// split cuts (QUARVEL_BENCH_SPLIT_CUT) from the environment; the results do
// not depend on the first and last.
//
// The sizes give time against n for p = 1, 2, 4 on one and on all threads,
// the curve over 1, 2, 4, 8 and all threads at p = 2, n = 1e6, and the
// sizes p = 4, n = 1e5 and p = 8, n = 2e4 on one and all threads.  The
// counter `work` is n times the vertices of the tree, the measure of the
// vertex fits' work that the threshold is compared with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "engine/kdtree.h"
#include "engine/parallel.h"
#include "engine/thread_pool.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "front/predict.h"
#include "localfit/blocked_fit.h"

namespace {

using namespace quarvel_bench;

struct size_case {
  data_set data;
  std::vector<double> new_points;
};

size_case& case_for(int p, int n) {
  static std::map<std::pair<int, int>, std::unique_ptr<size_case>> cases;
  std::unique_ptr<size_case>& c = cases[{p, n}];
  if (!c) {
    c = std::make_unique<size_case>();
    c->data = make_data(p, n);
    c->new_points.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(p));
    fill_new_points(p, n, c->new_points.data());
  }
  return *c;
}

// The thresholds of the jobs' calls: the library's, or those the
// environment sets for an experiment.
quarvel::work_thresholds job_thresholds;

// One job on `threads` threads: fit at the observations, predict at the new
// points (written into `points`, which it overwrites).  The whole job runs
// in one call's context, as a fit through the model API does (the record's
// copies of the data are made on the call's threads).  Returns the vertices
// of the tree, or -1 when the fit fails.
int one_job(const size_case& c, int p, int n, int threads, std::vector<double>& points) {
  quarvel::call_settings settings;
  settings.threads = threads;
  settings.independent_fits = true;
  quarvel::fit_context ctx(settings);
  ctx.thresholds = job_thresholds;
  quarvel::fit_record record;
  quarvel::model_setup(ctx, c.data.x.data(), c.data.y.data(), n, p, record);
  record.model.degree = 1;
  record.control.threads = threads;
  record.control.independent_fits = 1;
  // The solution maps of the first pass's vertex fits, which the model
  // library keeps under its default (approximate) statistics.
  record.control.keep_maps = 1;
  quarvel::prediction_record prediction;
  if (quarvel::fit_model(ctx, record) != 0) return -1;
  quarvel::predict(ctx, points.data(), n, record, prediction, 0);
  const int vertices = record.tree.tree_sizes[4];
  benchmark::DoNotOptimize(record.outputs.fitted.data());
  benchmark::DoNotOptimize(prediction.values.data());
  quarvel::prediction_release(prediction);
  quarvel::model_release(record);
  return vertices;
}

// One job; with `forced`, the sections run on threads however small their
// work (the threshold min_parallel_work set to 0).
void run_fit(benchmark::State& state, bool forced) {
  const int p = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const double threshold = job_thresholds.min_parallel_work;
  if (forced) job_thresholds.min_parallel_work = 0.0;
  int vertices = 0;
  size_case& c = case_for(p, n);
  std::vector<double> points(c.new_points);
  for (auto _ : state) {
    std::copy(c.new_points.begin(), c.new_points.end(), points.begin());
    vertices = one_job(c, p, n, threads, points);
    if (vertices < 0) {
      state.SkipWithError("the fit or the prediction failed");
      break;
    }
  }
  job_thresholds.min_parallel_work = threshold;
  state.counters["threads_used"] = threads == 0 ? quarvel::affinity_threads() : threads;
  // The work the sections weigh against the threshold: observations times
  // vertices of the tree (the vertex fits).
  state.counters["work"] = static_cast<double>(n) * vertices;
}

void BM_fit(benchmark::State& state) { run_fit(state, false); }
void BM_forced(benchmark::State& state) { run_fit(state, true); }

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"p", "n", "threads"});
  for (int p : {1, 2, 4})
    for (int n : {1000, 10000, 100000, 1000000}) {
      if (p == 4 && n > 100000) continue;
      for (int threads : {1, 0}) b->Args({p, n, threads});
    }
  for (int threads : {2, 4, 8}) b->Args({2, 1000000, threads});
  for (int threads : {1, 0}) b->Args({8, 20000, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Small jobs on one thread and forced onto every thread: where threads start
// to pay (the threshold of engine/parallel.h).
void small_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"p", "n", "threads"});
  for (int p : {1, 2, 4})
    for (int n : {2000, 5000, 10000, 20000, 50000})
      for (int threads : {1, 0}) b->Args({p, n, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_fit)->Apply(sizes);
BENCHMARK(BM_forced)->Apply(small_sizes);

int peak_memory_main(int p, int n, int threads) {
  const long before = status_kb("VmHWM");
  size_case& c = case_for(p, n);
  std::vector<double> points(c.new_points);
  const long inputs = status_kb("VmHWM");
  if (one_job(c, p, n, threads, points) < 0) {
    std::fprintf(stderr, "the fit or the prediction failed\n");
    return 1;
  }
  std::printf("%ld %ld %ld\n", before, inputs, status_kb("VmHWM"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* v = std::getenv("QUARVEL_BENCH_BLOCKED_MIN")) job_thresholds.blocked_fit_min_neighbours = std::atoi(v);
  if (const char* v = std::getenv("QUARVEL_BENCH_BLOCK_ROWS")) job_thresholds.blocked_fit_rows = std::atoi(v);
  if (const char* v = std::getenv("QUARVEL_BENCH_MIN_WORK")) job_thresholds.min_parallel_work = std::atof(v);
  if (const char* v = std::getenv("QUARVEL_BENCH_SPLIT_CUT")) job_thresholds.split_cut_observations = std::atoi(v);
  if (argc == 5 && std::strcmp(argv[1], "--peak-memory") == 0)
    return peak_memory_main(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
