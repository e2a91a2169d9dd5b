// The model library against independent computations, for a table of option
// combinations.  Direct surface: a brute-force local regression written here
// (full sort for the neighbours, tricube weights, LAPACK's SVD least squares
// for each local fit) gives the operator matrix L at the data and at new
// points, hence the fitted values, trace(L), delta1 = trace((I-L)'(I-L)),
// delta2 = trace(((I-L)'(I-L))^2), the operator diagonal and the standard
// errors s sqrt(sum_j L_ij^2 / w_j) over w_j > 0.  Interpolated surface: the
// surface is linear in the responses, so fits of the unit responses e_j give
// L column by column through the values alone, against which the statistics
// and standard errors the library computes its own way are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "support/dense.h"
#include "support/lapack.h"
#include "support/model_library.h"
#include "support/option_cases.h"
#include "support/reference_loess.h"

namespace quarvel {
namespace {

using testing::dense;
using testing::default_options;
using testing::fit_model;
using testing::make_smooth_data;
using testing::model_handle;
using testing::model_library;
using testing::option_case;
using testing::predict_values;
using testing::read_fitted;
using testing::read_summary;


constexpr int n_data = 45;
constexpr int m_points = 12;

// The brute-force local fit at z (scaled coordinates): the row of weights of
// the responses in the fitted value, from observation weights w.
std::vector<double> operator_row(const option_case& c, const std::vector<double>& xs, const std::vector<double>& w,
                                 const double* z) {
  const int n = n_data, p = c.p;
  std::vector<double> d2(n, 0.0);
  for (int j = 0; j < p; ++j)
    if (!c.parametric[j])
      for (int i = 0; i < n; ++i) d2[i] += (xs[j * n + i] - z[j]) * (xs[j * n + i] - z[j]);
  std::vector<double> sorted = d2;
  std::sort(sorted.begin(), sorted.end());
  const int k = std::min(n, static_cast<int>(std::floor(n * c.span)));
  const double rho = sorted[k - 1] * std::max(1.0, c.span);
  std::vector<int> rows;
  std::vector<double> root;
  for (int i = 0; i < n; ++i) {
    if (!(d2[i] < rho) || w[i] == 0) continue;
    const double r = std::sqrt(d2[i] / rho);
    const double t = 1 - r * r * r;
    rows.push_back(i);
    root.push_back(std::sqrt(w[i] * t * t * t));
  }
  // The centred design: 1, the linear terms, then per predictor its square
  // (unless dropped) and its products with the later predictors.
  std::vector<std::vector<double>> columns;
  auto centred = [&](int j, int i) { return xs[j * n + i] - z[j]; };
  const int mr = static_cast<int>(rows.size());
  columns.emplace_back(mr, 1.0);
  if (c.degree >= 1)
    for (int j = 0; j < p; ++j) {
      std::vector<double> col(mr);
      for (int r = 0; r < mr; ++r) col[r] = centred(j, rows[r]);
      columns.push_back(col);
    }
  if (c.degree >= 2)
    for (int j = 0; j < p; ++j) {
      if (!c.drop_square[j]) {
        std::vector<double> col(mr);
        for (int r = 0; r < mr; ++r) col[r] = centred(j, rows[r]) * centred(j, rows[r]);
        columns.push_back(col);
      }
      for (int j2 = j + 1; j2 < p; ++j2) {
        std::vector<double> col(mr);
        for (int r = 0; r < mr; ++r) col[r] = centred(j, rows[r]) * centred(j2, rows[r]);
        columns.push_back(col);
      }
    }
  const int t = static_cast<int>(columns.size());
  // min || diag(root) X b - diag(root) Y || for Y = I: the coefficient rows
  // of every response at once (LAPACK dgelsd).
  std::vector<double> a(static_cast<size_t>(mr) * t), b(static_cast<size_t>(mr) * mr, 0.0), s(t);
  for (int col = 0; col < t; ++col)
    for (int r = 0; r < mr; ++r) a[col * mr + r] = root[r] * columns[col][r];
  for (int r = 0; r < mr; ++r) b[r * mr + r] = root[r];
  int rank = 0, info = 0, lwork = -1, nrhs = mr, ldb = mr;
  const double rcond = -1;
  double query = 0;
  std::vector<int> iwork(static_cast<size_t>(64) * (mr + t) + 1000);
  dgelsd_(&mr, &t, &nrhs, a.data(), &mr, b.data(), &ldb, s.data(), &rcond, &rank, &query, &lwork, iwork.data(), &info);
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<size_t>(lwork));
  dgelsd_(&mr, &t, &nrhs, a.data(), &mr, b.data(), &ldb, s.data(), &rcond, &rank, work.data(), &lwork, iwork.data(),
          &info);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(rank, t) << "a rank-deficient reference fit: choose other data";
  std::vector<double> row(n, 0.0);
  for (int r = 0; r < mr; ++r) row[rows[r]] = b[r * ldb + 0];
  return row;
}

// The operator matrix at `points` (count x p, predictor-major, scaled).
dense operator_at(const option_case& c, const std::vector<double>& xs, const std::vector<double>& w,
                  const std::vector<double>& points, int count) {
  dense l(count, n_data);
  std::vector<double> z(c.p);
  for (int q = 0; q < count; ++q) {
    for (int j = 0; j < c.p; ++j) z[j] = points[j * count + q];
    const std::vector<double> row = operator_row(c, xs, w, z.data());
    for (int i = 0; i < n_data; ++i) l(q + 1, i + 1) = row[i];
  }
  return l;
}

std::vector<double> operator_times(const dense& l, const std::vector<double>& y) {
  return testing::multiply(l, y);
}

// The bisquare weights of the residuals: 6 times their median absolute value
// is the cut-off.
std::vector<double> bisquare(const std::vector<double>& r) {
  std::vector<double> a(r.size());
  for (size_t i = 0; i < r.size(); ++i) a[i] = std::fabs(r[i]);
  std::vector<double> s = a;
  std::sort(s.begin(), s.end());
  const size_t n = s.size();
  const double median = n % 2 == 1 ? s[n / 2] : 0.5 * (s[n / 2 - 1] + s[n / 2]);
  const double c = 6 * median;
  std::vector<double> w(n, 1.0);
  if (c < DBL_MIN) return w;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] > 0.999 * c)
      w[i] = 0;
    else if (a[i] > 0.001 * c)
      w[i] = (1 - (a[i] / c) * (a[i] / c)) * (1 - (a[i] / c) * (a[i] / c));
  }
  return w;
}

// trace(L), delta1, delta2 and trace(L'L) of an n x n operator.
struct operator_statistics {
  double trace = 0, delta1 = 0, delta2 = 0, enp = 0;
};
operator_statistics statistics_of(const dense& l) {
  const int n = l.rows;
  dense b(n, n);  // (I - L)'(I - L)
  dense e = testing::identity(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) e(i, j) -= l(i, j);
  b = testing::multiply(e, e, true);
  const dense b2 = testing::multiply(b, b);
  const dense ltl = testing::multiply(l, l, true);
  operator_statistics s;
  for (int i = 1; i <= n; ++i) {
    s.trace += l(i, i);
    s.delta1 += b(i, i);
    s.delta2 += b2(i, i);
    s.enp += ltl(i, i);
  }
  return s;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double scale, double tol,
                  const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * scale) << what << " " << i;
}

// The operator of a linear smoother through its values alone: column j of
// L (at the data) and of l_new (at the points) is the fit of the unit
// response e_j.
void unit_response_operator(const quarvel_options& o, const std::vector<double>& x, int p,
                            const std::vector<double>* w, const std::vector<double>& points, dense& l, dense& l_new) {
  const int n = l.rows, m = l_new.rows;
  for (int j = 0; j < n; ++j) {
    std::vector<double> e(n, 0.0);
    e[j] = 1;
    model_handle unit = fit_model(o, x, e, p, w);
    const std::vector<double> f = read_fitted(unit.get(), n);
    const std::vector<double> g = m > 0 ? predict_values(unit.get(), points, p) : std::vector<double>();
    for (int i = 0; i < n; ++i) l(i + 1, j + 1) = f[i];
    for (int q = 0; q < m; ++q) l_new(q + 1, j + 1) = g[q];
  }
}

class ReferenceFit : public ::testing::TestWithParam<option_case> {};

TEST_P(ReferenceFit, AgreesWithAnIndependentComputation) {
  const option_case& c = GetParam();
  const int n = n_data, p = c.p;
  const testing::case_data data = testing::option_case_data(c, n);
  const testing::smooth_data& d = data.d;
  const std::vector<double>& w = data.w;
  std::vector<double> points = make_smooth_data(m_points, p, 0.0, 400 + p).x;
  for (int q = 0; q < m_points; ++q)
    for (int j = 0; j < p; ++j) {
      double& v = points[j * m_points + q];
      v = (0.1 + 0.8 * v) * (1 + 2 * j) - j;
    }

  const quarvel_options o = testing::options_of(c);
  model_handle m = fit_model(o, d.x, d.y, p, c.weights ? &w : nullptr);
  ASSERT_NE(m.get(), nullptr);
  const quarvel_summary s = read_summary(m.get());
  const std::vector<double> fitted = read_fitted(m.get(), n);
  std::vector<double> se;
  const bool with_statistics = std::string(c.statistics) != "none";
  const std::vector<double> values = predict_values(m.get(), points, p, with_statistics ? &se : nullptr);
  double y_scale = 0;
  for (double v : d.y) y_scale = std::max(y_scale, std::fabs(v));
  const bool robust = std::string(c.family) == "symmetric";
  const bool direct = std::string(c.surface) == "direct";
  const bool exact = std::string(c.statistics) == "exact";

  // The scales, against the trimmed standard deviation computed here.
  std::vector<double> scales(p);
  ASSERT_EQ(model_library().model_scales(m.get(), scales.data()), 0);
  const std::vector<double> want_scales =
      c.normalize && p >= 2 ? testing::trimmed_scales(d.x, n, p) : std::vector<double>(p, 1.0);
  expect_close(scales, want_scales, 1.0, 1e-14, "scale");
  std::vector<double> xs = d.x, zs = points;
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n; ++i) xs[j * n + i] /= scales[j];
    for (int q = 0; q < m_points; ++q) zs[j * m_points + q] /= scales[j];
  }

  // L at the data and at the new points, from the prior weights (the
  // operator of the first pass, which the statistics describe).
  dense l(n, n), l_new(m_points, n);
  std::vector<double> want_fitted, want_values;
  if (direct) {
    l = operator_at(c, xs, w, xs, n);
    l_new = operator_at(c, xs, w, zs, m_points);
    want_fitted = operator_times(l, d.y);
    want_values = operator_times(l_new, d.y);
    if (robust) {
      std::vector<double> combined = w, robustness;
      for (int pass = 1; pass <= 4; ++pass) {
        std::vector<double> r(n);
        for (int i = 0; i < n; ++i) r[i] = d.y[i] - want_fitted[i];
        robustness = bisquare(r);
        for (int i = 0; i < n; ++i) combined[i] = w[i] * robustness[i];
        want_fitted = operator_times(operator_at(c, xs, combined, xs, n), d.y);
      }
      want_values = operator_times(operator_at(c, xs, combined, zs, m_points), d.y);
      std::vector<double> got(n);
      ASSERT_EQ(model_library().model_robustness_weights(m.get(), got.data()), 0);
      for (int i = 0; i < n; ++i)
        if (w[i] == 0) robustness[i] = 0;
      expect_close(got, robustness, 1.0, 1e-9, "robustness weight");
    }
  } else {
    // The operator of the first pass: least squares with the prior weights
    // held fixed (the statistics and standard errors of a robust fit are
    // those of its first pass).
    quarvel_options first = o;
    first.family = "gaussian";
    unit_response_operator(first, d.x, p, c.weights ? &w : nullptr, points, l, l_new);
    want_fitted = operator_times(l, d.y);
    want_values = operator_times(l_new, d.y);
  }
  // A robust fit on the interpolated surface is no linear smoother of y.
  if (!robust || direct) {
    expect_close(fitted, want_fitted, y_scale, 1e-9, "fitted value");
    expect_close(values, want_values, y_scale, 1e-9, "predicted value");
  }
  std::vector<double> residuals(n);
  ASSERT_EQ(model_library().model_residuals(m.get(), residuals.data()), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(residuals[i], d.y[i] - fitted[i]) << i;
  if (!with_statistics) return;

  const operator_statistics want = statistics_of(l);
  std::vector<double> diagonal(n);
  // Every case computes it: approximate statistics of the interpolated
  // surface take the exact trace (the summed diagonal) below 500 points.
  ASSERT_EQ(model_library().model_diagonal(m.get(), diagonal.data()), 0);
  {
    std::vector<double> want_diagonal(n);
    for (int i = 0; i < n; ++i) want_diagonal[i] = l(i + 1, i + 1);
    expect_close(diagonal, want_diagonal, 1.0, direct ? 1e-9 : 1e-12, "diagonal");
  }
  // The interpolated surface's operator from the fits of unit responses is
  // exact to rounding: the tolerances of the library's own computation.
  const double tol = direct ? 1e-9 : 1e-10;
  EXPECT_NEAR(s.trace, want.trace, tol * want.trace);
  if (exact) {
    EXPECT_NEAR(n - s.delta1, n - want.delta1, tol * std::fabs(n - want.delta1));
    EXPECT_NEAR(n - s.delta2, n - want.delta2, tol * std::fabs(n - want.delta2));
    EXPECT_NEAR(s.enp, want.enp, tol * want.enp);
    EXPECT_NEAR(s.lookup_df, want.delta1 * want.delta1 / want.delta2, tol * s.lookup_df);
    if (!robust) {
      double rss = 0;
      for (int i = 0; i < n; ++i) rss += w[i] * (d.y[i] - want_fitted[i]) * (d.y[i] - want_fitted[i]);
      EXPECT_NEAR(s.residual_sd, std::sqrt(rss / want.delta1), 1e-9 * s.residual_sd);
    }
  }
  // Standard errors: s sqrt(sum_j L_qj^2 / w_j) with the model's s.
  std::vector<double> want_se(m_points);
  for (int q = 0; q < m_points; ++q) {
    double sum = 0;
    for (int j = 0; j < n; ++j)
      if (w[j] > 0) sum += l_new(q + 1, j + 1) * l_new(q + 1, j + 1) / w[j];
    want_se[q] = s.residual_sd * std::sqrt(sum);
  }
  expect_close(se, want_se, *std::max_element(want_se.begin(), want_se.end()), tol, "standard error");
}

// Observations on the cuts of a three-predictor tree: the diagonal must be
// that of the operator through which the surface is evaluated at each of
// them, and sum to its trace (exact statistics, and the approximate ones that
// sum the diagonal).  The cells are small (cell 0.25), so that many
// observations lie on cuts.
TEST(OperatorDiagonal, IsTheOperatorsOwnAlsoOnCuts) {
  const int n = 10, p = 3;
  std::vector<double> x(n * p), y(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) x[j * n + i] = ((i * (3 + 2 * j) + j) % n) / 4.0;
    y[i] = x[i] - 0.5 * x[n + i] + 0.25 * x[2 * n + i] * x[i] + 0.1 * (i % 3);
  }
  for (const char* statistics : {"exact", "approximate"}) {
    SCOPED_TRACE(statistics);
    quarvel_options o = default_options();
    o.span = 1;
    o.cell = 0.25;
    o.statistics = statistics;
    model_handle m = fit_model(o, x, y, p);
    dense l(n, n), none(0, n);
    unit_response_operator(o, x, p, nullptr, {}, l, none);
    std::vector<double> diagonal(n);
    ASSERT_EQ(model_library().model_diagonal(m.get(), diagonal.data()), 0);
    double sum = 0, trace = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(diagonal[i], l(i + 1, i + 1), 1e-12) << i;
      sum += diagonal[i];
      trace += l(i + 1, i + 1);
    }
    EXPECT_NEAR(read_summary(m.get()).trace, trace, 1e-12);
    EXPECT_NEAR(sum, trace, 1e-12);
  }
}


INSTANTIATE_TEST_SUITE_P(Options, ReferenceFit, ::testing::ValuesIn(testing::option_cases), testing::option_case_name);

}  // namespace
}  // namespace quarvel
