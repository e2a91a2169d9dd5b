// Tests of the vertex fits, the direct fits and the operator matrix.
//
// The smoother is linear in the responses, so every operator the engine
// assembles must map the responses onto the fitted values the engine
// computes by other routes; the diagonal and the kept operator come from two
// different derivations (one response at a time, one singular direction at a
// time) and must agree.
#include "localfit/vertex_fit.h"

#include <gtest/gtest.h>

#include "support/uniform_source.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/interpolate.h"
#include "engine/machine.h"
#include "engine/workspace.h"
#include "localfit/tree_fit.h"
#include "engine/context.h"

namespace quarvel {
namespace {

using testing::uniform_source;

// Scattered data with a smooth noisy response and a second response.
struct data_set {
  int n = 0, d = 0;
  std::vector<double> x, y, y2, w;
  mat1<const double> xm() const { return mat1<const double>(x.data(), n, d); }
  vec1<const double> yv() const { return vec1<const double>(y.data(), n); }
  vec1<const double> y2v() const { return vec1<const double>(y2.data(), n); }
  vec1<const double> wv() const { return vec1<const double>(w.data(), n); }
};

data_set make_data(int n, int d, std::uint64_t seed) {
  data_set s;
  s.n = n;
  s.d = d;
  uniform_source u(seed);
  s.x.resize(static_cast<size_t>(n * d));
  for (double& e : s.x) e = u.next();
  s.y.resize(static_cast<size_t>(n));
  s.y2.resize(static_cast<size_t>(n));
  s.w.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double a = 0, b = 0;
    for (int j = 0; j < d; ++j) {
      const double xi = s.x[static_cast<size_t>(i + j * n)];
      a += std::sin(3.0 * xi + j);
      b += xi * xi * (j + 1);
    }
    s.y[static_cast<size_t>(i)] = a + 0.1 * (u.next() - 0.5);
    s.y2[static_cast<size_t>(i)] = b - 2.0 * u.next();
    s.w[static_cast<size_t>(i)] = 0.5 + u.next();
  }
  return s;
}

// Fresh engine vectors for the data.
void make_engine(fit_context& ctx, const data_set& s, double span, int degree, int keep, double leaf_fraction = 0.15) {
  std::vector<int> term_degree(static_cast<size_t>(s.d), 2);
  engine_workspace(ctx, 
      engine_request{s.d, s.n, span, degree, s.d, vec1<const int>(term_degree.data(), s.d), 0, keep});
  ctx.vectors.rv()(rslot::leaf_fraction) = leaf_fraction;
}

std::vector<double> vertex_values_now(fit_context& ctx) {
  engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  std::vector<double> v;
  for (int i = 1; i <= e.nv; ++i)
    for (int t = 0; t <= e.d; ++t) v.push_back(e.vertex_value(t, i));
  return v;
}

std::vector<double> surface_at(fit_context& ctx, mat1<const double> z, int m) {
  std::vector<double> values(static_cast<size_t>(m));
  EXPECT_EQ(evaluate_surface(ctx, m, z, vec1<double>(values.data(), m)), 0);
  return values;
}

// (L y)(q) for an m x n operator.
std::vector<double> apply(const std::vector<double>& L, int m, int n, const std::vector<double>& y) {
  std::vector<double> r(static_cast<size_t>(m), 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < m; ++q)
      r[static_cast<size_t>(q)] += L[static_cast<size_t>(q + p * m)] * y[static_cast<size_t>(p)];
  return r;
}

double scale_of(const std::vector<double>& v) {
  double m = 1.0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

void expect_all_nan(const std::vector<double>& v, const char* what) {
  for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i])) << what << " entry " << i;
}

// ---------------------------------------------------------------------------
// Interpolated fits: diagonal, kept operator and refit.

struct tree_case {
  const char* name;
  int n, d, degree;
  double span;
};

class TreeOperator : public ::testing::TestWithParam<tree_case> {};

TEST_P(TreeOperator, DiagonalKeptOperatorAndRefitAgree) {
  fit_context ctx;
  const tree_case& c = GetParam();
  const data_set s = make_data(c.n, c.d, 17 + static_cast<std::uint64_t>(c.d));
  ctx.log.clear();
  make_engine(ctx, s, c.span, c.degree, 1);
  std::vector<double> diagonal(static_cast<size_t>(s.n), -7.0);
  build_and_fit(ctx, s.xm(), s.yv(), s.wv(), vec1<double>(diagonal.data(), s.n), 1);
  EXPECT_EQ(ctx.log.error_count(196), c.degree == 0 ? ctx.vectors.iv()(islot::vertex_count) : 0);
  const std::vector<double> fitted = surface_at(ctx, s.xm(), s.n);
  const std::vector<double> values = vertex_values_now(ctx);

  // The operator at the data points: its diagonal is the accumulated
  // diagonal, and it maps the responses onto the interpolated fit.
  std::vector<double> L(static_cast<size_t>(s.n * s.n), -7.0);
  operator_rows(ctx, s.n, s.xm(), mat1<double>(L.data(), s.n, s.n));
  // Every cut passes through a data point (the cut value is a median), and
  // such a point is evaluated in the leaf above the cut: its diagonal entry
  // is accumulated through that leaf too.
  double trace = 0, diagonal_sum = 0;
  for (int p = 1; p <= s.n; ++p) {
    const double lpp = L[static_cast<size_t>((p - 1) * (s.n + 1))];
    EXPECT_TRUE(std::isfinite(diagonal[static_cast<size_t>(p - 1)]));
    EXPECT_NEAR(diagonal[static_cast<size_t>(p - 1)], lpp, 1e-12) << "point " << p;
    trace += lpp;
    diagonal_sum += diagonal[static_cast<size_t>(p - 1)];
  }
  EXPECT_NEAR(diagonal_sum, trace, 1e-10);
  EXPECT_GT(trace, 1.0);
  EXPECT_LT(trace, s.n);
  const std::vector<double> Ly = apply(L, s.n, s.n, s.y);
  for (int q = 0; q < s.n; ++q)
    EXPECT_NEAR(Ly[static_cast<size_t>(q)], fitted[static_cast<size_t>(q)], 1e-11 * scale_of(fitted)) << q + 1;

  // At points that are not data points.
  const int m = 9;
  std::vector<double> z(static_cast<size_t>(m * s.d));
  uniform_source u(5);
  for (double& e : z) e = 0.05 + 0.9 * u.next();
  mat1<const double> zm(z.data(), m, s.d);
  std::vector<double> Lz(static_cast<size_t>(m * s.n));
  operator_rows(ctx, m, zm, mat1<double>(Lz.data(), m, s.n));
  const std::vector<double> at_z = surface_at(ctx, zm, m);
  const std::vector<double> Lzy = apply(Lz, m, s.n, s.y);
  for (int q = 0; q < m; ++q)
    EXPECT_NEAR(Lzy[static_cast<size_t>(q)], at_z[static_cast<size_t>(q)], 1e-11 * scale_of(at_z));

  // The kept operator refits the vertices: the same responses reproduce them,
  // other responses give what a build on those responses gives.
  refit_vertex_values(ctx, s.yv());
  const std::vector<double> refit = vertex_values_now(ctx);
  ASSERT_EQ(refit.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(refit[i], values[i], 1e-11 * scale_of(values)) << i;
  refit_vertex_values(ctx, s.y2v());
  const std::vector<double> refit2 = vertex_values_now(ctx);
  make_engine(ctx, s, c.span, c.degree, 0);
  build_and_fit(ctx, s.xm(), s.y2v(), s.wv(), vec1<double>(), 0);
  const std::vector<double> rebuilt2 = vertex_values_now(ctx);
  ASSERT_EQ(rebuilt2.size(), refit2.size());
  for (size_t i = 0; i < refit2.size(); ++i) EXPECT_NEAR(refit2[i], rebuilt2[i], 1e-11 * scale_of(rebuilt2)) << i;
  EXPECT_EQ(ctx.log.error_count(194), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeOperator,
    ::testing::Values(tree_case{"d1_degree1", 40, 1, 1, 0.5}, tree_case{"d1_degree2", 40, 1, 2, 0.5},
                      tree_case{"d2_degree0", 60, 2, 0, 0.4}, tree_case{"d2_degree1", 60, 2, 1, 0.5},
                      tree_case{"d2_degree2", 80, 2, 2, 0.5}, tree_case{"d2_span_above_one", 40, 2, 1, 1.3},
                      tree_case{"d3_degree1", 80, 3, 1, 0.6}, tree_case{"d3_degree2", 120, 3, 2, 0.7},
                      tree_case{"d4_degree1", 150, 4, 1, 0.5}, tree_case{"d5_degree1", 200, 5, 1, 0.6}),
    [](const ::testing::TestParamInfo<tree_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Direct fits.

class DirectOperator : public ::testing::TestWithParam<tree_case> {};

TEST_P(DirectOperator, RowsDiagonalAndValuesAgree) {
  fit_context ctx;
  const tree_case& c = GetParam();
  const data_set s = make_data(c.n, c.d, 29 + static_cast<std::uint64_t>(c.d));
  ctx.log.clear();
  make_engine(ctx, s, c.span, c.degree, 0);
  const int n = s.n;
  std::vector<double> L(static_cast<size_t>(n * n), -7.0), values(static_cast<size_t>(n));
  direct_fit(ctx, s.xm(), s.yv(), s.wv(), {n, s.xm(), vec1<double>(L.data(), n * n), 2,
             vec1<double>(values.data(), n)});
  EXPECT_EQ(ctx.vectors.iv()(islot::engine_state), state_direct_fit);
  ASSERT_EQ(ctx.vectors.iv()(islot::pseudoinverse_count), 0);

  // Each row reproduces constants, and L y is the fit.
  const std::vector<double> Ly = apply(L, n, n, s.y);
  for (int q = 0; q < n; ++q) {
    double row_sum = 0;
    for (int p = 0; p < n; ++p) row_sum += L[static_cast<size_t>(q + p * n)];
    EXPECT_NEAR(row_sum, 1.0, 1e-12) << "row " << q + 1;
    EXPECT_NEAR(Ly[static_cast<size_t>(q)], values[static_cast<size_t>(q)], 1e-12 * scale_of(values)) << q + 1;
  }

  // The same operator maps other responses onto their direct fit.
  std::vector<double> values2(static_cast<size_t>(n));
  direct_fit(ctx, s.xm(), s.y2v(), s.wv(), {n, s.xm(), vec1<double>(), 0,
             vec1<double>(values2.data(), n)});
  const std::vector<double> Ly2 = apply(L, n, n, s.y2);
  for (int q = 0; q < n; ++q)
    EXPECT_NEAR(Ly2[static_cast<size_t>(q)], values2[static_cast<size_t>(q)], 1e-12 * scale_of(values2)) << q + 1;

  // The diagonal alone.
  std::vector<double> diagonal(static_cast<size_t>(n), -7.0), values1(static_cast<size_t>(n));
  direct_fit(ctx, s.xm(), s.yv(), s.wv(), {n, s.xm(), vec1<double>(diagonal.data(), n), 1,
             vec1<double>(values1.data(), n)});
  for (int q = 0; q < n; ++q) {
    EXPECT_NEAR(diagonal[static_cast<size_t>(q)], L[static_cast<size_t>(q + q * n)], 1e-13) << q + 1;
    EXPECT_EQ(values1[static_cast<size_t>(q)], values[static_cast<size_t>(q)]);
  }
  EXPECT_EQ(ctx.log.error_count(123), 0);
  EXPECT_EQ(ctx.log.error_count(171), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectOperator,
    ::testing::Values(tree_case{"d1_degree1", 30, 1, 1, 0.5}, tree_case{"d2_degree0", 40, 2, 0, 0.3},
                      tree_case{"d2_degree1", 50, 2, 1, 0.4}, tree_case{"d2_degree2", 60, 2, 2, 0.5},
                      tree_case{"d3_degree2", 80, 3, 2, 0.6}, tree_case{"d2_span_above_one", 30, 2, 1, 1.6}),
    [](const ::testing::TestParamInfo<tree_case>& info) { return std::string(info.param.name); });

// Exactly linear data are reproduced by degree 1 at any point.
TEST(DirectFit, ReproducesLinearData) {
  fit_context ctx;
  data_set s = make_data(40, 2, 3);
  for (int i = 0; i < s.n; ++i)
    s.y[static_cast<size_t>(i)] = 1.0 - 2.0 * s.x[static_cast<size_t>(i)] + 0.5 * s.x[static_cast<size_t>(i + s.n)];
  make_engine(ctx, s, 0.5, 1, 0);
  const int m = 5;
  std::vector<double> z = {0.1, 0.3, 0.5, 0.7, 0.9, 0.8, 0.2, 0.4, 0.6, 0.35};
  std::vector<double> values(static_cast<size_t>(m));
  direct_fit(ctx, s.xm(), s.yv(), s.wv(), {m, mat1<const double>(z.data(), m, 2), vec1<double>(), 0, vec1<double>(values.data(), m)});
  for (int q = 0; q < m; ++q)
    EXPECT_NEAR(values[static_cast<size_t>(q)],
                1.0 - 2.0 * z[static_cast<size_t>(q)] + 0.5 * z[static_cast<size_t>(q + m)], 1e-12);
}

// ---------------------------------------------------------------------------
// Refusals and fits that cannot run within their arrays.

TEST(OperatorEntries, RefuseWithoutATreeOrAKeptOperator) {
  fit_context ctx;
  const data_set s = make_data(30, 2, 11);
  const int n = s.n;
  std::vector<double> L(static_cast<size_t>(n * n));
  auto rows = [&]() {
    std::fill(L.begin(), L.end(), 0.0);
    operator_rows(ctx, n, s.xm(), mat1<double>(L.data(), n, n));
  };

  // After a direct fit there is no tree.
  make_engine(ctx, s, 0.5, 1, 1);
  std::vector<double> values(static_cast<size_t>(n));
  direct_fit(ctx, s.xm(), s.yv(), s.wv(), {n, s.xm(), vec1<double>(), 0,
             vec1<double>(values.data(), n)});
  ctx.log.clear();
  rows();
  EXPECT_EQ(ctx.log.error_count(172), 1);
  expect_all_nan(L, "operator after a direct fit");
  refit_vertex_values(ctx, s.yv());
  EXPECT_EQ(ctx.log.error_count(172), 2);

  // Fresh vectors hold no tree.
  make_engine(ctx, s, 0.5, 1, 1);
  ctx.log.clear();
  rows();
  EXPECT_EQ(ctx.log.error_count(173), 1);
  EXPECT_EQ(ctx.log.error_count(172), 0);
  expect_all_nan(L, "operator on fresh vectors");

  // A tree without a kept operator: nothing to assemble or refit from; the
  // vertex values stay as they are.
  make_engine(ctx, s, 0.5, 1, 0);
  build_and_fit(ctx, s.xm(), s.yv(), s.wv(), vec1<double>(), 0);
  const std::vector<double> before = vertex_values_now(ctx);
  ctx.log.clear();
  rows();
  EXPECT_EQ(ctx.log.error_count(175), 1);
  EXPECT_EQ(ctx.log.error_count(173), 0);
  expect_all_nan(L, "operator without a kept operator");
  refit_vertex_values(ctx, s.y2v());
  EXPECT_EQ(ctx.log.error_count(175), 2);
  EXPECT_EQ(vertex_values_now(ctx), before);
}

// Too few neighbours or too many terms: the fits are not made and every
// output is NaN.  With exactly as many neighbours as terms the fits run (the
// k-th neighbour lies on the radius with no weight, so each neighbourhood
// grows to the next distance and determines its polynomial).
TEST(VertexAndDirectFits, TooFewNeighboursOrTooManyTerms) {
  fit_context ctx;
  struct limit_case {
    const char* name;
    int n, d, degree;
    double span;
    int code;
    bool fits_run;
  };
  for (const limit_case& c : {limit_case{"k below the term count", 20, 2, 1, 0.1, 104, false},
                              limit_case{"k equal to the term count", 30, 2, 1, 0.1, 104, true},
                              limit_case{"21 terms", 200, 5, 2, 0.9, 105, false}}) {
    SCOPED_TRACE(c.name);
    const data_set s = make_data(c.n, c.d, 13);
    const int n = s.n;

    make_engine(ctx, s, c.span, c.degree, 1);
    ctx.log.clear();
    std::vector<double> diagonal(static_cast<size_t>(n), -7.0);
    build_and_fit(ctx, s.xm(), s.yv(), s.wv(), vec1<double>(diagonal.data(), n), 1);
    EXPECT_EQ(ctx.log.error_count(c.code), 1);
    const std::vector<double> values = vertex_values_now(ctx);
    std::vector<double> L(static_cast<size_t>(n * n));
    operator_rows(ctx, n, s.xm(), mat1<double>(L.data(), n, n));
    std::vector<double> refit;
    refit_vertex_values(ctx, s.yv());
    refit = vertex_values_now(ctx);
    if (c.fits_run) {
      for (double v : values) EXPECT_TRUE(std::isfinite(v));
      for (double v : diagonal) EXPECT_TRUE(std::isfinite(v));
      for (double v : L) EXPECT_TRUE(std::isfinite(v));
    } else {
      expect_all_nan(values, "vertex values");
      expect_all_nan(diagonal, "diagonal");
      expect_all_nan(L, "operator rows");
      expect_all_nan(refit, "refit vertex values");
    }

    make_engine(ctx, s, c.span, c.degree, 0);
    ctx.log.clear();
    std::vector<double> fit(static_cast<size_t>(n), -7.0), rowsL(static_cast<size_t>(n * n), -7.0);
    direct_fit(ctx, s.xm(), s.yv(), s.wv(), {n, s.xm(), vec1<double>(rowsL.data(), n * n), 2,
               vec1<double>(fit.data(), n)});
    EXPECT_EQ(ctx.log.error_count(c.code), 1);
    if (c.fits_run) {
      for (double v : fit) EXPECT_TRUE(std::isfinite(v));
    } else {
      expect_all_nan(fit, "direct values");
      expect_all_nan(rowsL, "direct operator");
    }
  }
}

// The diagonal of a direct fit exists only at the data points.
TEST(DirectFit, DiagonalAtOtherPointsIsRefused) {
  fit_context ctx;
  const data_set s = make_data(30, 1, 21);
  make_engine(ctx, s, 0.5, 1, 0);
  const int m = 4;
  std::vector<double> z = {0.2, 0.4, 0.6, 0.8}, values(static_cast<size_t>(m)), diagonal(static_cast<size_t>(m));
  ctx.log.clear();
  direct_fit(ctx, s.xm(), s.yv(), s.wv(), {m, mat1<const double>(z.data(), m, 1),
             vec1<double>(diagonal.data(), m), 1, vec1<double>(values.data(), m)});
  EXPECT_EQ(ctx.log.error_count(123), 1);
  expect_all_nan(diagonal, "diagonal");
  for (double v : values) EXPECT_TRUE(std::isfinite(v));
}

// The direct-fit entry accepts any state of a set-up engine and moves it to
// "direct fit"; a nonsense state is reported but the fit goes on.
TEST(DirectFit, EngineState) {
  fit_context ctx;
  const data_set s = make_data(20, 1, 2);
  make_engine(ctx, s, 0.6, 1, 0);
  std::vector<double> values(static_cast<size_t>(s.n));
  for (int state : {171, 172, 173, 174, 0, 175}) {
    SCOPED_TRACE(state);
    ctx.vectors.iv()(islot::engine_state) = state;
    ctx.log.clear();
    direct_fit(ctx, s.xm(), s.yv(), s.wv(), {s.n, s.xm(), vec1<double>(), 0,
               vec1<double>(values.data(), s.n)});
    EXPECT_EQ(ctx.log.error_count(171), state >= 171 && state <= 174 ? 0 : 1);
    EXPECT_EQ(ctx.vectors.iv()(islot::engine_state), state_direct_fit);
    for (double v : values) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace quarvel
