#include "front/robust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "support/front_calls.h"
#include "support/reference_loess.h"
#include "support/option_words.h"

namespace quarvel {
namespace {

std::vector<double> weights_of(std::vector<double> residuals) {
  const int n = static_cast<int>(residuals.size());
  std::vector<double> w(residuals.size());
  fit_context ctx;
  robustness_weights(ctx, vec1<const double>(residuals.data(), n), n, vec1<double>(w.data(), n));
  return w;
}

double bisquare(double u) { return (1 - u * u) * (1 - u * u); }

TEST(RobustnessWeights, WorkedExamples) {
  // Median |r| of (1, -2, 3, -4) is 2.5, so c = 15.
  std::vector<double> w = weights_of({1, -2, 3, -4});
  const double expected[4] = {bisquare(1.0 / 15), bisquare(2.0 / 15), bisquare(3.0 / 15), bisquare(4.0 / 15)};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(w[size_t(i)], expected[i]);
  EXPECT_DOUBLE_EQ(expected[0], (224.0 / 225) * (224.0 / 225));
  // n = 1: c = 1.8 and |r| = c / 6.
  EXPECT_DOUBLE_EQ(weights_of({0.3})[0], (1 - 1.0 / 36) * (1 - 1.0 / 36));
}

TEST(RobustnessWeights, BoundariesOfTheBisquare) {
  // Odd n with median 1 gives c = 6 exactly; 0.999 c and 0.001 c are the
  // bounds of the bisquare region.
  std::vector<double> w = weights_of({1, 1, 1, 0.999 * 6, 0.001 * 6, 10, 0.5});
  EXPECT_DOUBLE_EQ(w[3], bisquare(0.999));
  EXPECT_EQ(w[4], 1.0);
  EXPECT_EQ(w[5], 0.0);
  EXPECT_DOUBLE_EQ(w[6], bisquare(0.5 / 6));
}

TEST(RobustnessWeights, MostlyZeroResidualsGiveUnitWeights) {
  EXPECT_EQ(weights_of({0, 0, 0, 0}), std::vector<double>(4, 1.0));
  EXPECT_EQ(weights_of({0, 5, 0, -100, 0}), std::vector<double>(5, 1.0));
}

std::vector<double> pseudo_of(const std::vector<double>& y, const std::vector<double>& fitted,
                              const std::vector<double>& prior, const std::vector<double>& combined) {
  const int n = static_cast<int>(y.size());
  std::vector<double> out(y.size());
  fit_context ctx;
  pseudovalues(ctx, n, vec1<const double>(y.data(), n), vec1<const double>(fitted.data(), n),
               vec1<const double>(prior.data(), n), vec1<const double>(combined.data(), n), vec1<double>(out.data(), n));
  return out;
}

TEST(Pseudovalues, WorkedExample) {
  std::vector<double> ones(4, 1.0);
  std::vector<double> v = pseudo_of({1, 2, 3, 4}, {1.5, 1.5, 2.5, 4.5}, ones, ones);
  const double expected[4] = {57.0 / 62, 129.0 / 62, 191.0 / 62, 243.0 / 62};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(v[size_t(i)], expected[i]);
}

TEST(Pseudovalues, ZeroMedianDoesNotDivideByZero) {
  // Three of five residuals vanish: the scale is 0, the correction factors
  // are taken as 1, and with unit weights the pseudovalues are the data.
  std::vector<double> ones(5, 1.0);
  std::vector<double> y = {1, 2, 3, 10, -4};
  std::vector<double> v = pseudo_of(y, {1, 2, 3, 4, 5}, ones, ones);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(std::isfinite(v[size_t(i)]));
    EXPECT_DOUBLE_EQ(v[size_t(i)], y[size_t(i)]);
  }
}

TEST(RobustFit, FollowsTheTrendWhereLeastSquaresIsPulledByOutliers) {
  const int n = 200;
  testing::smooth_data d = testing::make_smooth_data(n, 1, 0.05, 77);
  auto fit = [&](const std::vector<double>& y, const char* family) {
    fit_record r;
    model_setup(d.x.data(), y.data(), n, 1, r);
    r.model.family = testing::word(family);
    EXPECT_EQ(fit_model(r), 0);
    return r;
  };
  // The least-squares smooth of the clean data is the trend to follow.
  fit_record clean = fit(d.y, "gaussian");
  std::vector<double> y = d.y;
  std::vector<int> outliers;
  for (int i = 0; i < n; ++i)
    if (d.x[size_t(i)] > 0.4 && d.x[size_t(i)] < 0.6 && outliers.size() < 8) outliers.push_back(i);
  for (int i : outliers) y[size_t(i)] += 8.0;
  fit_record ls = fit(y, "gaussian");
  fit_record robust = fit(y, "symmetric");

  double ls_dev = 0, robust_dev = 0;
  for (int i = 0; i < n; ++i) {
    ls_dev = std::max(ls_dev, std::fabs(ls.outputs.fitted[size_t(i)] - clean.outputs.fitted[size_t(i)]));
    robust_dev = std::max(robust_dev, std::fabs(robust.outputs.fitted[size_t(i)] - clean.outputs.fitted[size_t(i)]));
  }
  EXPECT_GT(ls_dev, 0.3);
  EXPECT_LT(robust_dev, 0.05);
  for (int i : outliers) EXPECT_LT(robust.outputs.robust_weights[size_t(i)], 0.05);
  // The residual scale of the robust fit comes from the pseudovalue smooth
  // and reflects the noise, not the outliers.
  EXPECT_LT(robust.outputs.residual_sd, 2 * clean.outputs.residual_sd);
  EXPECT_GT(ls.outputs.residual_sd, 5 * clean.outputs.residual_sd);
}

}  // namespace
}  // namespace quarvel
