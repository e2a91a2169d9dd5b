// What the model library infers, checked by simulation and by data whose
// answer is known: robust fits against gross outliers, the F test of nested
// fits, the coverage of pointwise intervals, the variance of a fitted value
// under unequal prior weights, span selection and the progress callback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/model_library.h"

namespace quarvel {
namespace {

using testing::default_options;
using testing::fit_model;
using testing::model_handle;
using testing::model_library;
using testing::predict_values;
using testing::read_fitted;
using testing::read_summary;

constexpr double pi = 3.14159265358979323846;

// The rows of a two-column data set of the examples after its header:
// row(first field, second field).
template <class Row>
void read_two_columns(const char* name, Row&& row) {
  std::ifstream file(std::string(QUARVEL_EXAMPLES_DATA) + "/" + name);
  ASSERT_TRUE(file.good()) << name;
  std::string line;
  std::getline(file, line);
  while (std::getline(file, line)) {
    const std::size_t comma = line.find(',');
    row(line.substr(0, comma), line.substr(comma + 1));
  }
}

// Places x at the midpoints of n equal cells, so the ends lo and hi are not hit: n = 2 over 0 to 1
// gives 0.25 and 0.75. With lo < hi the result is increasing.
std::vector<double> evenly(int n, double lo, double hi) {
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = lo + (hi - lo) * (i + 0.5) / n;
  return x;
}

// Fits the same contaminated data with and without the symmetric family and measures both against
// the noise-free curve, not against y, since y holds the outliers.
TEST(RobustFit, ResistsGrossOutliers) {
  const int n = 120;
  const std::vector<double> x = evenly(n, 0, 1);
  std::mt19937_64 gen(17);
  std::normal_distribution<double> noise(0.0, 0.1);
  std::vector<double> y(n), truth(n);
  // The inner assignment stores the noise-free value in truth before the noise is added to form y.
  for (int i = 0; i < n; ++i) y[i] = (truth[i] = std::sin(2 * pi * x[i])) + noise(gen);
  std::vector<int> outliers;
  // Shifts the ten points 5, 17, ..., 113 by 15, which is 150 noise standard deviations. A span of
  // 0.3 takes about 36 of the 120 points, so a typical neighbourhood holds three outliers.
  for (int i = 5; i < n; i += 12) {
    y[i] += 15;
    outliers.push_back(i);
  }
  for (const char* surface : {"interpolate", "direct"}) {
    SCOPED_TRACE(surface);
    quarvel_options o = default_options();
    o.surface = surface;
    o.span = 0.3;
    o.degree = 2;
    model_handle plain = fit_model(o, x, y, 1);
    o.family = "symmetric";
    model_handle robust = fit_model(o, x, y, 1);
    const std::vector<double> fp = read_fitted(plain.get(), n), fr = read_fitted(robust.get(), n);
    double worst_plain = 0, worst_robust = 0;
    for (int i = 0; i < n; ++i) {
      worst_plain = std::max(worst_plain, std::fabs(fp[i] - truth[i]));
      worst_robust = std::max(worst_robust, std::fabs(fr[i] - truth[i]));
    }
    // The plain fit must be visibly pulled away; without this the bound on the robust fit could
    // pass on data that were too easy.
    EXPECT_GT(worst_plain, 1.0);
    EXPECT_LT(worst_robust, 0.15);
    std::vector<double> w(n), pseudo(n);
    ASSERT_EQ(model_library().model_robustness_weights(robust.get(), w.data()), 0);
    // The comparison with zero is exact: an outlier has to be rejected outright, not merely given
    // a small weight.
    for (int i : outliers) EXPECT_EQ(w[i], 0.0) << i;
    ASSERT_EQ(model_library().model_pseudovalues(robust.get(), pseudo.data()), 0);
    // This overwrites the robust fit's weights in w, so the outlier check has to come first. A fit
    // without robustness iterations must report exactly 1 for each point.
    ASSERT_EQ(model_library().model_robustness_weights(plain.get(), w.data()), 0);
    for (double v : w) EXPECT_EQ(v, 1.0);
  }
}

TEST(CompareFits, TheFTestTellsCurvedFromStraightData) {
  const int n = 100;
  const std::vector<double> x = evenly(n, 0, 1);
  std::mt19937_64 gen(23);
  std::normal_distribution<double> noise(0.0, 0.2);
  std::vector<double> curved(n), straight(n);
  for (int i = 0; i < n; ++i) {
    // One draw serves both responses, so the curved and the straight data differ in their mean
    // function and not in their noise.
    const double e = noise(gen);
    curved[i] = std::sin(2 * pi * x[i]) + e;
    straight[i] = 2 * x[i] + e;
  }
  // The checks in this lambda are EXPECT and not ASSERT because a fatal gtest assertion needs a
  // function returning void, and this one returns the comparison.
  auto test = [&](const std::vector<double>& y) {
    quarvel_options o = default_options();
    o.statistics = "exact";
    o.span = 0.4;
    o.degree = 2;
    model_handle local = fit_model(o, x, y, 1);
    o.span = 100;  // a global line: the smaller model
    o.degree = 1;
    model_handle line = fit_model(o, x, y, 1);
    quarvel_comparison ab, ba;
    EXPECT_EQ(model_library().compare_fits(local.get(), line.get(), &ab), 0);
    EXPECT_EQ(model_library().compare_fits(line.get(), local.get(), &ba), 0);
    // Swapping the arguments must not change a bit: compare_fits has to work out for itself which
    // fit is the larger one.
    EXPECT_EQ(ab.f_value, ba.f_value);
    EXPECT_EQ(ab.p_value, ba.p_value);
    // The denominator degrees of freedom are the larger fit's look-up df.
    const quarvel_summary s = read_summary(local.get());
    EXPECT_EQ(ab.denominator_df, s.lookup_df);
    EXPECT_GT(ab.numerator_df, 0.5);
    return ab;
  };
  const quarvel_comparison c = test(curved), s = test(straight);
  EXPECT_LT(c.p_value, 1e-6) << c.f_value;
  EXPECT_GT(c.p_value, 0.0) << c.f_value;  // the tail, not a difference rounded to 0
  // On truly straight data a p-value falls below 0.05 about once in twenty noise samples, so this
  // line depends on the seed. The output of std::normal_distribution may also differ between
  // standard libraries.
  EXPECT_GT(s.p_value, 0.05) << s.f_value;
}

// Replicates of y = f(x) + noise with f reproduced exactly by the local
// polynomial (a line under degree 1), so that the intervals are centred.
TEST(Intervals, CoverTheirLevelOnSimulatedData) {
  const int n = 100, m = 20, replicates = 300;
  // The evaluation points run from 0.0725 to 0.9275, inside the range of x, so no interval is
  // asked for by extrapolation.
  const std::vector<double> x = evenly(n, 0, 1), z = evenly(m, 0.05, 0.95);
  std::mt19937_64 gen(31);
  std::normal_distribution<double> noise(0.0, 0.5);
  int confidence_hits = 0, prediction_hits = 0;
  std::vector<double> y(n), se, lower(m), upper(m);
  quarvel_options o = default_options();
  o.span = 0.5;
  for (int r = 0; r < replicates; ++r) {
    for (int i = 0; i < n; ++i) y[i] = 1 + 3 * x[i] + noise(gen);
    model_handle fit = fit_model(o, x, y, 1);
    const std::vector<double> v = predict_values(fit.get(), z, 1, &se);
    ASSERT_EQ(model_library().intervals(fit.get(), m, v.data(), se.data(), 0.95, QUARVEL_INTERVAL_CONFIDENCE,
                                        lower.data(), upper.data()),
              0);
    // Each comparison chain yields 0 or 1 and is added to the counter; the target here is the true
    // mean at z[q], not an observation.
    for (int q = 0; q < m; ++q) confidence_hits += lower[q] <= 1 + 3 * z[q] && 1 + 3 * z[q] <= upper[q];
    ASSERT_EQ(model_library().intervals(fit.get(), m, v.data(), se.data(), 0.95, QUARVEL_INTERVAL_PREDICTION,
                                        lower.data(), upper.data()),
              0);
    for (int q = 0; q < m; ++q) {
      // A prediction interval has to cover a new response, so fresh noise is drawn that the fit
      // has not seen. The draw comes from the same generator and thus also determines the noise of
      // later replicates.
      const double observation = 1 + 3 * z[q] + noise(gen);
      prediction_hits += lower[q] <= observation && observation <= upper[q];
    }
  }
  // The product is 6000, held as a double so that the divisions below are not integer divisions.
  const double total = replicates * m;
  // The 20 points of one replicate share a fit and hit or miss together, so the count varies more
  // than 6000 independent trials would. Prediction hits also carry their own fresh noise, which
  // allows the tighter tolerance below.
  EXPECT_NEAR(confidence_hits / total, 0.95, 0.02);
  EXPECT_NEAR(prediction_hits / total, 0.95, 0.015);
}

// Var(y_j) = sigma^2 / w_j: the spread of a fitted value over replicate
// responses must be sigma sqrt(sum_j L_ij^2 / w_j), which the standard
// error reports with s in place of sigma.  At n = 20 000 the interpolated
// surface's errors come from the factor of its operator's low rank.
struct spread_case {
  int n;
  int replicates;
  double tolerance;  // about 3.5 standard errors of a spread from the replicates
  std::vector<const char*> surfaces;
  double span;
  int degree;
};

void check_spread(const spread_case& c) {
  const int n = c.n, m = 5;
  const double sigma = 0.3;
  const std::vector<double> x = evenly(n, 0, 1), z = {0.1, 0.3, 0.5, 0.7, 0.9};
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = i % 3 == 0 ? 0.25 : (i % 3 == 1 ? 1.0 : 4.0);
  for (const char* surface : c.surfaces) {
    SCOPED_TRACE(surface);
    quarvel_options o = default_options();
    o.surface = surface;
    o.span = c.span;
    o.degree = c.degree;
    std::mt19937_64 gen(41);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> y(n), sum(m, 0.0), sum2(m, 0.0), ratio;
    for (int r = 0; r < c.replicates; ++r) {
      for (int i = 0; i < n; ++i) y[i] = std::cos(3 * x[i]) + sigma / std::sqrt(w[i]) * noise(gen);
      model_handle fit = fit_model(o, x, y, 1, &w);
      std::vector<double> se;
      const std::vector<double> v = predict_values(fit.get(), z, 1, r == 0 ? &se : nullptr);
      if (r == 0) {
        const double s = read_summary(fit.get()).residual_sd;
        for (double e : se) ratio.push_back(e / s);  // sqrt(sum L^2 / w)
      }
      for (int q = 0; q < m; ++q) {
        sum[q] += v[q];
        sum2[q] += v[q] * v[q];
      }
    }
    for (int q = 0; q < m; ++q) {
      const double mean = sum[q] / c.replicates;
      const double spread = std::sqrt((sum2[q] - c.replicates * mean * mean) / (c.replicates - 1));
      EXPECT_NEAR(spread / (sigma * ratio[q]), 1.0, c.tolerance) << z[q];
    }
  }
}

TEST(StandardErrors, MatchTheSpreadOfFittedValuesUnderUnequalWeights) {
  // 3000 replicates: a spread is known to about 1.3 %.
  check_spread({60, 3000, 0.05, {"direct", "interpolate"}, 0.4, 2});
}

TEST(StandardErrors, MatchTheSpreadOfFittedValuesAtTwentyThousandObservations) {
  // 400 replicates: about 3.5 %.
  check_spread({20000, 400, 0.12, {"interpolate"}, 0.75, 1});
}

// Standard errors and exact statistics at n = 50 000, p = 1: the operator's
// kept n-wide tables once ran out of 32-bit indices here (status 9).
TEST(StandardErrors, AreHadAtFiftyThousandObservations) {
  const int n = 50000;
  const std::vector<double> x = evenly(n, 0, 1);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = std::sin(4 * x[i]) + 0.2 * std::cos(7919.0 * i);
  for (const char* statistics : {"approximate", "exact"}) {
    SCOPED_TRACE(statistics);
    quarvel_options o = default_options();
    o.statistics = statistics;
    int status = -1;
    model_handle fit = fit_model(o, x, y, 1, nullptr, &status);
    ASSERT_EQ(status, 0) << model_library().last_error();
    std::vector<double> se;
    const std::vector<double> v = predict_values(fit.get(), {0.1, 0.5, 0.9}, 1, &se);
    const quarvel_summary s = read_summary(fit.get());
    for (double e : se) {
      // A local line over 0.75 n points: about s sqrt(trace / n).
      EXPECT_GT(e, 0.3 * s.residual_sd * std::sqrt(s.trace / n));
      EXPECT_LT(e, 3.0 * s.residual_sd * std::sqrt(s.trace / n));
    }
    EXPECT_GT(s.trace, 2.0);
    EXPECT_LT(s.trace, 6.0);
  }
}

// The F test and a span selection at n = 50 000 from the exact deltas (the
// fits with exact statistics once ended in status 9 here).
TEST(CompareFits, AndSpanSelectionAtFiftyThousandObservationsFromTheExactDeltas) {
  const auto& api = model_library();
  const int n = 50000;
  const std::vector<double> x = evenly(n, 0, 1);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = std::sin(4 * x[i]) + 0.2 * std::cos(7919.0 * i);
  quarvel_options o = default_options();
  o.statistics = "exact";
  o.degree = 2;
  model_handle local = fit_model(o, x, y, 1);
  o.span = 100;
  o.degree = 1;
  model_handle line = fit_model(o, x, y, 1);
  ASSERT_TRUE(local.get() && line.get()) << api.last_error();
  quarvel_comparison c;
  ASSERT_EQ(api.compare_fits(local.get(), line.get(), &c), 0) << api.last_error();
  const quarvel_summary s = read_summary(local.get());
  EXPECT_EQ(c.denominator_df, s.lookup_df);
  EXPECT_GT(c.numerator_df, 0.5);
  EXPECT_LT(c.p_value, 1e-6) << c.f_value;
  EXPECT_GT(s.delta1, n - 10.0);
  EXPECT_LT(s.delta1, static_cast<double>(n));

  o.degree = 2;
  const std::vector<double> spans = {0.1, 0.3, 0.75};
  std::vector<quarvel_span_score> scores(spans.size());
  int64_t best = -1;
  ASSERT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, spans.data(), 3, QUARVEL_CRITERION_GCV,
                            scores.data(), &best),
            0)
      << api.last_error();
  EXPECT_GE(best, 0);
  o.span = spans[2];
  model_handle alone = fit_model(o, x, y, 1);
  EXPECT_EQ(scores[2].trace, read_summary(alone.get()).trace);
}

TEST(SpanSelection, DefaultCandidatesAndTheProtocolOfTheirCount) {
  const auto& api = model_library();
  quarvel_options o = default_options();
  int64_t count = 0;
  // A null buffer asks for the count alone.
  ASSERT_EQ(api.default_spans(&o, 100, 1, nullptr, &count), 0);
  EXPECT_EQ(count, 20);  // 0.05 leaves 5 neighbours for a line
  o.degree = 2;
  ASSERT_EQ(api.default_spans(&o, 40, 2, nullptr, &count), 0);
  EXPECT_EQ(count, 18);  // 6 terms: 0.15 is the first with floor(40 span) >= 6
  std::vector<double> spans(18, -1.0);
  // The count argument is the capacity on entry and the number needed on return. The refused call
  // turns 5 into 18, which is why the next call can pass room unchanged.
  int64_t room = 5;
  EXPECT_EQ(api.default_spans(&o, 40, 2, spans.data(), &room), QUARVEL_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, 18);
  // The sentinel shows that a buffer too small is not partly filled.
  EXPECT_EQ(spans[0], -1.0);
  ASSERT_EQ(api.default_spans(&o, 40, 2, spans.data(), &room), 0);
  EXPECT_EQ(spans.front(), 0.15);
  EXPECT_EQ(spans.back(), 1.0);
  EXPECT_EQ(api.default_spans(&o, 5, 2, nullptr, &count), QUARVEL_TOO_FEW_OBSERVATIONS);
  o.degree = 5;
  EXPECT_EQ(api.default_spans(&o, 40, 2, nullptr, &count), QUARVEL_BAD_OPTION);
}

TEST(SpanSelection, ScoresAreThoseOfTheSingleFitsAndTiesGoToTheLargerSpan) {
  const auto& api = model_library();
  const int n = 80;
  const std::vector<double> x = evenly(n, 0, 1);
  std::mt19937_64 gen(53);
  std::normal_distribution<double> noise(0.0, 0.2);
  std::vector<double> y(n), w(n);
  for (int i = 0; i < n; ++i) {
    y[i] = std::sin(2 * pi * x[i]) + noise(gen);
    w[i] = 1 + i % 2;
  }
  quarvel_options o = default_options();
  const std::vector<double> spans = {0.2, 0.35, 0.5, 0.8};
  std::vector<quarvel_span_score> scores(spans.size());
  int64_t best = -1;
  for (int criterion : {QUARVEL_CRITERION_AICC, QUARVEL_CRITERION_GCV}) {
    ASSERT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), w.data(), spans.data(), 4, criterion, scores.data(), &best),
              0)
        << api.last_error();
    // Finds the winner independently of the library. The strict comparison keeps the earlier,
    // smaller span on equal scores, the reverse of the library's tie rule, so this check needs
    // candidates with distinct scores.
    int64_t want = 0;
    for (size_t c = 0; c < spans.size(); ++c) {
      const quarvel_span_score& s = scores[c];
      EXPECT_EQ(s.span, spans[c]);
      // The candidate replaces the span in the options. It also leaves o.span at 0.8 for the next
      // criterion, where select_span must still score the listed spans.
      o.span = spans[c];
      model_handle alone = fit_model(o, x, y, 1, &w);
      const quarvel_summary sum = read_summary(alone.get());
      std::vector<double> r(n);
      ASSERT_EQ(api.model_residuals(alone.get(), r.data()), 0);
      double rss = 0;
      // The residuals are unweighted, so the prior weights enter here. The sum is formed by the
      // test itself, hence the comparison within a few last places, while the trace and the values
      // after it must match exactly.
      for (int i = 0; i < n; ++i) rss += w[i] * r[i] * r[i];
      EXPECT_DOUBLE_EQ(s.rss, rss);
      EXPECT_EQ(s.trace, sum.trace);
      EXPECT_EQ(s.enp, sum.enp);
      EXPECT_EQ(s.residual_sd, sum.residual_sd);
      // With n = 80 and a trace of 10, gcv is 80 rss / 4900, and the part of aicc beyond the
      // logarithm is 1 + 22 / 68, about 1.32.
      EXPECT_DOUBLE_EQ(s.gcv, n * rss / ((n - sum.trace) * (n - sum.trace)));
      EXPECT_DOUBLE_EQ(s.aicc, std::log(rss / n) + 1 + 2 * (sum.trace + 1) / (n - sum.trace - 2));
      const double v = criterion == QUARVEL_CRITERION_GCV ? s.gcv : s.aicc;
      const double b = criterion == QUARVEL_CRITERION_GCV ? scores[want].gcv : scores[want].aicc;
      if (v < b) want = static_cast<int64_t>(c);
    }
    EXPECT_EQ(best, want);
  }
  // Spans 0.6 and 0.61 take the same 48 neighbours: the same fit, equal
  // scores, and the larger span wins in either order.
  for (const std::vector<double>& tied : {std::vector<double>{0.61, 0.6}, std::vector<double>{0.6, 0.61}}) {
    for (int criterion : {QUARVEL_CRITERION_AICC, QUARVEL_CRITERION_GCV}) {
      ASSERT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, tied.data(), 2, criterion, scores.data(),
                                &best),
                0);
      // The tie must be exact, or the better score and not the tie rule would decide. Running both
      // orders tells "the larger span wins" apart from "the first wins" or "the last wins".
      ASSERT_EQ(scores[0].aicc, scores[1].aicc);
      EXPECT_EQ(tied[best], 0.61);
    }
  }
}

// The yearly sunspot numbers with six gross errors: least squares then
// chooses the largest span, which smooths the errors away at the price of
// the cycles; the robust family's criteria weigh each residual by its final
// robustness weight and choose the clean series' span again (within one
// step of the grid).
TEST(SpanSelection, GrossErrorsDoNotChooseTheSpanOfARobustFit) {
  const auto& api = model_library();
  std::vector<double> x, y;
  read_two_columns("sunspots.csv", [&](const std::string& a, const std::string& b) {
    x.push_back(std::stod(a));
    y.push_back(std::stod(b));
  });
  const int n = static_cast<int>(x.size());
  ASSERT_EQ(n, 309);
  std::vector<double> dirty = y;
  for (int row : {20, 70, 120, 170, 220, 270}) dirty[row] += 1e4;
  auto choose = [&](const std::vector<double>& response, const char* family, int criterion) {
    quarvel_options o = default_options();
    o.family = family;
    int64_t count = 0;
    EXPECT_EQ(api.default_spans(&o, n, 1, nullptr, &count), 0);
    std::vector<double> spans(count);
    EXPECT_EQ(api.default_spans(&o, n, 1, spans.data(), &count), 0);
    std::vector<quarvel_span_score> scores(count);
    int64_t best = -1;
    EXPECT_EQ(api.select_span(&o, n, 1, x.data(), response.data(), nullptr, spans.data(), count, criterion,
                              scores.data(), &best),
              0);
    return std::make_pair(best, scores);
  };
  for (int criterion : {QUARVEL_CRITERION_AICC, QUARVEL_CRITERION_GCV}) {
    SCOPED_TRACE(criterion);
    const int64_t clean = choose(y, "gaussian", criterion).first;
    EXPECT_EQ(choose(y, "symmetric", criterion).first, clean);
    EXPECT_GT(choose(dirty, "gaussian", criterion).first, clean + 5);
    const auto robust = choose(dirty, "symmetric", criterion);
    EXPECT_LE(std::llabs(robust.first - clean), 1) << robust.first << " against " << clean;
    // The score's rss is sum w rho r^2 of the candidate's own fit.
    const quarvel_span_score& s = robust.second[static_cast<std::size_t>(robust.first)];
    quarvel_options o = default_options();
    o.family = "symmetric";
    o.span = s.span;
    model_handle alone = fit_model(o, x, dirty, 1);
    std::vector<double> rho(n), r(n);
    ASSERT_EQ(api.model_robustness_weights(alone.get(), rho.data()), 0);
    ASSERT_EQ(api.model_residuals(alone.get(), r.data()), 0);
    double rss = 0;
    for (int i = 0; i < n; ++i) rss += rho[i] * r[i] * r[i];
    EXPECT_DOUBLE_EQ(s.rss, rss);
    EXPECT_EQ(s.trace, read_summary(alone.get()).trace);
  }
}

TEST(SpanSelection, BadArgumentsAndInfiniteScores) {
  const auto& api = model_library();
  const int n = 20;
  const std::vector<double> x = evenly(n, 0, 1);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = std::sin(6 * x[i]) + 0.1 * (i % 3);
  quarvel_options o = default_options();
  o.degree = 2;
  std::vector<quarvel_span_score> scores(2);
  int64_t best = -1;
  const std::vector<double> spans = {0.15, 1.0};
  // 3 neighbours for 3 terms: the local fits interpolate, trace = n, and
  // both scores are infinite; the larger span wins.
  ASSERT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, spans.data(), 2, QUARVEL_CRITERION_AICC,
                            scores.data(), &best),
            0)
      << api.last_error();
  EXPECT_EQ(scores[0].aicc, INFINITY);
  EXPECT_EQ(best, 1);
  // That fit has no residual scale: delta1 is rounding noise, and the
  // residual sd, look-up df, standard errors and intervals are NaN, not the
  // quotient of rounding errors; the F test refuses it.
  o.span = 0.15;
  o.statistics = "exact";
  model_handle interpolating = fit_model(o, x, y, 1);
  const quarvel_summary s = read_summary(interpolating.get());
  EXPECT_LT(s.delta1, 1e-20);
  EXPECT_TRUE(std::isnan(s.residual_sd) && std::isnan(s.lookup_df));
  EXPECT_TRUE(std::isnan(scores[0].residual_sd));
  std::vector<double> se, lower(1), upper(1);
  const std::vector<double> v = predict_values(interpolating.get(), {0.3}, 1, &se);
  EXPECT_TRUE(std::isfinite(v[0]) && std::isnan(se[0]));
  // NaN standard errors are not an error for the call: it succeeds and passes them on to both
  // bounds.
  ASSERT_EQ(api.intervals(interpolating.get(), 1, v.data(), se.data(), 0.95, 0, lower.data(), upper.data()), 0);
  EXPECT_TRUE(std::isnan(lower[0]) && std::isnan(upper[0]));
  o.span = 1;
  model_handle smooth = fit_model(o, x, y, 1);
  quarvel_comparison c;
  EXPECT_EQ(api.compare_fits(interpolating.get(), smooth.get(), &c), QUARVEL_NOT_COMPARABLE);
  // Puts the statistics back so that each of the following calls is refused for its own bad
  // argument.
  o.statistics = "approximate";
  EXPECT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, spans.data(), 0, 0, scores.data(), &best),
            QUARVEL_BAD_POINT_COUNT);
  EXPECT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, spans.data(), 2, 7, scores.data(), &best),
            QUARVEL_BAD_ARGUMENT);
  const std::vector<double> bad = {0.5, -1};
  EXPECT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, bad.data(), 2, 0, scores.data(), &best),
            QUARVEL_BAD_OPTION);
  // The message must name the offending element by its index; the valid 0.5 before it shows that
  // the index is not fixed at 0.
  EXPECT_STREQ(api.last_error(), "spans[1] = -1 is not in (0, +inf)");
  const std::vector<double> too_small = {0.5, 0.05};
  EXPECT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, too_small.data(), 2, 0, scores.data(), &best),
            QUARVEL_TOO_FEW_OBSERVATIONS);
  // Degree 2 in one variable has 3 terms, and floor(0.05 n) first reaches 3 at n = 60; the 20
  // points here give a single neighbour.
  EXPECT_STREQ(api.last_error(), "spans[1] = 0.05: n = 20 is too few for p = 1 with span 0.05: at least 60 needed");
  // Both criteria need the trace, which a fit without statistics does not supply.
  o.statistics = "none";
  EXPECT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, spans.data(), 2, 0, scores.data(), &best),
            QUARVEL_NOT_COMPUTED);
  EXPECT_EQ(best, 1);  // refused calls leave it
}

struct progress_log {
  std::vector<std::pair<double, double>> calls;
  int cancel_at = -1;  // the call (0-based) that cancels
};

// Returns nonzero to cancel, when the index of the call just recorded equals cancel_at; the
// default -1 matches no index. The vector is not locked, so the library has to make its calls one
// at a time even when a fit uses several threads.
int record_progress(double done, double total, void* user) {
  progress_log* log = static_cast<progress_log*>(user);
  log->calls.emplace_back(done, total);
  return static_cast<int>(log->calls.size()) - 1 == log->cancel_at;
}

TEST(Progress, IsReportedAndCancels) {
  const auto& api = model_library();
  const int n = 30;
  const std::vector<double> x = evenly(n, 0, 1);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = x[i] * x[i];
  quarvel_options o = default_options();
  progress_log log;
  o.progress = record_progress;
  o.progress_user = &log;
  model_handle m;
  ASSERT_EQ(api.fit(&o, n, 1, x.data(), y.data(), nullptr, m.out()), 0);
  // A quick fit: the call before and the call after it.
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].first, 0.0);
  EXPECT_EQ(log.calls[0].second, log.calls[1].second);
  EXPECT_GE(log.calls[1].first, 1.0);
  EXPECT_EQ(log.calls[1].first, log.calls[1].second);
  for (int cancel : {0, 1}) {
    log = progress_log{{}, cancel};
    quarvel_model* untouched = reinterpret_cast<quarvel_model*>(&log);
    quarvel_model* out = untouched;
    EXPECT_EQ(api.fit(&o, n, 1, x.data(), y.data(), nullptr, &out), QUARVEL_CANCELLED);
    EXPECT_EQ(out, untouched);
  }
  // A longer fit (direct, at every one of 4000 points) on one thread and on
  // several: calls while it runs, done never decreasing and within the
  // total, the last with done = total; a cancellation while it runs leaves
  // the model pointer as it was.
  {
    const int big = 4000;
    std::vector<double> xb(2 * big), yb(big);
    for (int i = 0; i < big; ++i) {
      xb[i] = std::fmod(i * 0.618033988749895, 1.0);
      xb[big + i] = std::fmod(i * 0.754877666246693, 1.0);
      yb[i] = xb[i] * xb[i] - xb[big + i];
    }
    quarvel_options ob = default_options();
    ob.surface = "direct";
    ob.statistics = "none";
    ob.progress = record_progress;
    ob.progress_user = &log;
    for (int threads : {1, 3}) {
      SCOPED_TRACE(threads);
      ob.threads = threads;
      log = progress_log{};
      model_handle mb;
      ASSERT_EQ(api.fit(&ob, big, 2, xb.data(), yb.data(), nullptr, mb.out()), 0);
      ASSERT_GE(log.calls.size(), 3u);
      for (std::size_t c = 1; c < log.calls.size(); ++c) {
        EXPECT_GE(log.calls[c].first, log.calls[c - 1].first);
        EXPECT_LE(log.calls[c].first, log.calls[c].second);
      }
      EXPECT_EQ(log.calls.back().first, log.calls.back().second);
      log = progress_log{{}, 1};
      quarvel_model* untouched = reinterpret_cast<quarvel_model*>(&log);
      quarvel_model* out = untouched;
      EXPECT_EQ(api.fit(&ob, big, 2, xb.data(), yb.data(), nullptr, &out), QUARVEL_CANCELLED);
      EXPECT_EQ(out, untouched);
      EXPECT_EQ(log.calls.size(), 2u);
    }
  }
  const std::vector<double> spans = {0.5, 0.7, 0.9};
  std::vector<quarvel_span_score> scores(3);
  int64_t best = -1;
  log = progress_log{};
  ASSERT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, spans.data(), 3, 0, scores.data(), &best), 0);
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front().first, 0.0);
  EXPECT_EQ(log.calls.back().first, log.calls.back().second);
  log = progress_log{{}, 2};
  EXPECT_EQ(api.select_span(&o, n, 1, x.data(), y.data(), nullptr, spans.data(), 3, 0, scores.data(), &best),
            QUARVEL_CANCELLED);
}

// The weekly CO2 record, 1958-2001, with extrapolation on: outside the box
// the interpolated surface has no vertices to blend, and the cubic of its
// last cell heads off (7 676 ppm in 2050 with local lines at span 0.1);
// there the value is the local fit at the point, what the direct surface
// gives, bitwise, with the standard error of that fit's operator row (each
// model's residual scale times the same root sum of squares), and the
// points inside the box keep the surface's values.
TEST(Extrapolation, OutsideTheBoxTheValueIsTheLocalFitAtThePoint) {
  std::vector<double> x, y;
  read_two_columns("co2.csv", [&](const std::string& a, const std::string& b) {
    if (b.empty()) return;  // a week without a measurement
    const int date = std::stoi(a);
    x.push_back(date / 10000 + ((date / 100) % 100 - 1) / 12.0 + (date % 100 - 1) / 365.25);
    y.push_back(std::stod(b));
  });
  const int n = static_cast<int>(x.size());
  ASSERT_EQ(n, 2225);
  const std::vector<double> z = {1950.0, 1957.5, 1980.0, 2001.0, 2050.0};
  quarvel_options o = default_options();
  o.span = 0.1;
  o.extrapolate = 1;
  model_handle surface = fit_model(o, x, y, 1);
  o.surface = "direct";
  model_handle local = fit_model(o, x, y, 1);
  o.surface = "interpolate";
  o.extrapolate = 0;
  model_handle boxed = fit_model(o, x, y, 1);
  std::vector<double> se, se_local, se_boxed;
  const std::vector<double> v = predict_values(surface.get(), z, 1, &se);
  const std::vector<double> v_local = predict_values(local.get(), z, 1, &se_local);
  const std::vector<double> v_boxed = predict_values(boxed.get(), z, 1, &se_boxed);
  for (std::size_t q = 0; q < z.size(); ++q) {
    SCOPED_TRACE(z[q]);
    const bool outside = std::isnan(v_boxed[q]);
    EXPECT_EQ(outside, z[q] < 1958 || z[q] > 2002);
    if (outside) {
      EXPECT_EQ(v[q], v_local[q]);
      EXPECT_NEAR(se[q] / read_summary(surface.get()).residual_sd,
                  se_local[q] / read_summary(local.get()).residual_sd, 1e-14 * se_local[q]);
      EXPECT_GT(v[q], 250.0);
      EXPECT_LT(v[q], 450.0);
    } else {
      EXPECT_EQ(v[q], v_boxed[q]);
      EXPECT_EQ(se[q], se_boxed[q]);
    }
  }
}

// A long prediction with standard errors reports progress and can be
// cancelled: the first standard errors of a fresh model form the factor of
// its operator, and a cancellation there leaves the outputs and the model
// as they were, so that the next call gives the results of a twin model
// bitwise.  Also on the direct surface (a local fit per point).
TEST(Progress, OfPredictionsIsReportedAndCancels) {
  const auto& api = model_library();
  const int n = 30000, m = 20000;
  std::vector<double> x(2 * n), y(n), z(2 * m);
  for (int i = 0; i < n; ++i) {
    x[i] = std::fmod(i * 0.618033988749895, 1.0);
    x[n + i] = std::fmod(i * 0.754877666246693, 1.0);
    y[i] = std::sin(5 * x[i]) + x[n + i] + 0.1 * std::cos(7919.0 * i);
  }
  for (int q = 0; q < 2 * m; ++q) z[q] = 0.05 + 0.9 * std::fmod(q * 0.569840290998053, 1.0);
  for (const char* surface : {"interpolate", "direct"}) {
    SCOPED_TRACE(surface);
    const bool direct = std::string(surface) == "direct";
    const int points = direct ? 300 : m, observations = direct ? 4000 : n;
    std::vector<double> xs(x.begin(), x.begin() + observations), xd(2 * observations), zs(2 * points);
    for (int i = 0; i < observations; ++i) {
      xd[i] = x[i];
      xd[observations + i] = x[n + i];
    }
    for (int q = 0; q < points; ++q) {
      zs[q] = z[q];
      zs[points + q] = z[m + q];
    }
    std::vector<double> ys(y.begin(), y.begin() + observations);
    quarvel_options o = default_options();
    o.surface = surface;
    o.span = 0.3;
    o.threads = 2;
    model_handle twin = fit_model(o, xd, ys, 2), fresh = fit_model(o, xd, ys, 2);
    std::vector<double> values(points), se(points), v(points, -1.0), e(points, -1.0);
    ASSERT_EQ(api.predict(twin.get(), points, zs.data(), values.data(), se.data()), 0);
    // The second call: while the work runs, or the one after it.
    progress_log log{{}, 1};
    EXPECT_EQ(api.predict_progress(fresh.get(), points, zs.data(), v.data(), e.data(), record_progress, &log),
              QUARVEL_CANCELLED);
    EXPECT_EQ(log.calls.size(), 2u);
    // The total, fixed when the call begins, counts the points.
    EXPECT_EQ(log.calls.front(), (std::pair<double, double>{0, static_cast<double>(points)}));
    EXPECT_EQ(v, std::vector<double>(points, -1.0));
    EXPECT_EQ(e, std::vector<double>(points, -1.0));
    log = progress_log{};
    ASSERT_EQ(api.predict_progress(fresh.get(), points, zs.data(), v.data(), e.data(), record_progress, &log), 0);
    EXPECT_EQ(v, values);
    EXPECT_EQ(e, se);
    // Before, while it runs (every 20 ms), after.
    ASSERT_GE(log.calls.size(), 2u);
    for (std::size_t c = 1; c < log.calls.size(); ++c) {
      EXPECT_GE(log.calls[c].first, log.calls[c - 1].first);
      EXPECT_EQ(log.calls[c].second, points);
      EXPECT_EQ(log.calls[c].first, std::floor(log.calls[c].first));
      if (c + 1 < log.calls.size()) {
        EXPECT_LT(log.calls[c].first, points);
      }
    }
    EXPECT_EQ(log.calls.back().first, points);
  }
  // Without a callback it is quarvel_predict; m = 0 writes nothing.
  model_handle small = fit_model(default_options(), evenly(50, 0, 1), std::vector<double>(50, 1.0), 1);
  progress_log log;
  EXPECT_EQ(api.predict_progress(small.get(), 0, nullptr, nullptr, nullptr, record_progress, &log), 0);
  EXPECT_EQ(log.calls, (std::vector<std::pair<double, double>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(api.predict_progress(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), QUARVEL_NULL_ARGUMENT);
}

}  // namespace
}  // namespace quarvel
