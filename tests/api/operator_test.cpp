// Standard errors and exact statistics of the model library, which come
// from the solution maps of the vertex fits (the operator's low rank),
// against the n x n computations they replace, kept here as the reference:
// the per-vertex kept operator of the engine pushed through the
// interpolation at every observation and point (operator_rows), or the
// direct fits' operator rows, then trace, delta1 = trace((I - L)'(I - L)),
// delta2 = trace(((I - L)'(I - L))^2) from the n x n matrix
// (exact_statistics) and s sqrt(sum_j L_qj^2 / w_j).  Tolerances: the trace,
// n - delta1, n - delta2 and the look-up degrees of freedom within 1e-10
// relative, the standard errors within 1e-10 of the largest, the diagonal
// within 1e-12.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/model.h"
#include "engine/context.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "front/fit_driver.h"
#include "front/pass_model.h"
#include "front/predict.h"
#include "localfit/operator_maps.h"
#include "localfit/operator_products.h"
#include "localfit/statistics.h"
#include "localfit/tree_fit.h"
#include "localfit/vertex_fit.h"
#include "quarvel_model.h"
#include "support/contexts.h"
#include "support/option_cases.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"

namespace quarvel {
namespace {

// Frees a model at the end of a scope.
struct owned_model {
  quarvel_model* m = nullptr;
  ~owned_model() { quarvel_model_free(m); }
};

// The operator of a fitted model at its observations (n x n) and at points
// (m x n), column-major, computed as the library computed it before: from
// the record's data, scaled and ordered as the fit took them, with the prior
// weights (the operator of the first pass).
struct dense_operator {
  int n = 0, m = 0;
  std::vector<double> at_data, at_points;
};

dense_operator reference_operator(const quarvel_model& model, const std::vector<double>& points, int m) {
  const fit_record& r = model.record;
  const int n = r.inputs.observation_count, p = r.inputs.predictor_count;
  const std::size_t un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m);
  const predictor_ordering ordering = order_predictors(r.model, p);
  const engine_model em = engine_model_of(r, ordering);
  std::vector<double> x(un * p), z(um * p);
  for (int k = 0; k < p; ++k) {
    const int j = ordering.order[static_cast<std::size_t>(k)];
    const double scale = r.outputs.predictor_scales[static_cast<std::size_t>(j)];
    for (std::size_t i = 0; i < un; ++i) x[k * un + i] = r.inputs.predictors[j * un + i] / scale;
    for (std::size_t q = 0; q < um; ++q) z[k * um + q] = points[j * um + q] / scale;
  }
  dense_operator out;
  out.n = n;
  out.m = m;
  out.at_data.assign(un * un, 0.0);
  out.at_points.assign(um * un, 0.0);
  fit_context ctx(testing::with_threads(1, true));
  const mat1<const double> xm(x.data(), n, p), zm(z.data(), m, p);
  const vec1<const double> y(r.inputs.response.data(), n), w(r.inputs.prior_weights.data(), n);
  if (r.control.surface == surface_kind::interpolate) {
    set_up_engine(ctx, em, 1);
    build_and_fit(ctx, xm, y, w, vec1<double>(), 0);
    operator_rows(ctx, n, xm, mat1<double>(out.at_data.data(), n, n));
    operator_rows(ctx, m, zm, mat1<double>(out.at_points.data(), m, n));
  } else {
    std::vector<double> values(std::max(un, um));
    set_up_engine(ctx, em, 0);
    direct_fit(ctx, xm, y, w,
               {n, xm, vec1<double>(out.at_data.data(), n * static_cast<index_t>(n)), 2, vec1<double>(values.data(), n)});
    direct_fit(ctx, xm, y, w,
               {m, zm, vec1<double>(out.at_points.data(), m * static_cast<index_t>(n)), 2,
                vec1<double>(values.data(), m)});
  }
  return out;
}

// A row of the option table's fields (its prior weights here unequal with
// every seventh 0), with the number of observations and the predictors' shape.
// shuffled: lopsided with the observations in a scrambled order.
enum predictor_shape { smooth, tied, clustered, lopsided, shuffled };
struct operator_case : testing::option_case {
  int n;
  predictor_shape shape;
};

void PrintTo(const operator_case& c, std::ostream* os) { *os << c.name; }

class OperatorReference : public ::testing::TestWithParam<operator_case> {};

TEST_P(OperatorReference, StatisticsAndStandardErrorsAreThoseOfTheDenseOperator) {
  const operator_case& c = GetParam();
  const int n = c.n, p = c.p, m = 25;
  testing::smooth_data d = testing::make_smooth_data(n, p, 0.2, 900 + static_cast<unsigned>(n + p));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      double& v = d.x[static_cast<std::size_t>(j * n + i)];
      if (c.shape == tied) v = std::floor(6 * v) / 5;
      if (c.shape == clustered) v = (i % 4) * 0.3 + 0.02 * v;
      // All but a few observations within 3e-5 of 0, the others near 1: the
      // local quadratic at the box's lower corner sees its neighbourhood
      // from afar, nearly on one point (a reciprocal condition near 1e-7).
      if (c.shape == lopsided) v = i < n - 6 ? 3e-5 * i / n : 1.0 + 0.001 * (i - n);
      if (c.shape == shuffled) {
        const int s = static_cast<int>((static_cast<long long>(i) * 7919) % n);
        v = s < n - 6 ? 3e-5 * s / n : 1.0 + 0.001 * (s - n);
      }
      v = v * (1 + j) - 0.5 * j;
    }
  if (std::strcmp(c.family, "symmetric") == 0)
    for (int i = 3; i < n; i += 17) d.y[static_cast<std::size_t>(i)] += 5;
  std::vector<double> w(static_cast<std::size_t>(n), 1.0);
  if (c.weights)
    for (int i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = i % 7 == 0 ? 0.0 : 0.5 + (i % 5) * 0.4;
  // Points inside the data's box, and some observations.
  std::vector<double> points = testing::make_smooth_data(m, p, 0.0, 17).x;
  for (int q = 0; q < m; ++q)
    for (int j = 0; j < p; ++j) {
      double& v = points[static_cast<std::size_t>(j * m + q)];
      v = q < 5 ? d.x[static_cast<std::size_t>(j * n + q * 3)] : (0.1 + 0.8 * v) * (1 + j) - 0.5 * j;
      if (c.shape == clustered && q >= 5) v = d.x[static_cast<std::size_t>(j * n + q)];
    }

  const quarvel_options o = testing::options_of(c);
  owned_model model;
  ASSERT_EQ(quarvel_fit(&o, n, p, d.x.data(), d.y.data(), w.data(), &model.m), 0) << quarvel_last_error();
  std::vector<double> values(static_cast<std::size_t>(m)), se(static_cast<std::size_t>(m));
  ASSERT_EQ(quarvel_predict(model.m, m, points.data(), values.data(), se.data()), 0) << quarvel_last_error();
  quarvel_summary s;
  s.size = sizeof s;
  ASSERT_EQ(quarvel_model_summary(model.m, &s), 0);

  // The ill-conditioned corner lists its responses' weights, formed through
  // the orthogonal factor; the others keep the product form.
  if (c.shape == lopsided || c.shape == shuffled) {
    const operator_maps& maps = *model.m->record.outputs.operators->maps;
    EXPECT_EQ(maps.listed[0], 1);
    EXPECT_LT(std::count(maps.listed.begin(), maps.listed.end(), 1), maps.nv);
  }
  const dense_operator ref = reference_operator(*model.m, points, m);
  const std::size_t un = static_cast<std::size_t>(n);
  double largest = 0.0;
  std::vector<double> want_se(static_cast<std::size_t>(m));
  for (int q = 0; q < m; ++q) {
    double sum = 0.0;
    for (std::size_t j = 0; j < un; ++j) {
      const double l = ref.at_points[static_cast<std::size_t>(q) + j * static_cast<std::size_t>(m)];
      if (w[j] > 0) sum += l * l / w[j];
    }
    want_se[static_cast<std::size_t>(q)] = s.residual_sd * std::sqrt(sum);
    largest = std::max(largest, want_se[static_cast<std::size_t>(q)]);
  }
  for (int q = 0; q < m; ++q)
    EXPECT_NEAR(se[static_cast<std::size_t>(q)], want_se[static_cast<std::size_t>(q)], 1e-10 * largest) << q;

  if (std::strcmp(c.statistics, "exact") != 0) return;
  std::vector<double> l = ref.at_data, work(un * un);
  double trace = 0, delta1 = 0, delta2 = 0;
  exact_statistics(n, mat1<double>(l.data(), n, n), mat1<double>(work.data(), n, n), trace, delta1, delta2);
  EXPECT_NEAR(s.trace, trace, 1e-10 * trace);
  EXPECT_NEAR(n - s.delta1, n - delta1, 1e-10 * std::fabs(n - delta1));
  EXPECT_NEAR(n - s.delta2, n - delta2, 1e-10 * std::fabs(n - delta2));
  const double df = delta1 * delta1 / delta2;
  EXPECT_NEAR(s.lookup_df, df, 1e-10 * df);
  std::vector<double> diagonal(un);
  ASSERT_EQ(quarvel_model_diagonal(model.m, diagonal.data()), 0);
  for (std::size_t i = 0; i < un; ++i) EXPECT_NEAR(diagonal[i], ref.at_data[i + i * un], 1e-12) << i;
}

const operator_case cases[] = {
    // {name, p, degree, family, surface, statistics, span, parametric, drop_square, weights, normalize[, cell]},
    // n, shape
    {{"p1_degree0", 1, 0, "gaussian", "interpolate", "exact", 0.4, {0}, {0}, false, 1}, 120, smooth},
    {{"p1_degree1_weights", 1, 1, "gaussian", "interpolate", "exact", 0.3, {0}, {0}, true, 1}, 150, smooth},
    {{"p1_degree2", 1, 2, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, false, 1}, 200, smooth},
    {{"p2_degree1_weights", 2, 1, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, true, 1}, 300, smooth},
    {{"p2_degree2", 2, 2, "gaussian", "interpolate", "exact", 0.6, {0}, {0}, false, 1}, 250, smooth},
    {{"p2_parametric", 2, 2, "gaussian", "interpolate", "exact", 0.6, {0, 1}, {0}, false, 1}, 200, smooth},
    {{"p2_dropped_square", 2, 2, "gaussian", "interpolate", "exact", 0.7, {0}, {1, 0}, true, 1}, 200, smooth},
    {{"p3_parametric_dropped", 3, 2, "gaussian", "interpolate", "exact", 0.9, {0, 0, 1}, {0, 1, 0}, false, 1},
     180, smooth},
    {{"p2_tied", 2, 1, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, false, 1}, 150, tied},
    {{"p1_tied_degree2", 1, 2, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, true, 1}, 100, tied},
    {{"p2_clustered", 2, 1, "gaussian", "interpolate", "exact", 0.4, {0}, {0}, false, 1}, 160, clustered},
    {{"p2_robust", 2, 2, "symmetric", "interpolate", "exact", 0.5, {0}, {0}, true, 1}, 200, smooth},
    {{"p1_robust_approximate", 1, 1, "symmetric", "interpolate", "approximate", 0.3, {0}, {0}, false, 1}, 250, smooth},
    {{"p2_approximate_small_cell", 2, 1, "gaussian", "interpolate", "approximate", 0.3, {0}, {0}, true, 1, 0.05},
     300, smooth},
    {{"p2_span_above_one", 2, 2, "gaussian", "interpolate", "exact", 1.6, {0}, {0}, false, 1}, 100, smooth},
    {{"p2_not_normalized", 2, 1, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, false, 0}, 120, smooth},
    {{"p1_direct_degree0", 1, 0, "gaussian", "direct", "exact", 0.3, {0}, {0}, true, 1}, 100, smooth},
    {{"p2_direct_degree2", 2, 2, "gaussian", "direct", "exact", 0.6, {0, 1}, {0}, false, 1}, 150, smooth},
    {{"p2_direct_robust", 2, 1, "symmetric", "direct", "exact", 0.5, {0}, {0}, true, 1}, 150, tied},
    {{"p2_direct_approximate", 2, 2, "gaussian", "direct", "approximate", 0.5, {0}, {0, 1}, true, 1}, 200, smooth},
    {{"p1_lopsided_degree2", 1, 2, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, false, 1}, 80, lopsided},
    {{"p2_n2000", 2, 1, "gaussian", "interpolate", "exact", 0.3, {0}, {0}, true, 1}, 2000, smooth},
    // p = 1 under approximate statistics: the passes run over the sorted
    // observations (the listed vertices name them by number all the same),
    // above 500 observations without the diagonal; at k >= 4096 the vertex
    // fits are made in blocks along the sorted predictor.
    {{"p1_sorted_span_above_one", 1, 1, "gaussian", "interpolate", "approximate", 1.4, {0}, {0}, true, 1}, 600, tied},
    {{"p1_sorted_tied_degree2", 1, 2, "gaussian", "interpolate", "approximate", 0.4, {0}, {0}, true, 1}, 700, tied},
    {{"p1_sorted_blocked", 1, 1, "gaussian", "interpolate", "approximate", 0.95, {0}, {0}, true, 1}, 4600, smooth},
    {{"p1_sorted_blocked_lopsided", 1, 2, "gaussian", "interpolate", "approximate", 0.95, {0}, {0}, false, 1}, 4600,
     shuffled},
    {{"p1_sorted_lopsided", 1, 2, "gaussian", "interpolate", "approximate", 0.5, {0}, {0}, true, 1}, 900, shuffled},
};

INSTANTIATE_TEST_SUITE_P(Options, OperatorReference, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<operator_case>& info) { return std::string(info.param.name); });

// Exact statistics that cannot be had are refused with status 9 and a
// reason that names the quantity and what it would need: delta2 of the
// direct surface beyond n = 23 170 (the n x n operator), and the
// interpolated surface's r x r products beyond r = 2048 rows where n
// exceeds r (p = 7: 576 vertices, r = 4608); below that n the operator is
// formed whole.
TEST(OperatorLimits, ExactStatisticsBeyondTheLimitsAreRefusedWithTheirNeeds) {
  struct refused {
    int n, p;
    const char* surface;
    const char* reason;
  };
  for (const refused& c : {refused{23171, 1, "direct", "delta2 under the direct surface needs the n x n operator"},
                           refused{4700, 7, "interpolate", "r = 4608 rows"}}) {
    SCOPED_TRACE(c.surface);
    const testing::smooth_data d = testing::make_smooth_data(c.n, c.p, 0.1, 5);
    quarvel_options o;
    quarvel_options_init(&o, sizeof o);
    o.statistics = "exact";
    o.surface = c.surface;
    quarvel_model* untouched = reinterpret_cast<quarvel_model*>(&o);
    quarvel_model* m = untouched;
    EXPECT_EQ(quarvel_fit(&o, c.n, c.p, d.x.data(), d.y.data(), nullptr, &m), QUARVEL_NO_MEMORY);
    EXPECT_EQ(m, untouched);
    EXPECT_NE(std::strstr(quarvel_last_error(), c.reason), nullptr) << quarvel_last_error();
    EXPECT_NE(std::strstr(quarvel_last_error(), "GB"), nullptr) << quarvel_last_error();
  }
  // p = 7 at n = 1500 < r: the operator whole, and standard errors from
  // its rows streamed (no factor beyond 2048 rows).
  const testing::smooth_data d = testing::make_smooth_data(1500, 7, 0.1, 6);
  quarvel_options o;
  quarvel_options_init(&o, sizeof o);
  o.statistics = "exact";
  owned_model model;
  ASSERT_EQ(quarvel_fit(&o, 1500, 7, d.x.data(), d.y.data(), nullptr, &model.m), 0) << quarvel_last_error();
  EXPECT_EQ(model.m->record.outputs.operators->maps->rows(), 4608);
  std::vector<double> z(7, 0.5), value(1), se(1);
  ASSERT_EQ(quarvel_predict(model.m, 1, z.data(), value.data(), se.data()), 0);
  EXPECT_TRUE(se[0] > 0 && std::isfinite(se[0]));
  EXPECT_EQ(model.m->record.outputs.operators->factor, nullptr);
}

// The two routes to the variances, through the factor R and through the
// operator's rows streamed, agree.
TEST(OperatorRoutes, TheFactorAndTheStreamedRowsGiveTheSameVariances) {
  fit_context ctx;
  const int n = 3000, p = 2, m = 40;
  testing::smooth_data d = testing::make_smooth_data(n, p, 0.1, 8);
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = i % 5 == 0 ? 0.0 : 1.0 + (i % 3);
  quarvel_options o;
  quarvel_options_init(&o, sizeof o);
  o.span = 0.2;
  o.degree = 2;
  o.normalize = 0;  // the maps' coordinates are the data's own
  owned_model model;
  ASSERT_EQ(quarvel_fit(&o, n, p, d.x.data(), d.y.data(), w.data(), &model.m), 0);
  const operator_maps& maps = *model.m->record.outputs.operators->maps;
  const std::vector<double> z = testing::make_smooth_data(m, p, 0.0, 9).x;
  const operator_data data{mat1<const double>(model.m->record.inputs.predictors.data(), n, p),
                           vec1<const double>(w.data(), n)};
  std::vector<double> through_factor(m), streamed(m);
  const variance_factor factor = form_variance_factor(ctx, maps, data);
  factor_variances(ctx, maps, factor, m, mat1<const double>(z.data(), m, p), vec1<double>(through_factor.data(), m));
  streamed_variances(ctx, maps, data, m, mat1<const double>(z.data(), m, p), vec1<double>(streamed.data(), m));
  const double largest = *std::max_element(streamed.begin(), streamed.end());
  for (int q = 0; q < m; ++q) EXPECT_NEAR(through_factor[q], streamed[q], 1e-12 * largest) << q;
}

// The sums over observations run in a fixed number of runs whatever the
// threads (lowered threshold: the runs, the points and the tiles of the
// dense operator go to several threads), so the statistics, the diagonal
// and the standard errors are bitwise those of one thread.  The fits and
// predictions of the model API's calls, in contexts whose threshold is
// lowered.
TEST(OperatorThreads, ResultsAreBitwiseTheSameOnAnyNumberOfThreads) {
  struct setting {
    int n, p;
    const char* surface;
    double span;
  };
  for (const setting& c : {setting{9000, 1, "interpolate", 0.2}, setting{5000, 2, "interpolate", 0.3},
                           setting{700, 2, "direct", 0.5}}) {
    SCOPED_TRACE(c.surface);
    const testing::smooth_data d = testing::make_smooth_data(c.n, c.p, 0.2, 31);
    const int m = 3000;
    const std::vector<double> points = testing::make_smooth_data(m, c.p, 0.0, 32).x;
    std::vector<double> first;
    for (int threads : {1, 3, 0}) {
      quarvel_options o;
      quarvel_options_init(&o, sizeof o);
      o.statistics = "exact";
      o.surface = c.surface;
      o.span = c.span;
      o.threads = threads;
      ASSERT_EQ(api::check_options(o, c.p), 0);
      fit_context ctx(testing::with_threads(threads, true));
      ctx.thresholds.min_parallel_work = 1000;
      fit_record r;
      api::setup_record(ctx, o, c.n, c.p, d.x.data(), d.y.data(), nullptr, r);
      ASSERT_EQ(fit_model(ctx, r), 0);
      std::vector<double> all(r.outputs.operator_diagonal.begin(), r.outputs.operator_diagonal.end());
      std::vector<double> at = points;
      prediction_record prediction;
      predict(ctx, at.data(), m, r, prediction, 1);
      all.insert(all.end(), prediction.values.begin(), prediction.values.end());
      all.insert(all.end(), prediction.standard_errors.begin(), prediction.standard_errors.end());
      all.insert(all.end(), {r.outputs.operator_trace, r.outputs.first_delta, r.outputs.second_delta});
      if (first.empty())
        first = all;
      else
        EXPECT_TRUE(testing::same_bits(all, first)) << threads;
    }
  }
}

}  // namespace
}  // namespace quarvel
