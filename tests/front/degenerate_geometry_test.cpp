// Degenerate geometry through the whole fit: neighbourhoods that leave a
// direction undetermined (all neighbours at one point, or on a line), and
// tied predictors whose rows arrive in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "support/front_calls.h"
#include "support/option_words.h"
#include "front/predict.h"

namespace quarvel {
namespace {

struct fit_result {
  int status = -1;
  std::vector<double> fitted, diagonal, predicted;
};

fit_result fit(const std::vector<double>& x, const std::vector<double>& y, int p, const char* surface = "interpolate",
               std::vector<double> new_points = {}) {
  const int n = static_cast<int>(y.size());
  fit_record r;
  model_setup(x.data(), y.data(), n, p, r);
  r.control.surface = testing::word(surface);
  fit_result out;
  out.status = fit_model(r);
  out.fitted.assign(r.outputs.fitted.begin(), r.outputs.fitted.end());
  out.diagonal.assign(r.outputs.operator_diagonal.begin(), r.outputs.operator_diagonal.end());
  if (out.status == 0 && !new_points.empty()) {
    prediction_record pr;
    predict(new_points.data(), static_cast<int>(new_points.size()) / p, r, pr, 0);
    out.predicted.assign(pr.values.begin(), pr.values.end());
    prediction_release(pr);
  }
  model_release(r);
  return out;
}

double range_of(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
}

// Exactly linear data on a degenerate design: x (n * p) and y = f(x).
struct linear_case {
  const char* name;
  int p;
  std::vector<double> x, y;
};

void PrintTo(const linear_case& c, std::ostream* os) { *os << c.name; }

std::vector<linear_case> linear_cases() {
  std::vector<linear_case> cases;
  {
    // One observation at 1 and nine at 0, y = x.
    linear_case c{"one_apart_from_nine_tied", 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}};
    c.y = c.x;
    cases.push_back(c);
  }
  for (int variant = 0; variant < 2; ++variant) {
    // Two predictors on a line: x2 = x1, or x2 = 2 x1 + 1; y = 1 + 3 x1.
    linear_case c{variant == 0 ? "second_predictor_equal_to_first" : "second_predictor_affine_in_first", 2, {}, {}};
    const int n = 100;
    std::mt19937 gen(3);
    c.x.assign(2 * n, 0.0);
    c.y.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
      c.x[static_cast<std::size_t>(i)] = u;
      c.x[static_cast<std::size_t>(n + i)] = variant == 0 ? u : 2.0 * u + 1.0;
      c.y[static_cast<std::size_t>(i)] = 1.0 + 3.0 * u;
    }
    cases.push_back(c);
  }
  return cases;
}

class RankDeficient : public ::testing::TestWithParam<linear_case> {};

// The fit the data determine: linear data come back to 1e-9 of their range.
TEST_P(RankDeficient, LinearDataReproduced) {
  const linear_case& c = GetParam();
  for (const char* surface : {"interpolate", "direct"}) {
    const fit_result r = fit(c.x, c.y, c.p, surface);
    ASSERT_EQ(r.status, 0);
    const double tolerance = 1e-9 * range_of(c.y);
    for (std::size_t i = 0; i < c.y.size(); ++i)
      EXPECT_NEAR(r.fitted[i], c.y[i], tolerance) << surface << " observation " << i;
  }
}

// The operator the fit reports describes the fit it made: its diagonal
// entry i is the fitted value at observation i of the unit response e_i.
TEST_P(RankDeficient, OperatorDiagonalIsTheFitOfUnitResponses) {
  const linear_case& c = GetParam();
  const std::size_t n = c.y.size();
  const fit_result r = fit(c.x, c.y, c.p);
  ASSERT_EQ(r.status, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> unit(n, 0.0);
    unit[i] = 1.0;
    const fit_result e = fit(c.x, unit, c.p);
    EXPECT_NEAR(r.diagonal[i], e.fitted[i], 1e-12) << "observation " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RankDeficient, ::testing::ValuesIn(linear_cases()),
                         [](const ::testing::TestParamInfo<linear_case>& info) { return std::string(info.param.name); });

// One observation at 1 and nine at 0: the surface between them stays within
// the responses (the vertex at 0 once carried a share of an undetermined
// slope and gave 12.75 at 0.5).
TEST(RankDeficientSurface, StaysWithinTheResponses) {
  const std::vector<double> x = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const fit_result r = fit(x, x, 1, "interpolate", {0.5, 0.75, 0.25});
  ASSERT_EQ(r.status, 0);
  EXPECT_NEAR(r.predicted[0], 0.5, 1e-12);
  for (double v : r.predicted) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

// Eighty observations at 0 and 0.1, 0.2, ..., 2.0, y = x.  The tied block
// is cut off at the next value instead of leaving one leaf from 0 to the top
// (once 0.7475 at x = 1).  The vertices at 0 and 0.1 see only the tied block
// and their own observation, so their slopes are undetermined: the direct
// surface reproduces the line, the interpolated one at the vertices.
TEST(RankDeficientSurface, TiedBlockBelowARamp) {
  std::vector<double> x(100, 0.0);
  for (int i = 0; i < 20; ++i) x[static_cast<std::size_t>(80 + i)] = 0.1 * (i + 1);
  const fit_result direct = fit(x, x, 1, "direct");
  ASSERT_EQ(direct.status, 0);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(direct.fitted[i], x[i], 2e-9) << "observation " << i;
  const fit_result r = fit(x, x, 1);
  ASSERT_EQ(r.status, 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] <= 0.1 || x[i] >= 1.1 - 1e-12) {
      EXPECT_NEAR(r.fitted[i], x[i], 2e-9) << "observation " << i;
    }
    EXPECT_NEAR(r.fitted[i], x[i], 0.15) << "observation " << i;
  }
}

// A second predictor that is constant (not normalized, so it is kept) adds
// a direction no neighbourhood determines: the fit is that of the first
// predictor alone, for degree 1 and 2.
TEST(RankDeficientSurface, ConstantPredictorChangesNothing) {
  const int n = 120;
  std::mt19937 gen(23);
  std::vector<double> x1(n), x12(2 * n), y(n);
  for (int i = 0; i < n; ++i) {
    x1[static_cast<std::size_t>(i)] = x12[static_cast<std::size_t>(i)] =
        std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    x12[static_cast<std::size_t>(n + i)] = 0.7;
    y[static_cast<std::size_t>(i)] = std::sin(5.0 * x1[static_cast<std::size_t>(i)]) +
                                     std::uniform_real_distribution<double>(0.0, 0.2)(gen);
  }
  for (int degree : {1, 2}) {
    fit_record one, two;
    model_setup(x1.data(), y.data(), n, 1, one);
    model_setup(x12.data(), y.data(), n, 2, two);
    one.model.degree = two.model.degree = degree;
    two.model.normalize = 0;
    ASSERT_EQ(fit_model(one), 0);
    ASSERT_EQ(fit_model(two), 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
      EXPECT_NEAR(two.outputs.fitted[i], one.outputs.fitted[i], 1e-12) << "degree " << degree << " observation " << i;
    model_release(one);
    model_release(two);
  }
}

// Tied predictors: permuting the rows permutes the fitted values and the
// operator's diagonal and changes nothing else beyond rounding.  A small
// span on few levels leaves neighbourhoods whose members all sit at the fit
// point (radius 0) with more observations there than the neighbourhood
// size: every one of them belongs to it, whichever rows the selection met
// first.
struct tied_case {
  const char* name;
  int p, n, levels;
  double span;
  const char* surface;
  const char* statistics;
  int normalize = 1;
  int independent_fits = 0;  // 1: on every hardware thread, each fit on its own
};

void PrintTo(const tied_case& c, std::ostream* os) { *os << c.name; }

const tied_case tied_cases[] = {
    {"integers_p1", 1, 200, 12, 0.75, "interpolate", "approximate"},
    {"integers_p2", 2, 300, 6, 0.75, "interpolate", "approximate"},
    {"few_values_p3", 3, 240, 4, 0.75, "interpolate", "approximate"},
    {"integers_p3", 3, 300, 6, 0.75, "interpolate", "approximate"},
    {"many_integers_p2", 2, 300, 12, 0.75, "interpolate", "approximate"},
    {"many_integers_exact_p2", 2, 300, 12, 0.75, "interpolate", "exact"},
    {"integers_direct_p3", 3, 300, 6, 0.5, "direct", "approximate"},
    {"binary_p2", 2, 80, 2, 0.75, "interpolate", "approximate"},
    {"three_levels_small_span_p1", 1, 300, 3, 0.2, "interpolate", "approximate"},
    {"three_levels_small_span_exact_p1", 1, 300, 3, 0.2, "interpolate", "exact"},
    {"three_levels_small_span_direct_p1", 1, 300, 3, 0.2, "direct", "approximate"},
    {"binary_small_span_p2", 2, 400, 2, 0.1, "interpolate", "approximate"},
    {"binary_small_span_exact_p2", 2, 400, 2, 0.1, "interpolate", "exact"},
    {"integers_small_span_p1", 1, 400, 5, 0.1, "interpolate", "approximate"},
    {"three_levels_independent_p1", 1, 300, 3, 0.2, "interpolate", "approximate", 1, 1},
    {"three_levels_independent_exact_p1", 1, 300, 3, 0.2, "interpolate", "exact", 1, 1},
    {"binary_independent_direct_p2", 2, 400, 2, 0.1, "direct", "approximate", 1, 1},
};

class TiedRows : public ::testing::TestWithParam<tied_case> {};

fit_result fit_tied(const tied_case& c, const std::vector<double>& x, const std::vector<double>& y) {
  fit_record r;
  model_setup(x.data(), y.data(), c.n, c.p, r);
  r.model.span = c.span;
  r.control.surface = testing::word(c.surface);
  r.control.statistics = testing::word(c.statistics);
  r.model.normalize = c.normalize;
  r.control.independent_fits = c.independent_fits;
  r.control.threads = c.independent_fits != 0 ? 0 : 1;
  fit_result out;
  out.status = fit_model(r);
  out.fitted.assign(r.outputs.fitted.begin(), r.outputs.fitted.end());
  out.diagonal.assign(r.outputs.operator_diagonal.begin(), r.outputs.operator_diagonal.end());
  model_release(r);
  return out;
}

TEST_P(TiedRows, PermutingTheRowsPermutesTheFit) {
  const tied_case& c = GetParam();
  const std::size_t n = static_cast<std::size_t>(c.n), p = static_cast<std::size_t>(c.p);
  std::mt19937 gen(17);
  std::vector<double> x(n * p), y(n);
  for (double& v : x) v = std::uniform_int_distribution<int>(0, c.levels - 1)(gen);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = std::uniform_real_distribution<double>(0.0, 0.1)(gen);
    for (std::size_t j = 0; j < p; ++j) y[i] += std::sin(x[j * n + i] + static_cast<double>(j));
  }
  const fit_result base = fit_tied(c, x, y);
  ASSERT_EQ(base.status, 0);
  ASSERT_EQ(base.diagonal.size(), n);
  const double scale = range_of(y);
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), gen);
    std::vector<double> xp(n * p), yp(n);
    for (std::size_t i = 0; i < n; ++i) {
      yp[i] = y[order[i]];
      for (std::size_t j = 0; j < p; ++j) xp[j * n + i] = x[j * n + order[i]];
    }
    const fit_result r = fit_tied(c, xp, yp);
    ASSERT_EQ(r.status, 0);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(r.fitted[i], base.fitted[order[i]], 1e-12 * scale) << "trial " << trial << " row " << i;
      EXPECT_NEAR(r.diagonal[i], base.diagonal[order[i]], 1e-12) << "trial " << trial << " row " << i;
    }
  }
}

// Every predictor value equal: every neighbour lies at the fit point, so the
// neighbourhood is every observation and the fit is the mean of all the
// responses, in any row order.  (Two such predictors are not rescaled:
// they have no spread to rescale by.)
TEST(TiedRows, AllEqualPredictorFitsTheMean) {
  const int n = 20;
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = i;
  const double mean = 9.5;
  std::mt19937 gen(5);
  for (const char* surface : {"interpolate", "direct"}) {
    for (const char* statistics : {"approximate", "exact"}) {
      for (const int p : {1, 2}) {
        for (int trial = 0; trial < 3; ++trial) {
          SCOPED_TRACE(std::string(surface) + " " + statistics + " p = " + std::to_string(p) + " trial " +
                       std::to_string(trial));
          std::vector<double> yp = y;
          std::shuffle(yp.begin(), yp.end(), gen);
          const std::vector<double> x(static_cast<std::size_t>(n * p), 3.0);
          const tied_case c{"", p, n, 1, 0.75, surface, statistics, p == 1 ? 1 : 0};
          const fit_result r = fit_tied(c, x, yp);
          ASSERT_EQ(r.status, 0);
          for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(r.fitted[static_cast<std::size_t>(i)], mean, 1e-12 * mean) << "row " << i;
            // Each response's weight in its own fit: 1 / n.
            EXPECT_NEAR(r.diagonal[static_cast<std::size_t>(i)], 1.0 / n, 1e-12) << "row " << i;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TiedRows, ::testing::ValuesIn(tied_cases),
                         [](const ::testing::TestParamInfo<tied_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel
