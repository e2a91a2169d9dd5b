// Trace and delta statistics of the operator matrix L: the trace, and
// delta1 = trace((I - L)(I - L)'), delta2 = trace(((I - L)(I - L)')^2),
// exactly from L or approximately from the trace alone.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

// L (n x n, ld n) is modified during the call and restored; M (n x n) is work.
int exact_statistics(int n, mat1<double> L, mat1<double> M, double& operator_trace, double& first_delta,
                     double& second_delta);

// Deltas estimated from the trace for a fit with tau local terms.
int approximate_deltas(double operator_trace, int n, int d, int tau, int pseudoinverse_count, double& first_delta,
                       double& second_delta);
int degree_deltas(double trace, int n, int g, int tau, int d, int pseudoinverse_count, int& terms, double& delta1,
                  double& delta2);
// The built-in correction curve G(z), a cubic Hermite curve on [-0.005, 1.005].
double correction_curve(double z);

// Trace estimated from the span, the dimension and the term count.
int approximate_trace(int tau, int d, double span, double& operator_trace);
int degree_trace(int g, int tau, int d, double span, int& terms, double& trace);

}  // namespace quarvel
