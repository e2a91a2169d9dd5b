// The inference summaries on real fits: the F test tells curved data from
// straight, and the pointwise intervals cover a known curve at about their
// nominal rate.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "front/predict.h"
#include "inference/summaries.h"
#include "support/front_calls.h"

namespace quarvel {
namespace {

struct sample {
  std::vector<double> x, y;
};

// The generator is seeded here and each x is drawn before the noise of its y, so one seed gives
// the same sample on every run with a given standard library; reordering the draws changes the
// data behind the thresholds below.
sample draw(int n, double (*truth)(double), double noise, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, noise);
  sample s;
  for (int i = 0; i < n; ++i) {
    s.x.push_back(unif(gen));
    s.y.push_back(truth(s.x.back()) + normal(gen));
  }
  return s;
}

fit_record fit(const sample& s, int degree) {
  fit_record r;
  model_setup(s.x.data(), s.y.data(), int(s.x.size()), 1, r);
  r.model.degree = degree;
  r.control.statistics = statistics_kind::exact;
  EXPECT_EQ(fit_model(r), 0);
  return r;
}

double curved(double x) { return 6.0 * (x - 0.5) * (x - 0.5) * (x - 0.2); }
double straight(double x) { return 1.0 + 2.0 * x; }

TEST(CompareFits, LocalLinesAgainstLocalQuadratics) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    fit_comparison curved_test, straight_test;
    {
      sample s = draw(300, curved, 0.05, seed);
      // Both fits get the same sample, so they differ only in degree, the lower one passed first.
      compare_fits(fit(s, 1), fit(s, 2), curved_test);
    }
    {
      sample s = draw(300, straight, 0.05, 100 + seed);
      compare_fits(fit(s, 1), fit(s, 2), straight_test);
    }
    EXPECT_LT(curved_test.p_value, 1e-3) << "seed " << seed;
    EXPECT_GT(straight_test.p_value, 0.01) << "seed " << seed;
    EXPECT_GT(curved_test.f_value, straight_test.f_value);
    EXPECT_GT(curved_test.numerator_df, 0.0);
    EXPECT_GT(curved_test.denominator_df, 200.0);
  }
}

TEST(PointwiseIntervals, CoverTheTrueCurveAtAboutTheNominalRate) {
  // A gentle curve, where the smooth's bias is small against its noise.
  auto truth = [](double x) { return 0.5 * x + 0.2 * std::sin(2.0 * x); };
  // The unary plus turns the captureless lambda into the plain function pointer that draw takes.
  static double (*truth_fn)(double) = +truth;
  const int m = 300;
  int covered = 0, total = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    sample s = draw(400, truth_fn, 0.3, 1000 + seed);
    fit_record r = fit(s, 1);
    std::vector<double> points(m);
    // Midpoints of m equal cells of [0.05, 0.95], from 0.0515 to 0.9485, which stay clear of the
    // ends of the data.
    for (int q = 0; q < m; ++q) points[size_t(q)] = 0.05 + 0.9 * (q + 0.5) / m;
    // The truth is evaluated at this copy, whatever predict does with the buffer it is handed.
    const std::vector<double> at = points;
    prediction_record pr;
    predict(points.data(), m, r, pr, 1);
    interval_set iv;
    pointwise_intervals(pr, m, 0.95, iv);
    for (int q = 0; q < m; ++q) {
      ASSERT_LT(iv.lower[size_t(q)], iv.upper[size_t(q)]);
      const double t = truth_fn(at[size_t(q)]);
      covered += (iv.lower[size_t(q)] <= t && t <= iv.upper[size_t(q)]) ? 1 : 0;
      ++total;
    }
    interval_set_release(iv);
  }
  const double rate = double(covered) / total;
  // Of 4 * 300 = 1200 checks at least 1021 must hit; the slack below 0.95 allows for smoothing
  // bias and for neighbouring points sharing one fit's error.
  EXPECT_GT(rate, 0.85);
  EXPECT_LE(rate, 1.0);
}

}  // namespace
}  // namespace quarvel
