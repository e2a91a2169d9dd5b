// Identities and closed forms of the distribution functions, their fixed
// answers at the ends of their ranges and their guards against arguments on
// which an iteration could not end.
#include "inference/distributions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "beta_tolerance.h"

namespace quarvel {
namespace {

using testing::eps;
using testing::incomplete_beta_tail_tolerance;
using testing::incomplete_beta_tolerance;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
const double pi = std::acos(-1.0);

// Standard normal distribution function, independent of the code under test.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// ---------------------------------------------------------------- log_gamma

TEST(LogGamma, KnownValues) {
  EXPECT_NEAR(log_gamma(1.0), 0.0, eps);
  EXPECT_NEAR(log_gamma(2.0), 0.0, eps);
  EXPECT_NEAR(log_gamma(0.5), 0.5 * std::log(pi), 2 * eps);  // Gamma(1/2) = sqrt(pi)
  EXPECT_NEAR(log_gamma(3.0), std::log(2.0), 2 * eps);
  EXPECT_NEAR(log_gamma(4.0), std::log(6.0), 4 * eps);
  EXPECT_EQ(log_gamma(1e-20), -std::log(1e-20));  // Gamma(x) ~ 1/x below 2.22e-16
}

// log Gamma(x + 1) = log Gamma(x) + log x links every pair of neighbouring
// branches of the approximation, so a mistyped coefficient in any of them
// breaks it; the points straddle the branch ends 0.5, 0.6796875, 1.5, 4, 12.
TEST(LogGamma, RecurrenceHoldsAcrossBranches) {
  std::vector<double> xs;
  for (double x = 0.0113; x < 40.0; x *= 1.07) xs.push_back(x);
  for (double end : {0.5, 0.6796875, 1.5, 4.0, 12.0}) {
    xs.push_back(std::nextafter(end, 0.0));
    xs.push_back(end);
    xs.push_back(std::nextafter(end, 20.0));
    xs.push_back(end - 1.0 > 0 ? end - 1.0 : end / 2);
  }
  for (double x : xs) {
    const double lhs = log_gamma(x + 1.0);
    const double rhs = log_gamma(x) + std::log(x);
    const double scale = std::max({1.0, std::fabs(lhs), std::fabs(log_gamma(x)), std::fabs(std::log(x))});
    EXPECT_NEAR(lhs, rhs, 8 * eps * scale) << "x = " << x;
  }
}

// A dense sweep against the C library's lgamma, an independent
// implementation, from the tiny end to far into Stirling's series.
TEST(LogGamma, AgreesWithTheCLibraryEverywhere) {
  for (double x = 1e-12; x < 1e80; x *= 1.0137) {
    const double ref = std::lgamma(x);
    ASSERT_NEAR(log_gamma(x), ref, 4 * eps * std::max(1.0, std::fabs(ref))) << "x = " << x;
  }
}

TEST(LogGamma, FixedAnswersOutsideTheRange) {
  for (double x : {0.0, -0.0, -1.0, -2.5, -inf, 2.55e305 * 1.0000001, 1.7e308, inf}) {
    EXPECT_EQ(log_gamma(x), 1.79e308) << "x = " << x;
  }
  EXPECT_TRUE(std::isnan(log_gamma(nan)));
}

// ---------------------------------------------------------- incomplete_beta

TEST(IncompleteBeta, HalfOfASymmetricDistributionLiesBelowOneHalf) {
  for (double a : {0.05, 0.5, 1.0, 3.0, 17.5, 250.0, 1e4}) {
    EXPECT_NEAR(incomplete_beta(0.5, a, a), 0.5, incomplete_beta_tolerance(0.5, a, a, 0.5)) << "a = " << a;
  }
}

// Closed forms: I_x(1, 1) = x, I_x(a, 1) = x^a, I_x(1, b) = 1 - (1 - x)^b,
// and I_x(2, 2) = x^2 (3 - 2x).
TEST(IncompleteBeta, ClosedForms) {
  struct closed_form {
    const char* name;
    double a, b;
    std::function<double(double)> value;
  };
  const closed_form forms[] = {
      {"uniform", 1.0, 1.0, [](double x) { return x; }},
      {"power 0.3", 0.3, 1.0, [](double x) { return std::pow(x, 0.3); }},
      {"power 7", 7.0, 1.0, [](double x) { return std::pow(x, 7.0); }},
      {"reflected power 4.5", 1.0, 4.5, [](double x) { return 1.0 - std::pow(1.0 - x, 4.5); }},
      {"reflected power 0.6", 1.0, 0.6, [](double x) { return 1.0 - std::pow(1.0 - x, 0.6); }},
      {"cubic", 2.0, 2.0, [](double x) { return x * x * (3.0 - 2.0 * x); }},
  };
  for (const auto& f : forms) {
    for (double x : {1e-9, 0.001, 0.03, 0.17, 0.4, 0.5, 0.63, 0.88, 0.999, 1.0 - 1e-9}) {
      const double ref = f.value(x);
      EXPECT_NEAR(incomplete_beta(x, f.a, f.b), ref, incomplete_beta_tolerance(x, f.a, f.b, ref))
          << f.name << ", x = " << x;
    }
  }
}

// I_x(a, b) = 1 - I_{1-x}(b, a): the two calls evaluate opposite tails, one
// of them through the complement.  x is dyadic so that 1 - x is exact.
TEST(IncompleteBeta, ReflectionSymmetry) {
  for (double a : {0.25, 1.5, 6.0, 80.0}) {
    for (double b : {0.5, 2.0, 33.0}) {
      for (int k = 1; k < 16; ++k) {
        const double x = k / 16.0;
        const double v = incomplete_beta(x, a, b);
        EXPECT_NEAR(v + incomplete_beta(1.0 - x, b, a), 1.0,
                    incomplete_beta_tolerance(x, a, b, v) + incomplete_beta_tolerance(1.0 - x, b, a, 1.0 - v))
            << "x = " << x << ", a = " << a << ", b = " << b;
      }
    }
  }
}

TEST(IncompleteBeta, FixedAnswersOutsideTheUnitInterval) {
  for (double x : {0.0, -0.0, -1e-300, -3.0}) EXPECT_EQ(incomplete_beta(x, 2.0, 3.0), 0.0) << "x = " << x;
  for (double x : {1.0, 1.0 + 1e-15, 42.0}) EXPECT_EQ(incomplete_beta(x, 2.0, 3.0), 1.0) << "x = " << x;
  // The fixed answers hold whatever the shapes.
  EXPECT_EQ(incomplete_beta(0.0, -1.0, 0.0), 0.0);
  EXPECT_EQ(incomplete_beta(1.0, -1.0, 0.0), 1.0);
}

// ------------------------------------------------------------ f_probability

TEST(FProbability, TwoAndTwoDegreesOfFreedom) {
  for (double q : {1e-8, 0.01, 0.25, 1.0, 3.0, 19.0, 1e3, 1e7}) {
    const double ref = q / (1.0 + q);
    EXPECT_NEAR(f_probability(q, 2.0, 2.0), ref, 8 * eps * std::max(ref, 1.0 - ref) + 4 * eps) << "q = " << q;
  }
}

// P(F(d1, d2) <= q) + P(F(d2, d1) <= 1/q) = 1, since 1/F(d1, d2) is F(d2, d1).
TEST(FProbability, ReciprocalSymmetry) {
  for (double q : {0.05, 0.7, 1.0, 2.0, 8.0}) {
    for (double d1 : {1.0, 3.5, 20.0}) {
      for (double d2 : {2.0, 11.0, 400.0}) {
        EXPECT_NEAR(f_probability(q, d1, d2) + f_probability(1.0 / q, d2, d1), 1.0, 1e-12)
            << "q = " << q << ", d1 = " << d1 << ", d2 = " << d2;
      }
    }
  }
}

TEST(FProbability, ZeroAtAndBelowTheOrigin) {
  EXPECT_EQ(f_probability(0.0, 3.0, 7.0), 0.0);
  EXPECT_EQ(f_probability(-2.0, 3.0, 7.0), 0.0);
}

// ------------------------------------------------------ f_upper_probability

// Closed forms of the upper tail, evaluated in long double:
//   F(2, d2):  (1 + 2q / d2)^(-d2 / 2)
//   F(d1, 2):  1 - (d1 q / (d1 q + 2))^(d1 / 2)
//   F(1, 1):   (2 / pi) atan(1 / sqrt q)
// out to quantiles whose tails lie near the smallest normal doubles, where
// 1 - P(F <= q) has long been 0.
TEST(FUpperProbability, ClosedFormsKeepTheirRelativeAccuracyInTheFarTail) {
  struct tail_case {
    double df1, df2;
    std::vector<double> quantiles;
  };
  const std::vector<tail_case> cases = {
      {2.0, 1.0, {1e-8, 0.5, 3.0, 1e4, 1e20, 1e100, 1e200, 1e300}},
      {2.0, 7.0, {1e-8, 0.5, 3.0, 1e4, 1e20, 1e50, 1e80, 1e86}},
      {2.0, 30.0, {0.5, 3.0, 40.0, 1e4, 1e10, 1e20, 3e21}},
      {2.0, 600.0, {0.5, 3.0, 10.0, 100.0, 300.0, 1e3, 2.5e3}},
      {1.0, 2.0, {1e-8, 0.5, 3.0, 1e4, 1e20, 1e100, 1e300}},
      {7.5, 2.0, {1e-8, 0.5, 3.0, 1e4, 1e20, 1e100, 1e300}},
      {300.0, 2.0, {0.5, 3.0, 1e4, 1e20, 1e300}},
      {1.0, 1.0, {1e-8, 0.5, 3.0, 1e4, 1e20, 1e100, 1e300}},
  };
  const long double pi_l = 3.141592653589793238462643383279502884L;
  int deep_tails = 0;
  for (const tail_case& c : cases) {
    for (double q : c.quantiles) {
      const long double lq = q, d1 = c.df1, d2 = c.df2;
      long double exact;
      if (c.df1 == 2.0) {
        exact = std::exp(-(d2 / 2) * std::log1p(2 * lq / d2));
      } else if (c.df2 == 2.0) {
        exact = -std::expm1((d1 / 2) * std::log1p(-2 / (d1 * lq + 2)));
      } else {
        exact = 2 / pi_l * std::atan(1 / std::sqrt(lq));
      }
      const double value = static_cast<double>(exact);
      ASSERT_GE(value, std::numeric_limits<double>::min()) << "q = " << q;
      deep_tails += value < 1e-250;
      const double x = c.df2 / (c.df2 + q * c.df1);
      EXPECT_NEAR(f_upper_probability(q, c.df1, c.df2), value,
                  incomplete_beta_tail_tolerance(x, c.df2 / 2, c.df1 / 2, value))
          << "q = " << q << ", df1 = " << c.df1 << ", df2 = " << c.df2;
    }
  }
  EXPECT_GE(deep_tails, 4);  // the grid reaches the end of the normal doubles
}

// The two tails add to 1 within their error bounds, and the upper tail of
// F(d1, d2) at q is the distribution function of F(d2, d1) at 1 / q.
TEST(FUpperProbability, ComplementsTheDistributionFunction) {
  for (double q : {1e-6, 0.05, 0.7, 1.0, 2.0, 8.0, 60.0}) {
    for (double d1 : {1.0, 3.5, 20.0}) {
      for (double d2 : {2.0, 11.0, 400.0}) {
        const double upper = f_upper_probability(q, d1, d2), lower = f_probability(q, d1, d2);
        const double x = q * d1 / (q * d1 + d2);
        const double tolerance =
            2 * incomplete_beta_tolerance(x, d1 / 2, d2 / 2, lower) + 2 * incomplete_beta_tolerance(1 - x, d2 / 2, d1 / 2, upper);
        EXPECT_NEAR(upper + lower, 1.0, tolerance) << "q = " << q << ", d1 = " << d1 << ", d2 = " << d2;
        // 1/F(d1, d2) is F(d2, d1).  (Away from q = 0: there f_probability
        // at 1/q rounds its argument next to 1 and loses digits.)
        if (q >= 0.05 && q <= 20.0) {
          EXPECT_NEAR(upper, f_probability(1.0 / q, d2, d1), tolerance)
              << "q = " << q << ", d1 = " << d1 << ", d2 = " << d2;
        }
      }
    }
  }
}

TEST(FUpperProbability, FixedAnswersAtTheEnds) {
  for (double q : {0.0, -0.0, -2.0, -inf}) EXPECT_EQ(f_upper_probability(q, 3.0, 7.0), 1.0) << "q = " << q;
  EXPECT_EQ(f_upper_probability(inf, 3.0, 7.0), 0.0);
  // The largest finite quantile: q df1 would overflow, df2 / (df2 + q df1)
  // must not become NaN.
  const double huge = std::numeric_limits<double>::max();
  const double tail = f_upper_probability(huge, 30.0, 1.0);
  EXPECT_GT(tail, 0.0);
  EXPECT_NEAR(tail, f_upper_probability(huge / 4, 30.0, 1.0) / 2, 1e-12 * tail);  // the tail ~ C q^(-1/2)
}

// ---------------------------------------------------- normal_quantile_quick

// |w - z| <= 4.5e-4 for the exact quantile z is the same as
// Phi(w - 4.5e-4) <= p <= Phi(w + 4.5e-4), since Phi is increasing; Phi comes
// from erfc.  The grid runs from the deep lower tail to just below 1.
TEST(NormalQuantileQuick, WithinItsErrorBoundOfTheExactQuantile) {
  std::vector<double> ps;
  for (double p = 1e-300; p < 0.01; p *= 1.7) ps.push_back(p);
  for (int k = 1; k < 1000; ++k) ps.push_back(k / 1000.0);
  for (double s = 1e-3; s > 1e-15; s /= 1.9) ps.push_back(1.0 - s);
  for (double p : ps) {
    const double w = normal_quantile_quick(p);
    EXPECT_LE(normal_cdf(w - 4.5e-4), p) << "p = " << p << ", w = " << w;
    EXPECT_GE(normal_cdf(w + 4.5e-4), p) << "p = " << p << ", w = " << w;
  }
}

// Odd about 1/2: q(p) = -q(1 - p) exactly for dyadic p, where 1 - p is exact.
TEST(NormalQuantileQuick, OddAboutOneHalf) {
  EXPECT_EQ(normal_quantile_quick(0.5), 0.0);
  for (int k = 1; k < 1024; ++k) {
    const double p = k / 1024.0;
    EXPECT_EQ(normal_quantile_quick(p), -normal_quantile_quick(1.0 - p)) << "p = " << p;
  }
  for (double p : {0x1p-20, 0x1p-40, 0x1p-53}) EXPECT_EQ(normal_quantile_quick(p), -normal_quantile_quick(1.0 - p));
}

TEST(NormalQuantileQuick, EndsOfTheRange) {
  EXPECT_EQ(normal_quantile_quick(0.0), -inf);
  EXPECT_EQ(normal_quantile_quick(1.0), inf);
  EXPECT_TRUE(std::isnan(normal_quantile_quick(-1e-12)));
  EXPECT_TRUE(std::isnan(normal_quantile_quick(1.5)));
}

// ------------------------------------------- inverse_beta_start and inverse

TEST(InverseBetaStart, NormalApproximationClampedToTheUnitInterval) {
  EXPECT_EQ(inverse_beta_start(0.5, 3.0, 9.0), 0.25);  // the mean a / (a + b)
  // mean 1/2, sd sqrt(1/12) for the uniform distribution.
  EXPECT_NEAR(inverse_beta_start(0.9, 1.0, 1.0), 0.5 + std::sqrt(1.0 / 12.0) * normal_quantile_quick(0.9), eps);
  EXPECT_EQ(inverse_beta_start(1e-12, 1.0, 1.0), 0.0);
  EXPECT_EQ(inverse_beta_start(1.0 - 1e-12, 1.0, 1.0), 1.0);
  EXPECT_EQ(inverse_beta_start(0.0, 2.0, 2.0), 0.0);
  EXPECT_EQ(inverse_beta_start(1.0, 2.0, 2.0), 1.0);
}

// I_x(a, b) at the returned x is p again, over shapes whose quantiles lie
// within the reach of the 0.05 bracketing steps and the capped iterations.
TEST(InverseIncompleteBeta, RoundTrip) {
  for (double a : {0.5, 1.0, 2.5, 7.0, 30.0, 200.0}) {
    for (double b : {0.5, 1.0, 2.5, 7.0, 30.0, 200.0}) {
      for (double p : {0.001, 0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.99, 0.999}) {
        const double x = inverse_incomplete_beta(p, a, b);
        ASSERT_GE(x, 0.0);
        ASSERT_LE(x, 1.0);
        EXPECT_NEAR(incomplete_beta(x, a, b), p, 1e-10) << "p = " << p << ", a = " << a << ", b = " << b;
      }
    }
  }
}

TEST(InverseIncompleteBeta, EndsOfTheRangeAreReturnedAsTheyAre) {
  EXPECT_EQ(inverse_incomplete_beta(0.0, 2.0, 5.0), 0.0);
  EXPECT_EQ(inverse_incomplete_beta(1.0, 2.0, 5.0), 1.0);
}

// With a = b = 40 the normal start for a tiny p falls below 0 and is clamped
// there, so the upward steps reach 0.05 and then 0.1 (as 0.05 + 0.05).  The
// probability at that abscissa is hit exactly and the abscissa comes back as
// it is; the bisection that would follow could not land on it (its midpoints
// in [0, 0.15] are 0.075, 0.1125, ...).
TEST(InverseIncompleteBeta, ExactHitWhileBracketingReturnsThatAbscissa) {
  for (double a : {40.0, 60.0}) {
    double h = 0.0;
    h += 0.05;
    h += 0.05;
    const double p = incomplete_beta(h, a, a);
    ASSERT_GT(p, 0.0);
    ASSERT_EQ(inverse_beta_start(p, a, a), 0.0);
    EXPECT_EQ(inverse_incomplete_beta(p, a, a), h) << "a = " << a;
  }
}

// --------------------------------------------------------------- t_quantile

// With one degree of freedom t is Cauchy: t_p = tan(pi (p - 1/2)).
TEST(TQuantile, CauchyForOneDegreeOfFreedom) {
  for (double p : {0.001, 0.01, 0.05, 0.1, 0.25, 0.4, 0.5 + 1e-6, 0.6, 0.75, 0.9, 0.95, 0.99, 0.999}) {
    const double ref = std::tan(pi * (p - 0.5));
    EXPECT_NEAR(t_quantile(p, 1.0), ref, 1e-9 * std::fabs(ref) + 1e-15) << "p = " << p;
  }
}

// With two degrees of freedom t_p = (2p - 1) / sqrt(2 p (1 - p)).
TEST(TQuantile, ClosedFormForTwoDegreesOfFreedom) {
  for (double p : {0.002, 0.03, 0.2, 0.45, 0.55, 0.8, 0.97, 0.998}) {
    const double ref = (2.0 * p - 1.0) / std::sqrt(2.0 * p * (1.0 - p));
    EXPECT_NEAR(t_quantile(p, 2.0), ref, 1e-8 * std::fabs(ref)) << "p = " << p;
  }
}

TEST(TQuantile, ZeroAtTheMedianAndOddAboutIt) {
  for (double df : {0.7, 1.0, 3.0, 12.5, 100.0, 1e6}) {
    EXPECT_EQ(std::fabs(t_quantile(0.5, df)), 0.0) << "df = " << df;
    for (int k = 1; k < 32; ++k) {
      const double p = k / 64.0;
      EXPECT_EQ(t_quantile(p, df), -t_quantile(1.0 - p, df)) << "p = " << p << ", df = " << df;
      EXPECT_LT(t_quantile(p, df), 0.0) << "p = " << p << ", df = " << df;
    }
  }
  EXPECT_EQ(t_quantile(1.0, 5.0), inf);
  EXPECT_EQ(t_quantile(0.0, 5.0), -inf);
}

// ------------------------------------------------------------------- guards

// Arguments on which the continued fraction or the bracketing would never
// settle (NaN, infinities, shapes <= 0, probabilities outside [0, 1]) give
// NaN.  The calls run under a watchdog so that a loop that never ends fails
// the test instead of hanging it.
TEST(DistributionGuards, ArgumentsWithoutAnAnswerGiveNaNPromptly) {
  struct guarded {
    const char* name;
    std::function<double()> call;
  };
  const std::vector<guarded> calls = {
      {"incomplete_beta NaN x", [] { return incomplete_beta(nan, 2.0, 3.0); }},
      {"incomplete_beta +inf x", [] { return incomplete_beta(inf, 2.0, 3.0); }},
      {"incomplete_beta -inf x", [] { return incomplete_beta(-inf, 2.0, 3.0); }},
      {"incomplete_beta NaN a", [] { return incomplete_beta(0.3, nan, 3.0); }},
      {"incomplete_beta NaN b", [] { return incomplete_beta(0.3, 2.0, nan); }},
      {"incomplete_beta inf a", [] { return incomplete_beta(0.3, inf, 3.0); }},
      {"incomplete_beta inf b", [] { return incomplete_beta(0.3, 2.0, inf); }},
      {"incomplete_beta zero a", [] { return incomplete_beta(0.3, 0.0, 3.0); }},
      {"incomplete_beta negative b", [] { return incomplete_beta(0.3, 2.0, -1.0); }},
      {"f_probability NaN q", [] { return f_probability(nan, 2.0, 3.0); }},
      {"f_probability inf q", [] { return f_probability(inf, 2.0, 3.0); }},
      {"f_probability NaN df1", [] { return f_probability(1.5, nan, 3.0); }},
      {"f_probability NaN df2", [] { return f_probability(1.5, 2.0, nan); }},
      {"f_probability inf df2", [] { return f_probability(1.5, 2.0, inf); }},
      {"f_upper_probability NaN q", [] { return f_upper_probability(nan, 2.0, 3.0); }},
      {"f_upper_probability NaN df1", [] { return f_upper_probability(1.5, nan, 3.0); }},
      {"f_upper_probability inf df1", [] { return f_upper_probability(1.5, inf, 3.0); }},
      {"f_upper_probability inf df2", [] { return f_upper_probability(1.5, 2.0, inf); }},
      {"f_upper_probability zero df1", [] { return f_upper_probability(1.5, 0.0, 3.0); }},
      {"f_upper_probability negative df2", [] { return f_upper_probability(1.5, 2.0, -3.0); }},
      {"f_upper_probability inf q, NaN df2", [] { return f_upper_probability(inf, 2.0, nan); }},
      {"normal_quantile_quick NaN", [] { return normal_quantile_quick(nan); }},
      {"inverse_beta_start NaN p", [] { return inverse_beta_start(nan, 2.0, 3.0); }},
      {"inverse_beta_start NaN b", [] { return inverse_beta_start(0.3, 2.0, nan); }},
      {"inverse_beta_start p above 1", [] { return inverse_beta_start(1.1, 2.0, 3.0); }},
      {"inverse_incomplete_beta NaN p", [] { return inverse_incomplete_beta(nan, 2.0, 3.0); }},
      {"inverse_incomplete_beta inf p", [] { return inverse_incomplete_beta(inf, 2.0, 3.0); }},
      {"inverse_incomplete_beta NaN a", [] { return inverse_incomplete_beta(0.3, nan, 3.0); }},
      {"inverse_incomplete_beta inf b", [] { return inverse_incomplete_beta(0.3, 2.0, inf); }},
      {"inverse_incomplete_beta p above 1", [] { return inverse_incomplete_beta(1.2, 2.0, 3.0); }},
      {"inverse_incomplete_beta p below 0", [] { return inverse_incomplete_beta(-0.2, 2.0, 3.0); }},
      {"inverse_incomplete_beta zero a", [] { return inverse_incomplete_beta(0.3, 0.0, 3.0); }},
      {"t_quantile NaN p", [] { return t_quantile(nan, 5.0); }},
      {"t_quantile NaN df", [] { return t_quantile(0.975, nan); }},
      {"t_quantile inf df", [] { return t_quantile(0.975, inf); }},
      {"t_quantile zero df", [] { return t_quantile(0.975, 0.0); }},
      {"t_quantile negative df", [] { return t_quantile(0.5, -3.0); }},
      {"t_quantile p above 1", [] { return t_quantile(1.5, 5.0); }},
  };
  std::vector<double> results(calls.size(), 0.0);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (std::size_t i = 0; i < calls.size(); ++i) results[i] = calls[i].call();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done) {
    std::fprintf(stderr, "a guarded distribution function did not return within 20 s\n");
    std::_Exit(EXIT_FAILURE);  // the worker cannot be stopped; end the program
  }
  worker.join();
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(std::isnan(results[i])) << calls[i].name;
}

}  // namespace
}  // namespace quarvel
