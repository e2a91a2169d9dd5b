#include "inference/distributions.h"

#include <cmath>
#include <limits>

namespace quarvel {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// 2^-52 and 2^-51: the convergence thresholds of the iterations.
constexpr double epsilon = 2.220446049250313e-16;
constexpr double two_epsilon = 4.440892098500626e-16;

bool finite(double v) { return std::isfinite(v); }

// num / den of a degree-7 over degree-8 rational function in z, evaluated by
// num = num*z + n(i), den = den*z + d(i) for i = 1..8 from num = 0 and
// den = den_start.
double rational(const double (&n)[8], const double (&d)[8], double den_start, double z) {
  double num = 0.0;
  double den = den_start;
  for (int i = 0; i < 8; ++i) {
    num = num * z + n[i];
    den = den * z + d[i];
  }
  return num / den;
}

// Coefficients of the three rational approximations of log_gamma, for the
// intervals (0, 1.5] (N1/D1 near 1 and below 0.5, N2/D2 near 2), (1.5, 4]
// (N2/D2) and (4, 12] (N4/D4).
constexpr double n1[8] = {4.945235359296727,  201.8112620856775,  2290.8383738313464, 11319.672059033808,
                          28557.246356716354, 38484.962284437934, 26377.487876241954, 7225.813979700288};
constexpr double d1[8] = {67.48212550303778,  1113.3323938571993, 7738.757056935398, 27639.870744033407,
                          54993.102062261576, 61611.22180066002,  36351.2759150194,  8785.536302431014};
constexpr double n2[8] = {4.974607845568932,  542.4138599891071, 15506.93864978365, 184793.29044456323,
                          1088204.7694688288, 3338152.96798703,  5106661.678927353, 3074109.0548505397};
constexpr double d2[8] = {183.03283993705926, 7765.049321445006,  133190.38279660742, 1136705.8213219696,
                          5267964.117437947,  13467014.543111017, 17827365.303532742, 9533095.591844354};
constexpr double n4[8] = {14745.0216605994,  2426813.3694867045, 121475557.40450932, 2663432449.630977,
                          29403789566.34554, 170266573776.5399,  492612579337.7431,  560625185622.3951};
constexpr double d4[8] = {2690.5301758708993, 639388.5654300093,  41355999.30241388,  1120872109.616148,
                          14886137286.788137, 101680358627.24382, 341747634550.73773, 446315818741.9713};

// Coefficients of the asymptotic series of log_gamma above 12, applied in
// this order after the leading 0.0057083835261.
constexpr double series[6] = {-0.001910444077728,    0.00084171387781295,    -0.0005952379913043012,
                              0.0007936507935003503, -0.0027777777777776816, 0.08333333333333333};

constexpr double minus_euler_gamma = -0.5772156649015329;  // psi(1)
constexpr double psi_of_two = 0.42278433509846713;         // psi(2) = 1 - euler_gamma
constexpr double log_gamma_of_four = 1.791759469228055;    // log 6
constexpr double half_log_two_pi = 0.9189385332046728;

}  // namespace

double log_gamma(const double& x) {
  if (std::isnan(x)) return not_a_number;
  // 1. Outside the domain, or so large that the result overflows.
  if (x <= 0.0 || x > 2.55e305) return 1.79e308;
  // 2. Gamma(x) ~ 1/x near zero.
  if (x <= 2.22e-16) return -std::log(x);
  // 3. (0, 1.5]: below 0.6796875 use log Gamma(x) = log Gamma(x + 1) - log x.
  if (x <= 1.5) {
    double corr;
    double y;
    if (x < 0.6796875) {
      corr = -std::log(x);
      y = x;
    } else {
      corr = 0.0;
      y = (x - 0.5) - 0.5;
    }
    if (x <= 0.5 || x >= 0.6796875) return corr + y * (minus_euler_gamma + y * rational(n1, d1, 1.0, y));
    const double z = (x - 0.5) - 0.5;
    return corr + z * (psi_of_two + z * rational(n2, d2, 1.0, z));
  }
  // 4. (1.5, 4], expanded about 2.
  if (x <= 4.0) {
    const double z = x - 2.0;
    return z * (psi_of_two + z * rational(n2, d2, 1.0, z));
  }
  // 5. (4, 12], expanded about 4.
  if (x <= 12.0) {
    const double z = x - 4.0;
    return log_gamma_of_four + z * rational(n4, d4, -1.0, z);
  }
  // 6. Stirling's series; its correction term vanishes in double precision
  // beyond 2.25e76.
  double s = 0.0;
  if (x <= 2.25e76) {
    const double x2 = x * x;
    s = 0.0057083835261;
    for (double c : series) s = s / x2 + c;
    s = s / x;
  }
  const double log_x = std::log(x);
  return s + half_log_two_pi - 0.5 * log_x + x * (log_x - 1.0);
}

double incomplete_beta(double x, double a, double b) {
  if (!finite(x) || !finite(a) || !finite(b)) return not_a_number;
  // 1. Outside (0, 1) the answer is fixed.
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  if (a <= 0.0 || b <= 0.0) return not_a_number;

  // 2. Work on the tail where the fraction converges fast, using
  // I_x(a, b) = 1 - I_{1-x}(b, a).
  bool complement = false;
  if (x * (a + b + 1.0) > a + 1.0) {
    const double t = a;
    a = b;
    b = t;
    x = 1.0 - x;
    complement = true;
  }

  // 3. Continued fraction in c = x / (1 - x), evaluated forward by the
  // recurrences of its convergents P(i) / Q(i); the two most recent pairs
  // are kept and rescaled to stay within range.
  const double c = x / (1.0 - x);
  double p_older = 0.0;  // P(i - 2)
  double q_older = 1.0;  // Q(i - 2)
  double p_old = 1.0;    // P(i - 1)
  double q_old = 1.0;    // Q(i - 1)
  double l = 1.0;
  for (int i = 2; i < incomplete_beta_step_cap + 2; ++i) {
    const double m = static_cast<double>(i / 2);
    double d;
    if (i % 2 == 0) {
      d = -(a + m - 1.0) * (b - m) * c / ((a + 2.0 * m - 2.0) * (a + 2.0 * m - 1.0));
    } else {
      d = m * (a + b + m - 1.0) * c / ((a + 2.0 * m) * (a + 2.0 * m - 1.0));
    }
    const double p_new = p_old + d * p_older;
    const double q_new = q_old + d * q_older;
    const double l_previous = l;
    l = p_new / q_new;
    p_older = p_old;
    q_older = q_old;
    p_old = p_new;
    q_old = q_new;
    if (std::fabs(p_new) >= 1e30) {
      p_older /= 1e30;
      q_older /= 1e30;
      p_old /= 1e30;
      q_old /= 1e30;
    }
    if (std::fabs(p_new) <= 1e-30) {
      p_older /= 1e-30;
      q_older /= 1e-30;
      p_old /= 1e-30;
      q_old /= 1e-30;
    }
    if (std::fabs(l - l_previous) <= l_previous * epsilon) break;
  }

  // 4. Scale by x^a (1 - x)^(b - 1) / (a B(a, b)).
  const double a1 = a + 1.0;
  const double ab = a + b;
  const double r =
      l * std::exp(a * std::log(x) + (b - 1.0) * std::log(1.0 - x) - (log_gamma(a1) + log_gamma(b) - log_gamma(ab)));
  return complement ? 1.0 - r : r;
}

double f_probability(double q, double df1, double df2) {
  if (!finite(q) || !finite(df1) || !finite(df2)) return not_a_number;
  return incomplete_beta(q * df1 / (q * df1 + df2), df1 / 2.0, df2 / 2.0);
}

double f_upper_probability(double q, double df1, double df2) {
  if (std::isnan(q) || !finite(df1) || !finite(df2) || !(df1 > 0.0) || !(df2 > 0.0)) return not_a_number;
  if (q <= 0.0) return 1.0;
  if (q == infinity) return 0.0;
  // x = df2 / (df2 + q df1) and its complement 1 - x, each formed directly
  // from r = df2 / df1 (through t = r / q when q > r), so that neither loses
  // digits by a subtraction and q df1 cannot overflow.
  const double r = df2 / df1;
  double x;
  double complement;
  if (q > r) {
    const double t = r / q;
    x = t / (1.0 + t);
    complement = 1.0 / (1.0 + t);
  } else {
    x = r / (r + q);
    complement = q / (r + q);
  }
  // The tail I_x(df2 / 2, df1 / 2) is evaluated directly up to the mean;
  // above it, as 1 - I_{1-x}(df1 / 2, df2 / 2), from the complement formed
  // here rather than by incomplete_beta from a rounded x.
  const double a = df2 / 2.0;
  const double b = df1 / 2.0;
  if (x * (a + b + 1.0) > a + 1.0) return 1.0 - incomplete_beta(complement, b, a);
  return incomplete_beta(x, a, b);
}

double normal_quantile_quick(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return not_a_number;
  if (p == 0.5) return 0.0;
  if (p == 0.0) return -infinity;
  if (p == 1.0) return infinity;
  const double s = p < 0.5 ? p : 1.0 - p;
  const double t = std::sqrt(-2.0 * std::log(s));
  const double w =
      t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return p < 0.5 ? -w : w;
}

double inverse_beta_start(double p, double a, double b) {
  if (!finite(p) || !finite(a) || !finite(b)) return not_a_number;
  const double ab = a + b;
  const double mean = a / ab;
  const double sd = std::sqrt(a * b / (ab * ab * (ab + 1.0)));
  const double x = mean + sd * normal_quantile_quick(p);
  if (x >= 1.0) return 1.0;
  if (x <= 0.0) return 0.0;
  return x;
}

double inverse_incomplete_beta(double p, double a, double b) {
  if (!finite(p) || !finite(a) || !finite(b)) return not_a_number;
  if (p < 0.0 || p > 1.0) return not_a_number;
  // 1. The ends of the range.
  if (p == 0.0 || p == 1.0) return p;
  if (a <= 0.0 || b <= 0.0) return not_a_number;

  // 2. Start from the normal approximation.
  const double x0 = inverse_beta_start(p, a, b);
  double lo = x0;
  double hi = x0;
  double p_lo = incomplete_beta(x0, a, b);
  double p_hi = p_lo;
  if (p_lo == p) return x0;

  // 3. Bracket by steps of 0.05 towards p; the starting point stays the
  // other end.  Reaching an end of [0, 1] closes the bracket there, so 22
  // steps always suffice; more means I_x did not behave as a distribution
  // function.
  constexpr double step = 0.05;
  constexpr int bracket_step_cap = 25;
  bool bracketed = false;
  if (p_lo < p) {
    for (int k = 0; k < bracket_step_cap; ++k) {
      hi += step;
      if (hi >= 1.0) {
        hi = 1.0;
        p_hi = 1.0;
        bracketed = true;
        break;
      }
      p_hi = incomplete_beta(hi, a, b);
      if (p_hi == p) return hi;
      if (p_hi > p) {
        bracketed = true;
        break;
      }
    }
  } else {
    for (int k = 0; k < bracket_step_cap; ++k) {
      lo -= step;
      if (lo <= 0.0) {
        lo = 0.0;
        p_lo = 0.0;
        bracketed = true;
        break;
      }
      p_lo = incomplete_beta(lo, a, b);
      if (p_lo == p) return lo;
      if (p_lo < p) {
        bracketed = true;
        break;
      }
    }
  }
  if (!bracketed) return not_a_number;

  // The end of the bracket on x's side of the target moves to x.
  auto narrow = [&](double at, double p_at) {
    if (p_at >= p) {
      hi = at;
      p_hi = p_at;
    } else {
      lo = at;
      p_lo = p_at;
    }
  };

  // 4. A few bisection steps to shrink the bracket.
  double x = x0;
  for (int k = 0; k < 5; ++k) {
    x = (lo + hi) / 2.0;
    const double px = incomplete_beta(x, a, b);
    if (std::fabs(hi - lo) < epsilon * x || std::fabs(px - p) < epsilon) return x;
    narrow(x, px);
  }

  // 5. Regula falsi on the bracket.
  for (int k = 0; k < 40; ++k) {
    x = lo + (p - p_lo) * (hi - lo) / (p_hi - p_lo);
    const double px = incomplete_beta(x, a, b);
    if (std::fabs(hi - lo) < two_epsilon * x || std::fabs(px - p) < two_epsilon) return x;
    narrow(x, px);
  }
  // 6. The last estimate.
  return x;
}

double t_quantile(double p, double df) {
  if (!finite(p) || !finite(df) || df <= 0.0) return not_a_number;
  if (p < 0.0 || p > 1.0) return not_a_number;
  const double u = inverse_incomplete_beta(std::fabs(2.0 * p - 1.0), 0.5, df / 2.0);
  const double t = std::sqrt(df * u / (1.0 - u));
  return p > 0.5 ? t : -t;
}

}  // namespace quarvel
