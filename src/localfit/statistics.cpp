#include "localfit/statistics.h"

#include <cmath>
#include <limits>

#include "engine/interpolate.h"
#include "engine/machine.h"
#include "engine/workspace.h"
#include "linalg/blas.h"

namespace quarvel {

namespace {

// Empirical coefficients of the delta approximation.  For degree g (1 or 2)
// and capped dimension d' = min(d, 4) the delta1 coefficients a1, a2, a3 are
// c(i), c(i + 1), c(i + 2) with i = 3 (d' + 4g - 5) + 1, and the delta2
// coefficients b1, b2, b3 the three entries 24 further on.
// clang-format off
constexpr double delta_coefficient_table[48] = {
    // delta1, degree 1: d' = 1, 2, 3, 4
    0.297162,  0.380266,  0.5886043,
    0.4263766, 0.3346498, 0.6271053,
    0.5241198, 0.3484836, 0.6687687,
    0.6338795, 0.4076457, 0.7207693,
    // delta1, degree 2
    0.1611761, 0.3091323, 0.4401023,
    0.2939609, 0.3580278, 0.5555741,
    0.397239,  0.4171278, 0.6293196,
    0.4675173, 0.469907,  0.6674802,
    // delta2, degree 1
    0.2848308, 0.2254512, 0.2914126,
    0.5393624, 0.251723,  0.389897,
    0.7603231, 0.2969113, 0.474013,
    0.9664956, 0.3629838, 0.5348889,
    // delta2, degree 2
    0.207567,  0.2822574, 0.2369957,
    0.3911566, 0.2981154, 0.3623232,
    0.5508869, 0.3501989, 0.4371032,
    0.7002667, 0.4291632, 0.493037};
// clang-format on

// The correction curve as a one-dimensional k-d tree: 17 cells, 2 corners per
// cell, 10 vertices (capacity 10); the nine leaves are the intervals between
// consecutive vertex coordinates.
constexpr int correction_cells = 17;
constexpr int correction_vertices = 10;
// clang-format off
constexpr int correction_split_dim[correction_cells] = {
    1, 1, 1, 1, 1, 1, 1,            // cells 1-7
    0, 0, 0, 0, 0, 0, 0,            // cells 8-14
    1, 0, 0};                       // cells 15-17
constexpr double correction_split_value[correction_cells] = {
    0.3705, 0.2017, 0.5591, 0.1204, 0.2815, 0.4536, 0.7132,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.8751, 0.0, 0.0};
constexpr int correction_lower_child[correction_cells] = {
    2, 4, 6, 8, 10, 12, 14,
    0, 0, 0, 0, 0, 0, 0,
    16, 0, 0};
constexpr int correction_upper_child[correction_cells] = {
    3, 5, 7, 9, 11, 13, 15,
    0, 0, 0, 0, 0, 0, 0,
    17, 0, 0};
// Per cell: the vertex at its lower end, then the one at its upper end.
constexpr int correction_cell_vertex[2 * correction_cells] = {
    1, 2,   1, 3,   3, 2,   1, 4,   4, 3,   3, 5,   5, 2,     // cells 1-7
    1, 6,   6, 4,   4, 7,   7, 3,   3, 8,   8, 5,   5, 9,     // cells 8-14
    9, 2,   9, 10,  10, 2};                                   // cells 15-17
constexpr double correction_vertex_coord[correction_vertices] = {
    -0.005, 1.005, 0.3705, 0.2017, 0.5591, 0.1204, 0.2815, 0.4536, 0.7132, 0.8751};
// Per vertex: value, slope.
constexpr double correction_vertex_value[2 * correction_vertices] = {
    -0.090572,  4.4844,       // vertex 1
    -0.010856, -0.7736,       // vertex 2
    -0.053718, -0.3495,       // vertex 3
     0.026152, -0.7286,       // vertex 4
    -0.058387,  0.1611,       // vertex 5
     0.095807, -0.7978,       // vertex 6
    -0.031926, -0.4457,       // vertex 7
    -0.06417,   0.032813,     // vertex 8
    -0.020636,  0.335,        // vertex 9
     0.040172, -0.041032};    // vertex 10
// clang-format on

constexpr char trace_below_text[] = "Chernobyl! trL<k";
constexpr char trace_above_text[] = "Chernobyl! trL>n";

// Full term count of a local polynomial of degree g in d predictors, or
// `otherwise` for a degree other than 1 and 2.
int full_terms(int g, int d, int otherwise) { return g == 1 || g == 2 ? polynomial_terms(d, g) : otherwise; }

// Coefficient r (1..3) of the row that starts at i for dimension d; beyond
// four predictors it is extrapolated linearly from the d' = 3 and d' = 4 rows.
double delta_coefficient(int i, int r, int d) {
  const vec1<const double> c(delta_coefficient_table, 48);
  if (d <= 4) return c(i + r - 1);
  return c(i + r - 1) + (d - 4) * (c(i + r - 1) - c(i + r - 4));
}

}  // namespace

void exact_statistics(int n, mat1<double> L, mat1<double> M, double& operator_trace, double& first_delta,
                      double& second_delta) {
  const int ldl = static_cast<int>(L.ld), ldm = static_cast<int>(M.ld);
  // Step 1: L becomes L - I.
  for (int i = 1; i <= n; ++i) L(i, i) -= 1.0;
  // Steps 2 and 3: M = (L - I)(L - I)', the lower triangle from row dot
  // products, the upper one mirrored.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) M(i, j) = blas::ddot(n, L.at(i, 1), ldl, L.at(j, 1), ldl);
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) M(i, j) = M(j, i);
  // Step 4: restore L.
  for (int i = 1; i <= n; ++i) L(i, i) += 1.0;
  // Step 5: trace of the restored L and trace of M.
  operator_trace = 0.0;
  first_delta = 0.0;
  for (int i = 1; i <= n; ++i) {
    operator_trace += L(i, i);
    first_delta += M(i, i);
  }
  // Step 6: trace of M^2, row i of M against column i.
  second_delta = 0.0;
  for (int i = 1; i <= n; ++i) second_delta += blas::ddot(n, M.at(i, 1), ldm, M.at(1, i), 1);
}

double correction_curve(double z) {
  const double point[1] = {z};
  const tree_view curve = {1,
                           2,
                           vec1<const int>(correction_split_dim, correction_cells),
                           vec1<const double>(correction_split_value, correction_cells),
                           vec1<const int>(correction_lower_child, correction_cells),
                           vec1<const int>(correction_upper_child, correction_cells),
                           mat1<const int>(correction_cell_vertex, 2, correction_cells),
                           mat1<const double>(correction_vertex_coord, correction_vertices, 1)};
  // The curve's box holds every z the estimates ask for: nothing is
  // reported.
  diagnostics unreported;
  return interpolate_at(unreported, vec1<const double>(point, 1), curve,
                        mat01<const double>(correction_vertex_value, 2, correction_vertices));
}

degree_estimate degree_deltas(diagnostics& log, double trace, int n, int g, int tau, int d, int pseudoinverse_count) {
  degree_estimate estimate;
  // Step 1: the full term count of the degree.
  estimate.terms = full_terms(g, d, 1);
  // The coefficient table has rows for degrees 1 and 2 and at least one
  // predictor only.
  if ((g != 1 && g != 2) || d < 1) {
    estimate.delta1 = estimate.delta2 = std::numeric_limits<double>::quiet_NaN();
    return estimate;
  }
  // Step 2: the trace on a scale from 0 (trace n) to 1 (trace tau).
  const double z0 = std::sqrt(static_cast<double>(tau) / n);
  double z = (std::sqrt(tau / trace) - z0) / (1.0 - z0);
  // Step 3: a z outside [0, 1] (or not a number) means the trace is outside
  // [tau, n]; below tau is expected when pseudoinverses were used.
  if (pseudoinverse_count == 0 && !(z <= 1.0)) log.warning(trace_below_text, &trace, 1);
  if (!(z >= 0.0)) log.warning(trace_above_text, &trace, 1);
  // Step 4: clamp; not a number becomes 1.
  if (z <= 0.0) z = 0.0;
  if (!(z < 1.0)) z = 1.0;
  // Steps 5 to 8: the correction and the coefficients of the table row for
  // the degree and dimension.
  const double e = std::exp(correction_curve(z));
  const int dc = d < 4 ? d : 4;
  const int i = 3 * (dc + 4 * g - 5) + 1;
  {
    const double a1 = delta_coefficient(i, 1, d), a2 = delta_coefficient(i, 2, d), a3 = delta_coefficient(i, 3, d);
    estimate.delta1 = n - trace * std::exp(real_power(z, a2) * a1 * real_power(1.0 - z, a3) * e);
  }
  {
    const double b1 = delta_coefficient(i + 24, 1, d), b2 = delta_coefficient(i + 24, 2, d),
                 b3 = delta_coefficient(i + 24, 3, d);
    estimate.delta2 = n - trace * std::exp(real_power(z, b2) * b1 * real_power(1.0 - z, b3) * e);
  }
  return estimate;
}

void approximate_deltas(diagnostics& log, double operator_trace, int n, int d, int tau, int pseudoinverse_count,
                        double& first_delta, double& second_delta) {
  const degree_estimate one = degree_deltas(log, operator_trace, n, 1, tau, d, pseudoinverse_count);
  const degree_estimate two = degree_deltas(log, operator_trace, n, 2, tau, d, pseudoinverse_count);
  // Position of tau between the full degree-1 and degree-2 term counts.
  const double x = static_cast<double>(tau - one.terms) / static_cast<double>(two.terms - one.terms);
  first_delta = (1.0 - x) * one.delta1 + x * two.delta1;
  second_delta = (1.0 - x) * one.delta2 + x * two.delta2;
}

void degree_trace(int g, int d, double span, int& terms, double& trace) {
  terms = full_terms(g, d, 0);
  const double c = (-0.08125 * d + 0.13) * d + 1.05;
  double t = (c - span) / span;
  if (t <= 0.0) t = 0.0;
  trace = terms * (t + 1.0);
}

void approximate_trace(int tau, int d, double span, double& operator_trace) {
  int t1 = 0, t2 = 0;
  double tr1 = 0, tr2 = 0;
  degree_trace(1, d, span, t1, tr1);
  degree_trace(2, d, span, t2, tr2);
  const double x = static_cast<double>(tau - t1) / static_cast<double>(t2 - t1);
  operator_trace = (1.0 - x) * tr1 + x * tr2;
}

}  // namespace quarvel
