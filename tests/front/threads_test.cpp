// Fits and predictions on several threads give bitwise the results of the
// caller's thread alone; and the local fits' listing of their neighbours in
// observation order agrees with the listing the chained selection leaves
// (the arithmetic of the fits taken in another order) to rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/kdtree.h"
#include "engine/machine.h"
#include "engine/parallel.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "front/predict.h"
#include "localfit/blocked_fit.h"
#include "support/front_calls.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"
#include "support/contexts.h"
#include "support/uniform_source.h"
#include "support/option_words.h"
#include "engine/context.h"

namespace quarvel {
namespace {

using testing::same_bits;

enum class data_kind { smooth, ties, clusters };

struct fit_case {
  const char* name;
  int p, n;
  const char* surface;
  const char* statistics;
  const char* family;
  int degree;
  data_kind kind;
  // Predictor 0 conditionally parametric (the fit's order differs from the
  // given one), and the predictors left unscaled.
  bool first_parametric = false;
  bool unscaled = false;
};

std::ostream& operator<<(std::ostream& os, const fit_case& c) { return os << c.name; }

struct data_set {
  std::vector<double> x, y, new_points;
  int m = 0;
};

// Smooth data, the same with every predictor rounded to eighths (many equal
// distances, ties at the radius), or eight tight clusters about random
// centres; the new points lie in the range of the data (about the clusters
// for clustered data).  Beyond the box of the data the surface extrapolates
// the vertex slopes, which carries the rounding of the fits further (2e-12
// of max |y| seen 5 % outside the box of tied data at p = 1).
data_set make_data(const fit_case& c) {
  testing::smooth_data d = testing::make_smooth_data(c.n, c.p, 0.2, static_cast<unsigned>(c.n * 10 + c.p));
  data_set s;
  s.x = d.x;
  s.y = d.y;
  testing::uniform_source u(static_cast<std::uint64_t>(c.n) * 31 + static_cast<std::uint64_t>(c.p));
  if (c.kind == data_kind::ties) {
    for (double& v : s.x) v = std::round(v * 8.0) / 8.0;
  } else if (c.kind == data_kind::clusters) {
    std::vector<double> centre(static_cast<std::size_t>(8 * c.p));
    for (double& v : centre) v = u.next();
    for (int i = 0; i < c.n; ++i) {
      const int cluster = i % 8;
      for (int j = 0; j < c.p; ++j)
        s.x[static_cast<std::size_t>(j * c.n + i)] =
            centre[static_cast<std::size_t>(cluster * c.p + j)] + 0.01 * u.next();
    }
  }
  s.m = 60;
  s.new_points.resize(static_cast<std::size_t>(s.m * c.p));
  if (c.kind == data_kind::clusters) {
    // About the clusters: far from them the vertex fits of clustered data
    // are ill-conditioned, and there the surface carries the rounding of
    // the fits enlarged by their condition (up to about 1e-10 of max |y| at
    // p = 4), whatever order the arithmetic takes.
    for (int q = 0; q < s.m; ++q)
      for (int j = 0; j < c.p; ++j)
        s.new_points[static_cast<std::size_t>(j * s.m + q)] =
            s.x[static_cast<std::size_t>(j * c.n + q)] + 0.01 * (u.next() - 0.5);
  } else {
    for (double& v : s.new_points) v = u.next();
  }
  return s;
}

// Everything a fit and a prediction give, with the diagnostics they raised.
struct fit_result {
  int fit_status = -1;
  bool data_copied = false;  // the record's copies of x and y, and unit prior weights
  std::vector<double> fitted, residuals, robust_weights, pseudo, diagonal, vertex_values, scalars;
  std::vector<double> predicted, errors;
  std::vector<diagnostic> log;
};

// One job in one call's context, as the model API runs it: the record's
// copies of the data are made on the call's threads too.
fit_result run_case(const fit_case& c, const data_set& s, int threads, int independent_fits = 1,
                    const work_thresholds& thresholds = {}) {
  fit_result r;
  fit_context ctx(testing::with_threads(threads, independent_fits != 0));
  ctx.thresholds = thresholds;
  fit_record record;
  model_setup(ctx, s.x.data(), s.y.data(), c.n, c.p, record);
  record.model.degree = c.degree;
  record.model.family = testing::word(c.family);
  record.model.parametric[0] = c.first_parametric ? 1 : 0;
  record.model.normalize = c.unscaled ? 0 : 1;
  record.control.surface = testing::word(c.surface);
  record.control.statistics = testing::word(c.statistics);
  record.control.threads = threads;
  record.control.independent_fits = independent_fits;
  const fit_inputs& in = record.inputs;
  r.data_copied = same_bits(std::vector<double>(in.predictors.begin(), in.predictors.end()), s.x) &&
                  same_bits(std::vector<double>(in.response.begin(), in.response.end()), s.y) &&
                  std::all_of(in.prior_weights.begin(), in.prior_weights.end(), [](double w) { return w == 1.0; });
  r.fit_status = fit_model(ctx, record);
  const fit_outputs& o = record.outputs;
  r.fitted.assign(o.fitted.begin(), o.fitted.end());
  r.residuals.assign(o.residuals.begin(), o.residuals.end());
  r.robust_weights.assign(o.robust_weights.begin(), o.robust_weights.end());
  r.pseudo.assign(o.pseudo_responses.begin(), o.pseudo_responses.end());
  r.diagonal.assign(o.operator_diagonal.begin(), o.operator_diagonal.end());
  r.vertex_values.assign(record.tree.vertex_values.begin(), record.tree.vertex_values.end());
  r.scalars = {o.equivalent_parameters, o.residual_sd, o.first_delta, o.second_delta, o.operator_trace};
  std::vector<double> points = s.new_points;
  prediction_record prediction;
  // Standard errors cost n^2: only for the smaller cases.
  predict(ctx, points.data(), s.m, record, prediction, c.n <= 5000 ? 1 : 0);
  r.predicted.assign(prediction.values.begin(), prediction.values.end());
  r.errors.assign(prediction.standard_errors.begin(), prediction.standard_errors.end());
  r.log = ctx.log.entries();
  prediction_release(prediction);
  model_release(record);
  return r;
}

bool same_log(const std::vector<diagnostic>& a, const std::vector<diagnostic>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].code != b[i].code || a[i].text != b[i].text ||
        !same_bits(a[i].values, b[i].values))
      return false;
  }
  return true;
}

// Thresholds lowered so that these small problems run on several threads
// (no work stays on the caller's thread for being small) and the first cuts
// of the larger cases are made by all threads at once (cells of 4096
// observations on).
work_thresholds threads_lowered() {
  work_thresholds t;
  t.min_parallel_work = 0.0;
  t.split_cut_observations = 4096;
  return t;
}

// `t` with the rows of a block of the blocked local fits and the fewest
// neighbours they take lowered, so that these small neighbourhoods are
// fitted in blocks (of 16 rows, the least there is).
work_thresholds blocks_lowered(work_thresholds t = {}) {
  t.blocked_fit_rows = 16;
  t.blocked_fit_min_neighbours = 16;
  return t;
}

class ThreadCount : public ::testing::TestWithParam<fit_case> {};

// Runs case c on 1, 2, 3, 8 and all threads under `thresholds`: every
// output and the diagnostics bitwise as on one thread.
void expect_bitwise_over_thread_counts(const fit_case& c, const work_thresholds& thresholds) {
  const data_set s = make_data(c);
  const fit_result one = run_case(c, s, 1, 1, thresholds);
  ASSERT_EQ(one.fit_status, 0);
  EXPECT_TRUE(one.data_copied);
  for (int threads : {2, 3, 8, 0}) {
    SCOPED_TRACE(threads);
    const fit_result many = run_case(c, s, threads, 1, thresholds);
    EXPECT_TRUE(many.data_copied);
    EXPECT_EQ(many.fit_status, one.fit_status);
    EXPECT_TRUE(same_bits(many.fitted, one.fitted));
    EXPECT_TRUE(same_bits(many.residuals, one.residuals));
    EXPECT_TRUE(same_bits(many.robust_weights, one.robust_weights));
    EXPECT_TRUE(same_bits(many.pseudo, one.pseudo));
    EXPECT_TRUE(same_bits(many.diagonal, one.diagonal));
    EXPECT_TRUE(same_bits(many.vertex_values, one.vertex_values));
    EXPECT_TRUE(same_bits(many.scalars, one.scalars));
    EXPECT_TRUE(same_bits(many.predicted, one.predicted));
    EXPECT_TRUE(same_bits(many.errors, one.errors));
    EXPECT_TRUE(same_log(many.log, one.log));
  }
}

TEST_P(ThreadCount, ResultsBitwiseAsOnOneThread) { expect_bitwise_over_thread_counts(GetParam(), threads_lowered()); }

// The same with the vertex fits made in blocks: with fewer vertices than
// twice the threads each fit is spread over all of them (2 threads for 9
// vertices at p = 1 take the vertices as items, 8 and all threads split
// each fit).
TEST_P(ThreadCount, BlockedFitsBitwiseAsOnOneThread) {
  expect_bitwise_over_thread_counts(GetParam(), blocks_lowered(threads_lowered()));
}

// By default a local fit of 4096 neighbours or more is made in blocks: the
// fits of 4500 neighbours give the bits of fits made in blocks from 16
// neighbours on, not those of the whole fits (which differ from them at
// rounding level here, so that the test tells the two apart).
TEST(ThreadCountDefaults, FitsOfManyNeighboursAreMadeInBlocks) {
  const fit_case c{"p1_n6000", 1, 6000, "interpolate", "approximate", "gaussian", 1, data_kind::smooth};
  const data_set s = make_data(c);
  work_thresholds blocked, whole;
  blocked.blocked_fit_min_neighbours = 16;
  whole.blocked_fit_min_neighbours = std::numeric_limits<int>::max();
  const fit_result by_default = run_case(c, s, 1);
  const fit_result in_blocks = run_case(c, s, 1, 1, blocked);
  const fit_result made_whole = run_case(c, s, 1, 1, whole);
  ASSERT_EQ(by_default.fit_status, 0);
  EXPECT_TRUE(same_bits(by_default.vertex_values, in_blocks.vertex_values));
  EXPECT_TRUE(same_bits(by_default.fitted, in_blocks.fitted));
  EXPECT_FALSE(same_bits(made_whole.vertex_values, in_blocks.vertex_values));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadCount,
    ::testing::Values(
        fit_case{"p1_interpolate", 1, 600, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p2_interpolate", 2, 800, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p4_interpolate", 4, 900, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p8_interpolate", 8, 600, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p2_exact", 2, 300, "interpolate", "exact", "gaussian", 1, data_kind::smooth},
        fit_case{"p3_exact_degree2", 3, 250, "interpolate", "exact", "gaussian", 2, data_kind::smooth},
        fit_case{"p2_direct", 2, 400, "direct", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p2_direct_exact", 2, 200, "direct", "exact", "gaussian", 1, data_kind::smooth},
        fit_case{"p1_robust", 1, 700, "interpolate", "approximate", "symmetric", 1, data_kind::smooth},
        fit_case{"p1_direct_robust", 1, 400, "direct", "approximate", "symmetric", 2, data_kind::smooth},
        fit_case{"p1_ties", 1, 900, "interpolate", "approximate", "gaussian", 2, data_kind::ties},
        fit_case{"p2_robust_direct", 2, 300, "direct", "approximate", "symmetric", 2, data_kind::smooth},
        fit_case{"p2_ties", 2, 700, "interpolate", "approximate", "gaussian", 1, data_kind::ties},
        // Columns long enough for the scaling's sort to run on two blocks
        // (radix passes, then a merge), with many ties; and a robust fit
        // whose passes' element-wise work runs by blocks.
        fit_case{"p2_long_columns_ties", 2, 2600, "interpolate", "approximate", "gaussian", 1, data_kind::ties},
        fit_case{"p2_robust_blocks", 2, 1200, "interpolate", "approximate", "symmetric", 1, data_kind::smooth},
        // The predictors and the new points copied in the fit's order (a
        // parametric predictor goes to the back), scaled and unscaled.
        fit_case{"p3_parametric", 3, 2100, "interpolate", "approximate", "gaussian", 2, data_kind::smooth, true},
        fit_case{"p2_parametric_unscaled", 2, 900, "interpolate", "approximate", "gaussian", 1, data_kind::smooth,
                 true, true},
        fit_case{"p3_clusters_robust", 3, 600, "interpolate", "approximate", "symmetric", 2, data_kind::clusters},
        // Cells large enough to be cut by all threads at once (the tree's
        // first rounds), with distinct and with tied medians.
        fit_case{"p2_large", 2, 20000, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p2_large_ties", 2, 20000, "interpolate", "approximate", "gaussian", 1, data_kind::ties}),
    [](const ::testing::TestParamInfo<fit_case>& info) { return std::string(info.param.name); });

// Several callers at once, each spreading its own fit and prediction over
// threads: every caller gets the results of the caller's thread alone, and
// its diagnostics, bit for bit (each call's settings and logs belong to its
// context; the teams of the callers share nothing).
TEST(ThreadCountConcurrent, CallersOnSeveralThreadsEachOnThreads) {
  const fit_case cases[] = {
      {"p2_interpolate", 2, 800, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
      {"p2_direct", 2, 400, "direct", "approximate", "gaussian", 1, data_kind::smooth},
      {"p1_robust", 1, 700, "interpolate", "approximate", "symmetric", 1, data_kind::smooth},
      {"p2_ties", 2, 700, "interpolate", "approximate", "gaussian", 1, data_kind::ties}};
  constexpr int callers = 4;
  std::vector<data_set> sets;
  std::vector<fit_result> alone;
  for (const fit_case& c : cases) {
    sets.push_back(make_data(c));
    alone.push_back(run_case(c, sets.back(), 1));
    ASSERT_EQ(alone.back().fit_status, 0) << c.name;
  }
  std::vector<fit_result> together(callers);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      together[static_cast<std::size_t>(t)] =
          run_case(cases[t], sets[static_cast<std::size_t>(t)], 3, 1, threads_lowered());
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < callers; ++t) {
    SCOPED_TRACE(cases[t].name);
    const fit_result& one = alone[static_cast<std::size_t>(t)];
    const fit_result& many = together[static_cast<std::size_t>(t)];
    EXPECT_EQ(many.fit_status, one.fit_status);
    EXPECT_TRUE(same_bits(many.fitted, one.fitted));
    EXPECT_TRUE(same_bits(many.robust_weights, one.robust_weights));
    EXPECT_TRUE(same_bits(many.vertex_values, one.vertex_values));
    EXPECT_TRUE(same_bits(many.scalars, one.scalars));
    EXPECT_TRUE(same_bits(many.predicted, one.predicted));
    EXPECT_TRUE(same_bits(many.errors, one.errors));
    EXPECT_TRUE(same_log(many.log, one.log));
  }
}

// A predictor without spread ends the fit with the same status and the same
// scales recorded (up to the first unusable one) on any number of threads,
// the columns being sorted and scaled on several.
TEST(ThreadCountScaling, UnusableSpreadEndsTheFitAsOnOneThread) {
  const int n = 500, p = 3;
  testing::smooth_data d = testing::make_smooth_data(n, p, 0.2, 77u);
  for (int i = 0; i < n; ++i) d.x[static_cast<std::size_t>(n + i)] = 0.25;  // predictor 1 constant
  std::vector<std::vector<double>> scales;
  std::vector<int> statuses;
  for (int threads : {1, 3}) {
    fit_context ctx(testing::with_threads(threads, true));
    ctx.thresholds = threads_lowered();
    fit_record record;
    model_setup(ctx, d.x.data(), d.y.data(), n, p, record);
    statuses.push_back(fit_model(ctx, record));
    scales.push_back(record.outputs.predictor_scales);
    model_release(record);
  }
  EXPECT_NE(statuses[0], 0);
  EXPECT_EQ(statuses[1], statuses[0]);
  EXPECT_TRUE(same_bits(scales[1], scales[0]));
  EXPECT_GT(scales[0][0], 0.0);
  EXPECT_EQ(scales[0][1], 0.0);
}

// The fits with the neighbourhood listed as the chained selection leaves it
// (the order of the arithmetic before the listing in observation order) run
// beside the fits as they are: fitted values and predictions agree within
// 1e-12 of the largest response, the statistics to a relative 1e-10.
class NeighbourOrder : public ::testing::TestWithParam<fit_case> {};

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = a.size() == b.size() ? 0.0 : INFINITY;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (std::isnan(a[i]) != std::isnan(b[i])) return INFINITY;
    if (!std::isnan(a[i])) worst = std::max(worst, std::fabs(a[i] - b[i]));
  }
  return worst;
}

// Runs case c with the chained selection and with the listing in
// observation order, under `thresholds`, and compares them.
void expect_agreement_with_chained_selection(const fit_case& c, const work_thresholds& thresholds = {}) {
  const data_set s = make_data(c);
  const fit_result chained = run_case(c, s, 1, 0, thresholds);
  const fit_result in_order = run_case(c, s, 1, 1, thresholds);
  ASSERT_EQ(chained.fit_status, 0);
  ASSERT_EQ(in_order.fit_status, 0);
  double ymax = 0.0;
  for (double v : s.y) ymax = std::max(ymax, std::fabs(v));
  const double tolerance = 1e-12 * ymax;
  EXPECT_LE(largest_difference(in_order.fitted, chained.fitted), tolerance);
  EXPECT_LE(largest_difference(in_order.predicted, chained.predicted), tolerance);
  EXPECT_LE(largest_difference(in_order.errors, chained.errors), tolerance);
  for (std::size_t i = 0; i < chained.scalars.size(); ++i)
    EXPECT_LE(std::fabs(in_order.scalars[i] - chained.scalars[i]), 1e-10 * std::fabs(chained.scalars[i]) + 1e-300)
        << "scalar " << i;
}

TEST_P(NeighbourOrder, AgreesWithTheChainedSelection) { expect_agreement_with_chained_selection(GetParam()); }

// The same with every independent vertex fit made in blocks of 16 rows (the
// whole-column Householder QR of the chained fits beside the QR of the
// blocks' triangles).
TEST_P(NeighbourOrder, BlockedFitsAgreeWithTheChainedSelection) {
  expect_agreement_with_chained_selection(GetParam(), blocks_lowered());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeighbourOrder,
    ::testing::Values(
        fit_case{"p1_n20", 1, 20, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p1_n200000", 1, 200000, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p1_degree0", 1, 3000, "interpolate", "approximate", "gaussian", 0, data_kind::smooth},
        fit_case{"p1_degree2", 1, 20000, "interpolate", "approximate", "gaussian", 2, data_kind::smooth},
        fit_case{"p2_n100000", 2, 100000, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p3_n2000", 3, 2000, "interpolate", "approximate", "gaussian", 2, data_kind::smooth},
        fit_case{"p4_n20000", 4, 20000, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p5_n1000", 5, 1000, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p6_n800", 6, 800, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p8_n600", 8, 600, "interpolate", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p2_exact", 2, 300, "interpolate", "exact", "gaussian", 1, data_kind::smooth},
        fit_case{"p2_direct", 2, 500, "direct", "approximate", "gaussian", 1, data_kind::smooth},
        fit_case{"p2_robust", 2, 3000, "interpolate", "approximate", "symmetric", 1, data_kind::smooth},
        fit_case{"p1_ties", 1, 5000, "interpolate", "approximate", "gaussian", 1, data_kind::ties},
        fit_case{"p1_direct_robust", 1, 1500, "direct", "approximate", "symmetric", 1, data_kind::smooth},
        fit_case{"p1_robust_ties", 1, 9000, "interpolate", "approximate", "symmetric", 2, data_kind::ties},
        fit_case{"p2_ties", 2, 3000, "interpolate", "approximate", "gaussian", 2, data_kind::ties},
        fit_case{"p2_clusters", 2, 3000, "interpolate", "approximate", "gaussian", 1, data_kind::clusters},
        fit_case{"p4_clusters_robust", 4, 2000, "interpolate", "approximate", "symmetric", 1, data_kind::clusters},
        fit_case{"p4_clusters", 4, 2000, "interpolate", "approximate", "gaussian", 1, data_kind::clusters},
        fit_case{"p2_clusters_robust", 2, 2000, "interpolate", "approximate", "symmetric", 1, data_kind::clusters}),
    [](const ::testing::TestParamInfo<fit_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel
