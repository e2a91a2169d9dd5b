// Error bound for the incomplete beta function, shared by the inference
// tests.
#pragma once

#include <algorithm>
#include <cmath>

namespace quarvel::testing {

constexpr double eps = 2.220446049250313e-16;

// Whether I_x(a, b) is evaluated as the complement 1 - I_{1-x}(b, a) (x lies
// above the mean).
inline bool beta_complemented(double x, double a, double b) { return x * (a + b + 1.0) > a + 1.0; }

// Relative error bound of the tail x^a (1 - x)^(b - 1) / (a B(a, b)) times
// the continued fraction: a few roundings of the terms of its exponent,
// whose log-gamma terms can cancel.
inline double beta_tail_relative_error(double x, double a, double b) {
  const double terms = std::fabs(a * std::log(x)) + std::fabs((b - 1.0) * std::log1p(-x)) +
                       std::fabs(std::lgamma(a + 1.0)) + std::fabs(std::lgamma(b)) + std::fabs(std::lgamma(a + b));
  return 16.0 * eps * (1.0 + terms);
}

// Bound on |computed - exact| for I_x(a, b) evaluated by the continued
// fraction.  The tail evaluated is I_x(a, b) itself unless x lies above the
// mean, where it is the complement; its relative error is bounded by
// beta_tail_relative_error, and the complement adds the rounding of 1 - r.
inline double incomplete_beta_tolerance(double x, double a, double b, double value) {
  double tail = value;
  if (beta_complemented(x, a, b)) {
    std::swap(a, b);
    x = 1.0 - x;
    tail = 1.0 - value;
  }
  return beta_tail_relative_error(x, a, b) * tail + 4.0 * eps;
}

// The same bound without its absolute floor where I_x(a, b) is evaluated
// directly: there the error is relative however small the value, down to
// the smallest normal doubles.
inline double incomplete_beta_tail_tolerance(double x, double a, double b, double value) {
  if (beta_complemented(x, a, b)) return incomplete_beta_tolerance(x, a, b, value);
  return beta_tail_relative_error(x, a, b) * value;
}

}  // namespace quarvel::testing
