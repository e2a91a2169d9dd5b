// Neighbourhoods that do not determine their local polynomial grow until
// they do, and data that cannot determine it fit the one they determine;
// the magnitudes of weights and of single observations change nothing a
// double can hold.  The fits go through the fitting interface (both
// listings of the neighbourhoods, both surfaces) and the exported entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/parallel.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "front/predict.h"
#include "localfit/blocked_fit.h"
#include "quarvel.h"
#include "support/front_calls.h"
#include "support/reference_loess.h"
#include "support/option_words.h"

namespace quarvel {
namespace {

struct options {
  double span = 0.75;
  int degree = 1;
  const char* family = "gaussian";
  const char* surface = "direct";
  const char* statistics = "approximate";
  int independent = 1;
  int threads = 1;
  int normalize = 0;
  work_thresholds thresholds;  // of the fit's call
};

struct outcome {
  int status = -1;
  std::vector<double> fitted, combined;
  double residual_sd = 0.0;
  std::vector<double> standard_errors;  // at the observations, when asked for
};

// Fits x (n * p, predictor-major), y and weights (empty: 1) with `o`; the
// standard errors at the observations when `errors`.
outcome fit(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w, int p,
            const options& o, bool errors = false) {
  const int n = static_cast<int>(y.size());
  fit_record r;
  model_setup(x.data(), y.data(), n, p, r);
  if (!w.empty()) std::copy(w.begin(), w.end(), r.inputs.prior_weights.begin());
  r.model.span = o.span;
  r.model.degree = o.degree;
  r.model.family = testing::word(o.family);
  r.model.normalize = o.normalize;
  r.control.surface = testing::word(o.surface);
  r.control.statistics = testing::word(o.statistics);
  r.control.independent_fits = o.independent;
  r.control.threads = o.threads;
  outcome out;
  fit_context ctx(record_settings(r));
  ctx.thresholds = o.thresholds;
  out.status = fit_model(ctx, r);
  if (out.status == 0) {
    out.fitted.assign(r.outputs.fitted.begin(), r.outputs.fitted.end());
    out.combined.assign(r.outputs.robust_weights.begin(), r.outputs.robust_weights.end());
    out.residual_sd = r.outputs.residual_sd;
    if (errors) {
      std::vector<double> points = x;
      prediction_record pr;
      predict(ctx, points.data(), n, r, pr, 1);
      out.standard_errors.assign(pr.standard_errors.begin(), pr.standard_errors.end());
      prediction_release(pr);
    }
  }
  model_release(r);
  return out;
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

std::string describe(const options& o) {
  return std::string(o.surface) + ", degree " + std::to_string(o.degree) + ", " + o.family +
         (o.independent ? ", in observation order" : ", chained");
}

// One observation of positive weight (n = 12, x = 0.11 i, y = cos i, the
// sixth of weight 1.1): no neighbourhood holds the two points a line needs,
// nor do the data, which determine the constant: every fitted value is
// y_6, on either surface and in either listing (once 9.5e14 at the fifth
// with success, every other value 0).
TEST(NeighbourhoodRule, OnePositiveWeightFitsItsConstant) {
  std::vector<double> x(12), y(12), w(12, 0.0);
  for (int i = 0; i < 12; ++i) x[size_t(i)] = 0.11 * i, y[size_t(i)] = std::cos(i);
  w[5] = 1.1;
  for (const char* surface : {"interpolate", "direct"})
    for (int degree : {0, 1, 2})
      for (int independent : {0, 1}) {
        options o;
        o.span = 0.5, o.degree = degree, o.surface = surface, o.independent = independent;
        SCOPED_TRACE(describe(o));
        const outcome r = fit(x, y, w, 1, o);
        ASSERT_EQ(r.status, 0);
        for (double v : r.fitted) EXPECT_NEAR(v, y[5], 1e-12);
      }
}

// The robust fit of the 18 observations (span 0.27, four
// neighbours, seven gross outliers): bisquare weights of 0 leave
// neighbourhoods with fewer distinct points of weight than the polynomial
// needs.  On the direct surface every fitted value is the weighted
// polynomial of its grown neighbourhood under the fit's final weights,
// written out by brute force; on both surfaces every value and the
// residual scale are of the size of the data (once 1.4e30 and a residual
// scale of 4.3e14 with success).
TEST(NeighbourhoodRule, RobustFitWithUndeterminedNeighbourhoods) {
  const std::vector<double> x = {0.11, 0.19, 0.09, 0.19, 0.22, 0.22, 0.46, 0.04, 0.21,
                                 0,    0.69, 0.75, 0.99, 0.84, 0.83, 0.26, 0.86, 0.31};
  const std::vector<double> y = {33.28, 0.59, 0.29, -21.48, 0.62,   0.6,   -31.88, 0.04, 0.49,
                                 -0.09, 0.81, -16.24, 0.22, 0.57, 26.59, -19.3, 0.54,   8.76};
  const double top = max_abs(y);
  for (const char* surface : {"interpolate", "direct"})
    for (int degree : {1, 2})
      for (int independent : {0, 1}) {
        options o;
        o.span = 0.27, o.degree = degree, o.family = "symmetric", o.surface = surface, o.independent = independent;
        SCOPED_TRACE(describe(o));
        const outcome r = fit(x, y, {}, 1, o);
        ASSERT_EQ(r.status, 0);
        EXPECT_LT(r.residual_sd, top);
        for (size_t i = 0; i < x.size(); ++i) {
          EXPECT_LT(std::fabs(r.fitted[i]), 3 * top) << "observation " << i;
          if (surface[0] != 'd') continue;
          const testing::grown_fit g = testing::reference_grown_fit(x, y, r.combined, 18, 1, &x[i], 0.27, degree);
          EXPECT_NEAR(r.fitted[i], g.value, 1e-10 * top) << "observation " << i;
        }
      }
}

// Lines the data determine are reproduced where the neighbourhoods alone
// would not determine them, through the exported entry: 80 zeros and 0.1,
// 0.2, ..., 2.0 with y = x (once bent by 0.147), and x = y = (1, 0, ...,
// 0), whose fitted line the interpolation once bent to 0.156, 0.5, 0.844 at
// 0.25, 0.5, 0.75.
TEST(NeighbourhoodRule, LinesOfTiedDataAreReproduced) {
  for (int shape = 0; shape < 3; ++shape) {
    std::vector<double> xv;
    if (shape == 0) {
      xv.assign(80, 0.0);
      for (int i = 1; i <= 20; ++i) xv.push_back(0.1 * i);
    } else {
      xv.assign(shape == 1 ? 20 : 40, 0.0);
      xv[0] = 1.0;
    }
    std::vector<double> z = {0.05, 0.25, 0.5, 0.75, 0.95, 1.5};
    const double n = static_cast<double>(xv.size()), p = 1, m = static_cast<double>(z.size()), degree = 1;
    std::vector<double> fitted(xv.size()), predicted(z.size());
    double error = 0;
    const std::vector<double> points = z;
    quarveldll(xv.data(), xv.data(), &n, &p, fitted.data(), predicted.data(), z.data(), &m, nullptr, &degree, nullptr,
               &error);
    SCOPED_TRACE("shape " + std::to_string(shape));
    ASSERT_EQ(error, 0);
    const double top = max_abs(xv);
    for (size_t i = 0; i < xv.size(); ++i) EXPECT_NEAR(fitted[i], xv[i], 1e-12 * top) << "observation " << i;
    for (size_t q = 0; q < points.size(); ++q) {
      if (points[q] > top) continue;
      EXPECT_NEAR(predicted[q], points[q], 1e-12 * top) << "point " << points[q];
    }
  }
}

// A seeded table of weighted fits with zeros and robust fits of
// heavy-tailed data (a tenth of the responses off by 2 to 10) over
// well-spread predictors (a jittered grid, uniform values, or a coarse
// lattice whose ties the rule counts per predictor), direct surface, in
// either listing: every fitted value is the brute-force polynomial of its
// grown neighbourhood (where that is not near-singular, which the
// pseudoinverse solves), and every value stays near the responses of
// positive weight that carry it: a weighted mean within their range, a
// local line or quadratic no farther outside it than its extrapolation
// reaches (at most 32 and 512 times the range over this table; once 1e14
// times and more).  About a tenth of the neighbourhoods grow.
TEST(NeighbourhoodRule, RandomTableAgreesWithBruteForce) {
  std::mt19937_64 gen(2027);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double reach[3] = {1e-9, 64.0, 1024.0};
  int fits = 0, grown = 0;
  for (int t = 0; t < 2000; ++t) {
    const int p = 1 + static_cast<int>(gen() % 2);
    const int n = 20 + static_cast<int>(gen() % 40);
    const int degree = static_cast<int>(gen() % 3);
    const bool robust = gen() % 2 == 0;
    const int layout = static_cast<int>(gen() % 3);
    const std::size_t un = static_cast<std::size_t>(n);
    std::vector<double> x(un * static_cast<std::size_t>(p)), y(un), w(un, 1.0);
    const int side = p == 1 ? n : static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    for (std::size_t i = 0; i < un; ++i)
      for (int j = 0; j < p; ++j) {
        double v = u(gen);
        const int cell = j == 0 ? static_cast<int>(i) % side : static_cast<int>(i) / side;
        if (layout == 0) v = (cell + 0.2 + 0.6 * u(gen)) / side;
        if (layout == 2) v = std::floor((p == 1 ? 8.0 : 5.0) * v) / 4.0;
        x[static_cast<std::size_t>(j) * un + i] = v;
      }
    for (std::size_t i = 0; i < un; ++i) {
      y[i] = std::sin(4.0 * x[i]) + (p == 2 ? x[un + i] : 0.0);
      y[i] += robust ? 0.1 * normal(gen) + (u(gen) < 0.1 ? (u(gen) < 0.5 ? -1.0 : 1.0) * (2.0 + 8.0 * u(gen)) : 0.0)
                     : 0.2 * (u(gen) - 0.5);
      if (!robust || gen() % 4 == 0) w[i] = u(gen) < 0.4 ? 0.0 : 0.5 + 1.5 * u(gen);
    }
    w[gen() % un] = 1.0;
    const int terms = degree == 0 ? 1 : degree == 1 ? p + 1 : (p + 2) * (p + 1) / 2;
    options o;
    o.degree = degree;
    o.family = robust ? "symmetric" : "gaussian";
    o.span = std::max(0.15 + 0.75 * u(gen), (terms + 1.0) / n);
    o.independent = static_cast<int>(gen() % 2);
    SCOPED_TRACE("case " + std::to_string(t) + ": layout " + std::to_string(layout) + ", n " + std::to_string(n) +
                 ", p " + std::to_string(p) + ", " + describe(o) + ", span " + std::to_string(o.span));
    const outcome r = fit(x, y, w, p, o);
    ASSERT_EQ(r.status, 0);
    const double top = max_abs(y);
    for (std::size_t i = 0; i < un; ++i) {
      std::vector<double> z(static_cast<std::size_t>(p));
      for (int j = 0; j < p; ++j) z[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(j) * un + i];
      const testing::grown_fit g = testing::reference_grown_fit(x, y, r.combined, n, p, z.data(), o.span, degree);
      ++fits;
      grown += g.grown ? 1 : 0;
      if (!g.near_singular) {
        ASSERT_NEAR(r.fitted[i], g.value, 1e-8 * top) << "observation " << i;
      }
      const double range = std::max(g.highest - g.lowest, 1e-12 * top);
      ASSERT_LE(r.fitted[i], g.highest + reach[g.degree] * range + 1e-12 * top) << "observation " << i;
      ASSERT_GE(r.fitted[i], g.lowest - reach[g.degree] * range - 1e-12 * top) << "observation " << i;
    }
  }
  EXPECT_GT(grown, fits / 20);
}

// Grown neighbourhoods are the same, bit for bit, for every number of
// threads and whether the fits are made whole or in blocks of rows: a
// weighted fit with many zero weights and a robust one, both surfaces.
TEST(NeighbourhoodRule, GrownFitsAreTheSameOnEveryThreadCountAndInBlocks) {
  const int n = 1200;
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(2 * n), y(n), w(n);
  for (int i = 0; i < n; ++i) {
    x[size_t(i)] = u(gen);
    x[size_t(n + i)] = std::floor(4 * u(gen));
    y[size_t(i)] = std::sin(5 * x[size_t(i)]) + x[size_t(n + i)] + (i % 17 == 0 ? 30.0 : 0.1 * u(gen));
    w[size_t(i)] = u(gen) < 0.9 ? 0.0 : 1.0;
  }
  for (const char* family : {"gaussian", "symmetric"})
    for (const char* surface : {"interpolate", "direct"}) {
      options o;
      o.span = 0.03, o.degree = 2, o.family = family, o.surface = surface;
      o.thresholds.min_parallel_work = 1.0;
      SCOPED_TRACE(describe(o));
      const outcome one = fit(x, y, w, 2, o);
      ASSERT_EQ(one.status, 0);
      o.threads = 4;
      const outcome four = fit(x, y, w, 2, o);
      o.thresholds.blocked_fit_rows = 16;
      o.thresholds.blocked_fit_min_neighbours = 16;
      const outcome blocked = fit(x, y, w, 2, o);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(one.fitted[size_t(i)], four.fitted[size_t(i)]) << "observation " << i;
        ASSERT_EQ(one.fitted[size_t(i)], blocked.fitted[size_t(i)]) << "observation " << i;
      }
      EXPECT_LT(max_abs(one.fitted), 2 * max_abs(y));
    }
}

// Prior weights times a constant c change neither the fitted values nor
// the standard errors; the residual scale goes with sqrt(c).  Weights 1, 2
// and 4 times c, so that each product is exact, up to the largest double
// and down to the smallest subnormal.
TEST(WeightMagnitudes, ScalingTheWeightsChangesNoFitNorError) {
  const int n = 40;
  std::vector<double> x(2 * n), y(n), base(n);
  for (int i = 0; i < n; ++i) {
    x[size_t(i)] = (i + 0.5) / n;
    x[size_t(n + i)] = std::fmod(0.37 * i, 1.0);
    y[size_t(i)] = std::sin(6 * x[size_t(i)]) + x[size_t(n + i)] + 0.2 * std::cos(17.0 * i) + (i == 9 ? 3.0 : 0.0);
    base[size_t(i)] = double(1 << (i % 3));
  }
  for (int p : {1, 2})
    for (const char* family : {"gaussian", "symmetric"})
      for (const char* surface : {"interpolate", "direct"}) {
        options o;
        o.family = family, o.surface = surface, o.statistics = "exact", o.normalize = 1;
        const std::vector<double> xp(x.begin(), x.begin() + p * n);
        const outcome ref = fit(xp, y, base, p, o, true);
        ASSERT_EQ(ref.status, 0);
        const double top = max_abs(y);
        for (double c : {1.7e308 / 4, 1e-310, 5e-324, 1000.0, 3.3e-7}) {
          SCOPED_TRACE(describe(o) + ", p " + std::to_string(p) + ", c " + std::to_string(c));
          std::vector<double> w(static_cast<size_t>(n));
          for (int i = 0; i < n; ++i) w[size_t(i)] = c * base[size_t(i)];
          const outcome r = fit(xp, y, w, p, o, true);
          ASSERT_EQ(r.status, 0);
          EXPECT_NEAR(r.residual_sd / std::sqrt(c), ref.residual_sd, 1e-10 * ref.residual_sd);
          for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(r.fitted[size_t(i)], ref.fitted[size_t(i)], 1e-12 * top) << "observation " << i;
            EXPECT_NEAR(r.standard_errors[size_t(i)], ref.standard_errors[size_t(i)],
                        1e-10 * ref.standard_errors[size_t(i)])
                << "observation " << i;
          }
        }
      }
}

// One response far beyond 39 of order 1 in a robust fit: its bisquare
// weight is 0, and the residual scale and the standard errors are those of
// any other gross outlier (once 0 at 1e200: the others' residuals
// underflowed in units of the largest response).
TEST(FarObservations, ResponseFarOutInARobustFit) {
  const int n = 40;
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) x[size_t(i)] = (i + 0.5) / n, y[size_t(i)] = std::sin(5 * x[size_t(i)]) + 0.1 * std::cos(13.0 * i);
  for (const char* surface : {"interpolate", "direct"}) {
    options o;
    o.family = "symmetric", o.surface = surface;
    std::vector<double> yy = y;
    yy[17] = 1e100;
    const outcome ref = fit(x, yy, {}, 1, o, true);
    ASSERT_EQ(ref.status, 0);
    ASSERT_GT(ref.residual_sd, 0.05);
    for (double far : {1e160, 1e200, 1e300, std::numeric_limits<double>::max()}) {
      SCOPED_TRACE(std::string(surface) + ", y = " + std::to_string(far));
      yy[17] = far;
      const outcome r = fit(x, yy, {}, 1, o, true);
      ASSERT_EQ(r.status, 0);
      EXPECT_NEAR(r.residual_sd, ref.residual_sd, 1e-9 * ref.residual_sd);
      for (int i = 0; i < n; ++i) {
        if (i == 17) continue;
        EXPECT_NEAR(r.fitted[size_t(i)], ref.fitted[size_t(i)], 1e-9) << "observation " << i;
        EXPECT_NEAR(r.standard_errors[size_t(i)], ref.standard_errors[size_t(i)], 1e-9 * ref.standard_errors[size_t(i)]);
      }
    }
  }
}

// One predictor value far out among 39 of order 1 (p = 1, span 0.77:
// thirty neighbours of 40 or of 39).  It lies in none of the others'
// neighbourhoods, so on the direct surface their fits are those without it
// (once moved by 1e-4 at 1e160 and 0.7 at 1e200: the predictor was taken in
// units of the whole range, and the others' squared distances
// underflowed).  On the interpolated surface the value at the far
// observation is the direct surface's there (once -828 392 at 1e10 and
// -2.4e195, with an infinite residual scale, at 1e200), and every
// statistic is a number.  (A value at the largest double may end the
// interpolated fit with status 13, its box reaching beyond.)
TEST(FarObservations, PredictorFarOut) {
  const int n = 40;
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) x[size_t(i)] = (i + 0.5) / n, y[size_t(i)] = std::sin(5 * x[size_t(i)]) + 0.1 * std::cos(13.0 * i);
  const double top = max_abs(y);
  options o;
  o.span = 0.77;
  const outcome without = fit(std::vector<double>(x.begin(), x.end() - 1), std::vector<double>(y.begin(), y.end() - 1),
                              {}, 1, o);
  ASSERT_EQ(without.status, 0);
  for (double far : {1e10, 1e160, 1e200, 1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE("x = " + std::to_string(far));
    std::vector<double> xx = x;
    xx[n - 1] = far;
    o.surface = "direct";
    const outcome direct = fit(xx, y, {}, 1, o);
    ASSERT_EQ(direct.status, 0);
    for (int i = 0; i + 1 < n; ++i)
      EXPECT_NEAR(direct.fitted[size_t(i)], without.fitted[size_t(i)], 1e-9 * top) << "observation " << i;
    o.surface = "interpolate";
    const outcome interpolated = fit(xx, y, {}, 1, o);
    // At the largest double the tree's box (the range widened by 0.5 %)
    // lies beyond it: a status, never a number that is not one.
    if (far == std::numeric_limits<double>::max() && interpolated.status == status_not_representable) continue;
    ASSERT_EQ(interpolated.status, 0);
    EXPECT_NEAR(interpolated.fitted[n - 1], direct.fitted[n - 1], 1e-9 * top);
    EXPECT_TRUE(std::isfinite(interpolated.residual_sd));
    for (double v : interpolated.fitted) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace quarvel
