// Data of extreme but finite magnitude.  The fit is invariant to the units
// of the predictors and linear in the responses, so scaled data must give
// the scaled fit; what a double cannot hold is a status, never a NaN with
// success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "support/front_calls.h"
#include "support/option_words.h"
#include "front/predict.h"
#include "quarvel.h"

namespace quarvel {
namespace {

struct fit_result {
  int status = -1;
  std::vector<double> fitted, predicted;
};

// Fits x (n * p, predictor-major) and y with the entry's options, and
// predicts at new points (m * p).
fit_result fit(const std::vector<double>& x, const std::vector<double>& y, int p, std::vector<double> new_points = {}) {
  const int n = static_cast<int>(y.size());
  const int m = static_cast<int>(new_points.size()) / p;
  fit_record r;
  model_setup(x.data(), y.data(), n, p, r);
  fit_result out;
  out.status = fit_model(r);
  if (out.status == 0) {
    out.fitted.assign(r.outputs.fitted.begin(), r.outputs.fitted.end());
    prediction_record pr;
    predict(new_points.data(), m, r, pr, 0);
    out.predicted.assign(pr.values.begin(), pr.values.end());
    prediction_release(pr);
  }
  model_release(r);
  return out;
}

double largest_relative_difference(const std::vector<double>& a, const std::vector<double>& b, double scale = 1.0) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(a[i] - b[i] * scale) / std::max(std::fabs(b[i] * scale), std::numeric_limits<double>::min());
    worst = std::max(worst, std::isnan(d) ? std::numeric_limits<double>::infinity() : d);
  }
  return worst;
}

constexpr int n = 50;

// One predictor x = i * unit, a wiggly response, new points inside and
// beyond the data.
struct unit_case {
  const char* name;
  double unit;
};

void PrintTo(const unit_case& c, std::ostream* os) { *os << c.name; }

const unit_case unit_cases[] = {
    {"e_minus_150", 1e-150}, {"e_minus_100", 1e-100}, {"e_minus_48", 1e-48}, {"e_minus_42", 1e-42},
    {"e_minus_30", 1e-30},   {"e_plus_30", 1e30},     {"e_plus_100", 1e100}, {"e_plus_150", 1e150},
    {"three_e152", 3e152},   {"four_e152", 4e152},    {"e_plus_300", 1e300},
    {"subnormal", 0x1p-1070},  // every x a subnormal but 0
};

class PredictorUnits : public ::testing::TestWithParam<unit_case> {};

TEST_P(PredictorUnits, FitIsThatOfUnitSpacing) {
  const double unit = GetParam().unit;
  std::vector<double> x(n), xs(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = i;
    xs[i] = i * unit;
    y[i] = std::sin(0.3 * i) + 0.1 * i;
  }
  const std::vector<double> z = {-3.0, 0.5, 17.25, 49.0, 60.0};
  std::vector<double> zs(z.size());
  for (std::size_t q = 0; q < z.size(); ++q) zs[q] = z[q] * unit;
  const fit_result base = fit(x, y, 1, z);
  const fit_result scaled = fit(xs, y, 1, zs);
  ASSERT_EQ(scaled.status, 0);
  EXPECT_LE(largest_relative_difference(scaled.fitted, base.fitted), 1e-9);
  EXPECT_LE(largest_relative_difference(scaled.predicted, base.predicted), 1e-9);
}

// Exactly linear data are reproduced at every scale.
TEST_P(PredictorUnits, LinearDataReproduced) {
  const double unit = GetParam().unit;
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = i * unit;
    y[i] = 3.0 - 0.5 * i;
  }
  const fit_result r = fit(x, y, 1);
  ASSERT_EQ(r.status, 0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(r.fitted[i], y[i], 1e-9 * 24.5) << "observation " << i;
}

// Every power of ten up to 10^+-150 (units that are not powers of two, so
// the predictors are rounded differently at each k): the fit and the
// predictions are those of unit spacing to 1e-9 relative.
TEST(PredictorUnitsSweep, EveryPowerOfTenTo150) {
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = i;
    y[i] = std::sin(0.3 * i) + 0.1 * i;
  }
  const std::vector<double> z = {-3.0, 0.5, 17.25, 49.0, 60.0};
  const fit_result base = fit(x, y, 1, z);
  for (int k = -150; k <= 150; ++k) {
    const double unit = std::pow(10.0, k);
    std::vector<double> xs(n), zs(z.size());
    for (int i = 0; i < n; ++i) xs[i] = i * unit;
    for (std::size_t q = 0; q < z.size(); ++q) zs[q] = z[q] * unit;
    const fit_result scaled = fit(xs, y, 1, zs);
    ASSERT_EQ(scaled.status, 0) << "k = " << k;
    EXPECT_LE(largest_relative_difference(scaled.fitted, base.fitted), 1e-9) << "k = " << k;
    EXPECT_LE(largest_relative_difference(scaled.predicted, base.predicted), 1e-9) << "k = " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Scaled, PredictorUnits, ::testing::ValuesIn(unit_cases),
                         [](const ::testing::TestParamInfo<unit_case>& info) { return std::string(info.param.name); });

// Responses up to the largest double: the fit of c * y is c times the fit of
// y, at the observations and at new points.
TEST(ResponseUnits, FitIsLinearInTheResponses) {
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = i;
    y[i] = 0.75 + 0.25 * std::sin(0.3 * i);  // within [0.5, 1]
  }
  const std::vector<double> z = {0.5, 17.25, 48.0};
  const fit_result base = fit(x, y, 1, z);
  for (double c : {1e-300, 0x1p-1000, 1e300, 2.9e307, 3e307, 1e308, std::numeric_limits<double>::max()}) {
    std::vector<double> ys(n);
    for (int i = 0; i < n; ++i) ys[i] = c * y[i];
    const fit_result r = fit(x, ys, 1, z);
    ASSERT_EQ(r.status, 0) << c;
    EXPECT_LE(largest_relative_difference(r.fitted, base.fitted, c), 1e-9) << c;
    EXPECT_LE(largest_relative_difference(r.predicted, base.predicted, c), 1e-9) << c;
  }
  // Constant responses at the largest double come back as themselves (to
  // rounding, which may not round past the largest double).
  const double top = std::numeric_limits<double>::max();
  const fit_result r = fit(x, std::vector<double>(n, top), 1, z);
  ASSERT_EQ(r.status, 0);
  for (double v : r.fitted) EXPECT_LE(top - v, 1e-12 * top);
  for (double v : r.predicted) EXPECT_LE(top - v, 1e-12 * top);
}

// A fitted value beyond the largest double: a jump from minus to plus the
// largest double over the last two of ten observations, which the local
// line overshoots.
TEST(ResponseUnits, UnrepresentableFitIsAStatus) {
  const double top = std::numeric_limits<double>::max();
  std::vector<double> x(10), y(10);
  for (int i = 0; i < 10; ++i) {
    x[i] = i;
    y[i] = i < 8 ? -top : top;
  }
  EXPECT_EQ(fit(x, y, 1).status, status_not_representable);
}

// Two predictors scaled by trimmed spreads far from 1: the squares of the
// spread must neither underflow (once refused as a zero spread) nor overflow.
TEST(TrimmedSpread, ExtremeSpreadsAreScaled) {
  for (double spread : {1e-150, 3e-170, 1e-300, 1e150, 1e300}) {
    std::vector<double> x(2 * 100), y(100);
    for (int i = 0; i < 100; ++i) {
      x[i] = (i % 10) * spread;
      x[100 + i] = (i / 10) * 0.1;
      y[i] = 1.0 + 2.0 * (i % 10) + 3.0 * x[100 + i];
    }
    const fit_result r = fit(x, y, 2);
    ASSERT_EQ(r.status, 0) << spread;
    // Linear data: reproduced to 1e-9 of the range of y (21).
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(r.fitted[i], y[i], 1e-9 * 21.0) << spread << " observation " << i;
  }
}

// Unnormalized predictors of very different sizes: x2 spans 1e-200 (or
// 1e-40) beside x1 on [0, 1], and y is a plane in both.  The box keeps x2's
// own extent, so the interpolated surface, which blends the vertex slopes
// along x2 (3 / range) across the box, reproduces the plane as the direct
// one does (once the box was 1e-32 wide along x2, 1e168 times the data's
// extent, and the fits were off by many orders of magnitude).
TEST(PredictorUnits, TinyUnnormalizedPredictorBesideAnOrdinaryOne) {
  for (double range : {1e-40, 1e-200}) {
    for (const char* surface : {"interpolate", "direct"}) {
      const int count = 120;
      std::mt19937 gen(29);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      std::vector<double> x(2 * count), y(count);
      for (int i = 0; i < count; ++i) {
        x[i] = u(gen);
        x[count + i] = u(gen) * range;
        y[i] = 1.0 + 2.0 * x[i] + 3.0 * (x[count + i] / range);
      }
      fit_record r;
      model_setup(x.data(), y.data(), count, 2, r);
      r.model.normalize = 0;
      r.control.surface = testing::word(surface);
      ASSERT_EQ(fit_model(r), 0);
      for (int i = 0; i < count; ++i)
        EXPECT_NEAR(r.outputs.fitted[static_cast<std::size_t>(i)], y[i], 1e-9 * 5.0)
            << surface << ", range " << range << ", observation " << i;
      model_release(r);
    }
  }
}

// A predictor value more than the largest double away in trimmed spreads
// (the spread of the others 1e-10 or 1e-200, one value at 1e300): its
// scaled coordinate cannot be represented, whichever surface, so the fit
// ends with status 13 instead of fitting at an infinite coordinate.
TEST(TrimmedSpread, OutlierBeyondTheLargestDoubleInSpreadsIsAStatus) {
  for (double spread : {1e-10, 1e-200}) {
    for (const char* surface : {"interpolate", "direct"}) {
      std::vector<double> x(2 * 100), y(100);
      for (int i = 0; i < 100; ++i) {
        x[i] = (i % 10) * 0.1;
        x[100 + i] = (i / 10) * spread;
        y[i] = 1.0 + x[i];
      }
      x[100 + 37] = 1e300;
      fit_record r;
      model_setup(x.data(), y.data(), 100, 2, r);
      r.control.surface = testing::word(surface);
      EXPECT_EQ(fit_model(r), status_not_representable) << surface << ", spread " << spread;
      model_release(r);
    }
  }
  // A later predictor without spread is the earlier check (status 8), and
  // every scale up to it is reported.
  std::vector<double> x(3 * 100), y(100, 1.0);
  for (int i = 0; i < 100; ++i) {
    x[i] = (i % 10) * 1e-10;
    x[100 + i] = (i / 10) * 0.1;
    x[200 + i] = 4.0;
  }
  x[3] = 1e300;
  fit_record r;
  model_setup(x.data(), y.data(), 100, 3, r);
  EXPECT_EQ(fit_model(r), status_zero_scale);
  EXPECT_GT(r.outputs.predictor_scales[1], 0.0);
  EXPECT_EQ(r.outputs.predictor_scales[2], 0.0);
  model_release(r);
}

// One observation of two predictors far beyond the others (the trimmed
// spreads leave it out, so it stays far in the scaled units): the squared
// distances from it to the rest exceed the largest double from about 1e154
// on.  The local fits near it work in units in which they do not, so the
// direct surface reproduces a plane at every magnitude and the interpolated
// one stays a number.  (Its cells then span the outlier's range, and their
// cubic blending cannot resolve the other observations: its values are not
// compared.)
TEST(OutlyingObservation, DistancesBeyondTheLargestDouble) {
  constexpr int m = 100;
  for (double far : {1e20, 1e154, 1e200, 1e300}) {
    std::vector<double> x(2 * m), y(m);
    for (int i = 0; i < m; ++i) {
      x[i] = (i % 10) * 0.1 + 0.003 * (i / 10);
      x[m + i] = (i / 10) * 0.1;
    }
    x[7] = far;
    for (int i = 0; i < m; ++i) y[i] = 1.0 + 2.0 * x[i] + 3.0 * x[m + i];
    for (const char* surface : {"direct", "interpolate"}) {
      char trace[64];
      std::snprintf(trace, sizeof trace, "%s, outlier at %g", surface, far);
      SCOPED_TRACE(trace);
      fit_record r;
      model_setup(x.data(), y.data(), m, 2, r);
      r.control.surface = testing::word(surface);
      const int status = fit_model(r);
      ASSERT_EQ(status, 0);
      for (int i = 0; i < m; ++i) {
        const double v = r.outputs.fitted[static_cast<std::size_t>(i)];
        ASSERT_TRUE(std::isfinite(v)) << "observation " << i;
        if (surface[0] == 'd') {
          EXPECT_NEAR(v, y[i], 1e-9 * std::fabs(y[i])) << "observation " << i;
        }
      }
      model_release(r);
    }
  }
}

// New points far outside the box: the cubic of the nearest cell overflows,
// and the value saturates to an infinity instead of becoming NaN, for one
// coordinate far out or all of them, with one to three predictors.
TEST(FarNewPoints, SaturateInsteadOfNaN) {
  for (int p = 1; p <= 3; ++p) {
    const int count = 60;
    std::vector<double> x(static_cast<std::size_t>(count * p)), y(count);
    for (int i = 0; i < count; ++i) {
      y[i] = 1.0;
      for (int j = 0; j < p; ++j) {
        const double v = ((i * (7 + 4 * j)) % count) / double(count - 1);
        x[static_cast<std::size_t>(j * count + i)] = v;
        y[i] += (2.0 + j) * v + 0.1 * std::sin(20.0 * v);
      }
    }
    const double far[] = {1e10, 1e50, 1e102, -1e150, 1e200, -1e300, 1.7e308, -std::numeric_limits<double>::max()};
    const int m = 2 * static_cast<int>(std::size(far));
    std::vector<double> z(static_cast<std::size_t>(m * p), 0.5);
    for (int q = 0; q < m / 2; ++q) {
      z[static_cast<std::size_t>(q)] = far[q];                                             // first coordinate only
      for (int j = 0; j < p; ++j) z[static_cast<std::size_t>(j * m + m / 2 + q)] = far[q];  // every coordinate
    }
    const fit_result r = fit(x, y, p, z);
    ASSERT_EQ(r.status, 0);
    for (int q = 0; q < m; ++q) EXPECT_FALSE(std::isnan(r.predicted[static_cast<std::size_t>(q)])) << "p " << p << " point " << q;
  }
}

// Without standard errors a prediction allocates no array for them.
TEST(FarNewPoints, NoStandardErrorArrayUnlessAsked) {
  std::vector<double> x(30), y(30);
  for (int i = 0; i < 30; ++i) x[i] = y[i] = i;
  fit_record r;
  model_setup(x.data(), y.data(), 30, 1, r);
  ASSERT_EQ(fit_model(r), 0);
  std::vector<double> z(1000, 3.5);
  prediction_record without, with;
  predict(z.data(), 1000, r, without, 0);
  EXPECT_EQ(without.values.size(), 1000u);
  EXPECT_EQ(without.standard_errors.size(), 0u);
  predict(z.data(), 1000, r, with, 1);
  EXPECT_EQ(with.standard_errors.size(), 1000u);
  prediction_release(without);
  prediction_release(with);
  model_release(r);
}

// Random finite data of hostile magnitudes through the exported entry: each
// predictor of 10^-300 to 10^300 (shifted or not) as ties on five levels, an
// even ramp or uniform values, sometimes with one value up to 1e300; y of
// 10^-300 to 10^308, a quarter of it at one value.  A call either succeeds
// with finite fitted values and predictions at the data that are numbers,
// or says why not (8: no spread; 13: not representable), writing nothing.
TEST(HostileMagnitudes, SuccessNeverCarriesANaN) {
  std::mt19937_64 gen(19);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int failures = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    const int p = 1 + static_cast<int>(gen() % 4), count = 10 + static_cast<int>(gen() % 150);
    const std::size_t un = static_cast<std::size_t>(count);
    std::vector<double> x(un * static_cast<std::size_t>(p)), y(un);
    for (int j = 0; j < p; ++j) {
      const double scale = std::pow(10.0, -300.0 + 600.0 * u(gen));
      const double shift = gen() % 3 == 0 ? scale * 1e3 * u(gen) : 0.0;
      const int shape = static_cast<int>(gen() % 3);
      for (std::size_t i = 0; i < un; ++i) {
        const double v = shape == 0 ? std::floor(5.0 * u(gen)) : shape == 1 ? static_cast<double>(i) : u(gen);
        x[static_cast<std::size_t>(j) * un + i] = shift + scale * v;
      }
      if (gen() % 5 == 0) x[static_cast<std::size_t>(j) * un + gen() % un] = std::pow(10.0, 300.0 * u(gen));
    }
    const double size = std::pow(10.0, -300.0 + 608.0 * u(gen));
    for (double& v : y) v = size * (gen() % 4 == 0 ? 1.0 : 2.0 * u(gen) - 1.0);
    std::vector<double> new_points = x, fitted(un, -7.0), predicted(un, -7.0);
    const double n = count, dp = p, m = count, degree = 1;
    double error = 0;
    quarveldll(x.data(), y.data(), &n, &dp, fitted.data(), predicted.data(), new_points.data(), &m, nullptr, &degree,
               nullptr, &error);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", p = " + std::to_string(p) + ", n = " + std::to_string(count));
    if (error == 0) {
      for (std::size_t i = 0; i < un; ++i) {
        ASSERT_TRUE(std::isfinite(fitted[i])) << "observation " << i;
        ASSERT_FALSE(std::isnan(predicted[i])) << "new point " << i;
      }
    } else {
      ++failures;
      ASSERT_TRUE(error == status_zero_scale || error == status_not_representable) << error;
      for (std::size_t i = 0; i < un; ++i) ASSERT_EQ(fitted[i], -7.0);
    }
  }
  // Most of them are fitted.
  EXPECT_LT(failures, 1500 / 4);
}

}  // namespace
}  // namespace quarvel
