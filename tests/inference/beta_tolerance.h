// Error bound for the incomplete beta function, shared by the inference
// tests.
#pragma once

#include <algorithm>
#include <cmath>

namespace quarvel::testing {

constexpr double eps = 2.220446049250313e-16;

// Bound on |computed - exact| for I_x(a, b) evaluated by the continued
// fraction.  The tail evaluated is I_x(a, b) itself unless x lies above the
// mean, where it is the complement; its relative error is a few roundings of
// the terms of the exponent of x^a (1 - x)^(b - 1) / (a B(a, b)), whose
// log-gamma terms can cancel, and the complement adds the rounding of 1 - r.
inline double incomplete_beta_tolerance(double x, double a, double b, double value) {
  double tail = value;
  if (x * (a + b + 1.0) > a + 1.0) {
    std::swap(a, b);
    x = 1.0 - x;
    tail = 1.0 - value;
  }
  const double terms = std::fabs(a * std::log(x)) + std::fabs((b - 1.0) * std::log1p(-x)) +
                       std::fabs(std::lgamma(a + 1.0)) + std::fabs(std::lgamma(b)) + std::fabs(std::lgamma(a + b));
  return 16.0 * eps * (1.0 + terms) * tail + 4.0 * eps;
}

}  // namespace quarvel::testing
