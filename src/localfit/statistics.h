// Trace and delta statistics of the operator matrix L: the trace, and
// delta1 = trace((I - L)(I - L)'), delta2 = trace(((I - L)(I - L)')^2),
// exactly from L or approximately from the trace alone.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

class diagnostics;

// Exact statistics of the n x n operator matrix L (column-major, ld n).
// L is modified during the call (its diagonal is lowered by 1) and restored
// on return, up to rounding in the diagonal; M (n x n, ld n) is work and
// receives (L - I)(L - I)'.  Outputs: the trace of the restored L, delta1 and
// delta2.
void exact_statistics(int n, mat1<double> L, mat1<double> M, double& operator_trace, double& first_delta,
                      double& second_delta);

// Deltas estimated from the trace for a fit of n points in d predictors with
// tau local terms: the degree-1 and degree-2 estimates of degree_deltas
// mixed linearly by the position of tau between their full term counts.
// May warn (twice, to `log`) as degree_deltas does.
void approximate_deltas(diagnostics& log, double operator_trace, int n, int d, int tau, int pseudoinverse_count,
                        double& first_delta, double& second_delta);
// The deltas estimated for one degree, and that degree's full term count.
struct degree_estimate {
  int terms = 0;
  double delta1 = 0.0, delta2 = 0.0;
};
// The estimate for degree g (1 or 2): terms is the full term count of degree
// g (1 for any other g).  Warns "Chernobyl! trL<k" (the trace as its value)
// when the trace is below tau and no pseudoinverse was used, and
// "Chernobyl! trL>n" when it exceeds n; either way it goes on with the
// nearest end of the scale; the warnings go to `log`.  Any other g, or
// d < 1, has no coefficients and gives NaN deltas.
degree_estimate degree_deltas(diagnostics& log, double trace, int n, int g, int tau, int d, int pseudoinverse_count);
// The built-in correction curve G(z), a cubic Hermite curve on [-0.005, 1.005].
double correction_curve(double z);

// Trace estimated from the span, the dimension and the term count tau: tau
// inflated by c(d) / span when the span is below c(d) = (-0.08125 d + 0.13) d
// + 1.05.
void approximate_trace(int tau, int d, double span, double& operator_trace);
// The estimate for degree g; terms receives the full term count of degree g
// (0 for a degree other than 1 and 2).
void degree_trace(int g, int d, double span, int& terms, double& trace);

}  // namespace quarvel
