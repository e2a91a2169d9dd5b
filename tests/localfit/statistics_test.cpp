#include "localfit/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/machine.h"
#include "engine/context.h"

namespace quarvel {
namespace {

// ---------------------------------------------------------------------------
// Exact statistics.

struct exact_result {
  double trace, delta1, delta2;
};

exact_result run_exact(int n, std::vector<double>& l) {
  std::vector<double> m(static_cast<size_t>(n * n), -7.0);
  exact_result r{};
  exact_statistics(n, mat1<double>(l.data(), n, n), mat1<double>(m.data(), n, n), r.trace, r.delta1, r.delta2);
  return r;
}

TEST(ExactStatistics, IdentityAndZeroOperators) {
  for (int n : {1, 2, 5, 9}) {
    std::vector<double> identity(static_cast<size_t>(n * n), 0.0), zero(static_cast<size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) identity[static_cast<size_t>(i * (n + 1))] = 1.0;
    const exact_result a = run_exact(n, identity);  // I - L = 0
    EXPECT_EQ(a.trace, n);
    EXPECT_EQ(a.delta1, 0.0);
    EXPECT_EQ(a.delta2, 0.0);
    const exact_result b = run_exact(n, zero);  // I - L = I
    EXPECT_EQ(b.trace, 0.0);
    EXPECT_EQ(b.delta1, n);
    EXPECT_EQ(b.delta2, n);
  }
}

// On a random (non-symmetric) L: the results agree with trace(L),
// trace(A A') and trace((A A')^2) for A = I - L formed by plain loops, M
// holds A A', and L comes back unchanged (its diagonal up to rounding).
TEST(ExactStatistics, MatchesDirectComputationAndRestoresL) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {1, 2, 3, 8, 17}) {
    std::vector<double> l(static_cast<size_t>(n * n));
    for (double& x : l) x = u(rng);
    const std::vector<double> original = l;
    const auto at = [n](const std::vector<double>& a, int i, int j) {
      return a[static_cast<size_t>((i - 1) + (j - 1) * n)];
    };
    // A = I - L and B = A A' by plain loops.
    std::vector<double> a(static_cast<size_t>(n * n)), b(static_cast<size_t>(n * n), 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) a[static_cast<size_t>((i - 1) + (j - 1) * n)] = (i == j) - at(l, i, j);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        for (int k = 1; k <= n; ++k) b[static_cast<size_t>((i - 1) + (j - 1) * n)] += at(a, i, k) * at(a, j, k);
    double trace = 0, delta1 = 0, delta2 = 0, scale = 0;
    for (int i = 1; i <= n; ++i) {
      trace += at(l, i, i);
      delta1 += at(b, i, i);
      for (int j = 1; j <= n; ++j) {
        delta2 += at(b, i, j) * at(b, j, i);
        scale += std::fabs(at(b, i, j) * at(b, j, i));
      }
    }

    std::vector<double> m(static_cast<size_t>(n * n), -7.0);
    double tr = 0, d1 = 0, d2 = 0;
    exact_statistics(n, mat1<double>(l.data(), n, n), mat1<double>(m.data(), n, n), tr, d1, d2);
    EXPECT_NEAR(tr, trace, 1e-14 * n) << "n = " << n;
    EXPECT_NEAR(d1, delta1, 1e-13 * delta1) << "n = " << n;
    EXPECT_NEAR(d2, delta2, 1e-13 * scale) << "n = " << n;
    double diag_sum = 0;
    for (int i = 1; i <= n; ++i) diag_sum += at(l, i, i);
    EXPECT_EQ(tr, diag_sum) << "the trace is taken from the restored diagonal";
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        if (i == j)
          EXPECT_NEAR(at(l, i, j), at(original, i, j), 2.3e-16) << "n = " << n << " (" << i << ", " << j << ")";
        else
          EXPECT_EQ(at(l, i, j), at(original, i, j)) << "n = " << n << " (" << i << ", " << j << ")";
        EXPECT_NEAR(at(m, i, j), at(b, i, j), 1e-13 * (1 + std::fabs(at(b, i, j))));
      }
  }
}

// ---------------------------------------------------------------------------
// The correction curve.

struct tabled_vertex {
  double coord, value, slope;
};
// The built-in curve's vertices, in increasing coordinate.
const std::vector<tabled_vertex> correction_vertices = {{-0.005, -0.090572, 4.4844},   {0.1204, 0.095807, -0.7978},
                                                        {0.2017, 0.026152, -0.7286},   {0.2815, -0.031926, -0.4457},
                                                        {0.3705, -0.053718, -0.3495},  {0.4536, -0.06417, 0.032813},
                                                        {0.5591, -0.058387, 0.1611},   {0.7132, -0.020636, 0.335},
                                                        {0.8751, 0.040172, -0.041032}, {1.005, -0.010856, -0.7736}};

TEST(CorrectionCurve, PassesThroughTheTabledVertices) {
  for (const tabled_vertex& v : correction_vertices) EXPECT_EQ(correction_curve(v.coord), v.value) << v.coord;
}

// Between consecutive vertices the curve is the cubic Hermite interpolant of
// their values and slopes, and evaluating it anywhere in [0, 1] reports
// nothing.
TEST(CorrectionCurve, IsTheHermiteInterpolantOnEachInterval) {
  fit_context ctx;
  ctx.log.clear();
  for (size_t j = 0; j + 1 < correction_vertices.size(); ++j) {
    const tabled_vertex &a = correction_vertices[j], &b = correction_vertices[j + 1];
    const double w = b.coord - a.coord;
    for (double h : {0.1, 0.37, 0.5, 0.81}) {
      const double want = (1 - h) * (1 - h) * (1 + 2 * h) * a.value + h * h * (3 - 2 * h) * b.value +
                          w * (h * (1 - h) * (1 - h) * a.slope + h * h * (h - 1) * b.slope);
      EXPECT_NEAR(correction_curve(a.coord + h * w), want, 1e-15) << "interval " << j << " h " << h;
    }
  }
  for (int i = 0; i <= 100; ++i) correction_curve(i / 100.0);
  EXPECT_TRUE(ctx.log.entries().empty());
}

// ---------------------------------------------------------------------------
// Approximate deltas.

// The delta coefficient rows (a1 a2 a3 b1 b2 b3) by degree and d' = 1..4.
const double coefficient_rows[2][4][6] = {{{0.297162, 0.380266, 0.5886043, 0.2848308, 0.2254512, 0.2914126},
                                           {0.4263766, 0.3346498, 0.6271053, 0.5393624, 0.251723, 0.389897},
                                           {0.5241198, 0.3484836, 0.6687687, 0.7603231, 0.2969113, 0.474013},
                                           {0.6338795, 0.4076457, 0.7207693, 0.9664956, 0.3629838, 0.5348889}},
                                          {{0.1611761, 0.3091323, 0.4401023, 0.207567, 0.2822574, 0.2369957},
                                           {0.2939609, 0.3580278, 0.5555741, 0.3911566, 0.2981154, 0.3623232},
                                           {0.397239, 0.4171278, 0.6293196, 0.5508869, 0.3501989, 0.4371032},
                                           {0.4675173, 0.469907, 0.6674802, 0.7002667, 0.4291632, 0.493037}}};

// The estimate n - trace exp(z^p2 p1 (1 - z)^p3 exp(G(z))) for one row p.
double delta_formula(double n, double trace, double z, const double p[3]) {
  return n - trace * std::exp(std::pow(z, p[1]) * p[0] * std::pow(1 - z, p[2]) * std::exp(correction_curve(z)));
}

// Ends of the scale: a trace of tau (z = 1) and a trace of n (z = 0) both
// give delta1 = delta2 = n - trace, for any degree mix, dimension and
// pseudoinverse count; tau = n puts z0 at 1, and the clamp still ends there.
TEST(ApproximateDeltas, EndsOfTheScaleGiveNMinusTrace) {
  fit_context ctx;
  struct end_case {
    int n, d, tau;
    double trace;
    int trl_below, trl_above;  // expected warning counts
  };
  const std::vector<end_case> cases = {
      {100, 1, 2, 2.0, 0, 0},   {100, 1, 2, 100.0, 0, 0}, {50, 2, 6, 6.0, 0, 0},  {50, 2, 6, 50.0, 0, 0},
      {80, 2, 5, 5.0, 0, 0},    {80, 2, 5, 80.0, 0, 0},   {300, 6, 7, 7.0, 0, 0}, {300, 6, 7, 300.0, 0, 0},
      {300, 6, 28, 28.0, 0, 0}, {40, 8, 45, 40.0, 0, 0},  {3, 2, 3, 2.0, 2, 0},   {3, 2, 3, 4.0, 0, 2},
      {3, 2, 3, 3.0, 2, 2},  // z = 0 / 0: both warnings, and z becomes 1
  };
  for (const end_case& c : cases) {
    ctx.log.clear();
    double d1 = 0, d2 = 0;
    approximate_deltas(ctx.log, c.trace, c.n, c.d, c.tau, 0, d1, d2);
    const std::string where = "n " + std::to_string(c.n) + " d " + std::to_string(c.d) + " tau " +
                              std::to_string(c.tau) + " trace " + std::to_string(c.trace);
    EXPECT_DOUBLE_EQ(d1, c.n - c.trace) << where;
    EXPECT_DOUBLE_EQ(d2, c.n - c.trace) << where;
    EXPECT_EQ(ctx.log.warning_count("Chernobyl! trL<k"), c.trl_below) << where;
    EXPECT_EQ(ctx.log.warning_count("Chernobyl! trL>n"), c.trl_above) << where;
  }
}

// Inside the scale each degree and dimension uses its row of coefficients; beyond four
// predictors the row is extrapolated linearly from the d' = 3 and d' = 4 rows
// (factor d - 4: 1 for d = 5, 2 for d = 6).
TEST(ApproximateDeltas, CoefficientRowsAndExtrapolation) {
  fit_context ctx;
  const int n = 200;
  for (int g : {1, 2}) {
    for (int d = 1; d <= 8; ++d) {
      const int tau = g == 1 ? d + 1 : (d + 2) * (d + 1) / 2;
      const double trace = 1.5 * tau + 10.25;
      double row[6];
      for (int r = 0; r < 6; ++r) {
        const double c3 = coefficient_rows[g - 1][2][r], c4 = coefficient_rows[g - 1][3][r];
        row[r] = d <= 4 ? coefficient_rows[g - 1][d - 1][r] : c4 + (d - 4) * (c4 - c3);
      }
      const double z0 = std::sqrt(static_cast<double>(tau) / n);
      const double z = (std::sqrt(tau / trace) - z0) / (1 - z0);
      ASSERT_GT(z, 0.0);
      ASSERT_LT(z, 1.0);
      ctx.log.clear();
      const degree_estimate e = degree_deltas(ctx.log, trace, n, g, tau, d, 0);
      const double d1 = e.delta1, d2 = e.delta2;
      EXPECT_EQ(e.terms, tau);
      EXPECT_NEAR(d1, delta_formula(n, trace, z, row), 1e-12) << "g " << g << " d " << d;
      EXPECT_NEAR(d2, delta_formula(n, trace, z, row + 3), 1e-12) << "g " << g << " d " << d;
      EXPECT_TRUE(ctx.log.entries().empty());
      // A full fit of degree g gives that degree's estimate unmixed.
      double a1 = 0, a2 = 0;
      approximate_deltas(ctx.log, trace, n, d, tau, 0, a1, a2);
      EXPECT_NEAR(a1, d1, 1e-12);
      EXPECT_NEAR(a2, d2, 1e-12);
    }
  }
  // A degree-2 fit with dropped squares lies between: tau = 7 is halfway
  // from 4 to 10 terms in three predictors.
  double a1 = 0, a2 = 0;
  const degree_estimate p = degree_deltas(ctx.log, 30.0, n, 1, 7, 3, 0);
  const degree_estimate q = degree_deltas(ctx.log, 30.0, n, 2, 7, 3, 0);
  approximate_deltas(ctx.log, 30.0, n, 3, 7, 0, a1, a2);
  EXPECT_NEAR(a1, 0.5 * (p.delta1 + q.delta1), 1e-12);
  EXPECT_NEAR(a2, 0.5 * (p.delta2 + q.delta2), 1e-12);
  EXPECT_GT(std::fabs(p.delta1 - q.delta1), 1e-3);
}

// A trace outside [tau, n] warns with the trace as its value (once from each
// degree); a trace below tau is expected when pseudoinverses were used and is
// then not warned about.  Either way the estimate goes on with the clamped z.
TEST(ApproximateDeltas, WarnsAboutTracesOutsideTheScale) {
  fit_context ctx;
  struct warn_case {
    double trace;
    int pseudoinverse_count;
    const char* text;  // nullptr: no warning
  };
  const std::vector<warn_case> cases = {
      {2.5, 0, "Chernobyl! trL<k"},   {2.5, 4, nullptr},  {0.0, 0, "Chernobyl! trL<k"}, {120.0, 0, "Chernobyl! trL>n"},
      {120.0, 4, "Chernobyl! trL>n"}, {30.0, 0, nullptr},
  };
  const int n = 100, d = 2, tau = 3;
  for (const warn_case& c : cases) {
    ctx.log.clear();
    double d1 = 0, d2 = 0;
    approximate_deltas(ctx.log, c.trace, n, d, tau, c.pseudoinverse_count, d1, d2);
    const auto log = ctx.log.entries();
    if (c.text == nullptr) {
      EXPECT_TRUE(log.empty()) << "trace " << c.trace;
      continue;
    }
    ASSERT_EQ(log.size(), 2u) << "trace " << c.trace;
    for (const diagnostic& e : log) {
      EXPECT_EQ(e.kind, diagnostic::warning);
      EXPECT_EQ(e.text, c.text);
      EXPECT_EQ(e.values, std::vector<double>({c.trace}));
    }
    EXPECT_DOUBLE_EQ(d1, n - c.trace) << "trace " << c.trace;
    EXPECT_DOUBLE_EQ(d2, n - c.trace) << "trace " << c.trace;
  }
}

// Only degrees 1 and 2 (and at least one predictor) have coefficients; any
// other request reads nothing outside the table and gives NaN deltas.
TEST(ApproximateDeltas, DegreesWithoutCoefficientsGiveNaN) {
  fit_context ctx;
  struct bad_case {
    int g, d, terms;
  };
  const bad_case cases[] = {{0, 2, 1}, {3, 2, 1}, {1, 0, 1}};
  for (const bad_case& c : cases) {
    const degree_estimate e = degree_deltas(ctx.log, 5.0, 50, c.g, 3, c.d, 0);
    EXPECT_EQ(e.terms, c.terms) << "g " << c.g << " d " << c.d;
    EXPECT_TRUE(std::isnan(e.delta1) && std::isnan(e.delta2)) << "g " << c.g << " d " << c.d;
  }
}

// ---------------------------------------------------------------------------
// Approximate trace: tau, inflated by c(d) / span when the span is below
// c(d) = (-0.08125 d + 0.13) d + 1.05.

TEST(ApproximateTrace, TermCountInflatedBelowTheSpanThreshold) {
  for (int d = 1; d <= 8; ++d) {
    const double c = (-0.08125 * d + 0.13) * d + 1.05;
    const int t1 = d + 1, t2 = (d + 2) * (d + 1) / 2;
    for (int tau : {t1, t2, (t1 + t2) / 2}) {
      for (double span : {0.1, 0.3, 0.5, 0.75, 0.985, 1.0, 1.09875, 1.5}) {
        double trace = 0;
        approximate_trace(tau, d, span, trace);
        const double want = span >= c ? tau : tau * c / span;
        EXPECT_NEAR(trace, want, 1e-13 * want) << "d " << d << " tau " << tau << " span " << span;
      }
    }
  }
}

TEST(ApproximateTrace, DegreeTermCounts) {
  struct term_case {
    int g, d, terms;
  };
  const term_case cases[] = {{1, 1, 2}, {2, 1, 3}, {1, 4, 5}, {2, 4, 15}, {2, 8, 45}, {0, 3, 0}, {3, 3, 0}};
  for (const term_case& c : cases) {
    int terms = -1;
    double trace = -1;
    degree_trace(c.g, c.d, 2.0, terms, trace);
    EXPECT_EQ(terms, c.terms) << "g " << c.g << " d " << c.d;
    EXPECT_EQ(trace, c.terms);  // a span above every threshold adds nothing
  }
}

}  // namespace
}  // namespace quarvel
